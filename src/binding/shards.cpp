// tallyrank._core._shards: the native steps of tallyrank.distributed. Work on
// a model runs without the interpreter lock while it holds the model's use
// (a change or a read), so a worker keeps answering while a shard builds.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.hpp"
#include "binding/methods.hpp"
#include "model/Base.hpp"
#include "model/registry.hpp"
#include "query/top_queue.hpp"
#include "shard/shard.hpp"
#include "util/guard.hpp"

namespace py = pybind11;
using namespace tallyrank;

namespace {

// The view borrows the bytes object's own buffer, so it lasts only as long as that object. Callers
// take it while they hold the interpreter lock and may then read it without the lock, since bytes
// are immutable and the call's arguments keep them alive. The size comes from Python, so null
// bytes inside the data are kept.
std::string_view view(const py::bytes& b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) {
        throw py::error_already_set();
    }
    return {data, static_cast<std::size_t>(size)};
}

// Copies into a new Python object, so it needs the interpreter lock: callers wrap it around
// `reading`, not inside the function they pass.
py::bytes to_bytes(const std::string& s) { return py::bytes(s.data(), s.size()); }

/// Runs f(model) holding a change of it, without the interpreter lock.
template <class F>
auto changing(Self<Base> model, F f) {
    // Looked up before the lock is released. What `f` captures must be plain C++ data or views
    // taken beforehand, as it may not touch Python objects.
    Base& m = *model.model;
    // Declared before the use, so it is destroyed after it: the model's use ends first, then the
    // interpreter lock is taken back. The same unwinding happens when `f` or the guard throws, so
    // the exception reaches pybind11 with the lock held.
    py::gil_scoped_release unlocked;
    ChangeUse change(m.use);
    // The plain `auto` return type makes this a value, complete before the use ends, so no
    // reference into the model leaves with it.
    return f(m);
}

/// Runs f(model) holding a read of it, without the interpreter lock.
template <class F>
auto reading(Self<Base> model, F f) {
    // `f` gets a Base that is not const, so keeping it to reads is up to the caller. The order of
    // release is that of `changing`.
    Base& m = *model.model;
    py::gil_scoped_release unlocked;
    ReadUse read(m.use);
    return f(m);
}

/// A reader of each shard's answer, past its count of queries: the count,
/// the same in every answer.
std::size_t open_answers(const std::vector<py::bytes>& parts, std::vector<shard::Reader>& readers) {
    // Stays 0 when there are no parts, and the caller then answers no queries.
    std::size_t queries = 0;
    readers.clear();
    for (const auto& p : parts) {
        readers.emplace_back(view(p));
        const auto q = readers.back().get<std::uint64_t>();
        // The first answer sets the count and later ones must repeat it: 3, 3 passes, 3, 2 is
        // refused. Without this the callers, which read all shards in step query by query, would
        // run past the end of a shorter answer.
        if (readers.size() > 1 && q != queries) {
            throw std::invalid_argument("shards answered different numbers of queries");
        }
        queries = q;
    }
    return queries;
}

std::vector<shard::SparsePart> read_sparse(const std::vector<py::bytes>& parts,
                                           const std::vector<std::size_t>& sizes,
                                           std::size_t& queries,
                                           std::vector<shard::Reader>& readers) {
    // Checked first, because `sizes` is later indexed by the shard's place in `parts`.
    if (parts.size() != sizes.size()) {
        throw std::invalid_argument("one size per shard needed");
    }
    queries = open_answers(parts, readers);
    // One blank part per shard, which next_sparse fills anew for each query, so the vectors'
    // storage is reused from query to query.
    return std::vector<shard::SparsePart>(parts.size());
}

