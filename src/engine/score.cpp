#include "engine/score.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "engine/describe.hpp"
#include "engine/interrupt.hpp"

namespace tallyrank {

void QueryScores::dense(std::size_t n, std::vector<double>& out) const {
    out.assign(n, fill_score);
    for (std::size_t e = 0; e < doc.size(); ++e) {
        out[doc[e]] = score[e];
    }
}

namespace {

/// The model's id and row of every distinct query token (no_term and null
/// where tf lacks it), after checking that each row covers `n` documents.
struct Resolved {
    std::vector<TermId> id_of;
    std::vector<const Row*> row_of;

    Resolved(const Vocab& terms, const TermMap<Row>& tf, std::size_t n, const TokenLists& queries)
        : id_of(queries.vocab.size(), no_term), row_of(queries.vocab.size(), nullptr) {
        InterruptPoll poll;
        for (TermId local = 0; local < id_of.size(); ++local) {
            const TermId id = terms.find(queries.vocab.term(local));
            const Row* row = id == no_term ? nullptr : tf.find(id);
            if (row != nullptr && row->size < n) {
                throw std::invalid_argument(
                    count_message("tf[" + describe_term(terms.term(id)) + "]", row->size, n));
            }
            id_of[local] = id;
            row_of[local] = row;
            poll(16);
        }
    }
};

}  // namespace

std::vector<std::vector<QueryTerm>> query_terms(const Vocab& terms, const TermMap<Row>& tf,
                                                const TermMap<double>& idf, std::size_t n,
                                                const TokenLists& queries) {
    const Resolved r(terms, tf, n, queries);
    std::vector<std::vector<QueryTerm>> out(queries.size());
    InterruptPoll poll;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (const TermId* t = queries.begin(q); t != queries.end(q); ++t) {
            if (const Row* row = r.row_of[*t]) {
                const double* known = idf.find(r.id_of[*t]);
                out[q].push_back({row, known != nullptr ? *known : 0.0});
            }
        }
        poll(1 + queries.length(q));
    }
    return out;
}

bool lacks_idf(const Vocab& terms, const TermMap<Row>& tf, const TermMap<double>& idf,
               std::size_t n, const TokenLists& queries) {
    if (n == 0) {
        return false;
    }
    const Resolved r(terms, tf, n, queries);
    for (TermId local = 0; local < r.id_of.size(); ++local) {
        if (r.row_of[local] != nullptr && !idf.contains(r.id_of[local])) {
            return true;
        }
    }
    return false;
}

void add_missing_idf(const Vocab& terms, const TermMap<Row>& tf, TermMap<double>& idf,
                     std::size_t n, const TokenLists& queries) {
    if (n == 0) {
        return;
    }
    const Resolved r(terms, tf, n, queries);
    for (const TermId local : queries.ids) {
        if (r.row_of[local] != nullptr && !idf.contains(r.id_of[local])) {
            idf[r.id_of[local]] = 0.0;
        }
    }
}

void Scorer::score(const std::vector<QueryTerm>& query, QueryScores& out) {
    for (const auto& t : query) {
        if (t.row->fill.by_doc) {
            return score_dense(query, out);
        }
    }
    const std::size_t m = query.size();
    fill_.resize(m);
    prefix_.assign(m + 1, 0.0);
    nonzero_.assign(m + 1, 0);
    for (std::size_t j = 0; j < m; ++j) {
        const double p = query[j].row->fill.value * query[j].idf;
        fill_[j] = p;
        prefix_[j + 1] = prefix_[j] + p;
        nonzero_[j + 1] = nonzero_[j] + !(p == 0.0);
    }
    if (stamp_.size() != n_) {
        stamp_.assign(n_, 0);
        at_.resize(n_);
        acc_.resize(n_);
    }
    if (++query_id_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        query_id_ = 1;
    }
    out.doc.clear();
    for (std::size_t j = 0; j < m; ++j) {
        const Row& row = *query[j].row;
        const double idf = query[j].idf;
        const WeightReader weight = row.weight.reader();
        for (std::size_t e = 0; e < row.doc.size() && row.doc[e] < n_; ++e) {
            const std::uint32_t i = row.doc[e];
            const double x = weight[e] * idf;
            if (stamp_[i] != query_id_) {
                stamp_[i] = query_id_;
                acc_[i] = prefix_[j] + x;
                out.doc.push_back(i);
            } else {
                acc_[i] = catch_up(acc_[i], at_[i], j) + x;
            }
            at_[i] = static_cast<std::uint32_t>(j + 1);
        }
    }
    out.fill_score = prefix_[m];
    out.score.resize(out.doc.size());
    for (std::size_t e = 0; e < out.doc.size(); ++e) {
        const std::uint32_t i = out.doc[e];
        out.score[e] = catch_up(acc_[i], at_[i], m);
    }
}

/// acc plus the fills of tokens [from, to), added one by one. A sum that
/// starts from +0.0 is never -0.0, so adding a zero of either sign leaves it
/// as it is.
double Scorer::catch_up(double acc, std::size_t from, std::size_t to) const {
    if (nonzero_[to] == nonzero_[from]) {
        return acc;
    }
    for (std::size_t j = from; j < to; ++j) {
        acc += fill_[j];
    }
    return acc;
}

void Scorer::score_dense(const std::vector<QueryTerm>& query, QueryScores& out) const {
    out.fill_score = 0.0;
    out.doc.resize(n_);
    std::iota(out.doc.begin(), out.doc.end(), std::uint32_t{0});
    out.score.assign(n_, 0.0);
    for (const auto& t : query) {
        const Row& row = *t.row;
        const WeightReader weight = row.weight.reader();
        std::size_t e = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            const bool listed = e < row.doc.size() && row.doc[e] == i;
            const double w = listed ? weight[e++] : row.fill.at(i);
            out.score[i] += w * t.idf;
        }
    }
}

}  // namespace tallyrank
