#include "model/counts/BM25Plus.hpp"

#include <cmath>
#include <string_view>

namespace tallyrank {
namespace counts {

double BM25Plus::idf_of(std::size_t n, double df, double) {
    return std::log((static_cast<double>(n) + 1.0) / df);
}

double BM25Plus::count_weight(double c, double norm, const double* p) {
    const double k = p[0];
    const double delta = p[1];
    return ((k + 1.0) * c) / (k * norm + c) + delta;
}

bool BM25Plus::count_grows(double norm, const double* p) {
    const double k = p[0];
    return k + 1.0 >= 0 && k * norm >= 0;  // as ATIRE's, delta added
}

void BM25Plus::set_tf(double k, double b, double delta) { set_counts(b, {k, delta}); }

}  // namespace counts
}  // namespace tallyrank
