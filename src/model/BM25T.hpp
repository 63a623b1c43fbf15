#pragma once

#include "model/Base.hpp"

namespace tallyrank {

/// BM25T: BM25 with a saturation parameter of its own for every term,
/// (k_t + 1) x / (x + k_t norm), norm = (1 - b) + b dl / avgdl, where k_t
/// solves g(k) = (sum of ln(x / norm) over the term's documents + 1) / df
/// with g(k) = ln(k) k / (k - 1), by damped Newton steps.
class BM25T final : public Base {
public:
    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k, double b, double eps, std::uint32_t max_iter);
    double compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                             std::uint32_t max_iter);
    void set_model(const TokenLists& corpus, double k, double b, double eps, std::uint32_t max_iter);
    void save_model(const std::string& filepath) override;
    void load_model(const std::string& filepath) override;

    py::dict read_optk_set() const { return to_py(terms, optk_set); }
    void assign_optk_set(const OrderedMap<double>& values) {
        optk_set = from_py(terms, values);
        compact_terms();
    }

    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    std::uint32_t max_iter = 0;
    TermMap<double> optk_set;

private:
    std::vector<TermMap<double>*> own_term_maps() override { return {&optk_set}; }

    /// The solver; `df_of_word()` looks the word up in df, adding it as 0.0.
    template <class DocFreq>
    static double solve(DocFreq df_of_word, double k, double sum_log_c, double eps,
                        std::uint32_t max_iter);

    std::vector<FileKey> file_keys();
};

}  // namespace tallyrank
