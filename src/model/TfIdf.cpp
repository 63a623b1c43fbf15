/*
 * Gives TF-IDF its two formulas; Model's build calls set_idf first, then set_tf.
 */
#include "model/TfIdf.hpp"

#include <cmath>

namespace tallyrank {

double TFIDF::Rule::operator()(double x, std::uint32_t length) const {
    return x / static_cast<double>(length);
}

// Slightly negative for a term in every document: n = df = 4 gives ln(4 / 5), about -0.22.
double TFIDF::idf_of(std::size_t n, double df, double) {
    return std::log(static_cast<double>(n)) - std::log(1 + df);
}

void TFIDF::set_idf() { set_idf_by(idf_number); }

void TFIDF::set_tf() { set_rows_by_length(Rule{}); }

}  // namespace tallyrank
