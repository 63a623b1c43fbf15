#include "model/Base.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "query/rank.hpp"
#include "query/score.hpp"
#include "util/describe.hpp"
#include "util/memory.hpp"

namespace tallyrank {

Base::Base() : doc_n(new std::size_t(0)) {}

Base::Base(const Base& other) : Base() { *this = other; }

Base& Base::operator=(const Base& other) {
    *doc_n = *other.doc_n;  // each object keeps its own count
    avgdl = other.avgdl;
    dl = other.dl;
    terms = other.terms;
    df = other.df;
    idf = other.idf;
    tf = other.tf;
    freq = other.freq;
    compacted_size_ = other.compacted_size_;
    return *this;
}

Base::Base(Base&& other) noexcept : Base() { *this = std::move(other); }

Base& Base::operator=(Base&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    *doc_n = *other.doc_n;  // each object keeps its own count
    avgdl = other.avgdl;
    dl = std::move(other.dl);
    terms = std::move(other.terms);
    df = std::move(other.df);
    idf = std::move(other.idf);
    tf = std::move(other.tf);
    freq = std::move(other.freq);
    compacted_size_ = other.compacted_size_;
    return *this;
}

Base::~Base() { delete doc_n; }

void Base::init(const TokenLists& corpus) {
    // Built aside; nothing of the model changes until the end.
    const std::size_t n = corpus.size();
    SegmentBuilder builder;
    std::vector<TermId> id_of(corpus.vocab.size());
    for (TermId local = 0; local < id_of.size(); ++local) {
        id_of[local] = builder.intern(corpus.vocab.term(local));
    }
    InterruptPoll poll;
    for (std::size_t d = 0; d < n; ++d) {
        for (const TermId* t = corpus.begin(d); t != corpus.end(d); ++t) {
            builder.token(id_of[*t]);
        }
        builder.end();
        poll(1 + corpus.length(d));
    }
    std::vector<TermId>().swap(id_of);
    Corpus built({builder.finish()});
    adopt_corpus(std::move(built));
}

void Base::adopt_corpus(Corpus corpus) {
    const std::size_t n = corpus.docs();
    std::vector<std::uint32_t> new_dl;
    new_dl.reserve(n);
    std::uint64_t total = 0;
    for (const auto& s : corpus.segments()) {
        new_dl.insert(new_dl.end(), s->lengths(), s->lengths() + s->docs());
        total += s->total_length();
    }
    // df in byte order of the terms
    TermMap<double> new_df;
    const bool fresh = terms.size() == 0;
    corpus.each_term(n, [&](std::string_view term, std::uint64_t df_of) {
        new_df[terms.intern(term)] = static_cast<double>(df_of);
    });
    // From here on nothing fails.
    *doc_n = n;
    avgdl = n > 0 ? static_cast<double>(total) / static_cast<double>(n) : 0.0;
    dl = std::move(new_dl);
    freq = std::move(corpus);
    df = std::move(new_df);
    if (fresh) {
        compacted_size_ = terms.size();  // every term is live
    } else {
        compact_terms();
    }
}

void Base::set_idf() {
    const double n1 = static_cast<double>(*doc_n + 1);
    for (TermId t : df.keys()) {
        idf[t] = std::log(n1) - std::log(df.at(t) + 0.5);
    }
}

std::vector<std::vector<double>> Base::get_scores(const TokenLists& queries) const {
    const std::size_t n = *doc_n;
    const auto query = query_terms(terms, tf, idf, n, queries);
    memory::check_fits("get_scores", static_cast<double>(queries.size()) * static_cast<double>(n) *
                                         memory::score_per_document);
    Scorer scorer(n);
    QueryScores qs;
    std::vector<std::vector<double>> out;
    out.reserve(queries.size());
    InterruptPoll poll;
    for (const auto& q : query) {
        poll(64 + q.size());
        scorer.score(q, qs);
        out.emplace_back();
        qs.dense(n, out.back());
        poll(qs.doc.size() + n);
    }
    return out;
}

TopK Base::get_topk(const TokenLists& queries, std::size_t n) const {
    TopK out;
    out.second =
        rank(query_terms(terms, tf, idf, *doc_n, queries), *doc_n, n, &out.first, "get_topk");
    return out;
}

std::vector<std::vector<std::uint32_t>> Base::get_topk_numbers(const TokenLists& queries,
                                                               std::size_t n) const {
    return rank(query_terms(terms, tf, idf, *doc_n, queries), *doc_n, n, nullptr, "get_topk_docs");
}

bool Base::query_lacks_idf(const TokenLists& queries) const {
    return lacks_idf(terms, tf, idf, *doc_n, queries);
}

void Base::add_query_idf(const TokenLists& queries) {
    add_missing_idf(terms, tf, idf, *doc_n, queries);
}

void Base::store_rows(TermMap<Row>&& rows) {
    if (tf.size() == 0) {  // the rows in df's order, as they are
        tf = std::move(rows);
        return;
    }
    for (TermId t : df.keys()) {
        tf[t] = std::move(*rows.find(t));
    }
}

void Base::set_tf(double, double) {}
void Base::set_model(TokenLists, double, double) {}

void Base::compact_terms() {
    if (terms.size() < 2 * compacted_size_ + 1024) {
        return;
    }
    auto maps = own_term_maps();
    maps.push_back(&df);
    maps.push_back(&idf);
    std::vector<TermId> new_id(terms.size(), no_term);
    Vocab kept;
    auto keep = [&](TermId t) {
        if (new_id[t] == no_term) {
            new_id[t] = kept.intern(terms.term(t));
        }
    };
    std::for_each(tf.keys().begin(), tf.keys().end(), keep);
    for (const auto* map : maps) {
        std::for_each(map->keys().begin(), map->keys().end(), keep);
    }
    tf = std::move(tf).remapped(new_id);
    for (auto* map : maps) {
        *map = std::move(*map).remapped(new_id);
    }
    terms = std::move(kept);
    compacted_size_ = terms.size();
}

void Base::require_documents(std::size_t have, const char* what) const {
    if (have < *doc_n) {
        throw std::invalid_argument(count_message(what, have, *doc_n));
    }
}

TermMap<Row> Base::listed_rows() const {
    require_documents(freq.docs(), "freq");
    if (*doc_n > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    return tallyrank::listed_rows(freq, *doc_n, terms, df.keys());
}

LengthClasses Base::length_classes() const {
    require_documents(dl.size(), "dl");
    return tallyrank::length_classes(dl, *doc_n);
}

}  // namespace tallyrank
