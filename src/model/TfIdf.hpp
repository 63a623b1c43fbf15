#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// TF-IDF: idf = ln N - ln(1 + df); the weight of a term in a document is the
/// occurrence indicator divided by the document's length.
class TFIDF final : public Model<TFIDF> {
public:
    static constexpr const char* name = "TFIDF";
    static constexpr const char* label = "TF-IDF";  // in docstrings

    // Own, non-virtual set_idf, set_tf and set_model: they hide Base's.
    void set_idf();
    void set_tf();
    static constexpr std::uint8_t idf_number = 2;  // its IDF rule in files
    static double idf_of(std::size_t n, double df, double floor);

    /// Its weight of a term in a document of length `length` that holds it
    /// (x = 1) or lacks it (x = 0).
    struct Rule {
        double operator()(double x, std::uint32_t length) const;
    };

    static constexpr auto parameters() { return std::tuple<>(); }
    static constexpr bool with_avgdl = false;
};

}  // namespace tallyrank
