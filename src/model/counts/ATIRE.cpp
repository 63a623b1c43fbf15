/*
 * Defines ATIRE's IDF and count weight, with the condition under which CountModel's bounds may
 * rely on that weight growing with the count.
 */
#include "model/counts/ATIRE.hpp"

#include <cmath>
#include <string_view>

namespace tallyrank {
namespace counts {

double ATIRE::idf_of(std::size_t n, double df, double) {
    return std::log(static_cast<double>(n) / df);
}

double ATIRE::count_weight(double c, double norm, const double* p) {
    const double k = p[0];
    return (c * (k + 1.0)) / (c + k * norm);
}

bool ATIRE::count_grows(double norm, const double* p) {
    const double k = p[0];
    return k + 1.0 >= 0 && k * norm >= 0;  // (k + 1) k norm / (c + k norm)**2 >= 0
}

// b enters only through the norm, so k alone reaches count_weight, as p[0].
void ATIRE::set_tf(double k, double b) { set_counts(b, {k}); }

}  // namespace counts
}  // namespace tallyrank
