#include "model/BM25Plus.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, double delta, double norm) {
    return x * (k + 1) / (x + k * norm) + delta;
}

}  // namespace

void BM25Plus::set_tf(double k, double b, double delta) {
    set_rows_by_length(
        [&](double x, std::size_t i) { return weight(x, k, delta, length_norm(b, dl[i], avgdl)); });
}

void BM25Plus::set_model(const TokenLists& corpus, double k, double b, double delta) {
    this->k = k;
    this->b = b;
    this->delta = delta;
    clear_model();
    init(corpus);
    set_idf();
    set_tf(k, b, delta);
}

std::vector<FileKey> BM25Plus::file_keys() {
    return with_statistics({field_key("k", k), field_key("b", b), field_key("delta", delta)}, true);
}

void BM25Plus::save_model(const std::string& filepath) { write_keys(filepath, file_keys()); }

void BM25Plus::load_model(const std::string& filepath) { read_keys(filepath, file_keys()); }

}  // namespace tallyrank
