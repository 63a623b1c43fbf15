#pragma once

#include "model/Model.hpp"

namespace tallyrank {

/// BM25T: BM25 with a saturation parameter of its own for every term,
/// (k_t + 1) x / (x + k_t norm), norm = (1 - b) + b dl / avgdl, where k_t
/// solves g(k) = (sum of ln(x / norm) over the term's documents + 1) / df
/// with g(k) = ln(k) k / (k - 1), by damped Newton steps.
class BM25T final : public Model<BM25T, double, double, double, std::uint32_t> {
public:
    static constexpr const char* name = "BM25T";
    static constexpr const char* label = "BM25T";  // in docstrings

    // Own, non-virtual set_tf and set_model: they hide Base's.
    void set_tf(double k, double b, double eps, std::uint32_t max_iter);
    double compute_optimal_k(const std::string& word, double k, double sum_log_c, double eps,
                             std::uint32_t max_iter);

    double k = 0.0;
    double b = 0.0;
    double eps = 0.0;
    std::uint32_t max_iter = 0;
    TermField optk_set;

    static constexpr auto parameters() {
        return std::make_tuple(parameter_k<BM25T>, parameter_b<BM25T>,
                               Parameter<BM25T, double>{"eps", &BM25T::eps, 0.05},
                               Parameter<BM25T, std::uint32_t>{"max_iter", &BM25T::max_iter, 100});
    }
    static constexpr bool with_avgdl = true;

    /// The weight of a term of saturation k in a document of length norm
    /// `norm` that holds it (x = 1) or lacks it (x = 0).
    static double weight_of(double x, double k, double norm);
    std::vector<FileKey> own_keys() { return {{"optk_set", &optk_set}}; }

    // Its k per term comes from a sum of ln(1 / norm) over the term's
    // documents in order; a shard continues the sums of those before it.
    Needs needs() const override { return {false, true}; }
    std::vector<double> term_sums(std::vector<double> starts) const override;
    void set_tf_from_sums(const std::vector<double>& sums, bool derive) override;
    TermField* term_parameter() override { return &optk_set; }
    RowRule::Weight term_weight() const override { return &weight_of; }

private:
    std::vector<TermField*> own_term_fields() override { return {&optk_set}; }
    /// set_tf with rows derived from the documents.
    void set_derived(double k, double b, double eps, std::uint32_t max_iter);
    /// set_tf_from_sums' two ways.
    void set_rows_from_sums(const std::vector<double>& sums);
    void derive_from_sums(const std::vector<double>& sums);

    /// The solver; `df_of_word()` looks the word up in df, adding it as 0.0.
    template <class DocFreq>
    static double solve(DocFreq df_of_word, double k, double sum_log_c, double eps,
                        std::uint32_t max_iter);
};

}  // namespace tallyrank