// Reads one query's answer from one shard and leaves the reader at the next query. The order of
// the fields is fixed: dense flag, fill, number listed, table of scores, then the gaps between
// documents (left out when dense), then one table index per listed document.
void next_sparse(shard::Reader& r, std::size_t size, shard::SparsePart& p) {
    const bool dense = r.get<std::uint8_t>() != 0;
    p.size = size;
    p.fill = r.get<double>();
    const auto listed = r.get<std::uint64_t>();
    const std::vector<double> table = r.array<double>();
    // Tested before the resizes below, so that a count from the data can't ask for more room than
    // the shard has documents. A dense answer must list them all, since its numbers are implied.
    if (listed > size || (dense && listed != size)) {
        throw std::invalid_argument("shard scores: more documents than the shard holds");
    }
    p.doc.resize(listed);
    // Dense answers carry no document numbers: entry e is document e.
    if (dense) {
        std::iota(p.doc.begin(), p.doc.end(), std::uint32_t{0});
    } else {
        std::uint64_t at = 0;
        for (std::size_t e = 0; e < listed; ++e) {
            // Numbers are sent as gaps from the one before: 3, 2, 5 give documents 3, 5, 10. A gap
            // of 0 is accepted for the first entry only, where it means document 0; later it would
            // list a document twice.
            at += r.varint();
            if (at >= size || (e > 0 && at == p.doc[e - 1])) {
                throw std::invalid_argument("shard scores: malformed documents");
            }
            p.doc[e] = static_cast<std::uint32_t>(at);
        }
    }
    p.score.resize(listed);
    // The index width isn't sent but follows from the table's size, so the packing side must use
    // the same limits. A table of 256 entries has indices 0 to 255 and takes one byte each; 257
    // entries need two bytes, 65537 need four.
    const int width = table.size() <= 0x100 ? 1 : table.size() <= 0x10000 ? 2 : 4;
    for (std::size_t e = 0; e < listed; ++e) {
        std::size_t i = width == 1   ? r.get<std::uint8_t>()
                        : width == 2 ? r.get<std::uint16_t>()
                                     : r.get<std::uint32_t>();
        // An index can be wider than the table is long: one byte may hold 200 where the table has
        // 3 entries. With an empty table any listed document is refused here.
        if (i >= table.size()) {
            throw std::invalid_argument("shard scores: malformed scores");
        }
        p.score[e] = table[i];
    }
}

