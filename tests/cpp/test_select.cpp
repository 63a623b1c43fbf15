// Top-n selection against std::sort itself: random arrays with heavy ties,
// sizes 0 to several thousand, every n, ordered and distinct inputs,
// adversarial inputs for the heap-sort path, and the compressed form
// (documents at one fill score left unlisted) with the fill at every rank
// among the listed scores, listed documents that score the fill, NaN scores
// and NaN fills, and millions of documents with few or none listed, and
// shards joined on the client.
//   test_select [scale]   (scale multiplies the number of random cases)

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "query/select.hpp"
#include "shard/shard.hpp"

using namespace tallyrank;
using Order = std::vector<std::uint32_t>;

static std::mt19937_64 rng(20261216);
static long arrays = 0, cases = 0, failures = 0;

/// std::sort's order of the documents that are not NaN, then the NaN ones
/// in document order.
static Order std_order(const std::vector<double>& s) {
    Order o;
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        if (!std::isnan(s[i])) {
            o.push_back(i);
        }
    }
    std::sort(o.begin(), o.end(), [&](std::uint32_t a, std::uint32_t b) { return s[a] > s[b]; });
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        if (std::isnan(s[i])) {
            o.push_back(i);
        }
    }
    return o;
}

static void fail(const char* what, std::size_t size, std::size_t listed, std::size_t n) {
    if (++failures <= 10) {
        std::printf("FAIL %s: size %zu, listed %zu, n %zu\n", what, size, listed, n);
    }
}

/// One compressed form of an array: a fill and the documents listed, in
/// document order. Every document that does not score the fill (to the
/// bit) is listed, and some that do.
struct Form {
    double fill = 0.0;
    Order doc;
    std::vector<double> score;
};

static Form form(const std::vector<double>& s, double fill, double extra_share) {
    std::uniform_real_distribution<double> u(0, 1);
    Form f;
    f.fill = fill;
    for (std::uint32_t i = 0; i < s.size(); ++i) {
        if (!same_bits(s[i], fill) || u(rng) < extra_share) {
            f.doc.push_back(i);
            f.score.push_back(s[i]);
        }
    }
    return f;
}

/// An array with its std::sort order and several compressed forms: the
/// most common score as the fill, a random score of the array as the fill,
/// each with some documents at the fill listed as well, and every document
/// listed.
struct Case {
    std::vector<double> s;
    Order want;
    std::vector<Form> forms;

    explicit Case(std::vector<double> values, bool all_forms = true)
        : s(std::move(values)), want(std_order(s)) {
        std::map<std::uint64_t, std::size_t> count;  // by bits: NaN counts too
        for (double x : s) {
            std::uint64_t b;
            std::memcpy(&b, &x, sizeof b);
            ++count[b];
        }
        double common = 0.0;
        if (!s.empty()) {
            const std::uint64_t b =
                std::max_element(count.begin(), count.end(), [](auto& a, auto& c) {
                    return a.second < c.second;
                })->first;
            std::memcpy(&common, &b, sizeof common);
        }
        forms.push_back(form(s, common, 0.0));
        if (!all_forms) {
            return;
        }
        forms.push_back(form(s, common, 0.05));
        if (!s.empty()) {
            forms.push_back(form(s, s[rng() % s.size()], 0.0));
        }
        forms.push_back(form(s, std::nan(""), 1.0));  // every document listed
    }
};

static bool same_prefix(const Order& got, const Order& want, std::size_t n) {
    return got.size() == n && std::equal(got.begin(), got.end(), want.begin());
}

/// The scores of the first n places, to the bit.
static bool same_scores(const std::vector<double>& got, const Case& c, std::size_t n) {
    if (got.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!same_bits(got[i], c.s[c.want[i]])) {
            return false;
        }
    }
    return true;
}

/// Every selection, for one n: the dense sort, and on every compressed
/// form the tie-free selection where it answers, the compressed sort and
/// the two together.
static void check(const Case& c, std::size_t n) {
    ++cases;
    static Order order, got;
    static std::vector<std::pair<double, std::uint32_t>> best;
    static std::vector<double> top;
    static CompressedSort sorter;
    static TopN top_n;
    if (std::none_of(c.s.begin(), c.s.end(), [](double x) { return std::isnan(x); })) {
        order.resize(c.s.size());
        std::iota(order.begin(), order.end(), 0u);
        sort_first_n(order.begin(), order.end(), n,
                     [&](std::uint32_t a, std::uint32_t b) { return c.s[a] > c.s[b]; });
        if (!std::equal(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n),
                        c.want.begin())) {
            fail("dense", c.s.size(), c.s.size(), n);
        }
    }
    for (const Form& f : c.forms) {
        const Listed in{f.doc.data(), f.score.data(), f.doc.size(), c.s.size(), f.fill};
        if (top_n_without_ties(in, n, best, got, top) &&
            (!same_prefix(got, c.want, n) || !same_scores(top, c, n))) {
            fail("without ties", c.s.size(), f.doc.size(), n);
        }
        sorter.run(in, n, got, top);
        if (!same_prefix(got, c.want, n)) {
            fail("compressed", c.s.size(), f.doc.size(), n);
        } else if (!same_scores(top, c, n)) {
            fail("compressed scores", c.s.size(), f.doc.size(), n);
        }
        top_n.run(in, n, got, top);
        if (!same_prefix(got, c.want, n) || !same_scores(top, c, n)) {
            fail("top n", c.s.size(), f.doc.size(), n);
        }
    }
}

