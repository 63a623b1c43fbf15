// The top-n queue with ties by document number against a plain loop (a full
// sort of every pair): random arrays with heavy ties, NaN, infinities, 0.0
// and -0.0, every n; pairs pushed in any order; the threshold's promise to a
// traversal that skips documents whose bound cannot reach it; and the
// compressed form (documents at a fill left unlisted), NaN fills included.
//   test_top_queue [scale]   (scale multiplies the number of random cases)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "query/top_queue.hpp"

using namespace tallyrank;

static std::mt19937_64 rng(20270104);
static long cases = 0, failures = 0;

static void fail(const char* what, std::size_t size, std::size_t n) {
    if (++failures <= 10) {
        std::printf("FAIL %s: size %zu, n %zu\n", what, size, n);
    }
}

static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// The first n of all documents, by a sort of every pair.
static std::vector<Scored> plain(const std::vector<double>& score, std::size_t n) {
    std::vector<Scored> all;
    for (std::uint32_t d = 0; d < score.size(); ++d) {
        all.push_back({score[d], d});
    }
    std::sort(all.begin(), all.end(), ranks_before);
    all.resize(n);
    return all;
}

static bool equal(const std::vector<Scored>& a, const Scored* b, std::size_t n) {
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i].doc != b[i].doc || !same_bits(a[i].score, b[i].score)) {
            return false;
        }
    }
    return true;
}

static std::vector<double> random_scores(std::size_t size) {
    static const double values[] = {1.0,
                                    std::nextafter(1.0, 2.0),  // one unit above 1.0
                                    0.5,
                                    0.0,
                                    -0.0,
                                    -2.0,
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()};
    const std::size_t kinds = 1 + rng() % (sizeof values / sizeof values[0]);
    std::vector<double> s(size);
    for (auto& x : s) {
        x = rng() % 4 == 0 ? static_cast<double>(rng() % 1000) / 7.0 : values[rng() % kinds];
    }
    return s;
}

/// Pushes in a random order and in document order; in document order every
/// push agrees with would_enter and threshold().
static void check_pushes(const std::vector<double>& s, std::size_t n, TopQueue& q) {
    const std::vector<Scored> want = plain(s, n);
    std::vector<std::uint32_t> order(s.size());
    for (std::uint32_t d = 0; d < s.size(); ++d) {
        order[d] = d;
    }
    std::shuffle(order.begin(), order.end(), rng);
    q.reset(n);
    for (const std::uint32_t d : order) {
        q.push(s[d], d);
    }
    q.finish();
    ++cases;
    if (!equal(want, q.members().data(), q.members().size())) {
        fail("random order", s.size(), n);
    }
    q.reset(n);
    for (std::uint32_t d = 0; d < s.size(); ++d) {
        const bool would = q.would_enter(s[d], d);
        const double bar = q.threshold();
        const bool full = q.full();
        const bool entered = q.push(s[d], d);
        if (entered != would || (s[d] < bar && entered) || (s[d] > bar && !entered) ||
            (full && s[d] == bar && entered) || (n == 0 && entered)) {
            fail("promise of a push", s.size(), n);
            break;
        }
    }
    q.finish();
    ++cases;
    if (!equal(want, q.members().data(), q.members().size())) {
        fail("document order", s.size(), n);
    }
}

/// A walk in document order that skips a document whenever its bound (its
/// score or above) cannot pass the threshold of a full queue.
static void check_skipping(const std::vector<double>& s, std::size_t n, TopQueue& q) {
    q.reset(n);
    for (std::uint32_t d = 0; d < s.size(); ++d) {
        double bound = s[d];  // NaN for a NaN score: never skipped
        if (rng() % 2 == 0) {
            bound = std::nextafter(bound, std::numeric_limits<double>::infinity());
        }
        if (bound <= q.threshold()) {
            continue;
        }
        q.push(s[d], d);
    }
    q.finish();
    ++cases;
    if (!equal(plain(s, n), q.members().data(), q.members().size())) {
        fail("skipping walk", s.size(), n);
    }
}

/// The compressed form: documents at the fill left out of the list, some
/// listed ones at the fill too.
static void check_listed(const std::vector<double>& s, double fill, std::size_t n, TopQueue& q) {
    std::vector<std::uint32_t> doc;
    std::vector<double> score;
    std::vector<double> dense(s.size(), fill);
    for (std::uint32_t d = 0; d < s.size(); ++d) {
        if (rng() % 3 != 0) {
            doc.push_back(d);
            score.push_back(s[d]);
            dense[d] = s[d];
        }
    }
    std::vector<double> out_score(n);
    std::vector<std::uint32_t> out_doc(n);
    select_by_number(Listed{doc.data(), score.data(), doc.size(), s.size(), fill}, n, q,
                     out_score.data(), out_doc.data());
    std::vector<Scored> got(n);
    for (std::size_t i = 0; i < n; ++i) {
        got[i] = {out_score[i], out_doc[i]};
    }
    ++cases;
    if (!equal(plain(dense, n), got.data(), n)) {
        fail("listed and fill", s.size(), n);
    }
}

int main(int argc, char** argv) {
    const long scale = argc > 1 ? std::atol(argv[1]) : 1;
    TopQueue q;
    for (long round = 0; round < 1500 * scale; ++round) {
        const std::size_t size = round % 10 == 0 ? rng() % 3000 : rng() % 70;
        const std::vector<double> s = random_scores(size);
        for (std::size_t n = 0; n <= size; n += size > 70 ? 1 + rng() % 97 : 1) {
            check_pushes(s, n, q);
            check_skipping(s, n, q);
            const double fill = random_scores(1)[0];
            check_listed(s, fill, n, q);
        }
    }
    // millions of documents with none or few listed: the fill walk stops early
    for (const std::size_t listed : {0, 3, 1000}) {
        const std::size_t size = 3'000'000;
        std::vector<double> s(size, 0.25);
        for (std::size_t i = 0; i < listed; ++i) {
            s[rng() % size] = static_cast<double>(rng() % 3) / 4.0;
        }
        for (const std::size_t n : {0, 1, 10, 1000}) {
            check_listed(s, 0.25, n, q);
        }
    }
    std::printf("%ld cases, %ld failures\n", cases, failures);
    return failures == 0 ? 0 : 1;
}
