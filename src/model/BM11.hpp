#pragma once

#include "model/Base.hpp"

namespace tallyrank {

/// BM11: BM25 with full length normalisation,
/// (k + 1) x / (x + k dl / avgdl) on the occurrence indicator x.
class BM11 final : public Base {
public:
    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k);
    void set_model(const TokenLists& corpus, double k);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    double k = 0.0;

private:
    std::vector<FileKey> file_keys();
};

}  // namespace tallyrank