/// Every n up to 600, beyond that every n up to 200 and a hundred more.
static void check_all_n(std::vector<double> s) {
    ++arrays;
    const Case c(std::move(s));
    const std::size_t size = c.s.size();
    const std::size_t stride = size <= 600 ? 1 : size / 100;
    for (std::size_t n = 0; n <= size; n += n < 200 ? 1 : stride) {
        check(c, n);
    }
    check(c, size);
}

static void check_some_n(const Case& c) {
    ++arrays;
    for (std::size_t n : {0, 1, 2, 5, 10, 16, 17, 33, 100, 1000}) {
        if (n <= c.s.size()) {
            check(c, n);
        }
    }
    // half and all the places: each unlisted one traced back through the
    // partitions that hold it only, or these take hours
    check(c, c.s.size() / 2);
    check(c, c.s.size());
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

/// Most documents at a base score, some above or below it, with ties.
static std::vector<double> sparse(std::size_t size, double share, int distinct,
                                  bool below = false) {
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<int> v(1, distinct);
    std::vector<double> s(size, 0.0);
    for (auto& x : s) {
        if (u(rng) < share) {
            x = v(rng) * 0.25 * (below && u(rng) < 0.5 ? -1 : 1);
        }
    }
    return s;
}

/// Documents above a base score bunched at the front (where 0), the back
/// (1) or both ends (2), the rest at the base.
static std::vector<double> bunched(std::size_t size, double share, int distinct, int where) {
    std::uniform_int_distribution<int> v(1, distinct);
    std::vector<double> s(size, 0.0);
    const auto k = static_cast<std::size_t>(share * static_cast<double>(size));
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t back = size - 1 - i / (where == 2 ? 2 : 1);
        const std::size_t at = where == 0 ? i : where == 1 || i % 2 == 0 ? back : i / 2;
        s[at] = v(rng) * 0.25;
    }
    return s;
}

/// Some scores NaN (with different payloads), the rest tied.
static std::vector<double> with_nan(std::vector<double> s, double share) {
    std::uniform_real_distribution<double> u(0, 1);
    for (auto& x : s) {
        if (u(rng) < share) {
            x = u(rng) < 0.5 ? std::nan("") : -std::nan("7");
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
    const Order want = std_order(all);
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
            fail("shards", all.size(), all.size(), n);
        }
    }
}

int main(int argc, char** argv) {
    const long scale = argc > 1 ? std::atol(argv[1]) : 1;
    std::uniform_int_distribution<int> distinct(1, 6);

    for (long r = 0; r < 200000 * scale; ++r) {  // small arrays, every n
        const std::size_t size = static_cast<std::size_t>(r % 70);
        switch (r % 4) {
            case 0:
                check_all_n(tied(size, distinct(rng)));
                break;
            case 1:
                check_all_n(sparse(size, 0.3, distinct(rng)));
                break;
            case 2:
                check_all_n(sparse(size, 0.3, distinct(rng), true));
                break;
            default:
                check_all_n(with_nan(tied(size, distinct(rng)), 0.2));
                break;
        }
    }
    for (long r = 0; r < 400 * scale; ++r) {  // up to a few hundred, every n
        check_all_n(tied(70 + rng() % 500, distinct(rng)));
        check_all_n(
            sparse(70 + rng() % 500, 0.1 + 0.5 * (r % 5) / 5.0, distinct(rng) + 1, r % 3 == 0));
    }
    for (long r = 0; r < 12 * scale; ++r) {  // several thousand, every n
        const std::size_t size = 2000 + rng() % 3000;
        check_all_n(tied(size, 2 + r % 4));
        check_all_n(sparse(size, 0.02 + 0.05 * (r % 4), 3 + r % 5, r % 2 == 1));
    }
    for (long r = 0; r < 40 * scale; ++r) {  // large and sparse, the first places
        check_some_n(
            Case(sparse(20000 + rng() % 100000, 0.005 + 0.01 * (r % 6), 4 + r % 30, r % 4 == 3)));
    }
    // every listed document above the fill and bunched at one end or both:
    // a fold's tail takes all of them, none or a few; one score among them
    // or several, NaN among them, n up to the size
    for (long r = 0; r < 240 * scale; ++r) {
        const std::size_t size = r % 6 == 5 ? 2000 + rng() % 2000 : 70 + rng() % 400;
        auto s = bunched(size, 0.01 + 0.3 * static_cast<double>(r % 5) / 5.0,
                         1 + static_cast<int>(r % 4), static_cast<int>(r % 3));
        if (r % 4 == 3) {
            s = with_nan(s, 0.02);
        }
        check_all_n(s);
    }
    // millions of documents, few or none listed: the first places are
    // mostly unlisted ones, traced back through every partition
    for (std::size_t size : {17, 18, 100, 1000, 12345, 1000000, 3000001}) {
        check_some_n(Case(std::vector<double>(size, 0.0), false));
        for (double share : {1e-6, 3e-5, 1e-3}) {
            check_some_n(Case(sparse(size, share, 3, true), false));
        }
    }
    // ordered and distinct inputs, around the partition's block of 64: one
    // side of a scan may find no stop for many blocks, or every element
    for (std::size_t size : {127, 128, 129, 191, 256, 257, 300, 1000, 4000}) {
        std::uniform_real_distribution<double> u(0, 1);
        std::vector<double> up(size), down(size), pipe(size), saw(size), distinct(size);
        for (std::size_t i = 0; i < size; ++i) {
            up[i] = static_cast<double>(i);
            down[i] = static_cast<double>(size - i);
            pipe[i] = static_cast<double>(std::min(i, size - 1 - i));
            saw[i] = static_cast<double>(i % 7);
            distinct[i] = u(rng);
        }
        for (const auto& s : {up, down, pipe, saw, distinct}) {
            check_all_n(s);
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
