/*
 * Pairs Lucene's count weight, called directly so the two stay equal, with an IDF of its own.
 */
#include "model/counts/Robertson.hpp"

#include <cmath>
#include <string_view>

#include "model/counts/Lucene.hpp"

namespace tallyrank {
namespace counts {

double Robertson::idf_of(std::size_t n, double df, double) {
    const double big_n = static_cast<double>(n);
    const double r = ((big_n - df) + 0.5) / (df + 0.5);
    // Clamping the ratio before the logarithm keeps the IDF from going negative: N = 10, df = 8
    // gives r = 2.5 / 8.5, so ln(1) = 0.
    return std::log(r < 1.0 ? 1.0 : r);
}

double Robertson::count_weight(double c, double norm, const double* p) {
    return Lucene::count_weight(c, norm, p);
}

bool Robertson::count_grows(double norm, const double* p) { return Lucene::count_grows(norm, p); }

void Robertson::set_tf(double k, double b) { set_counts(b, {k}); }

}  // namespace counts
}  // namespace tallyrank
