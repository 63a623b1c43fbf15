/*
 * Weighs a listed term by 1 / length and sets idf to ln(N / (1 + df)): with 10 documents, df 4
 * gives ln 2, df 10 a negative value.
 */
#include "model/TfIdf.hpp"

#include <cmath>

namespace tallyrank {

namespace {

double weight(double x, std::uint32_t length) { return x / static_cast<double>(length); }

}  // namespace

void TFIDF::set_idf() {
    const double n = static_cast<double>(*doc_n);
    for (TermId t : df.keys()) {
        idf[t] = std::log(n) - std::log(1 + df.at(t));
    }
}

void TFIDF::set_tf() {
    set_rows_by_length([&](double x, std::size_t i) { return weight(x, dl[i]); });
}

}  // namespace tallyrank
