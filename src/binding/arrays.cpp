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
#include "util/guard.hpp"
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

    Prepared(Base& model, const TokenLists& tokens, const DocIds& doc_ids) {
        read.emplace(model.use);
        const std::size_t n_docs = *model.doc_n;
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
            if (*model.doc_n != n_docs || model.query_lacks_idf(tokens)) {
                throw ModelInUse();
            }
        }
        plan = model.plan(tokens);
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

py::array_t<double> get_scores(Self<Base> model, const TokenLists& queries, const DocIds& doc_ids,
                               std::size_t threads) {
    Prepared p(*model.model, queries, doc_ids);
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
    Self<Base> model, const TokenLists& queries, std::size_t n, const DocIds& doc_ids,
    std::size_t threads, bool matching_only, bool by_number) {
    Prepared p(*model.model, queries, doc_ids);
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

}  // namespace

void register_arrays(py::module_& core) {
    py::module_ m = core.def_submodule(
        "_arrays", "Query batches into NumPy arrays on several threads (see tallyrank.arrays)");
    m.def("get_scores", &get_scores, py::arg("model"), py::arg("queries"), py::arg("doc_ids"),
          py::arg("threads"), "Scores of every query for every document or the given ones");
    m.def("get_topk", &get_topk, py::arg("model"), py::arg("queries"), py::arg("n"),
          py::arg("doc_ids"), py::arg("threads"), py::arg("matching_only"),
          py::arg("by_number") = false,
          "The n best documents of every query, among all or the given ones (those that hold a "
          "query term, with matching_only); equal scores by document number with by_number");
    m.attr("UNMATCHED") = unmatched;
}
