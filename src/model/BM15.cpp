#include "model/BM15.hpp"

namespace tallyrank {

double BM15::Rule::operator()(double x, std::uint32_t) const { return (k + 1) * x / (x + k); }

void BM15::set_tf(double k) {
    const Rule rule{k};  // one weight for every length
    set_rows_constant(rule(1.0, 0), rule(0.0, 0));
}

}  // namespace tallyrank
