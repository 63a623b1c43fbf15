#include "model/BM25L.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, double delta, double norm) {
    const double c = x / norm;
    return (c + delta) * (k + 1) / ((c + delta) + k);
}

}  // namespace

void BM25L::set_tf(double k, double b, double delta) {
    set_rows_by_length([&](double x, std::uint32_t length) {
        return weight(x, k, delta, length_norm(b, length, avgdl));
    });
}

}  // namespace tallyrank