/// The steps of a build: a shard from its part of the corpus, the statistics
/// merged over shards, then each shard's weights.
void def_build_steps(py::module_& m) {
    // After this count, a shard gets its weights in one of two ways: through statistics,
    // merge_statistics, install and finish, with packed bytes handed between the steps, or through
    // settle, which does the merge and the writing in a single change.
    m.def(
        "build",
        [](Self<Base> model, const TokenLists& corpus) {
            changing(model, [&](Base& b) { b.init(corpus); });
        },
        py::arg("model"), py::arg("corpus"), "Count a shard's corpus (init)");
    m.def(
        "statistics",
        [](Self<Base> model) {
            return to_bytes(
                reading(model, [](Base& b) { return shard::pack(shard::local_statistics(b)); }));
        },
        py::arg("model"), "A shard's own statistics, packed");
    m.def(
        "merge_statistics",
        [](const std::vector<py::bytes>& parts) {
            // The views are collected while the lock is held, as reading a bytes object needs it;
            // unpacking, merging and packing then run without it. No model is involved, so no use
            // is taken.
            std::vector<std::string_view> views;
            for (const auto& p : parts) {
                views.push_back(view(p));
            }
            std::string out;
            {
                // The inner block ends the release before to_bytes makes a Python object.
                py::gil_scoped_release unlocked;
                std::vector<shard::Statistics> stats;
                for (auto v : views) {
                    stats.push_back(shard::unpack_statistics(v));
                }
                out = shard::pack(shard::merge(stats));
            }
            return to_bytes(out);
        },
        py::arg("parts"), "The statistics of the shards together, packed");
    m.def(
        "statistics_totals",
        [](const py::bytes& stats) {
            // Only the global part is wanted, so no real shard number is passed; install and
            // finish pass theirs and use the index as well.
            const auto s = shard::unpack_merged(view(stats), SIZE_MAX).global;
            return py::make_tuple(s.docs, s.length, s.terms.size());
        },
        py::arg("merged"), "(documents, total length, terms) of merged statistics");
    m.def(
        "install",
        [](Self<Base> model, const py::bytes& merged, std::size_t shard) {
            const std::string_view v = view(merged);
            changing(model, [&](Base& b) {
                // Unpacked inside the change but before install, so data that fails to unpack
                // throws before install touches the model. The shard's number goes to
                // unpack_merged, and its index is then the front entry, not the one at `shard`.
                const auto m = shard::unpack_merged(v, shard);
                shard::install(b, m.global, m.index.front());
            });
        },
        py::arg("model"), py::arg("merged"), py::arg("shard"),
        "Install the global statistics in shard number `shard`");
    m.def(
        "settle",
        [](Self<Base> model, const py::bytes& own, const std::vector<py::bytes>& others,
           std::size_t shard) {
            // Equality is allowed: `others` leaves out this shard, so with 3 others there are 4
            // shards, numbered 0 to 3, and number 3 goes at the end.
            if (shard > others.size()) {
                throw std::invalid_argument("shard data: no such shard among the statistics");
            }
            std::vector<std::string_view> views;
            for (const auto& p : others) {
                views.push_back(view(p));
            }
            // Puts this shard's statistics back in their place, so that the position in the list
            // is the shard's number. For shard 1 with others A, C, D the list becomes A, own, C,
            // D.
            views.insert(views.begin() + static_cast<std::ptrdiff_t>(shard), view(own));
            // All the statistics are unpacked before settle runs, so a malformed one throws with
            // settle not yet begun. The totals come back as C++ values and become a tuple once the
            // interpreter lock is held again.
            const auto totals = changing(model, [&](Base& b) {
                std::vector<shard::Statistics> stats;
                for (auto v : views) {
                    stats.push_back(shard::unpack_statistics(v));
                }
                return shard::settle(b, std::move(stats), shard);
            });
            return py::make_tuple(totals.first, totals.second);
        },
        py::arg("model"), py::arg("own"), py::arg("others"), py::arg("shard"),
        "Install the global statistics and write the weights of shard number `shard` from its "
        "own statistics and the other shards' (in shard order); (documents, total length)");
    m.def(
        "needs_term_sums",
        [](const std::string& class_name) {
            // A model is made just to be asked and is dropped on return; a name for which none can
            // be made raises KeyError.
            const std::unique_ptr<Base> model = make_model(class_name);
            if (!model) {
                throw py::key_error(class_name);
            }
            return model->needs().term_parameter;
        },
        py::arg("class_name"),
        "Whether the class's weights take sums over the documents in order, continued from "
        "shard to shard");
    m.def(
        "bm25t_sums",
        [](Self<Base> model, const py::object& starts) {
            // Everything that looks at the Python object happens here, before `reading` gives up
            // the lock. The flag is kept apart from the view because empty bytes would give an
            // empty view too.
            const std::string_view v = starts.is_none() ? std::string_view() : view(starts);
            const bool zero = starts.is_none();
            return to_bytes(reading(model, [&](Base& b) {
                // One sum per entry of `df`. The first shard starts from None; each later one
                // starts from the bytes the shard before it returned, so the additions run in
                // document order across shards.
                std::vector<double> from =
                    zero ? std::vector<double>(b.df.size(), 0.0) : shard::unpack_doubles(v);
                return shard::pack_doubles(shard::term_sums(b, std::move(from)));
            }));
        },
        py::arg("model"), py::arg("starts"),
        "BM25T's sums continued over this shard (starts None: from zero)");
    m.def(
        "finish",
        [](Self<Base> model, const py::object& sums, const py::bytes& merged, std::size_t shard) {
            // As in bm25t_sums, None is told apart by a flag taken under the lock; finish then
            // gets a null pointer instead of sums.
            const std::string_view v = sums.is_none() ? std::string_view() : view(sums);
            const bool none = sums.is_none();
            const std::string_view all = view(merged);
            changing(model, [&](Base& b) {
                const auto m = shard::unpack_merged(all, shard);
                if (none) {
                    shard::finish(b, nullptr, m.global, m.index.front());
                } else {
                    // Named so that it outlives the call, which takes its address.
                    const auto s = shard::unpack_doubles(v);
                    shard::finish(b, &s, m.global, m.index.front());
                }
            });
        },
        py::arg("model"), py::arg("sums"), py::arg("merged"), py::arg("shard"),
        "Write a shard's weights");
}

