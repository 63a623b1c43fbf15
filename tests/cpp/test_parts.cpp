// The model's parts one by one: the merge policy against the rule it
// follows, on document counts and on segments merged by it; the statistics
// provider against plain counts, a model's own and merged from parts; a
// corpus's segments after deletions and additions; the posting cursor
// against a plain vector of postings; each class's weights against its
// formula and its block bounds never below a weight they cover.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "model/registry.hpp"
#include "shard/shard.hpp"
#include "store/cursor.hpp"
#include "store/edits.hpp"
#include "store/merge_policy.hpp"
#include "store/segment.hpp"
#include "store/stats.hpp"

using namespace tallyrank;

namespace {

void merge_policy_runs() {
    struct Case {
        std::vector<std::uint64_t> docs;
        std::size_t run;
    };
    const Case cases[] = {
        {{}, 0},
        {{5, 5}, 0},           // two segments stay two
        {{100, 5, 5}, 2},      // the newest of about one size
        {{100, 40, 5}, 2},     // 40 is within 8 times 5
        {{100, 41, 5}, 0},     // 41 is not, and one alone is no merge
        {{30, 20, 10, 5}, 4},  // all within 8 times the newest
        {{1000, 0, 0, 8}, 3},  // empty ones are within any limit
        {{1000, 9, 0}, 0},     // 9 above 8 times one
        {{1000, 8, 0}, 2},
    };
    for (const Case& c : cases) {
        CHECK(MergePolicy{}.run(c.docs) == c.run);
    }
    MergePolicy wide;
    wide.ratio = 100;
    wide.min_run = 3;
    CHECK(wide.run({500, 100, 2}) == 0);
    CHECK(wide.run({500, 200, 100, 2}) == 3);
}

std::shared_ptr<const Segment> segment_of(std::uint32_t docs, std::uint32_t first) {
    SegmentBuilder b;
    for (std::uint32_t d = 0; d < docs; ++d) {
        b.token("t" + std::to_string((first + d) % 7));
        b.token("all");
        b.end();
    }
    return b.finish();
}

/// Additions of growing and shrinking sizes: after each, the segments are
/// those the rule leaves, the documents in order.
void merges_applied() {
    std::vector<std::shared_ptr<const Segment>> segments;
    std::vector<std::uint64_t> want;
    std::uint32_t added = 0;
    for (std::uint32_t size : {50u, 3u, 3u, 3u, 20u, 1u, 1u, 200u, 2u}) {
        segments.push_back(segment_of(size, added));
        segments = apply_merges(MergePolicy{}, std::move(segments));
        want.push_back(size);
        for (std::size_t run; (run = MergePolicy{}.run(want)) != 0;) {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < run; ++i) {
                sum += want.back();
                want.pop_back();
            }
            want.push_back(sum);
        }
        added += size;
        CHECK(segments.size() == want.size());
        std::uint32_t doc = 0;
        for (std::size_t i = 0; i < segments.size() && i < want.size(); ++i) {
            CHECK(segments[i]->docs() == want[i]);
            for (std::uint32_t d = 0; d < segments[i]->docs(); ++d, ++doc) {
                LexiconEntry e;
                CHECK(segments[i]->find("t" + std::to_string(doc % 7), e));
            }
        }
        CHECK(doc == added);
    }
    CHECK(want.size() >= 2);  // the fixture merges and also keeps segments apart
}

using Docs = std::vector<std::vector<std::string>>;

Docs random_docs(std::mt19937_64& rng, std::size_t n) {
    Docs docs(n);
    for (auto& d : docs) {
        const std::size_t len = rng() % 9;  // empty documents too
        for (std::size_t i = 0; i < len; ++i) {
            d.push_back("w" + std::to_string(rng() % 5 * (rng() % 4)));
        }
    }
    return docs;
}

/// Segments of `docs`, cut after the documents in `cuts`.
Corpus corpus_of(const Docs& docs, const std::vector<std::size_t>& cuts) {
    std::vector<std::shared_ptr<const Segment>> segments;
    SegmentBuilder b;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        for (const auto& t : docs[d]) {
            b.token(t);
        }
        b.end();
        if (std::find(cuts.begin(), cuts.end(), d + 1) != cuts.end() || d + 1 == docs.size()) {
            segments.push_back(b.finish());
        }
    }
    return Corpus(std::move(segments));
}

