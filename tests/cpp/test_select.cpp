// Top-n selection against std::sort itself: random arrays with heavy ties,
// sizes 0 to several thousand, every n, adversarial inputs for the heap-sort
// path, and the sparse form (most documents at one base score).
//   test_select [scale]   (scale multiplies the number of random cases)

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "engine/select.hpp"
#include "engine/shard.hpp"

using namespace tallyrank;
using Order = std::vector<std::uint32_t>;

static std::mt19937_64 rng(20261216);
static long arrays = 0, cases = 0, failures = 0;

static Order std_order(const std::vector<double>& s) {
    Order o(s.size());
    std::iota(o.begin(), o.end(), 0u);
    std::sort(o.begin(), o.end(), [&](std::uint32_t a, std::uint32_t b) { return s[a] > s[b]; });
    return o;
}

static void fail(const char* what, const std::vector<double>& s, std::size_t n) {
    if (++failures <= 10) {
        std::printf("FAIL %s: size %zu, n %zu\n", what, s.size(), n);
    }
}

static bool same_prefix(const Order& got, const Order& want, std::size_t n) {
    return got.size() == n && std::equal(got.begin(), got.end(), want.begin());
}

/// An array with its std::sort order and its sparse form: the most common
/// score as the base, the other documents listed in a shuffled order (the
/// scorer lists them in any order).
struct Case {
    std::vector<double> s;
    Order want;
    double base = 0.0;
    Order listed;
    std::vector<double> score;
    bool above = false;

    explicit Case(std::vector<double> values) : s(std::move(values)), want(std_order(s)) {
        std::map<double, std::size_t> count;
        for (double x : s) {
            ++count[x];
        }
        if (!s.empty()) {
            base = std::max_element(count.begin(), count.end(), [](auto& a, auto& b) {
                       return a.second < b.second;
                   })->first;
        }
        for (std::uint32_t i = 0; i < s.size(); ++i) {
            if (s[i] != base) {
                listed.push_back(i);
            }
        }
        std::shuffle(listed.begin(), listed.end(), rng);
        for (auto i : listed) {
            score.push_back(s[i]);
        }
        above = all_above(score, base);
    }
};

/// Dense selection and, where they apply, the two sparse ones, for one n.
static void check(const Case& c, std::size_t n) {
    ++cases;
    static Order order, got;
    static std::vector<std::pair<double, std::uint32_t>> best;
    static SparseWork work;
    static std::vector<double> top;
    top_n_dense(c.s, n, order, got);
    if (!same_prefix(got, c.want, n)) {
        fail("dense", c.s, n);
    }
    if (top_n_without_ties(c.listed, c.score, c.s.size(), c.base, n, best, got) &&
        !same_prefix(got, c.want, n)) {
        fail("without ties", c.s, n);
    }
    if (n <= c.listed.size() && c.above) {
        top_n_above_fill(c.listed, c.score, c.s.size(), c.base, n, work, got, top);
        if (!same_prefix(got, c.want, n)) {
            fail("above base", c.s, n);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (top[i] != c.s[c.want[i]]) {
                fail("above base scores", c.s, n);
            }
        }
    }
}

static void check_all_n(std::vector<double> s) {
    ++arrays;
    const Case c(std::move(s));
    for (std::size_t n = 0; n <= c.s.size(); ++n) {
        check(c, n);
    }
}

/// Values from a small set: ties everywhere.
static std::vector<double> tied(std::size_t size, int distinct) {
    std::uniform_int_distribution<int> v(0, distinct - 1);
    std::vector<double> s(size);
    for (auto& x : s) {
        x = v(rng) * 0.5;
    }
    return s;
}

/// Most documents at the base score, some above it, with ties among them.
static std::vector<double> sparse(std::size_t size, double share, int distinct) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> v(1, distinct);
    std::vector<double> s(size, 0.0);
    for (auto& x : s) {
        if (u(rng) < share) {
            x = v(rng) * 0.25;
        }
    }
    return s;
}

/// McIlroy's adversary against std::sort: values fixed lazily so that its
/// partitions go badly, which drives it into the heap-sort fallback.
static std::vector<double> adversary(std::size_t size, double base_share = 0.0) {
    std::vector<long> val(size, -1);  // -1: still "gas"
    long solid = 0;
    if (base_share > 0) {  // some documents fixed at the lowest score from the start
        std::uniform_real_distribution<double> u(0, 1);
        for (auto& v : val) {
            v = u(rng) < base_share ? 0 : -1;
        }
        solid = 1;
    }
    std::size_t candidate = 0;
    Order idx(size);
    std::iota(idx.begin(), idx.end(), 0u);
    auto freeze = [&](std::uint32_t x) { val[x] = solid++; };
    std::sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (val[a] < 0 && val[b] < 0) {
            freeze(a == candidate ? a : b);
        }
        if (val[a] < 0) {
            candidate = a;
        } else if (val[b] < 0) {
            candidate = b;
        }
        const long x = val[a] < 0 ? LONG_MAX : val[a], y = val[b] < 0 ? LONG_MAX : val[b];
        return x > y;  // our comparator: descending
    });
    std::vector<double> s(size);
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<double>(val[i] < 0 ? solid : val[i]);
    }
    return s;
}

