/*
 * Copies a model's fields out to new Python lists and dicts, and in from values already converted
 * from Python. The reads of tf and freq first check that their estimated size fits, then fill the
 * result entry by entry. An assignment finishes converting before it touches the field, so a
 * conversion that throws leaves the old field in place. Weights and term values are renumbered to
 * the model's term ids, while freq takes its ids from its own builder.
 */
#include "binding/views.hpp"

#include <cstdint>

#include "binding/costs.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"

namespace tallyrank {

py::list read_dl(const Base& m) {
    py::list out = new_list(m.dl.size());
    InterruptPoll poll;
    for (std::size_t i = 0; i < m.dl.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::int_(m.dl[i]).release().ptr());
        poll(8);
    }
    return out;
}

py::dict read_terms(const Base& m, const TermField& field) {
    py::dict out;
    field.each(m.terms, [&](std::string_view term, double value) {
        out[term_str(term)] = py::float_(value);
    });
    return out;
}

// Summed as a double, so that a huge product cannot wrap around. Stored rows add their own size;
// when tf is derived, each remaining term adds one weight per document: 10 terms with 3 stored
// rows over 100 documents add 7 * 100 = 700 for the other 7.
double tf_entries(const Base& m) {
    double entries = 0;
    for (TermId t : m.tf.rows().keys()) {
        entries += static_cast<double>(m.tf.rows().at(t).size);
    }
    if (m.tf.derived()) {
        entries += static_cast<double>(m.tf.size() - m.tf.rows().size()) *
                   static_cast<double>(m.tf.corpus().docs());
    }
    return entries;
}

py::dict read_tf(const Base& m) {
    memory::check_fits("reading tf", tf_entries(m) * python_costs::weight_read);
    py::dict out;
    InterruptPoll poll;
    m.tf.each(m.terms, [&](std::string_view term, const Row& row) {
        poll(16 + row.size);
        out[term_str(term)] = to_py(row.dense());
    });
    return out;
}

py::list read_freq(const Base& m) {
    const Corpus& freq = m.freq;
    const std::size_t docs = freq.docs();
    const std::uint64_t entries = freq.postings_count();
    memory::check_fits("reading freq",
                       static_cast<double>(entries) * python_costs::count_read +
                           static_cast<double>(docs) * python_costs::count_document_read);
    // The postings turned around: each document's terms and counts, its
    // terms in byte order; every term's str made once.
    std::vector<std::uint64_t> start(docs + 1, 0);
    // Counts each document's entries one slot to the right, so that the sums below turn start[d]
    // into the first slot of document d. Documents with 2 and 1 entries give 0, 2, 1 and then 0,
    // 2, 3.
    freq.each_posting(
        docs, [&](std::string_view, const std::uint32_t* doc, const std::uint32_t*, std::size_t k) {
            for (std::size_t j = 0; j < k; ++j) {
                ++start[doc[j] + 1];
            }
        });
    for (std::size_t d = 0; d < docs; ++d) {
        start[d + 1] += start[d];
    }
    std::vector<std::uint32_t> term_of(entries);
    std::vector<std::uint32_t> count_of(entries);
    std::vector<py::object> strs;
    std::string last;
    freq.each_posting(docs, [&](std::string_view term, const std::uint32_t* doc,
                                const std::uint32_t* count, std::size_t k) {
        // Successive runs of the same term share one str. The empty test covers a first term of no
        // bytes, which would equal the initial last.
        if (strs.empty() || term != last) {
            last.assign(term);
            strs.push_back(term_str(term));
        }
        const auto t = static_cast<std::uint32_t>(strs.size() - 1);
        for (std::size_t j = 0; j < k; ++j) {
            // Each write moves its start on, so after this pass start[d] is the end of document d:
            // 0, 2, 3 becomes 2, 3, 3. The loop that builds the dicts relies on this.
            const std::uint64_t at = start[doc[j]]++;
            term_of[at] = t;
            count_of[at] = count[j];
        }
    });
    py::list out = new_list(docs);
    InterruptPoll poll;
    std::uint64_t e = 0;
    for (std::size_t d = 0; d < docs; ++d) {
        py::dict counts;
        for (; e < start[d]; ++e) {
            counts[strs[term_of[e]]] = py::int_(count_of[e]);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(d), counts.release().ptr());
        poll(16 + 32 * (start[d] - (d == 0 ? 0 : start[d - 1])));
    }
    return out;
}

TermMap<double> terms_of(Base& m, const OrderedMap<double>& values) {
    return from_py(m.terms, values);
}

TermMap<Row> rows_of(Base& m, WeightRows rows) {
    TermMap<Row> out;
    for (auto& [local, row] : rows.rows) {
        // Ids in rows.terms are numbered apart from the model's, so the term is looked up again by
        // its bytes.
        const TermId id = m.terms.intern(rows.terms.term(local));
        if (!out.contains(id)) {  // the first of equal keys wins
            out[id] = std::move(row);
        }
    }
    return out;
}

Corpus corpus_of(const CountLists& docs) {
    SegmentBuilder builder;
    std::vector<TermId> id_of(docs.terms.size(), no_term);
    // The document in which each term was last seen finds repeats without clearing a set per
    // document; SIZE_MAX stands for not seen yet. The keys "a" and b"a" of one dict are the same
    // term, so the second count is skipped.
    std::vector<std::size_t> last_doc(docs.terms.size(), SIZE_MAX);
    InterruptPoll poll;
    const std::size_t n = docs.ends.size() - 1;
    for (std::size_t d = 0; d < n; ++d) {
        for (std::size_t e = docs.ends[d]; e < docs.ends[d + 1]; ++e) {
            const TermId local = docs.term[e];
            if (last_doc[local] == d) {
                continue;  // the first of equal keys wins
            }
            last_doc[local] = d;
            if (id_of[local] == no_term) {
                id_of[local] = builder.intern(docs.terms.term(local));
            }
            builder.add(id_of[local], docs.count[e]);
        }
        // Called for an empty document too, so that the documents after it keep their positions.
        builder.end();
        poll(1 + docs.ends[d + 1] - docs.ends[d]);
    }
    return n == 0 ? Corpus() : Corpus({builder.finish()});
}

void assign_dl(Base& m, std::vector<std::uint32_t> values) { m.dl = std::move(values); }

void assign_terms(Base& m, TermField& field, const OrderedMap<double>& values) {
    TermMap<double> map = terms_of(m, values);
    field.clear();
    field.map() = std::move(map);
    m.compact_terms();
}

void assign_tf(Base& m, WeightRows rows) {
    TermMap<Row> map = rows_of(m, std::move(rows));
    // tf may be derived besides holding rows, so it is cleared as a whole before the new rows go
    // in.
    m.tf.clear();
    m.tf.rows() = std::move(map);
    m.compact_terms();
}

void assign_freq(Base& m, const CountLists& docs) { m.freq = corpus_of(docs); }

}  // namespace tallyrank