/// A shard's answers to a batch of queries.
void def_shard_queries(py::module_& m) {
    // Taken by value so that both can be moved into with_weights. The packed bytes are what the
    // four functions below unpack, so one packing serves all shards.
    m.def(
        "pack_queries",
        [](TokenLists queries, std::optional<std::vector<double>> weights) {
            return to_bytes(shard::pack(with_weights(std::move(queries), std::move(weights))));
        },
        py::arg("queries"), py::arg("weights") = py::none(), "Queries packed for the shards");
    // The queries are unpacked within the read, without the interpreter lock. merge_top expects
    // one more than the n it is to return, so that a tie at the cut can be seen.
    m.def(
        "top",
        [](Self<Base> model, const py::bytes& queries, std::size_t k) {
            const std::string_view v = view(queries);
            return to_bytes(reading(model, [&](Base& b) {
                return shard::top_candidates(b, shard::unpack_queries(v), k);
            }));
        },
        py::arg("model"), py::arg("queries"), py::arg("k"), "A shard's best k of each query");
    // Because equal scores are already settled by number, merge_by_number needs only n from each
    // shard, not n + 1.
    m.def(
        "top_by_number",
        [](Self<Base> model, const py::bytes& queries, std::size_t k) {
            const std::string_view v = view(queries);
            return to_bytes(reading(model, [&](Base& b) {
                return shard::top_by_number(b, shard::unpack_queries(v), k);
            }));
        },
        py::arg("model"), py::arg("queries"), py::arg("k"),
        "A shard's best k of each query, equal scores by document number");
    m.def(
        "sparse",
        [](Self<Base> model, const py::bytes& queries) {
            const std::string_view v = view(queries);
            return to_bytes(reading(
                model, [&](Base& b) { return shard::sparse_scores(b, shard::unpack_queries(v)); }));
        },
        py::arg("model"), py::arg("queries"), "A shard's listed scores and fill of each query");
    m.def(
        "dense",
        [](Self<Base> model, const py::bytes& queries) {
            const std::string_view v = view(queries);
            return to_bytes(reading(
                model, [&](Base& b) { return shard::dense_scores(b, shard::unpack_queries(v)); }));
        },
        py::arg("model"), py::arg("queries"), "All of a shard's scores of each query");
}