struct Plain {
    std::uint64_t docs = 0, length = 0;
    std::map<std::string, double> df;
};

Plain plain(const Docs& docs, std::size_t n) {
    Plain p;
    p.docs = n;
    for (std::size_t d = 0; d < n; ++d) {
        p.length += docs[d].size();
        std::set<std::string> seen(docs[d].begin(), docs[d].end());
        for (const auto& t : seen) {
            p.df[t] += 1;
        }
    }
    return p;
}

bool same(const Statistics& s, const Plain& p) {
    if (s.docs != p.docs || s.length != p.length || s.terms.size() != p.df.size() ||
        s.df.size() != s.terms.size()) {
        return false;
    }
    for (std::size_t t = 0; t < s.terms.size(); ++t) {
        const auto at = p.df.find(std::string(s.terms.term(t)));
        if (at == p.df.end() || at->second != s.df[t]) {
            return false;
        }
    }
    return true;
}

bool same(const Statistics& a, const Statistics& b) {
    return a.docs == b.docs && a.length == b.length && a.terms.bytes == b.terms.bytes &&
           a.terms.end == b.terms.end && a.df == b.df;
}

/// Deletions and additions against the plain documents: after deleting a
/// random set from a corpus in segments, its statistics and its count of
/// distinct terms are those of the documents left; additions keep the
/// documents in order and drop segments without any; bad numbers throw.
void edits() {
    std::mt19937_64 rng(29);
    for (int round = 0; round < 30; ++round) {
        const Docs docs = random_docs(rng, 1 + rng() % 40);
        const Corpus corpus = corpus_of(docs, {docs.size() / 3, docs.size() / 2});
        std::vector<std::uint64_t> numbers;
        Docs left;
        for (std::size_t d = 0; d < docs.size(); ++d) {
            if (rng() % 3 == 0) {
                numbers.push_back(d);
            } else {
                left.push_back(docs[d]);
            }
        }
        std::shuffle(numbers.begin(), numbers.end(), rng);
        const Corpus rest = without_documents(corpus, numbers, 1 + round % 2);
        CHECK(rest.docs() == left.size());
        CHECK(!rest.segments().empty());
        CHECK(same(Statistics::of(rest, rest.docs()), plain(left, left.size())));
        CHECK(rest.terms() == plain(left, left.size()).df.size());

        const Corpus more = corpus_of(docs, {1, 2});
        std::vector<std::shared_ptr<const Segment>> added;
        for (const auto& s : more.segments()) {
            added.push_back(SegmentBuilder().finish());
            added.push_back(s);
        }
        const Corpus grown = with_documents(rest, added, MergePolicy{});
        Docs both = left;
        both.insert(both.end(), docs.begin(), docs.end());
        CHECK(same(Statistics::of(grown, grown.docs()), plain(both, both.size())));
        for (const auto& s : grown.segments()) {
            CHECK(s->docs() > 0);
        }
    }
    const Corpus one = corpus_of({{"a"}, {"b"}}, {});
    bool past = false, twice = false;
    try {
        without_documents(one, {2});
    } catch (const std::out_of_range&) {
        past = true;
    }
    try {
        without_documents(one, {1, 1});
    } catch (const std::invalid_argument&) {
        twice = true;
    }
    CHECK(past && twice);
    const Corpus none = without_documents(one, {0, 1});
    CHECK(none.docs() == 0 && none.segments().size() == 1);
    CHECK(with_documents(none, {SegmentBuilder().finish()}, MergePolicy{}).segments().size() == 1);
}

