/*
 * Computes the BM25+ weight as a saturated part plus delta and bounds it the same way: the extreme
 * of the saturated part over a range of norms is found, widened by raised or lowered, and delta is
 * added last.
 */
#include "model/counts/BM25Plus.hpp"

#include <cmath>
#include <limits>
#include <string_view>

namespace tallyrank {
namespace counts {

double BM25Plus::idf_of(std::size_t n, double df, double) {
    return std::log((static_cast<double>(n) + 1.0) / df);
}

namespace {

/// The weight without delta.
double saturated(double c, double norm, const double* p) {
    const double k = p[0];
    return ((k + 1.0) * c) / (k * norm + c);
}

}  // namespace

double BM25Plus::count_weight(double c, double norm, const double* p) {
    const double delta = p[1];
    return saturated(c, norm, p) + delta;
}

double BM25Plus::upper_bound(const double* norm, std::uint32_t lo, std::uint32_t hi, double count,
                             const double* p) {
    // delta may be negative, which the one-sign argument behind bound_steps does not cover, so it
    // is added after the widening.
    const double w = raised(extreme(&saturated, &count_grows, norm, lo, hi, count, p, true)) + p[1];
    // raised has already turned a NaN into +inf, so w is NaN only when delta is NaN, or -inf
    // against that +inf.
    return std::isnan(w) ? std::numeric_limits<double>::infinity() : w;
}

double BM25Plus::lower_bound(const double* norm, std::uint32_t lo, std::uint32_t hi,
                             const double* p) {
    const double w = lowered(extreme(&saturated, &count_grows, norm, lo, hi, 1.0, p, false)) + p[1];
    return std::isnan(w) ? -std::numeric_limits<double>::infinity() : w;
}

bool BM25Plus::count_grows(double norm, const double* p) {
    const double k = p[0];
    return k + 1.0 >= 0 && k * norm >= 0;  // as ATIRE's, delta added
}

void BM25Plus::set_tf(double k, double b, double delta) { set_counts(b, {k, delta}); }

}  // namespace counts
}  // namespace tallyrank