/// The shards' answers joined into the answers of one model.
void def_joins(py::module_& m) {
    m.def(
        "merge_top",
        [](const std::vector<py::bytes>& parts, const std::vector<std::size_t>& offsets,
           std::size_t n) {
            // Per query, (scores, numbers) when the best n + 1 candidates are
            // strictly decreasing and not NaN (or all documents came and are),
            // else None.
            if (parts.size() != offsets.size()) {
                // `offsets[s]` is the number of shard s's first document in the whole corpus.
                throw std::invalid_argument("one offset per shard needed");
            }
            std::vector<shard::Reader> readers;
            std::size_t queries = 0;
            for (const auto& p : parts) {
                readers.emplace_back(view(p));
                queries = readers.back().get<std::uint64_t>();
            }
            py::list out;
            std::vector<std::pair<double, std::uint32_t>> all;
            for (std::size_t q = 0; q < queries; ++q) {
                all.clear();
                // Stays true while each shard sent fewer than the n + 1 it was asked for, which
                // means it had no more. For n = 10, counts of 4 and 6 are the whole corpus; a
                // count of 11 may have been cut off.
                bool every_document = true;
                for (std::size_t s = 0; s < readers.size(); ++s) {
                    const auto count = readers[s].get<std::uint64_t>();
                    for (std::uint64_t i = 0; i < count; ++i) {
                        const auto d = readers[s].get<std::uint32_t>();
                        const auto score = readers[s].get<double>();
                        // Shards number their documents from 0: document 7 of a shard with offset
                        // 100 is 107.
                        all.emplace_back(score, static_cast<std::uint32_t>(offsets[s] + d));
                    }
                    every_document = every_document && count < n + 1;
                }
                // first the scores that are not NaN, descending
                auto better = [](const auto& x, const auto& y) {
                    // A plain `>` on scores with NaN among them is not a strict weak ordering,
                    // which partial_sort requires. Here NaNs are equal to each other and come
                    // after every number.
                    return !std::isnan(x.first) && (std::isnan(y.first) || x.first > y.first);
                };
                // With n = 2 and scores 5, 3, 3 cut off at n + 1, k is 3 and the tie of second and
                // third gives None; 5, 3, 1 gives the first two. When every document came, k
                // covers them all, and fewer than n of them gives None.
                const std::size_t k = every_document ? all.size() : n + 1;
                bool ok = all.size() >= k && k >= n;
                // For n = 0 there is nothing to rank, and the query gets two empty lists.
                if (ok && n > 0) {
                    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k),
                                      all.end(), better);
                    for (std::size_t i = 0; ok && i < k; ++i) {
                        // The range is sorted, so comparing neighbours finds any tie in it.
                        ok = !std::isnan(all[i].first) &&
                             (i == 0 || all[i - 1].first > all[i].first);
                    }
                }
                if (!ok) {
                    // Keeps one entry per query. This query's candidates have already been read
                    // from every shard, so the readers stand at the next query.
                    out.append(py::none());
                    continue;
                }
                py::list scores, numbers;
                for (std::size_t i = 0; i < n; ++i) {
                    scores.append(all[i].first);
                    numbers.append(all[i].second);
                }
                out.append(py::make_tuple(scores, numbers));
            }
            return out;
        },
        py::arg("parts"), py::arg("offsets"), py::arg("n"),
        "The top n of each query from the shards' best n + 1, where no tie decides");
    m.def(
        "merge_by_number",
        [](const std::vector<py::bytes>& parts, const std::vector<std::size_t>& offsets,
           std::size_t n) {
            // every shard sent its best n (or all it holds) by (score, number):
            // the best n of them all are the answer
            if (parts.size() != offsets.size()) {
                throw std::invalid_argument("one offset per shard needed");
            }
            std::vector<shard::Reader> readers;
            const std::size_t queries = open_answers(parts, readers);
            // Plain vectors, so they can be filled without the interpreter lock; they become
            // Python lists in the return, after the lock is back.
            std::vector<std::vector<double>> scores(queries);
            std::vector<std::vector<std::uint32_t>> numbers(queries);
            {
                py::gil_scoped_release unlocked;
                std::vector<Scored> all;
                for (std::size_t q = 0; q < queries; ++q) {
                    all.clear();
                    for (std::size_t s = 0; s < readers.size(); ++s) {
                        const auto count = readers[s].get<std::uint64_t>();
                        for (std::uint64_t i = 0; i < count; ++i) {
                            const auto d = readers[s].get<std::uint32_t>();
                            const auto score = readers[s].get<double>();
                            all.push_back({score, static_cast<std::uint32_t>(offsets[s] + d)});
                        }
                    }
                    // partial_sort below would otherwise be given a middle past the end. The throw
                    // leaves the block, which takes the interpreter lock back before the error is
                    // turned into Python's.
                    if (all.size() < n) {
                        throw std::invalid_argument("shards sent fewer than n documents");
                    }
                    // The best n of each shard are enough: a document left out has n of its own
                    // shard ahead of it in this same order, so it can't be among the best n
                    // overall.
                    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n),
                                      all.end(), ranks_before);
                    for (std::size_t i = 0; i < n; ++i) {
                        scores[q].push_back(all[i].score);
                        numbers[q].push_back(all[i].doc);
                    }
                }
            }
            return py::make_tuple(scores, numbers);
        },
        py::arg("parts"), py::arg("offsets"), py::arg("n"),
        "The top n of each query from the shards' best n by (score, number)");
    m.def(
        "select",
        [](const std::vector<py::bytes>& parts, const std::vector<std::size_t>& sizes,
           std::size_t n) {
            std::vector<shard::Reader> readers;
            std::size_t queries = 0;
            auto sparse = read_sparse(parts, sizes, queries, readers);
            std::vector<std::vector<double>> scores(queries);
            std::vector<std::vector<std::uint32_t>> numbers(queries);
            {
                py::gil_scoped_release unlocked;
                // Scratch space shared by all the queries of this call.
                shard::SelectWork work;
                for (std::size_t q = 0; q < queries; ++q) {
                    for (std::size_t s = 0; s < readers.size(); ++s) {
                        // Every shard's answer to query q must be read before any answer to q + 1,
                        // as the readers only move forward. `sizes[s]` bounds the document numbers
                        // shard s may list.
                        next_sparse(readers[s], sizes[s], sparse[s]);
                    }
                    shard::select_sparse(sparse, n, work, numbers[q], scores[q]);
                }
            }
            return py::make_tuple(scores, numbers);
        },
        py::arg("parts"), py::arg("sizes"), py::arg("n"),
        "The top n of each query from the shards' listed scores and fills");
    m.def(
        "join_scores",
        [](const std::vector<py::bytes>& parts) {
            std::vector<shard::Reader> readers;
            std::size_t queries = 0;
            for (const auto& p : parts) {
                readers.emplace_back(view(p));
                queries = readers.back().get<std::uint64_t>();
            }
            py::list out;
            for (std::size_t q = 0; q < queries; ++q) {
                std::vector<double> all;
                for (auto& r : readers) {
                    // The argument is evaluated before the call, so the count is read first and
                    // then that many scores. Appending in the order of `parts` makes a score's
                    // place in the list its document's number in the whole corpus, if the parts
                    // come in shard order.
                    r.append(all, r.get<std::uint64_t>());
                }
                out.append(to_py(all));
            }
            return out;
        },
        py::arg("parts"), "Each query's scores of all shards, in shard order");
}