/// The provider against plain counts: of a corpus in several segments, of
/// its first n documents, merged from parts (the concatenated corpus's), and
/// a model's own local statistics equal to its segments' and to themselves
/// merged as one shard.
void statistics() {
    std::mt19937_64 rng(28);
    for (int round = 0; round < 40; ++round) {
        const std::size_t n = 1 + rng() % 30;
        const Docs docs = random_docs(rng, n);
        const Corpus whole = corpus_of(docs, {n / 3, n / 2});
        CHECK(same(Statistics::of(whole, n), plain(docs, n)));
        const std::size_t part = rng() % (n + 1);
        CHECK(same(Statistics::of(whole, part), plain(docs, part)));

        // parts: statistics of each, merged, are the whole's (terms in first sight)
        std::vector<Statistics> parts;
        std::size_t from = 0;
        for (std::size_t to : {n / 4, n / 2, n}) {
            const Docs slice(docs.begin() + static_cast<std::ptrdiff_t>(from),
                             docs.begin() + static_cast<std::ptrdiff_t>(to));
            if (!slice.empty()) {
                parts.push_back(Statistics::of(corpus_of(slice, {}), slice.size()));
            } else {
                parts.push_back(Statistics());
            }
            from = to;
        }
        const MergedStatistics merged = merge(parts);
        CHECK(same(merged.global, plain(docs, n)));
        for (std::size_t p = 0; p < parts.size(); ++p) {
            for (std::size_t t = 0; t < parts[p].terms.size(); ++t) {
                CHECK(merged.global.terms.term(merged.index[p][t]) == parts[p].terms.term(t));
            }
        }

        // a model's own statistics, and merged as the one shard
        TokenLists lists;
        for (const auto& d : docs) {
            for (const auto& t : d) {
                lists.ids.push_back(lists.vocab.intern(t));
            }
            lists.ends.push_back(lists.ids.size());
        }
        BM25 model;
        model.set_model(std::move(lists), 1.5, 0.75);
        const Statistics local = shard::local_statistics(model);
        CHECK(same(local, plain(docs, n)));
        BM25 mapped = model;  // df as a map: read term by term, not from the provider
        mapped.df.edit(mapped.terms);
        CHECK(!mapped.df.derived() && same(shard::local_statistics(mapped), local));
        const MergedStatistics one = merge({local});
        CHECK(same(one.global, local));
        for (std::size_t t = 0; t < local.terms.size(); ++t) {
            CHECK(one.index[0][t] == t);
        }
    }
}

