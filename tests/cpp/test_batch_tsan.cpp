// The parallel query batches against the model's own get_scores and get_topk
// The parallel query batches against the model's own get_scores and get_topk
// and against std::sort (and a sort by number for ties by number, on the
// walk that skips), with 1 to 4 threads, several batches reading one
// model at once, a stopped batch, and query terms looked up on several
// threads. Built with ThreadSanitizer.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "model/BM25.hpp"
#include "model/BM25Plus.hpp"
#include "model/TfIdf.hpp"
#include "query/batch.hpp"
#include "query/pruned.hpp"
#include "query/score.hpp"

using namespace tallyrank;

// The constant seed makes runs repeat. Corpora, queries and subsets all draw from this one
// generator, so adding or reordering a draw changes the data of everything after it. Only the main
// thread uses it.
static std::mt19937_64 rng(7);

/// Few distinct terms and short documents: many equal scores. An empty
/// document makes TF-IDF's weights NaN.
static TokenLists random_lists(std::size_t count, std::size_t vocab, std::size_t max_len,
                               bool with_empty) {
    TokenLists out;
    for (std::size_t d = 0; d < count; ++d) {
        // The empty document sits in the middle (number 300 of 600) and takes no draw for its
        // length; the others get 1 to max_len tokens.
        const std::size_t len = (with_empty && d == count / 2) ? 0 : 1 + rng() % max_len;
        for (std::size_t t = 0; t < len; ++t) {
            out.ids.push_back(out.vocab.intern("t" + std::to_string(rng() % vocab)));
        }
        out.ends.push_back(out.ids.size());
    }
    return out;
}

// NaN scores have to match too, and == is false for them.
static bool same(double a, double b) { return same_bits(a, b); }

/// std::sort's first n places of the positions of `s`, NaN last in order.
static std::vector<std::uint32_t> std_top(const std::vector<double>& s, std::size_t n) {
    // std::sort leaves the order of equal scores to its algorithm, so to agree on ties the
    // reference starts from the same sequence and uses the same comparison. Scores 1, NaN, 3, 2
    // partition to positions 0, 2, 3, 1 and sort to 2, 3, 0, 1; n = 2 keeps 2, 3. n must not
    // exceed the length, or resize would pad with zeros.
    std::vector<std::uint32_t> order(s.size());
    std::iota(order.begin(), order.end(), 0u);
    auto numbers = std::stable_partition(order.begin(), order.end(),
                                         [&](std::uint32_t i) { return !std::isnan(s[i]); });
    std::sort(order.begin(), numbers,
              [&](std::uint32_t a, std::uint32_t b) { return s[a] > s[b]; });
    order.resize(n);
    return order;
}

