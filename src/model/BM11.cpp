/*
 * Weighs a term with the length ratio scaling k, then applies that rule by length.
 */
#include "model/BM11.hpp"

namespace tallyrank {

double BM11::Rule::operator()(double x, std::uint32_t length) const {
    return (k + 1) * x / (x + static_cast<double>(length) / avgdl * k);
}

void BM11::set_tf(double k) { set_rows_by_length(Rule{k, avgdl}); }

}  // namespace tallyrank
