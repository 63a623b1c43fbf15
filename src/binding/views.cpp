#include "binding/views.hpp"

#include <cstdint>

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

py::dict read_terms(const Base& m, const TermMap<double>& map) { return to_py(m.terms, map); }

double tf_entries(const Base& m) {
    double entries = 0;
    for (TermId t : m.tf.keys()) {
        entries += static_cast<double>(m.tf.at(t).size);
    }
    return entries;
}

py::dict read_tf(const Base& m) {
    memory::check_fits("reading tf", tf_entries(m) * memory::weight_read);
    py::dict out;
    InterruptPoll poll;
    for (TermId t : m.tf.keys()) {
        const Row& row = m.tf.at(t);
        poll(16 + row.size);
        out[term_str(m.terms.term(t))] = to_py(row.dense());
    }
    return out;
}

py::list read_freq(const Base& m) {
    const Occurrences& freq = m.freq;
    memory::check_fits("reading freq",
                       static_cast<double>(freq.term.size()) * memory::count_read +
                           static_cast<double>(freq.docs()) * memory::count_document_read);
    py::list out = new_list(freq.docs());
    InterruptPoll poll;
    for (std::size_t d = 0; d < freq.docs(); ++d) {
        py::dict counts;
        for (std::size_t e = freq.start[d]; e < freq.start[d + 1]; ++e) {
            counts[term_str(m.terms.term(freq.term[e]))] = py::int_(freq.count_at(e));
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(d), counts.release().ptr());
        poll(16 + 32 * (freq.start[d + 1] - freq.start[d]));
    }
    return out;
}

TermMap<double> terms_of(Base& m, const OrderedMap<double>& values) {
    return from_py(m.terms, values);
}

TermMap<Row> rows_of(Base& m, WeightRows rows) {
    TermMap<Row> out;
    for (auto& [local, row] : rows.rows) {
        const TermId id = m.terms.intern(rows.terms.term(local));
        if (!out.contains(id)) {  // the first of equal keys wins
            out[id] = std::move(row);
        }
    }
    return out;
}

Occurrences occurrences_of(Base& m, const CountLists& docs) {
    std::vector<TermId> id_of(docs.terms.size());
    for (TermId local = 0; local < id_of.size(); ++local) {
        id_of[local] = m.terms.intern(docs.terms.term(local));
    }
    Occurrences out;
    out.term.reserve(docs.term.size());
    out.count.reserve(docs.count.size());
    std::vector<std::size_t> last_doc(m.terms.size(), SIZE_MAX);
    for (std::size_t d = 0; d + 1 < docs.ends.size(); ++d) {
        for (std::size_t e = docs.ends[d]; e < docs.ends[d + 1]; ++e) {
            const TermId id = id_of[docs.term[e]];
            if (last_doc[id] != d) {  // the first of equal keys wins
                last_doc[id] = d;
                out.term.push_back(id);
                out.push_count(docs.count[e]);
            }
        }
        out.start.push_back(out.term.size());
    }
    return out;
}

void assign_dl(Base& m, std::vector<std::uint32_t> values) { m.dl = std::move(values); }

void assign_terms(Base& m, TermMap<double>& field, const OrderedMap<double>& values) {
    field = terms_of(m, values);
    m.compact_terms();
}

void assign_tf(Base& m, WeightRows rows) {
    m.tf = rows_of(m, std::move(rows));
    m.compact_terms();
}

void assign_freq(Base& m, const CountLists& docs) {
    m.freq = occurrences_of(m, docs);
    m.compact_terms();
}

}  // namespace tallyrank
