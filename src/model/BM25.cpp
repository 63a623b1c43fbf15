#include "model/BM25.hpp"

namespace tallyrank {

namespace {

double weight(double x, double k, double norm) { return (k + 1) * x / (x + k * norm); }

}  // namespace

void BM25::set_tf(double k, double b) {
    const LengthClasses lengths = length_classes();
    const Postings docs = postings();
    auto w = [&](double x, std::size_t i) { return weight(x, k, length_norm(b, dl[i], avgdl)); };
    const auto present = per_class(lengths, [&](std::size_t i) { return w(1.0, i); });
    const auto absent = per_class(lengths, [&](std::size_t i) { return w(0.0, i); });
    set_rows(docs, [&](std::size_t i) { return present[lengths.of_doc[i]]; },
             fill_of(lengths, absent));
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
