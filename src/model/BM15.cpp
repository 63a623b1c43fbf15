#include "model/BM15.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k) { return (k + 1) * x / (x + k); }

}  // namespace

void BM15::set_tf(double k) { set_rows_constant(weight(1.0, k), weight(0.0, k)); }

}  // namespace tallyrank
