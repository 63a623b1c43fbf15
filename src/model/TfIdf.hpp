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
    static constexpr IdfKind idf_kind = IdfKind::tfidf;
    static double idf_of(std::size_t n, double df, double floor);  // its IDF rule

    static constexpr auto parameters() { return std::tuple<>(); }
    static constexpr bool with_avgdl = false;
};

}  // namespace tallyrank
