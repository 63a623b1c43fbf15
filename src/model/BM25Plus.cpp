/*
 * Adds delta after saturation, so an absent term weighs exactly delta at any length where k * norm
 * is positive.
 */
#include "model/BM25Plus.hpp"

namespace tallyrank {

double BM25Plus::Rule::operator()(double x, std::uint32_t length) const {
    const double norm = length_norm(b, length, avgdl);
    return x * (k + 1) / (x + k * norm) + delta;
}

void BM25Plus::set_tf(double k, double b, double delta) {
    set_rows_by_length(Rule{k, b, delta, avgdl});
}

}  // namespace tallyrank
