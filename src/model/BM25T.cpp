/*
 * Fits a saturation value to each term of df, then writes that term's row with it. The values come
 * from a damped Newton iteration over the term's document lengths and df. Rows and fitted values
 * are gathered aside and reach tf and optk_set after the last poll, so an interrupt leaves both as
 * they were.
 */
#include "model/BM25T.hpp"

#include <cmath>
#include <map>
#include <utility>

namespace tallyrank {

namespace {

double weight(double x, double k, double norm) { return x * (k + 1) / (x + k * norm); }

}  // namespace

template <class DocFreq>
double BM25T::solve(DocFreq df_of_word, double k, double sum_log_c, double eps,
                    std::uint32_t max_iter) {
    double alpha = 1.0;
    double upper_bound = k;
    for (std::uint32_t iteration = 0; iteration < max_iter; ++iteration) {
        double g_value = k;
        double g_prime = 0.0;
        // For k <= 1 the slope stays 0.0, so with a positive eps the next test returns k
        // unchanged, before df_of_word is ever called.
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
        // g rises with k, so a g below target makes f_prime negative and k is kept: steps only
        // lower k. With eps = 0.05, sum_log_c = 0 and df = 1, k goes 1.5, 1.21, 1.10 and stops
        // here as f_prime is 0.045.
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
            // The step failed to shrink. alpha is never reset, so each such failure halves the
            // damping of later ones too.
            alpha = alpha * 0.5;
            k = k - alpha * (f_value / f_prime);
        }
    }
    return k;
}

double BM25T::compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                                std::uint32_t max_iter) {
    const double optk =
        solve([&]() { return df[terms.intern(word)]; }, k, sum_log_c, eps, max_iter);
    // The lookup may have interned a new word, so the vocabulary can have reached its compaction
    // threshold.
    compact_terms();
    return optk;
}

void BM25T::set_tf(double k, double b, double eps, std::uint32_t max_iter) {
    const LengthClasses lengths = length_classes();
    TermMap<Row> rows = listed_rows();
    const auto norm =
        per_class(lengths, [&](std::size_t i) { return length_norm(b, dl[i], avgdl); });
    auto norm_of = [&](std::size_t i) { return norm[lengths.of_doc[i]]; };
    std::map<std::vector<std::uint64_t>, Fill> fills;  // shared by terms whose rule agrees

    // written aside, stored at the end
    std::vector<double> optk_of(df.size());
    std::vector<double> scratch;
    BytePool pool;
    std::size_t i = 0;
    InterruptPoll poll;
    for (TermId t : df.keys()) {
        double sum_log_c = 0.0;
        Row& row = *rows.find(t);
        for (const std::uint32_t d : std::as_const(row.doc)) {  // read only: a view stays one
            const double c = 1.0 / norm_of(d);
            // Keeps the logarithm off zero and negative ratios. A norm of 2 adds ln 0.5 = -0.69.
            if (c > 0) {
                sum_log_c += std::log(c);
            }
        }
        const double optk = solve([&]() { return df.at(t); }, k, sum_log_c, eps, max_iter);
        optk_of[i] = optk;

        std::vector<double> absent(norm.size());
        std::vector<std::uint64_t> pattern(norm.size());
        for (std::size_t c = 0; c < norm.size(); ++c) {
            absent[c] = weight(0.0, optk, norm[c]);
            pattern[c] = bits(absent[c]);
        }
        // Keyed by bit patterns, which order strictly even for NaN; doubles would not. Map nodes
        // stay put, so earlier fills remain valid as more are added.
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
    // Both loops walk df in the same order, which is what matches optk_of to its terms.
    i = 0;
    for (TermId t : df.keys()) {
        optk_set[t] = optk_of[i++];
    }
    store_rows(std::move(rows));
}

}  // namespace tallyrank
