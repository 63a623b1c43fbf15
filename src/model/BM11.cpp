#include "model/BM11.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, std::uint32_t length, double avgdl) {
    return (k + 1) * x / (x + static_cast<double>(length) / avgdl * k);
}

}  // namespace

void BM11::set_tf(double k) {
    set_rows_by_length([&](double x, std::size_t i) { return weight(x, k, dl[i], avgdl); });
}

void BM11::set_model(const TokenLists& corpus, double k) {
    this->k = k;
    clear_model();
    init(corpus);
    set_idf();
    set_tf(k);
}

std::vector<FileKey> BM11::file_keys() { return with_statistics({field_key("k", k)}, true); }

void BM11::save_model(const std::string& filepath) { write_keys(filepath, file_keys()); }

void BM11::load_model(const std::string& filepath) { read_keys(filepath, file_keys()); }

}  // namespace tallyrank
