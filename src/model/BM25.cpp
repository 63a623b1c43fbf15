#include "model/BM25.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, double norm) { return (k + 1) * x / (x + k * norm); }

}  // namespace

void BM25::set_tf(double k, double b) {
    set_rows_by_length(
        [&](double x, std::size_t i) { return weight(x, k, length_norm(b, dl[i], avgdl)); });
}

void BM25::set_model(const TokenLists& corpus, double k, double b) {
    this->k = k;
    this->b = b;
    clear_model();
    init(corpus);
    set_idf();
    set_tf(k, b);
}

std::vector<FileKey> BM25::file_keys() {
    return with_statistics({field_key("k", k), field_key("b", b)}, true);
}

void BM25::save_model(const std::string& filepath) { write_keys(filepath, file_keys()); }

void BM25::load_model(const std::string& filepath) { read_keys(filepath, file_keys()); }

}  // namespace tallyrank
