#include "model/BM25Plus.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, double delta, double norm) {
    return x * (k + 1) / (x + k * norm) + delta;
}

}  // namespace

void BM25Plus::set_tf(double k, double b, double delta) {
    set_rows_by_length([&](double x, std::uint32_t length) {
        return weight(x, k, delta, length_norm(b, length, avgdl));
    });
}

}  // namespace tallyrank