/// std::sort's order of the documents that are not NaN, then the NaN ones in
/// document order.
static Order std_order_nan_last(const std::vector<double>& s) {
    Order o, nan;
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        (std::isnan(s[i]) ? nan : o).push_back(i);
    }
    std::sort(o.begin(), o.end(), [&](std::uint32_t a, std::uint32_t b) { return s[a] > s[b]; });
    o.insert(o.end(), nan.begin(), nan.end());
    return o;
}

/// Shards of random sizes, each listing some documents (or all: a fill that
/// differs by document) and a fill for the rest; fills shared or not, NaN in
/// scores and fills. Many n, scores compared to the bit.
static void check_shards(int parts, std::size_t max_size, double listed_share, bool shared_fill,
                         double nan_share) {
    ++arrays;
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> v(0, 5);
    const double fills[] = {0.0, 0.5, -0.0, std::nan("")};
    const double common = fills[rng() % 2];
    std::vector<shard::SparsePart> shards(parts);
    std::vector<double> all;
    for (auto& p : shards) {
        p.size = rng() % (max_size + 1);
        const bool dense = u(rng) < 0.15;
        p.fill = shared_fill ? common : fills[rng() % 4];
        for (std::uint32_t d = 0; d < p.size; ++d) {
            if (dense || u(rng) < listed_share) {
                double x = u(rng) < nan_share ? std::nan("") : 0.5 + v(rng) * 0.25;
                if (u(rng) < 0.1) {
                    x = p.fill;  // a listed document at the fill score
                }
                p.doc.push_back(d);
                p.score.push_back(x);
                all.push_back(x);
            } else {
                all.push_back(p.fill);
            }
        }
    }
    const Order want = std_order_nan_last(all);
    static shard::SelectWork work;
    Order got;
    std::vector<double> top;
    for (std::size_t n = 0; n <= all.size(); n += all.size() < 200 ? 1 : 1 + rng() % 40) {
        ++cases;
        shard::select_sparse(shards, n, work, got, top);
        bool ok = same_prefix(got, want, n) && top.size() == n;
        for (std::size_t i = 0; ok && i < n; ++i) {
            ok = same_bits(top[i], all[want[i]]);
        }
        if (!ok) {
            fail("shards", all, n);
        }
    }
}

int main(int argc, char** argv) {
    const long scale = argc > 1 ? std::atol(argv[1]) : 1;
    std::uniform_int_distribution<int> distinct(1, 6);

    for (long r = 0; r < 200000 * scale; ++r) {  // small arrays, every n
        check_all_n(r % 2 ? tied(r % 70, distinct(rng)) : sparse(r % 70, 0.3, distinct(rng)));
    }
    for (long r = 0; r < 400 * scale; ++r) {  // up to a few hundred, every n
        check_all_n(tied(70 + rng() % 500, distinct(rng)));
        check_all_n(sparse(70 + rng() % 500, 0.1 + 0.5 * (r % 5) / 5.0, distinct(rng) + 1));
    }
    for (long r = 0; r < 12 * scale; ++r) {  // several thousand, every n
        const std::size_t size = 2000 + rng() % 3000;
        check_all_n(tied(size, 2 + r % 4));
        check_all_n(sparse(size, 0.02 + 0.05 * (r % 4), 3 + r % 5));
    }
    for (long r = 0; r < 40 * scale; ++r) {  // large and sparse, the first places
        ++arrays;
        const Case c(sparse(20000 + rng() % 100000, 0.005 + 0.01 * (r % 6), 4 + r % 30));
        for (std::size_t n : {0, 1, 2, 5, 10, 16, 17, 33, 100, 1000}) {
            check(c, n);
        }
    }
    for (std::size_t size : {17, 40, 100, 257, 1000, 3000}) {  // heap-sort path
        auto s = adversary(size);
        check_all_n(s);
        for (double group : {2.0, 3.0, 5.0}) {  // the same, with ties
            std::vector<double> t(s);
            for (auto& x : t) {
                x = std::floor(x / group);
            }
            check_all_n(t);
        }
        for (double share : {0.5, 0.9}) {  // sparse, with ties among the listed
            auto u = adversary(size, share);
            for (auto& x : u) {
                x = x == 0 ? 0 : 1 + std::floor((x - 1) / 3);
            }
            check_all_n(u);
        }
    }
    for (long r = 0; r < 3000 * scale; ++r) {  // shards: small, every n
        check_shards(1 + r % 4, 40, 0.3, r % 2 == 0, r % 3 == 0 ? 0.1 : 0.0);
    }
    for (long r = 0; r < 60 * scale; ++r) {  // shards: larger, few listed, one fill
        check_shards(1 + r % 4, 2000, 0.02, true, 0.0);
    }
    std::printf("%ld arrays, %ld cases (array and n), %ld failures\n", arrays, cases, failures);
    return failures == 0 ? 0 : 1;
}
