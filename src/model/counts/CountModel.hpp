#pragma once

// What the count models share: their parameters' home (Model), their length
// norm, their IDF rule by kind, and the rows they derive from each posting's
// count. tallyrank.counts registers them.

#include <cstdint>
#include <tuple>
#include <vector>

#include "model/Model.hpp"

namespace tallyrank {
namespace counts {

/// Length normalisation of the count models: (1 - b) + (b dl) / avgdl.
inline double norm(double b, std::uint32_t length, double avgdl) {
    return (1.0 - b) + (b * static_cast<double>(length)) / avgdl;
}

/// A count model `Derived` with parameters P...; it gives
///   static constexpr IdfKind idf_kind            its IDF rule;
///   static double count_weight(c, norm, params)  its weight of a count;
///   static bool count_grows(norm, params)         whether that grows with c;
///   void set_tf(...)                             which calls set_counts.
template <class Derived, class... P>
class CountModel : public Model<Derived, P...> {
public:
    static constexpr bool with_avgdl = true;
    static constexpr const char* module = "counts";

    /// Its own IDF rule over df (the Python class keeps Base.set_idf).
    void set_idf() { this->set_idf_by(Derived::idf_kind); }

protected:
    /// Rows of count weights with parameters `params` (as count_weight
    /// takes them) and the norm of b.
    void set_counts(double b, std::vector<double> params) {
        const double avg = this->avgdl;
        this->set_rows_by_count(&Derived::count_weight, &Derived::count_grows, std::move(params),
                                [b, avg](std::uint32_t length) { return norm(b, length, avg); });
    }
};

}  // namespace counts
}  // namespace tallyrank