static void check_model(Base& model, const char* name) {
    const std::size_t n_docs = model.doc_n;
    TokenLists queries = random_lists(40, 60, 4, false);
    queries.ids.push_back(queries.vocab.intern("unknown"));
    queries.ends.push_back(queries.ids.size());
    queries.ends.push_back(queries.ids.size());  // an empty query
    const auto want_scores = model.get_scores(queries);
    const QueryPlan plan = model.plan(queries);
    const auto& terms = plan.queries;
    const std::size_t q_count = terms.size();
    std::printf("%s: %zu documents, %zu queries\n", name, n_docs, q_count);

    std::vector<std::uint32_t> all(n_docs), subset;
    std::iota(all.begin(), all.end(), 0u);
    for (std::size_t j = 0; j < n_docs / 3; ++j) {
        subset.push_back(static_cast<std::uint32_t>(rng() % n_docs));  // repeats likely
    }

    for (std::size_t threads = 1; threads <= 4; ++threads) {
        BatchControl control;
        control.threads = threads;
        // every document
        std::vector<double> scores(q_count * n_docs);
        CHECK(batch_scores(terms, {n_docs, nullptr}, scores.data(), control));
        for (std::size_t q = 0; q < q_count; ++q) {
            for (std::size_t i = 0; i < n_docs; ++i) {
                CHECK(same(scores[q * n_docs + i], want_scores[q][i]));
            }
        }
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, n_docs}) {
            const auto want = model.get_topk(queries, n);
            using Ids = const std::vector<std::uint32_t>*;
            for (Ids ids : {Ids{nullptr}, Ids{&all}}) {
                std::vector<double> top(q_count * n);
                std::vector<std::uint32_t> numbers(q_count * n);
                CHECK(batch_topk(terms, {n_docs, ids}, n, top.data(), numbers.data(), control));
                for (std::size_t q = 0; q < q_count; ++q) {
                    for (std::size_t i = 0; i < n; ++i) {
                        CHECK(numbers[q * n + i] == want.second[q][i]);
                        CHECK(same(top[q * n + i], want.first[q][i]));
                    }
                }
            }
        }
        // a list of documents with repeats
        const std::size_t m = subset.size();
        std::vector<double> sub(q_count * m);
        CHECK(batch_scores(terms, {n_docs, &subset}, sub.data(), control));
        for (std::size_t q = 0; q < q_count; ++q) {
            std::vector<double> gathered(m);
            for (std::size_t j = 0; j < m; ++j) {
                gathered[j] = want_scores[q][subset[j]];
                CHECK(same(sub[q * m + j], gathered[j]));
            }
            for (std::size_t n : {std::size_t{1}, std::size_t{10}, m}) {
                std::vector<double> top(n);
                std::vector<std::uint32_t> numbers(n);
                const std::vector<std::vector<QueryTerm>> one{terms[q]};
                CHECK(batch_topk(one, {n_docs, &subset}, n, top.data(), numbers.data(), control));
                const auto want = std_top(gathered, n);
                for (std::size_t i = 0; i < n; ++i) {
                    CHECK(numbers[i] == subset[want[i]]);
                    CHECK(same(top[i], gathered[want[i]]));
                }
            }
        }
        // the list by number, on the walk wherever it can serve and without it
        control.by_number = true;
        for (const Pruning mode : {Pruning::always, Pruning::never}) {
            set_pruning(mode);
            for (const std::size_t n : {std::size_t{1}, std::size_t{10}, m}) {
                std::vector<double> top(q_count * n);
                std::vector<std::uint32_t> numbers(q_count * n);
                CHECK(batch_topk(terms, {n_docs, &subset}, n, top.data(), numbers.data(), control));
                for (std::size_t q = 0; q < q_count; ++q) {
                    std::vector<Scored> want;
                    for (const std::uint32_t d : subset) {
                        want.push_back({want_scores[q][d], d});
                    }
                    std::sort(want.begin(), want.end(), ranks_before);
                    for (std::size_t i = 0; i < n; ++i) {
                        CHECK(numbers[q * n + i] == want[i].doc);
                        CHECK(same(top[q * n + i], want[i].score));
                    }
                }
            }
        }
        set_pruning(Pruning::chosen);
    }

    // several batches of two threads reading the model at once
    const auto want = model.get_topk(queries, 5);
    std::vector<std::thread> readers;
    std::vector<int> bad(4, 0);
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            BatchControl control;
            control.threads = 2;
            for (int round = 0; round < 3; ++round) {
                std::vector<double> top(q_count * 5);
                std::vector<std::uint32_t> numbers(q_count * 5);
                std::vector<double> scores(q_count * n_docs);
                batch_topk(terms, {n_docs, nullptr}, 5, top.data(), numbers.data(), control);
                batch_scores(terms, {n_docs, &subset}, scores.data(), control);
                for (std::size_t q = 0; q < q_count; ++q) {
                    for (std::size_t i = 0; i < 5; ++i) {
                        bad[r] += numbers[q * 5 + i] != want.second[q][i];
                    }
                }
            }
        });
    }
    for (auto& t : readers) {
        t.join();
    }
    for (int b : bad) {
        CHECK(b == 0);
    }

    // a batch told to stop ends early and says so; the calling thread asks
    // before each query it takes
    BatchControl stop;
    stop.poll_every = std::chrono::milliseconds(0);
    int polls = 0;
    stop.keep_going = [&polls] { return ++polls < 2; };
    std::vector<double> scores(q_count * n_docs);
    CHECK(!batch_scores(terms, {n_docs, nullptr}, scores.data(), stop));
    CHECK(polls == 2);
    stop.threads = 3;
    stop.keep_going = [] { return false; };
    CHECK(!batch_scores(terms, {n_docs, nullptr}, scores.data(), stop));

    // n above the number of columns
    bool thrown = false;
    try {
        std::vector<double> top(q_count * 2);
        std::vector<std::uint32_t> numbers(q_count * 2);
        const std::vector<std::uint32_t> one{0};
        batch_topk(terms, {n_docs, &one}, 2, top.data(), numbers.data(), BatchControl{});
    } catch (const std::out_of_range&) {
        thrown = true;
    }
    CHECK(thrown);
}

/// A batch of some hundreds of distinct terms, looked up on 1 to 4 threads
/// while another batch does the same: every score as the model's own.
static void check_plan_on_threads(const Base& model) {
    TokenLists queries = random_lists(300, 4000, 4, false);
    const auto want = model.get_scores(queries);
    const std::size_t n_docs = model.doc_n;
    auto plan_and_check = [&] {
        for (std::size_t threads = 1; threads <= 4; ++threads) {
            const QueryPlan plan = model.plan(queries, threads);
            std::vector<double> scores(plan.queries.size() * n_docs);
            CHECK(batch_scores(plan.queries, {n_docs, nullptr}, scores.data(), BatchControl{}));
            bool equal = plan.queries.size() == want.size();
            for (std::size_t q = 0; equal && q < want.size(); ++q) {
                for (std::size_t i = 0; i < n_docs; ++i) {
                    equal = equal && same(scores[q * n_docs + i], want[q][i]);
                }
            }
            CHECK(equal);
        }
    };
    std::thread other(plan_and_check);
    plan_and_check();
    other.join();
}

int main() {
    const TokenLists corpus = random_lists(600, 40, 6, true);
    BM25 bm25;
    bm25.set_model(corpus, 1.5, 0.75);
    check_model(bm25, "BM25");
    BM25Plus plus;  // fills that differ by document: dense scoring
    plus.set_model(corpus, 1.2, 0.75, 1.0);
    check_model(plus, "BM25Plus");
    TFIDF tfidf;  // NaN scores
    tfidf.set_model(corpus);
    check_model(tfidf, "TFIDF");
    const TokenLists large = random_lists(8000, 3000, 12, false);  // the compressed selection
    BM25 big;
    big.set_model(large, 1.5, 0.75);
    check_model(big, "BM25, 8000 documents");
    check_plan_on_threads(big);
    check_plan_on_threads(plus);
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
