// tallyrank._core._arrays: query batches into NumPy arrays, computed on
// several threads without the interpreter lock (tallyrank.arrays wraps it).

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/convert.hpp"
#include "binding/methods.hpp"
#include "model/Base.hpp"
#include "query/batch.hpp"
#include "query/pruned.hpp"
#include "util/guard.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"

namespace py = pybind11;
using namespace tallyrank;

namespace {

using DocIds = std::optional<py::array_t<std::int64_t, py::array::c_style>>;

/// The numbers in doc_ids, each a document of the model.
std::vector<std::uint32_t> doc_numbers(const py::array_t<std::int64_t, py::array::c_style>& ids,
                                       std::size_t n_docs) {
    if (ids.ndim() != 1) {
        throw py::value_error("doc_ids must be one-dimensional");
    }
    const std::int64_t* v = ids.data();
    std::vector<std::uint32_t> out(static_cast<std::size_t>(ids.shape(0)));
    for (std::size_t j = 0; j < out.size(); ++j) {
        if (v[j] < 0 || static_cast<std::uint64_t>(v[j]) >= n_docs) {
            throw py::index_error("doc_ids holds document " + std::to_string(v[j]) + ", outside " +
                                  (n_docs == 0 ? std::string("a model without documents")
                                               : "0.." + std::to_string(n_docs - 1)));
        }
        out[j] = static_cast<std::uint32_t>(v[j]);
    }
    return out;
}

using Weights = std::optional<std::vector<double>>;

/// A batch ready to run: the model held for reading, the queries' terms and
/// the columns. A query that adds an IDF entry (a tf term without one)
/// changes the model as the model's own methods do; that happens first,
/// under a short change, so that the batch itself only reads.
struct Prepared {
    std::optional<ReadUse> read;
    QueryPlan plan;
    const std::vector<std::vector<QueryTerm>>& queries = plan.queries;
    std::vector<std::uint32_t> ids;
    Columns columns;

    /// `threads`: those the batch may use, which look the query terms up too.
    Prepared(Base& model, const TokenLists& tokens, const DocIds& doc_ids,
             std::size_t threads = 1) {
        read.emplace(model.use);
        const std::size_t n_docs = model.doc_n;
        if (doc_ids) {
            ids = doc_numbers(*doc_ids, n_docs);
        }
        if (model.query_lacks_idf(tokens)) {
            read.reset();
            {
                ChangeUse change(model.use);
                model.add_query_idf(tokens);
            }
            read.emplace(model.use);
            // nothing can come between without the interpreter lock, but
            // what is read below must be what was checked above
            if (model.doc_n != n_docs || model.query_lacks_idf(tokens)) {
                throw ModelInUse();
            }
        }
        plan = model.plan(tokens, threads);
        columns.n_docs = n_docs;
        columns.ids = doc_ids ? &ids : nullptr;
    }

