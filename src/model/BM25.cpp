#include "model/BM25.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, double norm) { return (k + 1) * x / (x + k * norm); }

}  // namespace

void BM25::set_tf(double k, double b) {
    set_rows_by_length([&](double x, std::uint32_t length) {
        return weight(x, k, length_norm(b, length, avgdl));
    });
}

}  // namespace tallyrank