/// A read or a change of a UseState, for a `with` block.
struct UseScope {
    // Not owned: keep_alive on the methods that make a scope keeps the Use object alive as long as
    // the scope. Making a scope takes nothing; the use begins in `__enter__`.
    UseState* state;
    bool change;
};

}  // namespace

void register_shards(py::module_& core) {
    py::module_ m = core.def_submodule("_shards", "Native steps of tallyrank.distributed");
    def_build_steps(m);
    def_shard_queries(m);
    def_joins(m);
    // The use guard of a model, for a sharded one: refused at once, as a
    // model refuses, never waited for. Held by `with`, so that Ctrl-C
    // landing just after it is taken still releases it.
    py::class_<UseScope>(m, "UseScope")
        .def("__enter__",
             [](UseScope& u) { u.change ? u.state->begin_change() : u.state->begin_read(); })
        .def("__exit__", [](UseScope& u, const py::args&) {
            // Must end the same kind of use that `__enter__` began, which `change` records. If
            // beginning it throws, Python doesn't call `__exit__`, so a refused use is never
            // ended. Nothing is returned, so an error raised in the block goes on.
            u.change ? u.state->end_change() : u.state->end_read();
        });
    // Each call returns a new scope on the same state, so several reads can be held side by side,
    // each ended by its own `with`.
    py::class_<UseState>(m, "Use", "Reads of a sharded model at once, or one change")
        .def(py::init<>())
        .def(
            "reading", [](UseState& s) { return UseScope{&s, false}; }, py::keep_alive<0, 1>())
        .def("changing", [](UseState& s) { return UseScope{&s, true}; }, py::keep_alive<0, 1>());
}
