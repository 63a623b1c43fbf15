#pragma once

// A model split into shards: contiguous slices of the corpus, each a model of
// its own that scores its documents as one model on the whole corpus would,
// once the global statistics are installed. What shards and the client send
// each other is packed into byte strings. The selection over the shards'
// scores (header-only, so that tests/cpp/test_select.cpp can check it against
// std::sort) finishes the top n on the client.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/select.hpp"
#include "store/rows.hpp"
#include "store/stats.hpp"
#include "store/terms.hpp"
#include "store/tokens.hpp"
#include "util/describe.hpp"

namespace tallyrank {

class Base;

namespace shard {

// --- packing -------------------------------------------------------------------

/// Appends fixed-width values, LEB128 numbers and raw bytes.
class Writer {
public:
    template <class T>
    void put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        out.append(b, sizeof(T));
    }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void raw(std::string_view s) { out.append(s); }
    /// The count, then the items.
    template <class T>
    void array(const std::vector<T>& v) {
        put<std::uint64_t>(v.size());
        out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    }

    std::string out;
};

/// Reads what a Writer wrote; std::invalid_argument past the end.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    template <class T>
    T get() {
        need(sizeof(T));
        T v;
        std::memcpy(&v, in_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return v;
    }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const auto byte = static_cast<unsigned char>(get<char>());
            v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (byte < 0x80) {
                return v;
            }
        }
        throw std::invalid_argument("shard data: a number runs too long");
    }
    std::string_view raw(std::size_t n) {
        need(n);
        std::string_view s = in_.substr(at_, n);
        at_ += n;
        return s;
    }
    /// The bytes of n items of T.
    template <class T>
    std::string_view items(std::uint64_t n) {
        if (n > (in_.size() - at_) / sizeof(T)) {
            throw std::invalid_argument("shard data ends too early");
        }
        return raw(n * sizeof(T));
    }
    /// Reads n items of T onto the end of out.
    template <class T>
    void append(std::vector<T>& out, std::uint64_t n) {
        const std::string_view bytes = items<T>(n);
        if (n > 0) {
            const std::size_t at = out.size();
            out.resize(at + n);
            std::memcpy(out.data() + at, bytes.data(), bytes.size());
        }
    }
    /// What Writer::array wrote.
    template <class T>
    std::vector<T> array() {
        std::vector<T> v;
        append(v, get<std::uint64_t>());
        return v;
    }
    bool done() const { return at_ == in_.size(); }

