#pragma once

// What the count models share: their parameters' home (Model), their length
// norm, their IDF rule by number, the rows they derive from each posting's
// count, and the bounds of a weight over counts. tallyrank.counts registers
// them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
/// than 1 before it). 16 steps thus cover every count up to m, and over
/// several norms the greatest of their weights at m, raised, covers them all;
/// the floor at count 1 is the same argument downward.
constexpr std::uint64_t bound_steps = 16;

/// `x` after `steps` calls of nextafter toward +inf, on its bits: doubles of
/// one sign are ordered as their bits, and -0 and +0 are one step.
inline double stepped_up(double x, std::uint64_t steps) {
    constexpr std::uint64_t sign = std::uint64_t{1} << 63;
    const std::uint64_t inf = bits(std::numeric_limits<double>::infinity());
    if (steps == 0 || std::isnan(x) || x == std::numeric_limits<double>::infinity()) {
        return x;
    }
    const std::uint64_t b = x == 0.0 ? 0 : bits(x);
    std::uint64_t out;
    if ((b & sign) == 0) {
        out = b + steps < inf ? b + steps : inf;
    } else {
        const std::uint64_t magnitude = b & ~sign;
        out = steps <= magnitude ? sign | (magnitude - steps) : steps - magnitude;
    }
    double y;
    std::memcpy(&y, &out, 8);
    return y;
}

/// `w` moved bound_steps toward +inf (a NaN: +inf).
inline double raised(double w) {
    return std::isnan(w) ? std::numeric_limits<double>::infinity() : stepped_up(w, bound_steps);
}

/// `w` moved bound_steps toward -inf (a NaN: -inf).
inline double lowered(double w) {
    return std::isnan(w) ? -std::numeric_limits<double>::infinity() : -stepped_up(-w, bound_steps);
}

/// The greatest (`up`) or least weight(count, norm[c], params) over c in
/// [lo, hi]; NaN where grows(norm[c], params) fails for one of them or a
/// weight is NaN.
inline double extreme(CountWeight weight, bool (*grows)(double, const double*), const double* norm,
                      std::uint32_t lo, std::uint32_t hi, double count, const double* params,
                      bool up) {
    double out =
        up ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    for (std::uint32_t c = lo; c <= hi; ++c) {
        const double w = weight(count, norm[c], params);
        if (!grows(norm[c], params) || std::isnan(w)) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        out = up ? std::max(out, w) : std::min(out, w);
    }
    return out;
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

    /// Never below the weight of a count from 1 to `count` at the norms
    /// norm[lo..hi]; +inf where count_grows does not hold at one of them: the
    /// greatest weight at `count`, raised.
    static double upper_bound(const double* norm, std::uint32_t lo, std::uint32_t hi, double count,
                              const double* params) {
        return raised(extreme(&Derived::count_weight, &Derived::count_grows, norm, lo, hi, count,
                              params, true));
    }
    /// Never above the weight of a count from 1 up at the norms norm[lo..hi];
    /// -inf where count_grows does not hold at one of them: the least weight
    /// at 1, lowered.
    static double lower_bound(const double* norm, std::uint32_t lo, std::uint32_t hi,
                              const double* params) {
        return lowered(extreme(&Derived::count_weight, &Derived::count_grows, norm, lo, hi, 1.0,
                               params, false));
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
