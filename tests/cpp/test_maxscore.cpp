// MaxScore into the top-n queue against a plain loop: every document scored
// in query order, all sorted. Random postings over vector cursors with heavy
// ties, negative and NaN contributions, sums that depend on their order,
// term and block bounds exact, loose or unknown (also those at a document a
// term may not list), blocks of 1 to 9 postings, documents that no term
// lists ranked at +0.0 or left out, every n, over every document or a filter
// (none, one, a few or most documents, some more than once; leapt along
// or looked up by bit).
//   test_maxscore [scale]   (scale multiplies the number of random cases)

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "query/maxscore.hpp"

using namespace tallyrank;

static std::mt19937_64 rng(20270104);
static long cases = 0, failures = 0;

static bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Term {
    std::vector<std::uint32_t> doc;
    std::vector<double> score;
    double bound;
    std::size_t block;                // postings per block
    std::vector<double> block_bound;  // per block
};

class VecCursor {
public:
    explicit VecCursor(const Term& t) : t_(&t) {}
    std::uint32_t docid() const { return at_ < t_->doc.size() ? t_->doc[at_] : UINT32_MAX; }
    void next() { ++at_; }
    void next_geq(std::uint32_t d) {
        at_ = static_cast<std::size_t>(std::lower_bound(t_->doc.begin() + at_, t_->doc.end(), d) -
                                       t_->doc.begin());
    }
    double score() const { return t_->score[at_]; }
    double bound() const { return t_->bound; }
    std::uint32_t block_last() const {
        return t_->doc[std::min(t_->doc.size(), (at_ / t_->block + 1) * t_->block) - 1];
    }
    double block_bound() const { return t_->block_bound[at_ / t_->block]; }
    double bound_at(std::uint32_t d) const {
        const std::size_t e = static_cast<std::size_t>(
            std::lower_bound(t_->doc.begin() + at_, t_->doc.end(), d) - t_->doc.begin());
        return e == t_->doc.size() ? 0.0 : t_->block_bound[e / t_->block];
    }

private:
    const Term* t_;
    std::size_t at_ = 0;
};

static const double values[] = {1.0,  1.0,   2.0, 0.5,   0.1,  0.2, 0.3,    0.7,
                                1e16, -1e16, 3.0, -0.25, -1.0, 0.0, 1e-310, 0.6000000000000001};

static Term random_term(std::size_t n_docs, bool negative) {
    Term t;
    const double density = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    std::bernoulli_distribution in(density * density);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(values) - 1);
    for (std::uint32_t d = 0; d < n_docs; ++d) {
        if (in(rng)) {
            t.doc.push_back(d);
            double v = values[pick(rng)];
            if (rng() % 5000 == 0) {
                v = std::numeric_limits<double>::quiet_NaN();
            }
            t.score.push_back(negative ? -std::abs(v) : v);
        }
    }
    double most = -std::numeric_limits<double>::infinity();
    for (const double v : t.score) {
        most = v > most ? v : most;
    }
    switch (rng() % 4) {
        case 0:
            t.bound = std::numeric_limits<double>::infinity();
            break;
        case 1:
            t.bound = most + std::abs(most) * 0.5;
            break;
        default:
            t.bound = t.score.empty() ? 0.0 : most;
    }
    // blocks: their greatest scores, some looser, some unknown
    t.block = 1 + rng() % 9;
    for (std::size_t b = 0; b < t.doc.size(); b += t.block) {
        double top = -std::numeric_limits<double>::infinity();
        for (std::size_t e = b; e < std::min(t.doc.size(), b + t.block); ++e) {
            top = t.score[e] > top ? t.score[e] : top;
        }
        const unsigned kind = rng() % 8;
        t.block_bound.push_back(kind == 0   ? std::numeric_limits<double>::infinity()
                                : kind == 1 ? std::numeric_limits<double>::quiet_NaN()
                                : kind == 2 ? top + std::abs(top)
                                            : top);
    }
    return t;
}

static void one_case() {
    const std::size_t n_docs = 1 + rng() % 3000;
    const std::size_t m = 1 + rng() % 6;
    std::vector<Term> terms;
    for (std::size_t j = 0; j < m; ++j) {
        terms.push_back(random_term(n_docs, rng() % 5 == 0));
    }
    const bool gaps = rng() % 2 == 0;
    // how many times the filter holds each document; empty: no filter
    std::vector<unsigned> times;
    std::vector<std::uint32_t> keep;
    std::vector<std::uint64_t> bits;  // looked up, or empty: leapt along
    bool repeats = false;
    if (rng() % 3 != 0) {
        const double share = std::array<double, 5>{0.0, 0.001, 0.02, 0.3, 0.95}[rng() % 5];
        std::bernoulli_distribution in(share), twice(0.1);
        times.assign(n_docs, 0);
        for (std::uint32_t d = 0; d < n_docs; ++d) {
            times[d] = in(rng) ? 1 + twice(rng) : 0;
            keep.insert(keep.end(), times[d], d);
            repeats = repeats || times[d] > 1;
        }
        if (rng() % 2 == 0) {
            bits.assign((n_docs + 63) / 64, 0);
            for (const std::uint32_t d : keep) {
                bits[d >> 6] |= std::uint64_t{1} << (d & 63);
            }
        }
    }
    static const std::uint32_t none = 0;
    const DocFilter filter{keep.empty() ? &none : keep.data(), keep.size(),
                           bits.empty() ? nullptr : bits.data(), repeats};
    std::vector<Scored> all;
    std::vector<std::size_t> at(m, 0);
    for (std::uint32_t d = 0; d < n_docs; ++d) {
        double acc = 0.0;
        bool listed = false;
        for (std::size_t j = 0; j < m; ++j) {
            if (at[j] < terms[j].doc.size() && terms[j].doc[at[j]] == d) {
                acc += terms[j].score[at[j]++];
                listed = true;
            }
        }
        if (listed || gaps) {
            all.insert(all.end(), times.empty() ? 1 : times[d], {acc, d});
        }
    }
    std::sort(all.begin(), all.end(), ranks_before);
    const std::size_t sizes[] = {1, 2, 10, 1 + rng() % (n_docs + 1), all.size()};
    for (std::size_t n : sizes) {
        n = std::min(n, all.size());
        std::vector<VecCursor> cursors;
        for (const auto& t : terms) {
            cursors.emplace_back(t);
        }
        TopQueue queue;
        queue.reset(n);
        maxscore_by_number(cursors, n_docs, gaps, queue, nullptr,
                           times.empty() ? DocFilter{} : filter);
        queue.finish();
        const std::vector<Scored>& top = queue.members();
        ++cases;
        bool same = top.size() == n;
        for (std::size_t i = 0; same && i < n; ++i) {
            same = top[i].doc == all[i].doc && same_bits(top[i].score, all[i].score);
        }
        if (!same && ++failures <= 10) {
            std::printf("FAIL docs %zu, terms %zu, n %zu, gaps %d, filter %zu\n", n_docs, m, n,
                        gaps, times.empty() ? n_docs : keep.size());
        }
    }
}

int main(int argc, char** argv) {
    const long scale = argc > 1 ? std::atol(argv[1]) : 1;
    for (long i = 0; i < 3000 * scale; ++i) {
        one_case();
    }
    std::printf("%ld cases, %ld failures\n", cases, failures);
    return failures == 0 ? 0 : 1;
}
