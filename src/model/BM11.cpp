#include "model/BM11.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, std::uint32_t length, double avgdl) {
    return (k + 1) * x / (x + static_cast<double>(length) / avgdl * k);
}

}  // namespace

void BM11::set_tf(double k) {
    set_rows_by_length([&](double x, std::uint32_t length) { return weight(x, k, length, avgdl); });
}

}  // namespace tallyrank
