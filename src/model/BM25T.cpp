#include "model/BM25T.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace tallyrank {

namespace {

double weight(double x, double k, double norm) { return x * (k + 1) / (x + k * norm); }

}  // namespace

double BM25T::weight_of(double x, double k, double norm) { return weight(x, k, norm); }

template <class DocFreq>
double BM25T::solve(DocFreq df_of_word, double k, double sum_log_c, double eps,
                    std::uint32_t max_iter) {
    double alpha = 1.0;
    double upper_bound = k;
    for (std::uint32_t iteration = 0; iteration < max_iter; ++iteration) {
        double g_value = k;
        double g_prime = 0.0;
        if (k > 1) {
            g_value = std::log(k) * (k / (k - 1));
            g_prime = ((k - 1) - std::log(k)) / ((k - 1) * (k - 1));
        }
        if (std::abs(g_prime) < eps) {
            return k;
        }
        const double target = (sum_log_c + 1) / df_of_word();
        const double f_value = (g_value - target) * (g_value - target);
        const double f_prime = 2 * (g_value - target) * g_prime;
        if (f_prime < eps) {
            return k;
        }
        const double k_new = k - f_value / f_prime;
        const double step = std::abs(k_new - k);
        if (step < eps) {
            return k_new;
        }
        if (step < upper_bound) {
            upper_bound = step;
            k = k_new;
        } else {
            alpha = alpha * 0.5;
            k = k - alpha * (f_value / f_prime);
        }
    }
    return k;
}

double BM25T::compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                                std::uint32_t max_iter) {
    const double optk = solve(
        [&]() {
            double value = 0.0;
            if (df.find(terms, word, value)) {
                return value;
            }
            return df.edit(terms)[terms.intern(word)];  // added as 0.0
        },
        k, sum_log_c, eps, max_iter);
    compact_terms();
    return optk;
}

void BM25T::set_tf(double k, double b, double eps, std::uint32_t max_iter) {
    if (derivable(false)) {
        set_derived(k, b, eps, max_iter);
        return;
    }
    const LengthClasses lengths = length_classes();
    TermMap<Row> rows = listed_rows();
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(b, dl[i], avgdl); });
    auto norm_of = [&](std::size_t i) { return norm[lengths.of_doc[i]]; };
    std::map<std::vector<std::uint64_t>, Fill> fills;  // shared by terms whose rule agrees

    // written aside, stored at the end
    std::vector<TermId> keys;
    std::vector<double> df_of;
    df.each(terms, [&](std::string_view term, double value) {
        keys.push_back(terms.intern(term));
        df_of.push_back(value);
    });
    std::vector<double> optk_of(keys.size());
    std::vector<double> scratch;
    BytePool pool;
    std::size_t i = 0;
    InterruptPoll poll;
    for (TermId t : keys) {
        double sum_log_c = 0.0;
        Row& row = *rows.find(t);
        for (const std::uint32_t d : std::as_const(row.doc)) {  // read only: a view stays one
            const double c = 1.0 / norm_of(d);
            if (c > 0) {
                sum_log_c += std::log(c);
            }
        }
        const double optk = solve([&]() { return df_of[i]; }, k, sum_log_c, eps, max_iter);
        optk_of[i] = optk;

        std::vector<double> absent(norm.size());
        std::vector<std::uint64_t> pattern(norm.size());
        for (std::size_t c = 0; c < norm.size(); ++c) {
            absent[c] = weight(0.0, optk, norm[c]);
            pattern[c] = bits(absent[c]);
        }
        auto fill = fills.find(pattern);
        if (fill == fills.end()) {
            fill = fills.emplace(std::move(pattern), fill_of(lengths, absent)).first;
        }
        set_weights(
            row, [&](std::size_t d) { return weight(1.0, optk, norm_of(d)); }, fill->second,
            scratch, &pool);
        poll(16 + norm.size() + 2 * row.doc.size());
        ++i;
    }
    i = 0;
    TermMap<double>& optk = optk_set.edit(terms);
    for (TermId t : keys) {
        optk[t] = optk_of[i++];
    }
    store_rows(std::move(rows));
}

void BM25T::set_derived(double k, double b, double eps, std::uint32_t max_iter) {
    auto rule = std::make_shared<RowRule>();
    rule->kind = RowRule::Kind::by_term_k;
    rule->weight = &weight_of;
    const auto& segments = freq.segments();
    // per segment and length class: norm, and ln(1 / norm) where 1 / norm > 0
    std::vector<std::vector<double>> log_c(segments.size());
    std::vector<std::vector<unsigned char>> counted(segments.size());
    std::vector<std::vector<double>> columns;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const std::uint32_t* lengths = segments[s]->class_lengths();
        auto& norm = rule->norm.emplace_back(segments[s]->classes());
        log_c[s].resize(norm.size());
        counted[s].resize(norm.size());
        for (std::size_t c = 0; c < norm.size(); ++c) {
            norm[c] = length_norm(b, lengths[c], avgdl);
            const double x = 1.0 / norm[c];
            counted[s][c] = x > 0;
            log_c[s][c] = counted[s][c] ? std::log(x) : 0.0;
        }
        columns.emplace_back(segments[s]->terms());
    }
    // each term's sum over its documents in order, then its k
    Corpus::Walk walk(freq);
    std::string term;
    std::vector<const LexiconEntry*> held;
    std::uint32_t d[codec::block];
    InterruptPoll poll;
    while (walk.next(term, held)) {
        double sum_log_c = 0.0;
        for (std::size_t s = 0; s < segments.size(); ++s) {
            if (held[s] == nullptr) {
                continue;
            }
            const unsigned char* codes = segments[s]->class_codes();
            const unsigned width = segments[s]->code_width();
            PostingsReader r = segments[s]->postings(*held[s]);
            for (std::size_t n; (n = r.next(d, nullptr)) != 0;) {
                for (std::size_t e = 0; e < n; ++e) {
                    const std::uint32_t c = Segment::code_at(codes, width, d[e]);
                    if (counted[s][c]) {
                        sum_log_c += log_c[s][c];
                    }
                }
                poll(n);
            }
        }
        const double df_of = df.derived_value(held);
        const double optk = solve([&]() { return df_of; }, k, sum_log_c, eps, max_iter);
        for (std::size_t s = 0; s < segments.size(); ++s) {
            if (held[s] != nullptr) {
                columns[s][held[s]->number] = optk;
            }
        }
        poll(16);
    }
    auto held_columns = std::make_shared<std::vector<Array<double>>>();
    for (auto& c : columns) {
        held_columns->emplace_back(std::move(c));
    }
    TermField column = TermField::column_of(freq, std::move(held_columns));
    rule->term_k = column;
    // optk_set: the column, unless it holds terms of other documents
    const bool same = optk_set.derived() && optk_set.corpus().segments() == segments;
    if (optk_set.size() == 0 || same) {
        optk_set = std::move(column);
    } else {
        TermMap<double>& optk = optk_set.edit(terms);
        column.each(terms, [&](std::string_view t, double v) { optk[terms.intern(t)] = v; });
    }
    store_derived(std::move(rule));
}

}  // namespace tallyrank