    /// Threads that get work, and the memory check for their working space
    /// (batch_topk's with `top`) and the result.
    std::size_t threads(std::size_t asked, double result_bytes, bool top = false, std::size_t n = 0,
                        bool matching_only = false, bool by_number = false) const {
        const std::size_t used = std::max<std::size_t>(1, std::min(asked, queries.size()));
        const double per_thread =
            batch_thread_bytes(queries, columns, top, n, matching_only, by_number);
        memory::check_fits("tallyrank.arrays",
                           result_bytes + static_cast<double>(used) * per_thread);
        return used;
    }
};

/// Whether no signal handler raised; the calling thread polls it between
/// queries, taking the interpreter lock only for that.
bool no_signal() {
    py::gil_scoped_acquire gil;
    return PyErr_CheckSignals() == 0;
}

/// Runs batch(control) without the interpreter lock; a KeyboardInterrupt
/// (or any error raised by a signal handler) stops it and is raised here.
template <class Batch>
void run_released(std::size_t threads, Batch batch, bool matching_only = false,
                  bool by_number = false) {
    BatchControl control;
    control.threads = threads;
    control.matching_only = matching_only;
    control.by_number = by_number;
    control.keep_going = no_signal;
    bool finished = false;
    {
        py::gil_scoped_release release;
        finished = batch(control);
    }
    if (!finished) {
        throw py::error_already_set();
    }
}

py::array_t<double> get_scores(Self<Base> model, const TokenLists& tokens, Weights weights,
                               const DocIds& doc_ids, std::size_t threads) {
    const TokenLists queries = with_weights(tokens, std::move(weights));
    Prepared p(*model.model, queries, doc_ids, threads);
    const std::size_t rows = queries.size();
    const std::size_t cols = p.columns.size();
    const std::size_t used = p.threads(
        threads, static_cast<double>(rows) * static_cast<double>(cols) * memory::array_score);
    py::array_t<double> out(
        std::vector<py::ssize_t>{static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    double* data = out.mutable_data();
    run_released(
        used, [&](const BatchControl& c) { return batch_scores(p.queries, p.columns, data, c); });
    return out;
}

std::pair<py::array_t<double>, py::array_t<std::uint32_t>> get_topk(
    Self<Base> model, const TokenLists& tokens, Weights weights, std::size_t n,
    const DocIds& doc_ids, std::size_t threads, bool matching_only, bool by_number) {
    const TokenLists queries = with_weights(tokens, std::move(weights));
    Prepared p(*model.model, queries, doc_ids, threads);
    if (n > p.columns.size()) {
        throw py::index_error("Parameter 'n' exceeds the document length.");
    }
    const std::size_t rows = queries.size();
    const std::size_t used =
        p.threads(threads, static_cast<double>(rows) * static_cast<double>(n) * memory::array_top,
                  true, n, matching_only, by_number);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows),
                                         static_cast<py::ssize_t>(n)};
    py::array_t<double> scores(shape);
    py::array_t<std::uint32_t> numbers(shape);
    double* s = scores.mutable_data();
    std::uint32_t* d = numbers.mutable_data();
    run_released(
        used, [&](const BatchControl& c) { return batch_topk(p.queries, p.columns, n, s, d, c); },
        matching_only, by_number);
    return {scores, numbers};
}

/// The document's length (None where dl lacks it) and per query token (each
/// a query of its own) None where tf lacks it, else (tf[token][doc],
/// idf[token], the token's count in the document).
py::tuple term_parts(Self<Base> model, const TokenLists& tokens, std::size_t doc) {
    Base& m = *model.model;
    Prepared p(m, tokens, std::nullopt);
    const std::size_t n_docs = p.columns.n_docs;
    if (doc >= n_docs) {
        throw py::index_error("doc " + std::to_string(doc) + " is outside " +
                              (n_docs == 0 ? std::string("a model without documents")
                                           : "0.." + std::to_string(n_docs - 1)));
    }
    Scorer scorer(n_docs);
    QueryScores s;
    std::vector<std::uint32_t> docs, counts;
    py::list out;
    for (std::size_t q = 0; q < p.queries.size(); ++q) {
        if (p.queries[q].empty()) {
            out.append(py::none());
            continue;
        }
        // alone with an IDF of 1.0 the term scores its weight: 0.0 + weight
        QueryTerm alone = p.queries[q][0];
        const double idf = alone.idf;
        alone.idf = 1.0;
        alone.weight = 1.0;
        scorer.score({alone}, s);
        const auto at = std::lower_bound(s.doc.begin(), s.doc.end(), doc);
        const double weight = at != s.doc.end() && *at == doc
                                  ? s.score[static_cast<std::size_t>(at - s.doc.begin())]
                                  : s.fill_score;
        std::uint32_t count = 0;
        if (doc < m.freq.docs()) {
            docs.clear();
            counts.clear();
            m.freq.postings(tokens.vocab.term(*tokens.begin(q)), m.freq.docs(), &docs, &counts);
            const auto c = std::lower_bound(docs.begin(), docs.end(), doc);
            if (c != docs.end() && *c == doc) {
                count = counts[static_cast<std::size_t>(c - docs.begin())];
            }
        }
        out.append(py::make_tuple(weight, idf, count));
    }
    const py::object length = doc < m.dl.size() ? py::int_(m.dl[doc]) : py::object(py::none());
    return py::make_tuple(length, out);
}

/// tf's terms in the field's order: the derived ones in byte order, then
/// those held as rows.
TokenLists tf_terms(const Base& m) {
    TokenLists out;
    auto add = [&](std::string_view term) {
        out.ids.push_back(out.vocab.intern(term));
        out.ends.push_back(out.ids.size());
    };
    if (m.tf.derived()) {
        Corpus::Walk walk(m.tf.corpus());
        std::string term;
        std::vector<const LexiconEntry*> held;
        while (walk.next(term, held)) {
            add(term);
        }
    }
    for (const TermId id : m.tf.rows().keys()) {
        add(m.terms.term(id));
    }
    return out;
}

py::list vocabulary(Self<Base> model) {
    const ReadUse read(model.model->use);
    const TokenLists terms = tf_terms(*model.model);
    py::list out;
    for (std::size_t j = 0; j < terms.size(); ++j) {
        out.append(term_str(terms.vocab.term(*terms.begin(j))));
    }
    return out;
}

/// tf times IDF of every term for the documents that hold it (those its
/// postings list; for an assigned row, those it weighs other than 0), term
/// by term: (column starts, document numbers, values) of a compressed sparse
/// column matrix over tf_terms's columns.
py::tuple term_columns(Self<Base> model) {
    Base& m = *model.model;
    TokenLists terms;
    {
        const ReadUse read(m.use);
        terms = tf_terms(m);
    }
    Prepared p(m, terms, std::nullopt);
    const std::size_t n_docs = p.columns.n_docs;
    std::vector<std::int64_t> starts{0};
    std::vector<std::uint32_t> docs;
    std::vector<double> values;
    Scorer scorer(n_docs);
    scorer.want_matched(true);
    QueryScores s;
    InterruptPoll poll;
    std::vector<double> dense;
    for (const auto& query : p.queries) {
        if (!query.empty() && query[0].derived == nullptr) {
            // an assigned row: the documents it weighs other than 0
            scorer.score(query, s);
            s.dense(n_docs, dense);
            for (std::size_t i = 0; i < n_docs; ++i) {
                if (dense[i] != 0.0) {
                    docs.push_back(static_cast<std::uint32_t>(i));
                    values.push_back(dense[i]);
                }
            }
        } else if (!query.empty()) {
            scorer.score(query, s);  // 0.0 + weight * IDF for each listed document
            if (!s.every_document) {
                docs.insert(docs.end(), s.doc.begin(), s.doc.end());
                values.insert(values.end(), s.score.begin(), s.score.end());
            } else {
                for (const std::uint32_t d : s.matched) {
                    docs.push_back(d);
                    values.push_back(s.score[d]);
                }
            }
        }
        starts.push_back(static_cast<std::int64_t>(docs.size()));
        poll(16 + (docs.size() - static_cast<std::size_t>(starts[starts.size() - 2])));
    }
    return py::make_tuple(
        py::array_t<std::int64_t>(static_cast<py::ssize_t>(starts.size()), starts.data()),
        py::array_t<std::uint32_t>(static_cast<py::ssize_t>(docs.size()), docs.data()),
        py::array_t<double>(static_cast<py::ssize_t>(values.size()), values.data()));
}

}  // namespace

