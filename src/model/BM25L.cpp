#include "model/BM25L.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, double delta, double norm) {
    const double c = x / norm;
    return (c + delta) * (k + 1) / ((c + delta) + k);
}

}  // namespace

void BM25L::set_tf(double k, double b, double delta) {
    set_rows_by_length(
        [&](double x, std::size_t i) { return weight(x, k, delta, length_norm(b, dl[i], avgdl)); });
}

void BM25L::set_model(const TokenLists& corpus, double k, double b, double delta) {
    this->k = k;
    this->b = b;
    this->delta = delta;
    clear_model();
    init(corpus);
    set_idf();
    set_tf(k, b, delta);
}

std::vector<FileKey> BM25L::file_keys() {
    return with_statistics({field_key("k", k), field_key("b", b), field_key("delta", delta)}, true);
}

void BM25L::save_model(const std::string& filepath) { write_keys(filepath, file_keys()); }

void BM25L::load_model(const std::string& filepath) { read_keys(filepath, file_keys()); }

}  // namespace tallyrank
