#include "model/counts/BM25L.hpp"

#include <cmath>
#include <string_view>

namespace tallyrank {
namespace counts {

double BM25L::idf_of(std::size_t n, double df, double) {
    return std::log((static_cast<double>(n) + 1.0) / (df + 0.5));
}

double BM25L::count_weight(double c, double norm, const double* p) {
    const double k = p[0];
    const double delta = p[1];
    const double cc = c / norm;
    return ((k + 1.0) * (cc + delta)) / ((k + cc) + delta);
}

bool BM25L::count_grows(double norm, const double* p) {
    const double k = p[0];
    const double delta = p[1];
    // c / norm + delta grows with c, and (k + 1) u / (k + u) with u from delta
    // up; every value positive, c / norm in the normal range
    return norm > 0 && norm < 0x1p1000 && k >= 0 && delta >= 0;
}

void BM25L::set_tf(double k, double b, double delta) { set_counts(b, {k, delta}); }

}  // namespace counts
}  // namespace tallyrank
