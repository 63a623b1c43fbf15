/*
 * Uses one weight for all listing documents, as length plays no part: k = 1.5 gives 2.5 / 2.5 = 1.
 */
#include "model/BM15.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k) { return (k + 1) * x / (x + k); }

}  // namespace

void BM15::set_tf(double k) {
    const double present = weight(1.0, k);
    set_rows(
        listed_rows(), [present](std::size_t) { return present; }, Fill{weight(0.0, k), nullptr});
}

}  // namespace tallyrank