private:
    void need(std::size_t n) const {
        if (in_.size() - at_ < n) {
            throw std::invalid_argument("shard data ends too early");
        }
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// --- statistics ----------------------------------------------------------------

// The statistics shards exchange are store/stats.hpp's; merged, with each
// shard's index into them, they are the message every shard gets to install.
using tallyrank::Statistics;
using tallyrank::TermList;
using Merged = MergedStatistics;

std::string pack(const Statistics& s);
Statistics unpack_statistics(std::string_view bytes);

std::string pack(const Merged& m);
/// The global statistics and shard `shard`'s index (all shards' if SIZE_MAX).
Merged unpack_merged(std::string_view bytes, std::size_t shard);

/// A shard's own statistics, after init.
Statistics local_statistics(const Base& m);

/// The statistics of the concatenated corpus: the sums, terms in order of
/// first sight across the shards in order.
using tallyrank::merge;

/// Makes a shard score as one model on the whole corpus: its terms' df become
/// the global ones (`index`: where each stands in `global`), the IDF is taken
/// with the global number of documents, avgdl is the global one; a model of
/// per-term parameters takes every global term, in global order. The shard
/// keeps its own doc_n, dl and freq.
void install(Base& m, const Statistics& global, const std::vector<std::uint32_t>& index);

/// For a model of per-term parameters: their sums over a term's documents,
/// continued over this shard's documents in order from `starts` (one per
/// global term, in global order).
std::vector<double> term_sums(const Base& m, std::vector<double> starts);

/// Writes the weights with the model's parameters (per-term ones from the
/// global `sums`): the rule a build derives from the shard's segments, with the
/// global statistics (rows where the documents cannot give it). A term the
/// shard lacks gets a row only where its fill adds something to a score.
void finish(Base& m, const std::vector<double>* sums, const Statistics& global,
            const std::vector<std::uint32_t>& index);

/// install and finish from every shard's own statistics (`stats`, in shard
/// order, this shard's at `shard`) instead of the merged ones: each own
/// term's global df is summed over the shards in order, as merge sums it,
/// and the global term list is made here only where the shard needs it
/// (an IDF that reads every term's df, a fill that adds to scores, lists out
/// of byte order). Not for a model of per-term parameters. Returns the
/// global number of documents and total length.
std::pair<std::uint64_t, std::uint64_t> settle(Base& m, std::vector<Statistics> stats,
                                               std::size_t shard);

std::string pack_doubles(const std::vector<double>& v);
std::vector<double> unpack_doubles(std::string_view bytes);

// --- queries -------------------------------------------------------------------

std::string pack(const TokenLists& queries);
TokenLists unpack_queries(std::string_view bytes);

/// Per query, the shard's best min(k, doc_n) documents with their scores.
std::string top_candidates(Base& m, const TokenLists& queries, std::size_t k);

/// Per query, the shard's best min(k, doc_n) documents by score, equal scores
/// by number, NaN last (query/top_queue.hpp), in that order; as
/// top_candidates writes them.
std::string top_by_number(Base& m, const TokenLists& queries, std::size_t k);

/// Per query, the listed documents with their scores and the fill score of
/// the others (all documents listed when the fill differs by document):
/// document gaps and indexes into the distinct scores.
std::string sparse_scores(Base& m, const TokenLists& queries);

/// Per query, all doc_n scores.
std::string dense_scores(Base& m, const TokenLists& queries);

// --- selection on the client ---------------------------------------------------

/// One shard's scores for one query: `doc` (ascending, shard numbers) with
/// `score`, and `fill` for the other documents of its `size`.
struct SparsePart {
    std::size_t size = 0;
    double fill = 0.0;
    std::vector<std::uint32_t> doc;
    std::vector<double> score;
};

/// Working space of select_sparse.
struct SelectWork {
    std::vector<std::uint32_t> position, global, nan_docs, got;
    std::vector<double> score, dense;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> nan_listed;         // per shard, its listed NaN documents
    std::vector<std::size_t> part_base, part_nan;  // per shard: first position, into nan_listed
    TopN top_n;
};

/// The first n places of std::sort's order over the concatenated shards
/// (documents numbered in shard order), NaN scores last in document order:
/// what top_n_dense gives the dense scores. The documents that hold no listed
/// score are handled in runs, one per shard; with one fill score among them
/// the sort is followed on the listed documents alone (TopN).
inline void select_sparse(const std::vector<SparsePart>& parts, std::size_t n, SelectWork& w,
                          std::vector<std::uint32_t>& out, std::vector<double>& out_score) {
    out.clear();
    out_score.clear();
    std::size_t total = 0;
    for (const auto& p : parts) {
        total += p.size;
    }
    if (n > total) {
        throw TooManyPlaces();
    }
    // Positions among the documents whose score is not NaN: the order std::sort sees.
    w.position.clear();
    w.global.clear();
    w.score.clear();
    w.nan_docs.clear();
    w.nan_listed.clear();
    w.part_base.clear();
    w.part_nan.clear();
    std::size_t offset = 0, base = 0, unlisted = 0;
    bool one_fill = true;
    double fill = 0.0;
    for (const auto& p : parts) {
        const bool fill_nan = std::isnan(p.fill);
        const std::size_t others = p.size - p.doc.size();
        w.part_base.push_back(base);
        w.part_nan.push_back(w.nan_listed.size());
        std::size_t kept_before = 0;
        for (std::size_t e = 0; e < p.doc.size(); ++e) {
            const std::uint32_t d = p.doc[e];
            if (std::isnan(p.score[e])) {
                w.nan_docs.push_back(static_cast<std::uint32_t>(offset + d));
                w.nan_listed.push_back(d);
                continue;
            }
            // documents before d that are not NaN: listed ones kept, plus unlisted ones unless NaN
            const std::size_t unlisted_before = d - e;
            w.position.push_back(
                static_cast<std::uint32_t>(base + kept_before + (fill_nan ? 0 : unlisted_before)));
            w.global.push_back(static_cast<std::uint32_t>(offset + d));
            w.score.push_back(p.score[e]);
            ++kept_before;
        }
        if (others > 0) {
            if (fill_nan) {
                // the unlisted documents are NaN: they go last, in document order
                std::size_t e = 0;
                for (std::size_t d = 0; d < p.size; ++d) {
                    if (e < p.doc.size() && p.doc[e] == d) {
                        ++e;
                    } else {
                        w.nan_docs.push_back(static_cast<std::uint32_t>(offset + d));
                    }
                }
            } else {
                if (unlisted > 0 && !same_bits(fill, p.fill)) {
                    one_fill = false;
                }
                fill = p.fill;
                unlisted += others;
            }
        }
        base += kept_before + (fill_nan ? 0 : others);
        offset += p.size;
    }
    w.part_base.push_back(base);
    w.part_nan.push_back(w.nan_listed.size());
    std::sort(w.nan_docs.begin(), w.nan_docs.end());
    const std::size_t m = base;  // documents that are not NaN
    const std::size_t take = std::min(n, m);

    // the document at a position: listed, or an unlisted one of the shard
    // whose positions hold it, counted past the shard's listed NaN documents
    auto global_of = [&](std::uint32_t position) -> std::uint32_t {
        auto it = std::lower_bound(w.position.begin(), w.position.end(), position);
        if (it != w.position.end() && *it == position) {
            return w.global[static_cast<std::size_t>(it - w.position.begin())];
        }
        const std::size_t part = static_cast<std::size_t>(
            std::upper_bound(w.part_base.begin(), w.part_base.end() - 1, position) -
            w.part_base.begin() - 1);
        std::size_t before = 0;
        for (std::size_t i = 0; i < part; ++i) {
            before += parts[i].size;
        }
        std::size_t d = position - w.part_base[part];
        for (std::size_t i = w.part_nan[part]; i < w.part_nan[part + 1]; ++i) {
            d += w.nan_listed[i] <= d;
        }
        return static_cast<std::uint32_t>(before + d);
    };
    bool done = false;
    if (one_fill && take > 0) {
        w.top_n.run(Listed{w.position.data(), w.score.data(), w.position.size(), m, fill}, take,
                    w.got, w.dense);
        for (std::size_t i = 0; i < take; ++i) {
            out.push_back(global_of(w.got[i]));
            out_score.push_back(w.dense[i]);
        }
        done = true;
    }
    if (!done && take > 0) {
        // every score that is not NaN, in document order, and the document of each
        w.dense.assign(m, 0.0);
        std::vector<std::uint32_t>& doc_at = w.order;
        doc_at.assign(m, 0);
        std::size_t at = 0;
        offset = 0;
        for (const auto& p : parts) {
            std::size_t j = 0;
            const bool fill_nan = std::isnan(p.fill);
            for (std::size_t d = 0; d < p.size; ++d) {
                double s = p.fill;
                if (j < p.doc.size() && p.doc[j] == d) {
                    s = p.score[j++];
                } else if (fill_nan) {
                    continue;
                }
                if (std::isnan(s)) {
                    continue;
                }
                w.dense[at] = s;
                doc_at[at++] = static_cast<std::uint32_t>(offset + d);
            }
            offset += p.size;
        }
        top_n_dense(w.dense, take, w.position, w.got);  // positions are no longer needed
        for (std::size_t i = 0; i < take; ++i) {
            out.push_back(doc_at[w.got[i]]);
            out_score.push_back(w.dense[w.got[i]]);
        }
    }
    // NaN scores last, in document order
    for (std::size_t i = 0; out.size() < n; ++i) {
        const std::uint32_t d = w.nan_docs[i];
        out.push_back(d);
        std::size_t before = 0;
        const SparsePart* part = nullptr;
        for (const auto& p : parts) {
            if (d < before + p.size) {
                part = &p;
                break;
            }
            before += p.size;
        }
        const std::uint32_t local = static_cast<std::uint32_t>(d - before);
        auto it = std::lower_bound(part->doc.begin(), part->doc.end(), local);
        out_score.push_back(it != part->doc.end() && *it == local
                                ? part->score[static_cast<std::size_t>(it - part->doc.begin())]
                                : part->fill);
    }
}

}  // namespace shard
}  // namespace tallyrank
