#pragma once

#include "model/Base.hpp"

namespace tallyrank {

/// BM25L: delta shifts the length-normalised indicator c = x / norm before
/// saturation, (c + delta)(k + 1) / (c + delta + k), norm = (1 - b) + b dl / avgdl.
class BM25L final : public Base {
public:
    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k, double b, double delta);
    void set_model(const TokenLists& corpus, double k, double b, double delta);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    double k = 0.0;
    double b = 0.0;
    double delta = 0.0;

private:
    std::vector<FileKey> file_keys();
};

}  // namespace tallyrank
