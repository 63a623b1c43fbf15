#include "model/BM15.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k) { return (k + 1) * x / (x + k); }

}  // namespace

void BM15::set_tf(double k) {
    const Postings docs = postings();
    const double present = weight(1.0, k);
    set_rows(docs, [present](std::size_t) { return present; }, Fill{weight(0.0, k), nullptr});
}

void BM15::set_model(const TokenLists& corpus, double k) {
    this->k = k;
    clear_model();
    init(corpus);
    set_idf();
    set_tf(k);
}

std::vector<FileKey> BM15::file_keys() { return with_statistics({field_key("k", k)}, true); }

void BM15::save_model(const std::string& filepath) { write_keys(filepath, file_keys()); }

void BM15::load_model(const std::string& filepath) { read_keys(filepath, file_keys()); }

}  // namespace tallyrank
