#pragma once

#include "model/Base.hpp"

namespace tallyrank {

/// TF-IDF: idf = ln N - ln(1 + df); the weight of a term in a document is the
/// occurrence indicator divided by the document's length.
class TFIDF final : public Base {
public:
    // Own, non-virtual set_idf, set_tf and set_model: they hide Base's.
    void set_idf();
    void set_tf();
    void set_model(const TokenLists& corpus);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

private:
    std::vector<FileKey> file_keys();
};

}  // namespace tallyrank
