#include "model/TfIdf.hpp"

#include <cmath>

namespace tallyrank {

namespace {

double weight(double x, std::uint32_t length) { return x / static_cast<double>(length); }

}  // namespace

void TFIDF::set_idf() {
    const double n = static_cast<double>(*doc_n);
    for (TermId t : df.keys()) {
        idf[t] = std::log(n) - std::log(1 + df.at(t));
    }
}

void TFIDF::set_tf() {
    set_rows_by_length([&](double x, std::size_t i) { return weight(x, dl[i]); });
}

void TFIDF::set_model(const TokenLists& corpus) {
    clear_model();
    init(corpus);
    set_idf();
    set_tf();
}

std::vector<FileKey> TFIDF::file_keys() { return with_statistics({}, false); }

void TFIDF::save_model(const std::string& filepath) { write_keys(filepath, file_keys()); }

void TFIDF::load_model(const std::string& filepath) { read_keys(filepath, file_keys()); }

}  // namespace tallyrank