/// Terms of every density over 1,000 documents (blocks full and partial,
/// a term in one document, in all): the cursor walked by next() and by
/// next_geq at every target, fresh and after other targets, against the
/// plain postings, with each block's last document and extremes, and the
/// extremes of the block that would hold a target, found without moving.
void cursors() {
    std::mt19937_64 rng(5);
    const std::uint32_t docs = 1000;
    std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>> plain;
    SegmentBuilder b;
    std::vector<std::uint32_t> length(docs);
    for (std::uint32_t d = 0; d < docs; ++d) {
        // t3: two full blocks and no short one
        for (std::uint32_t every : {1u, 2u, 3u, 7u, 128u, 500u, 999u}) {
            if ((d % every == 0 && (every != 3 || d < 768)) || (every == 999 && d == 998)) {
                const std::uint32_t c = 1 + static_cast<std::uint32_t>(rng() % 4) * (rng() % 3);
                const std::string t = "t" + std::to_string(every);
                for (std::uint32_t i = 0; i < c; ++i) {
                    b.token(t);
                }
                plain[t].emplace_back(d, c);
                length[d] += c;
            }
        }
        for (std::uint32_t i = rng() % 6; i > 0; --i) {  // lengths of many classes
            b.token("pad");
            ++length[d];
        }
        b.end();
    }
    const auto segment = b.finish();
    for (const auto& [term, list] : plain) {
        LexiconEntry e;
        CHECK(segment->find(term, e));
        // the block of the posting at the cursor: its last document and extremes
        auto block_holds = [&](const PostingCursor& c, bool counts) {
            std::size_t i = 0;
            while (list[i].first != c.docid()) {
                ++i;
            }
            const std::size_t first = i / 128 * 128;
            const std::size_t last = std::min(first + 128, list.size()) - 1;
            std::uint32_t max_count = 0, min_class = UINT32_MAX, max_class = 0;
            for (std::size_t j = first; j <= last; ++j) {
                max_count = std::max(max_count, list[j].second);
                min_class = std::min(min_class, segment->class_of(list[j].first));
                max_class = std::max(max_class, segment->class_of(list[j].first));
            }
            CHECK(c.block_last() == list[last].first);
            CHECK(!counts || c.block_max_count() == max_count);
            CHECK(c.block_min_class() == min_class && c.block_max_class() == max_class);
            CHECK(segment->class_lengths()[min_class] <= length[list[i].first]);
        };
        // terms of more than a block are passed on their blocks' skip data
        CHECK((segment->skips(e) != nullptr) == (list.size() > 128));
        PostingCursor walk(*segment, e);
        CHECK(walk.size() == list.size());
        for (std::size_t i = 0; i < list.size(); ++i, walk.next()) {
            CHECK(walk.docid() == list[i].first && walk.count() == list[i].second);
            block_holds(walk, true);
        }
        CHECK(walk.docid() == PostingCursor::end);
        auto first_at = [&](std::uint32_t t) {
            for (const auto& [d, c] : list) {
                if (d >= t) {
                    return d;
                }
            }
            return PostingCursor::end;
        };
        auto count_at = [&](std::uint32_t d) {
            for (const auto& [doc, c] : list) {
                if (doc == d) {
                    return c;
                }
            }
            return 0u;
        };
        PostingCursor stepping(*segment, e);
        for (std::uint32_t t = 0; t <= docs + 1; ++t) {
            PostingCursor fresh(*segment, e);
            fresh.next_geq(t);
            CHECK(fresh.docid() == first_at(t));
            if (fresh.docid() != PostingCursor::end) {  // counts of blocks passed over
                CHECK(fresh.count() == count_at(fresh.docid()));
                block_holds(fresh, true);
            }
            PostingCursor bare(*segment, e, false);  // no counts decoded
            bare.next_geq(t);
            CHECK(bare.docid() == first_at(t));
            if (bare.docid() != PostingCursor::end) {
                block_holds(bare, false);
                bare.next();  // on from a block reached by a jump
                const std::uint32_t after = first_at(first_at(t) + 1);
                CHECK(bare.docid() == after);
                if (after != PostingCursor::end) {
                    block_holds(bare, false);
                }
            }
            // the block that would hold t, from the skip data, before moving there
            const bool found = stepping.shallow(t);
            CHECK(found == (first_at(t) != PostingCursor::end));
            if (found) {
                std::size_t i = 0;
                while (list[i].first != first_at(t)) {
                    ++i;
                }
                const std::size_t first = i / 128 * 128;
                std::uint32_t max_count = 0, min_class = UINT32_MAX, max_class = 0;
                for (std::size_t j = first; j < std::min(first + 128, list.size()); ++j) {
                    max_count = std::max(max_count, list[j].second);
                    min_class = std::min(min_class, segment->class_of(list[j].first));
                    max_class = std::max(max_class, segment->class_of(list[j].first));
                }
                CHECK(stepping.shallow_max_count() == max_count);
                CHECK(stepping.shallow_classes() == std::make_pair(min_class, max_class));
                CHECK(list.size() <= 128 || stepping.shallow_block() == i / 128);
            }
            stepping.next_geq(t);  // every target in turn, one cursor
            CHECK(stepping.docid() == first_at(t));
            if (stepping.docid() != PostingCursor::end) {
                block_holds(stepping, true);
            }
        }
        PostingCursor jumping(*segment, e);
        for (std::uint32_t t = 0; jumping.docid() != PostingCursor::end;) {
            const std::uint32_t before = jumping.docid();
            jumping.next_geq(std::min(t, before));  // a target behind stays
            CHECK(jumping.docid() == before);
            t += 1 + static_cast<std::uint32_t>(rng() % 300);
            jumping.next_geq(t);
            CHECK(jumping.docid() == first_at(t));
            if (jumping.docid() != PostingCursor::end) {
                CHECK(jumping.count() == count_at(jumping.docid()));
                block_holds(jumping, true);
            }
        }
    }
}

/// A corpus of many postings per term (blocks full and partial), counts
/// from 1 to hundreds and lengths of many classes.
TokenLists counted_corpus(std::mt19937_64& rng) {
    TokenLists lists;
    for (int d = 0; d < 700; ++d) {
        for (int t = 0; t < 6; ++t) {
            if (rng() % (t + 1) == 0) {
                const std::size_t c = rng() % 8 == 0 ? 1 + rng() % 300 : 1 + rng() % 3;
                const TermId id = lists.vocab.intern("t" + std::to_string(t));
                lists.ids.insert(lists.ids.end(), c, id);
            }
        }
        lists.ends.push_back(lists.ids.size());
    }
    return lists;
}

