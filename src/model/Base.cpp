#include "model/Base.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/describe.hpp"
#include "engine/memory.hpp"
#include "engine/rank.hpp"
#include "engine/score.hpp"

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

Base::~Base() { delete doc_n; }

void Base::init(const TokenLists& corpus) {
    const std::size_t n = corpus.size();
    const bool fresh = terms.size() == 0;
    dl.clear();
    freq.clear();
    df.clear();
    avgdl = 0.0;
    *doc_n = n;

    std::vector<TermId> id_of(corpus.vocab.size());
    for (TermId local = 0; local < id_of.size(); ++local) {
        id_of[local] = terms.intern(corpus.vocab.term(local));
    }
    std::vector<std::size_t> last_doc(terms.size(), SIZE_MAX);
    std::vector<std::size_t> entry(terms.size());
    dl.reserve(n);
    freq.start.reserve(n + 1);
    freq.term.reserve(corpus.ids.size());
    freq.count.reserve(corpus.ids.size());
    std::size_t total = 0;
    for (std::size_t d = 0; d < n; ++d) {
        total += corpus.length(d);
        dl.push_back(static_cast<std::uint32_t>(corpus.length(d)));
        for (const TermId* t = corpus.begin(d); t != corpus.end(d); ++t) {
            const TermId id = id_of[*t];
            if (last_doc[id] != d) {
                last_doc[id] = d;
                entry[id] = freq.term.size();
                freq.term.push_back(id);
                freq.count.push_back(0);
                df[id] += 1.0;
            }
            ++freq.count[entry[id]];
        }
        freq.start.push_back(freq.term.size());
    }
    if (n > 0) {
        avgdl = static_cast<double>(total) / static_cast<double>(n);
    }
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

std::vector<std::vector<double>> Base::get_scores(const TokenLists& queries) {
    const std::size_t n = *doc_n;
    const auto query = query_terms(terms, tf, idf, n, queries);
    memory::check_fits(static_cast<double>(queries.size()) * static_cast<double>(n)
                       * memory::score_per_document);
    Scorer scorer(n);
    QueryScores qs;
    std::vector<std::vector<double>> out;
    out.reserve(queries.size());
    for (const auto& q : query) {
        scorer.score(q, qs);
        out.emplace_back();
        qs.dense(n, out.back());
    }
    return out;
}

TopK Base::get_topk(const TokenLists& queries, std::size_t n) {
    TopK out;
    out.second = rank(query_terms(terms, tf, idf, *doc_n, queries), *doc_n, n, &out.first);
    return out;
}

std::vector<std::vector<std::uint32_t>> Base::get_topk_numbers(const TokenLists& queries,
                                                               std::size_t n) {
    return rank(query_terms(terms, tf, idf, *doc_n, queries), *doc_n, n, nullptr);
}

void Base::set_tf(double, double) {}
void Base::set_model(const TokenLists&, double, double) {}
void Base::save_model(const std::string&) {}
void Base::load_model(const std::string&) {}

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
    std::for_each(freq.term.begin(), freq.term.end(), keep);
    std::for_each(tf.keys().begin(), tf.keys().end(), keep);
    for (const auto* map : maps) {
        std::for_each(map->keys().begin(), map->keys().end(), keep);
    }
    for (auto& t : freq.term) {
        t = new_id[t];
    }
    tf = std::move(tf).remapped(new_id);
    for (auto* map : maps) {
        *map = std::move(*map).remapped(new_id);
    }
    terms = std::move(kept);
    compacted_size_ = terms.size();
}

void Base::clear_model() {
    compacted_size_ = 0;
    *doc_n = 0;
    avgdl = 0.0;
    dl.clear();
    terms.clear();
    df.clear();
    idf.clear();
    tf.clear();
    freq.clear();
    for (auto* map : own_term_maps()) {
        map->clear();
    }
}

void Base::require_documents(std::size_t have, const char* what) const {
    if (have < *doc_n) {
        throw std::invalid_argument(count_message(what, have, *doc_n));
    }
}

Postings Base::postings() const {
    require_documents(freq.docs(), "freq");
    if (*doc_n > UINT32_MAX) {
        throw std::length_error("doc_n exceeds the largest document number");
    }
    return tallyrank::postings(freq, *doc_n, terms.size());
}

LengthClasses Base::length_classes() const {
    require_documents(dl.size(), "dl");
    return tallyrank::length_classes(dl, *doc_n);
}

}  // namespace tallyrank
