/*
 * Adds delta before saturation, so a term with c = 0 still weighs delta (k + 1) / (delta + k).
 */
#include "model/BM25L.hpp"

namespace tallyrank {

double BM25L::Rule::operator()(double x, std::uint32_t length) const {
    const double c = x / length_norm(b, length, avgdl);
    return (c + delta) * (k + 1) / ((c + delta) + k);
}

void BM25L::set_tf(double k, double b, double delta) {
    set_rows_by_length(Rule{k, b, delta, avgdl});
}

}  // namespace tallyrank
