#include "model/TfIdf.hpp"

#include <cmath>

namespace tallyrank {

namespace {

double weight(double x, std::uint32_t length) { return x / static_cast<double>(length); }

}  // namespace

double TFIDF::idf_of(std::size_t n, double df, double) {
    return std::log(static_cast<double>(n)) - std::log(1 + df);
}

void TFIDF::set_idf() { set_idf_by(idf_kind); }

void TFIDF::set_tf() {
    set_rows_by_length([&](double x, std::uint32_t length) { return weight(x, length); });
}

}  // namespace tallyrank
