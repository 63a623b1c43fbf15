#pragma once

#include "model/Base.hpp"

namespace tallyrank {

/// BM15: BM25 without length normalisation, (k + 1) x / (x + k) on the
/// occurrence indicator x.
class BM15 final : public Base {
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
