#pragma once

// What the count models share: their parameters' home (Model), their length
// norm, their IDF rule by number, the rows they derive from each posting's
// count, and the bounds of a weight over counts. tallyrank.counts registers
// them.

#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "model/Model.hpp"

namespace tallyrank {

/// A count model's weight rule: its weight, bound and floor of a count.
template <class M>
constexpr CountRule count_rule_of() {
    return {&M::count_weight, &M::upper_bound, &M::lower_bound};
}

namespace counts {

/// Length normalisation of the count models: (1 - b) + (b dl) / avgdl.
inline double norm(double b, std::uint32_t length, double avgdl) {
    return (1.0 - b) + (b * static_cast<double>(length)) / avgdl;
}

/// Steps of nextafter by which a bound moves a computed weight outward.
///
/// Where the class's count_grows holds, its weight is computed from the
/// count in at most 7 correctly rounded operations on values of one sign
/// (constants of the parameters and the norm aside), and the exact value W(c)
/// of those operations over those constants grows with the count. Each
/// operation errs by a factor within [1 - u, 1 + u], u = 2^-53, so for any
/// c <= m the computed w(c) <= W(c) / (1 - u)^7 <= W(m) / (1 - u)^7 <=
/// w(m) / (1 - u)^14, within 15u of w(m). One step raises a number by more
/// than u of it and by at least the smallest subnormal, which also covers a
/// last operation below the normal range (no such value is divided by less
/// than 1 before it). 16 steps thus cover every count up to m; the floor at
/// count 1 is the same argument downward.
constexpr int bound_steps = 16;

/// `w` moved bound_steps toward +inf (a NaN: +inf).
inline double raised(double w) {
    if (std::isnan(w)) {
        return std::numeric_limits<double>::infinity();
    }
    for (int i = 0; i < bound_steps; ++i) {
        w = std::nextafter(w, std::numeric_limits<double>::infinity());
    }
    return w;
}

/// `w` moved bound_steps toward -inf (a NaN: -inf).
inline double lowered(double w) {
    if (std::isnan(w)) {
        return -std::numeric_limits<double>::infinity();
    }
    for (int i = 0; i < bound_steps; ++i) {
        w = std::nextafter(w, -std::numeric_limits<double>::infinity());
    }
    return w;
}

/// A count model `Derived` with parameters P...; it gives
///   static constexpr std::uint8_t idf_number     its IDF rule's number;
///   static double idf_of(n, df, floor)           that rule;
///   static double count_weight(c, norm, params)  its weight of a count;
///   static bool count_grows(norm, params)        where the bounds below hold
///                                                (see bound_steps);
///   void set_tf(...)                             which calls set_counts;
/// and may give an upper_bound and lower_bound of its own.
template <class Derived, class... P>
class CountModel : public Model<Derived, P...> {
public:
    static constexpr bool with_avgdl = true;
    static constexpr const char* module = "counts";

    /// Never below the weight of a count from 1 to `count` at this norm;
    /// +inf where count_grows does not hold: the weight at `count`, raised.
    static double upper_bound(double norm, double count, const double* params) {
        if (!Derived::count_grows(norm, params)) {
            return std::numeric_limits<double>::infinity();
        }
        return raised(Derived::count_weight(count, norm, params));
    }
    /// Never above the weight of a count from 1 up at this norm; -inf where
    /// count_grows does not hold: the weight at 1, lowered.
    static double lower_bound(double norm, const double* params) {
        if (!Derived::count_grows(norm, params)) {
            return -std::numeric_limits<double>::infinity();
        }
        return lowered(Derived::count_weight(1.0, norm, params));
    }

    /// Its own IDF rule over df (the Python class keeps Base.set_idf).
    void set_idf() { this->set_idf_by(Derived::idf_number); }

protected:
    /// Rows of count weights with parameters `params` (as count_weight
    /// takes them) and the norm of b.
    void set_counts(double b, std::vector<double> params) {
        const double avg = this->avgdl;
        this->set_rows_by_count(count_rule_of<Derived>(), std::move(params),
                                [b, avg](std::uint32_t length) { return norm(b, length, avg); });
    }
};

}  // namespace counts
}  // namespace tallyrank
