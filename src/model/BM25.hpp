#pragma once

#include "model/Base.hpp"

namespace tallyrank {

/// Okapi BM25 on the occurrence indicator x of a term in a document:
/// (k + 1) x / (x + k norm), norm = (1 - b) + b dl / avgdl.
class BM25 final : public Base {
public:
    void set_tf(double k, double b) override;
    void set_model(const TokenLists& corpus, double k, double b) override;
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    double k = 0.0;
    double b = 0.0;

private:
    std::vector<FileKey> file_keys();
};

}  // namespace tallyrank