TokenLists each_term(const Vocab& vocab) {
    TokenLists q;
    for (TermId t = 0; t < vocab.size(); ++t) {
        q.ids.push_back(q.vocab.intern(vocab.term(t)));
        q.ends.push_back(q.ids.size());
    }
    return q;
}

/// The formula of a class's weight of a posting, `count` times in a document
/// of length `len`, as the class documents it.
using Formula = double (*)(double count, double len, double avgdl, const double* p);

template <class M, class... P>
void check_rule(Formula formula, bool bounded, P... params) {
    std::mt19937_64 rng(sizeof(M) + sizeof...(P));
    TokenLists lists = counted_corpus(rng);
    const TokenLists queries = each_term(lists.vocab);
    M m;
    m.set_model(std::move(lists), params...);
    const double p[] = {static_cast<double>(params)..., 0.0};  // one at least
    const QueryPlan plan = m.plan(queries);
    CHECK(plan.derived.size() == queries.size());
    std::size_t blocks = 0;
    for (const DerivedTerm& t : plan.derived) {
        for (const auto& part : t.parts) {
            const Segment& s = *part.segment;
            for (PostingCursor cur(s, part.entry); cur.block_size() != 0; cur.next_block()) {
                ++blocks;
                const double bound =
                    part.bound(cur.block_min_class(), cur.block_max_class(), cur.block_max_count());
                CHECK(!bounded || std::isfinite(bound));
                for (std::size_t e = 0; e < cur.block_size(); ++e) {
                    const std::uint32_t cls = s.class_of(cur.block_docs()[e]);
                    const double c = cur.block_counts()[e];
                    const double w = part.count_weight != nullptr
                                         ? part.count_weight(c, part.norm[cls], part.params)
                                         : part.present[cls];
                    if (std::isnan(w)) {
                        continue;
                    }
                    CHECK(w <= bound);
                    const double want = formula(part.count_weight != nullptr ? c : 1.0,
                                                s.class_lengths()[cls], m.avgdl, p);
                    CHECK(std::abs(w - want) <= 1e-12 * std::max(1.0, std::abs(want)) ||
                          (std::isinf(w) && w == want));
                }
            }
        }
    }
    CHECK(blocks > queries.size());  // terms of several blocks
}

double norm_of(double b, double len, double avgdl) { return (1 - b) + b * len / avgdl; }

void rules() {
    const Formula bm25 = [](double, double len, double avgdl, const double* p) {
        return (p[0] + 1) / (1 + p[0] * norm_of(p[1], len, avgdl));
    };
    const Formula tfidf = [](double, double len, double, const double*) { return 1 / len; };
    const Formula atire = [](double c, double len, double avgdl, const double* p) {
        return c * (p[0] + 1) / (c + p[0] * norm_of(p[1], len, avgdl));
    };
    const Formula lucene = [](double c, double len, double avgdl, const double* p) {
        return c / (c + p[0] * norm_of(p[1], len, avgdl));
    };
    const Formula bm25l = [](double c, double len, double avgdl, const double* p) {
        const double cc = c / norm_of(p[1], len, avgdl);
        return (p[0] + 1) * (cc + p[2]) / (p[0] + cc + p[2]);
    };
    const Formula bm25plus = [](double c, double len, double avgdl, const double* p) {
        return (p[0] + 1) * c / (p[0] * norm_of(p[1], len, avgdl) + c) + p[2];
    };
    check_rule<TFIDF>(tfidf, true);
    for (double k : {1.5, 0.0, -0.5, -2.0}) {
        for (double b : {0.75, 0.0, 1.0, 1.6}) {
            const bool usual = k >= 0 && b <= 1;  // a norm below 0 gives no bound
            check_rule<BM25>(bm25, true, k, b);
            check_rule<counts::ATIRE>(atire, usual, k, b);
            check_rule<counts::Okapi>(atire, usual, k, b, 0.25);
            check_rule<counts::Lucene>(lucene, usual, k, b);
            check_rule<counts::Robertson>(lucene, usual, k, b);
            for (double delta : {1.0, 0.0, -3.0}) {
                check_rule<counts::BM25L>(bm25l, usual && delta >= 0, k, b, delta);
                check_rule<counts::BM25Plus>(bm25plus, usual, k, b, delta);
            }
        }
    }
}

}  // namespace

int main() {
    merge_policy_runs();
    merges_applied();
    statistics();
    edits();
    cursors();
    rules();
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
