/*
 * Saturates the indicator against a length norm partly controlled by b, and sets rows from that
 * rule.
 */
#include "model/BM25.hpp"

namespace tallyrank {

double BM25::Rule::operator()(double x, std::uint32_t length) const {
    const double norm = length_norm(b, length, avgdl);
    return (k + 1) * x / (x + k * norm);
}

void BM25::set_tf(double k, double b) { set_rows_by_length(Rule{k, b, avgdl}); }

}  // namespace tallyrank