void register_arrays(py::module_& core) {
    py::module_ m = core.def_submodule(
        "_arrays", "Query batches into NumPy arrays on several threads (see tallyrank.arrays)");
    m.def("get_scores", &get_scores, py::arg("model"), py::arg("queries"), py::arg("weights"),
          py::arg("doc_ids"), py::arg("threads"),
          "Scores of every query for every document or the given ones");
    m.def("get_topk", &get_topk, py::arg("model"), py::arg("queries"), py::arg("weights"),
          py::arg("n"), py::arg("doc_ids"), py::arg("threads"), py::arg("matching_only"),
          py::arg("by_number") = false,
          "The n best documents of every query, among all or the given ones (those that hold a "
          "query term, with matching_only); equal scores by document number with by_number");
    m.def("term_parts", &term_parts, py::arg("model"), py::arg("tokens"), py::arg("doc"),
          "Each token's weight in a document, its IDF and its count there");
    m.def("vocabulary", &vocabulary, py::arg("model"), "tf's terms, in the columns' order");
    m.def("term_columns", &term_columns, py::arg("model"),
          "Every term's weight times IDF for the documents its row lists");
    m.def(
        "pruned_counts",
        [] {
            const PruneCounts c = pruned_counts();
            return py::make_tuple(c.queries, c.scored, c.blocks);
        },
        "Queries this process answered by skipping postings, the documents they scored and the "
        "runs of blocks they passed whole");
    m.def(
        "set_pruning",
        [](std::optional<bool> walk) {
            set_pruning(!walk ? Pruning::chosen : *walk ? Pruning::always : Pruning::never);
        },
        py::arg("walk"),
        "Whether top n by number skips postings (MaxScore) where the query allows: always "
        "(True), never (False), or where it pays (None, the default)");
    m.attr("UNMATCHED") = unmatched;
}
