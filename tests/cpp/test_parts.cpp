// The model's parts one by one: the merge policy against the rule it
// follows, on document counts and on segments merged by it; a model's
// corpus statistics and the statistics provider against plain counts, the
// provider's a model's own and merged from parts; a
// corpus's segments after deletions and additions; the posting cursor
// against a plain vector of postings, over segments that hold their skip
// data and segments of the first layout, and skip data damaged; each
// class's weights against its formula and its block bounds never below a
// weight they cover.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "model/corpus_statistics.hpp"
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

/// A model's corpus statistics against plain counts: the lengths in order,
/// their mean as the total over the count; one segment's lengths viewed in
/// place.
void corpus_statistics() {
    std::vector<std::shared_ptr<const Segment>> segments;
    std::vector<std::uint32_t> lengths;
    std::uint64_t total = 0;
    for (std::uint32_t docs : {3u, 0u, 5u}) {
        SegmentBuilder b;
        for (std::uint32_t d = 0; d < docs; ++d) {
            const std::uint32_t length = (7 * d + docs) % 5;  // empty documents too
            for (std::uint32_t i = 0; i < length; ++i) {
                b.token("t" + std::to_string(i % 3));
            }
            b.end();
            lengths.push_back(length);
            total += length;
        }
        segments.push_back(b.finish());
    }
    const CorpusStatistics all = CorpusStatistics::of(Corpus(segments));
    CHECK(all.doc_n == lengths.size() && all.dl.size() == lengths.size());
    CHECK(std::equal(lengths.begin(), lengths.end(), all.dl.begin()));
    CHECK(all.avgdl == static_cast<double>(total) / static_cast<double>(lengths.size()));

    const CorpusStatistics one = CorpusStatistics::of(Corpus({segments[0]}));
    CHECK(one.doc_n == 3 && one.dl.is_view() && one.dl.data() == segments[0]->lengths());
    CHECK(one.avgdl == static_cast<double>(segments[0]->total_length()) / 3.0);

    for (const Corpus& empty : {Corpus(), Corpus({segments[1]})}) {
        const CorpusStatistics none = CorpusStatistics::of(empty);
        CHECK(none.doc_n == 0 && none.avgdl == 0.0 && none.dl.size() == 0);
    }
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
        CHECK(total_length(model.freq, n) == local.length);
        CHECK(same_bits(model.avgdl, mean_length(local.length, local.docs)));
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

/// Passes every byte: a segment read as an index file's are, its skip
/// data checked as it is first used.
struct Sound : Verifier {
    void check(const unsigned char*, std::size_t) const override {}
};
const Sound sound;

/// A copy of a segment's bytes, opened as a file's (checked on first use).
struct Copy {
    std::shared_ptr<std::vector<unsigned char>> bytes;
    std::uint64_t section(std::size_t k, std::size_t field = 0) const {
        std::uint64_t v;
        std::memcpy(&v, bytes->data() + Segment::header_size + 16 * k + 8 * field, 8);
        return v;
    }
    std::shared_ptr<const Segment> open() const {
        return Segment::open(bytes->data(), bytes->size(), bytes, &sound);
    }
};

Copy copy_of(const Segment& s, std::size_t size) {
    return {std::make_shared<std::vector<unsigned char>>(s.data(), s.data() + size)};
}

/// The segment in the first layout, as files of earlier versions hold it:
/// the same sections up to the postings and no skip data.
std::shared_ptr<const Segment> first_layout(const std::shared_ptr<const Segment>& s) {
    Copy c = copy_of(*s, s->size());
    const std::uint64_t end =
        c.section(Segment::postings_section) + c.section(Segment::postings_section, 1);
    c.bytes->resize((end + 63) / 64 * 64);
    (*c.bytes)[6] = '1';
    std::fill(c.bytes->begin() + 48, c.bytes->begin() + 64, 0);
    std::fill(c.bytes->begin() + Segment::header_size + 16 * Segment::first_layout_sections,
              c.bytes->begin() + Segment::header_size + Segment::table_size, 0);
    return c.open();
}

std::shared_ptr<const Segment> as_built(const std::shared_ptr<const Segment>& s) { return s; }

/// A copy read as a file's bytes are, checked whole first.
std::shared_ptr<const Segment> checked(const std::shared_ptr<const Segment>& s) {
    const auto c = copy_of(*s, s->size()).open();
    c->check_all();
    return c;
}

/// Terms of every density over 1,000 documents (blocks full and partial,
/// a term in one document, in all): the cursor walked by next() and by
/// next_geq at every target, fresh and after other targets, against the
/// plain postings, with each block's last document and extremes, and the
/// extremes of the block that would hold a target, found without moving; over
/// the segment in the `form` given (as built, holding its skip data; as a
/// file's bytes, checked on first use; in the first layout, blocks found on
/// first use).
void cursors(std::shared_ptr<const Segment> (*form)(const std::shared_ptr<const Segment>&)) {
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
    const auto segment = form(b.finish());
    CHECK(segment->holds_skips() == (form != first_layout));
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
        CHECK(segment->skips(e).size() == (list.size() > 128 ? (list.size() + 127) / 128 : 0));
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

/// Skip data damaged where its checksums would pass: a block out of order
/// fails the first read of the term's blocks; a block that differs from the
/// postings, the check of the whole segment.
void damaged_skips() {
    SegmentBuilder b;
    for (std::uint32_t d = 0; d < 600; ++d) {
        b.token("many");
        if (d % 2 == 0) {
            b.token("many");
        }
        b.token(d % 5 == 0 ? "few" : "other");  // "few" has one block: "many" comes first
        b.end();
    }
    const auto built = b.finish();
    LexiconEntry e;
    CHECK(built->find("many", e) && built->skips(e).size() == 5);
    const Copy sound_copy = copy_of(*built, built->size());
    const std::uint64_t blocks = sound_copy.section(Segment::skip_blocks_section);
    auto fails = [&](std::size_t at, std::uint32_t value, bool on_read, const char* message) {
        const Copy c = copy_of(*built, built->size());
        std::memcpy(c.bytes->data() + blocks + at, &value, 4);
        const auto s = c.open();
        std::string got;
        try {
            LexiconEntry f;
            CHECK(s->find("many", f));
            PostingCursor cursor(*s, f);
            CHECK(!on_read);
            s->check_all();
        } catch (const Corrupt& x) {
            got = x.what();
        }
        CHECK(got == message);
    };
    // block 1's last document (at 24 + 8) before block 0's
    fails(24 + 8, 3, true, "skips: a term's blocks are out of order");
    fails(24 + 20, 1u << 20, true,
          "skips: a term's blocks are out of order");  // a class past the last
    fails(12, 7, false,
          "skips: a term's skip data differs from its postings");  // block 0's max count
    fails(8, 200, false,
          "skips: a term's skip data differs from its postings");  // its last document
}

/// A segment written through a file (its postings spilled as they come)
/// holds the same bytes as one written into memory, skip data included.
void written_to_file() {
    SegmentWriter memory;
    std::FILE* out = std::tmpfile();
    std::FILE* spill = std::tmpfile();
    SegmentWriter file(fileno(out), fileno(spill));
    std::vector<std::uint32_t> doc, count, lengths(5000, 3);
    for (std::uint32_t t = 0; t < 40; ++t) {
        doc.clear();
        count.clear();
        for (std::uint32_t d = t; d < 5000; d += 1 + t * t) {
            doc.push_back(d);
            count.push_back(1 + d % 5);
            lengths[d] += d % 5;
        }
        const std::string term = "t" + std::to_string(100 + t);
        memory.add(term, doc.data(), count.data(), doc.size());
        file.add(term, doc.data(), count.data(), doc.size());
    }
    const auto a = memory.finish(lengths);
    const auto f = file.finish(lengths);
    CHECK(a->size() == f->size() && std::memcmp(a->data(), f->data(), a->size()) == 0);
    f->check_all();
    std::fclose(out);
    std::fclose(spill);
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

/// The formula of a class's weight of a term `count` times in a document of
/// length `len` (for a class that weighs presence, count 1 or 0), as the
/// class documents it.
using Formula = double (*)(double count, double len, double avgdl, const double* p);

/// Whether a weight is its formula's value, to rounding.
bool close(double w, double want) {
    return (std::isnan(w) && std::isnan(want)) || (std::isinf(w) && w == want) ||
           std::abs(w - want) <= 1e-12 * std::max(1.0, std::abs(want));
}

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
                    CHECK(close(w, want));
                }
            }
        }
        // the fill: the weight of a document that lacks the term
        for (std::size_t d = 0; d < m.freq.docs(); ++d) {
            CHECK(close(t.fill.at(d), formula(0.0, m.dl[d], m.avgdl, p)));
        }
    }
    CHECK(blocks > queries.size());  // terms of several blocks
}

double norm_of(double b, double len, double avgdl) { return (1 - b) + b * len / avgdl; }

void rules() {
    const Formula bm25 = [](double x, double len, double avgdl, const double* p) {
        return (p[0] + 1) * x / (x + p[0] * norm_of(p[1], len, avgdl));
    };
    const Formula tfidf = [](double x, double len, double, const double*) { return x / len; };
    const Formula bm11 = [](double x, double len, double avgdl, const double* p) {
        return (p[0] + 1) * x / (x + len / avgdl * p[0]);
    };
    const Formula bm15 = [](double x, double, double, const double* p) {
        return (p[0] + 1) * x / (x + p[0]);
    };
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
        check_rule<BM11>(bm11, true, k);
        check_rule<BM15>(bm15, true, k);
        for (double b : {0.75, 0.0, 1.0, 1.6}) {
            const bool usual = k >= 0 && b <= 1;  // a norm below 0 gives no bound
            check_rule<BM25>(bm25, true, k, b);
            check_rule<counts::ATIRE>(atire, usual, k, b);
            check_rule<counts::Okapi>(atire, usual, k, b, 0.25);
            check_rule<counts::Lucene>(lucene, usual, k, b);
            check_rule<counts::Robertson>(lucene, usual, k, b);
            for (double delta : {1.0, 0.0, -3.0}) {
                check_rule<BM25L>(bm25l, k >= 0, k, b, delta);  // else a pole at c = -k - delta
                check_rule<BM25Plus>(bm25plus, true, k, b, delta);
                check_rule<counts::BM25L>(bm25l, usual && delta >= 0, k, b, delta);
                check_rule<counts::BM25Plus>(bm25plus, usual, k, b, delta);
            }
        }
    }
}

/// A count rule's bound over random sets of (norm, count) postings, the
/// norms of a few length classes: never below a weight of the set that is a
/// number, nor its floor above one, for parameters of every sign; finite, and
/// within a few ulps of the greatest weight, where the class says its weight
/// grows with the count.
template <class M>
void check_count_bounds(std::mt19937_64& rng, std::size_t params) {
    const CountRule rule = count_rule_of<M>();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto pick = [&](std::initializer_list<double> odd, double lo, double hi) {
        const std::size_t i = rng() % (odd.size() + 2);
        return i < odd.size() ? *(odd.begin() + i) : lo + (hi - lo) * unit(rng);
    };
    for (int round = 0; round < 400; ++round) {
        double p[2];
        p[0] = pick({0.0, 1e-300, 1e300, -0.5, -1.0, -2.0}, 0.0, 3.0);  // k
        p[1] = pick({0.0, -0.5, 1e-300, 1e300}, 0.0, 2.0);              // delta
        const bool usual_params = p[0] >= 0 && (params < 2 || p[1] >= 0);
        std::vector<double> norm(1 + rng() % 4);
        for (double& x : norm) {
            x = pick({0.0, -0.25, 1e-300, 1e300}, 0.01, 4.0);
        }
        // counts up to a greatest one: small, or near 2^32 where neighbours
        // round to one weight and their order can turn
        const std::uint32_t most = rng() % 2 == 0
                                       ? 1 + static_cast<std::uint32_t>(rng() % 400)
                                       : UINT32_MAX - static_cast<std::uint32_t>(rng() % 1000000);
        const auto top = static_cast<std::uint32_t>(norm.size() - 1);
        const double upper = rule.bound(norm.data(), 0, top, most, p);
        const double lower = rule.floor(norm.data(), 0, top, p);
        CHECK(!std::isnan(upper) && !std::isnan(lower));
        bool grows = true;
        for (std::uint32_t c = 0; c <= top; ++c) {  // one class alone: within the whole's
            grows = grows && M::count_grows(norm[c], p);
            CHECK(rule.bound(norm.data(), c, c, most, p) <= upper);
            CHECK(rule.floor(norm.data(), c, c, p) >= lower);
        }
        double greatest = -std::numeric_limits<double>::infinity();
        for (const double x : norm) {  // the greatest count in each class
            const double w = rule.weight(most, x, p);
            greatest = std::isnan(w) ? greatest : std::max(greatest, w);
            CHECK(std::isnan(w) || w <= upper);
        }
        for (int posting = 0; posting < 300; ++posting) {
            const std::uint32_t cls = static_cast<std::uint32_t>(rng() % norm.size());
            const double x = norm[cls];
            const std::uint64_t back = rng() % 2 == 0 ? rng() % 64 : rng() % most;
            const double c = static_cast<double>(back < most ? most - back : 1);
            const double w = rule.weight(c, x, p);
            if (std::isnan(w)) {
                continue;
            }
            CHECK(w <= upper && w <= rule.bound(norm.data(), cls, cls, most, p));
            CHECK(w >= lower && w >= rule.floor(norm.data(), cls, cls, p));
            greatest = std::max(greatest, w);
        }
        bool usual_norms = true;
        for (const double x : norm) {
            usual_norms = usual_norms && x >= 0.01 && x <= 4.0;
        }
        if (usual_params && usual_norms && p[0] <= 3.0 && (params < 2 || p[1] <= 2.0)) {
            CHECK(grows && std::isfinite(upper) && std::isfinite(lower));
        }
        if (grows && std::isfinite(greatest) && std::isfinite(upper)) {
            CHECK(upper - greatest <= 1e-13 * std::max(1.0, std::abs(greatest)));
        }
    }
}

/// Steps on the bits against as many calls of nextafter, bit for bit: about
/// zero, subnormals, binade edges, the greatest finite, infinities, NaN and
/// random doubles of both signs.
void stepping() {
    const double inf = std::numeric_limits<double>::infinity();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double big = std::numeric_limits<double>::max();
    std::vector<double> xs = {0.0,       -0.0,       tiny, -tiny, 5 * tiny,    -5 * tiny,
                              0x1p-1022, -0x1p-1022, 1.0,  -1.0,  2.0,         -2.0,
                              big,       -big,       inf,  -inf,  std::nan("")};
    std::mt19937_64 rng(3);
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t b = rng();
        double x;
        std::memcpy(&x, &b, 8);
        xs.push_back(x);
        xs.push_back(std::nextafter(big, 0.0) * (i % 2 == 0 ? 1 : -1));
    }
    for (const double x : xs) {
        double want = x;
        for (std::uint64_t steps = 0; steps <= 20; ++steps) {
            const double got = counts::stepped_up(x, steps);
            CHECK(same_bits(got, want) || (std::isnan(got) && std::isnan(want)));
            want = std::nextafter(want, inf);
        }
    }
}

/// Every count rule's bounds; and the weights that show why a bound is more
/// than the weight at the greatest count: ATIRE's at 3939896268 above its
/// weight at one more (k = 0.9, norm 1).
void count_bounds() {
    std::mt19937_64 rng(17);
    check_count_bounds<counts::Lucene>(rng, 1);
    check_count_bounds<counts::Robertson>(rng, 1);
    check_count_bounds<counts::ATIRE>(rng, 1);
    check_count_bounds<counts::Okapi>(rng, 1);
    check_count_bounds<counts::BM25L>(rng, 2);
    check_count_bounds<counts::BM25Plus>(rng, 2);

    const double k[] = {0.9};
    const double one[] = {1.0};
    const CountRule atire = count_rule_of<counts::ATIRE>();
    const double at = 3939896268.0;
    CHECK(atire.weight(at, 1.0, k) > atire.weight(at + 1, 1.0, k));
    CHECK(atire.bound(one, 0, 0, at + 1, k) >= atire.weight(at, 1.0, k));
}

/// BM25T's weights by its formula with each term's own k, and their fill.
void bm25t_rule() {
    std::mt19937_64 rng(25);
    TokenLists lists = counted_corpus(rng);
    const TokenLists queries = each_term(lists.vocab);
    BM25T m;
    m.set_model(std::move(lists), 1.2, 0.75, 0.05, 100);
    const QueryPlan plan = m.plan(queries);
    CHECK(plan.derived.size() == queries.size());
    for (std::size_t q = 0; q < plan.derived.size(); ++q) {
        const DerivedTerm& t = plan.derived[q];
        double k = 0.0;
        CHECK(m.optk_set.find(m.terms, queries.vocab.term(queries.ids[q]), k));
        for (const auto& part : t.parts) {
            const Segment& s = *part.segment;
            for (std::uint32_t c = 0; c < s.classes(); ++c) {
                const double norm = norm_of(m.b, s.class_lengths()[c], m.avgdl);
                CHECK(close(part.present[c], (k + 1) / (1 + k * norm)));
                CHECK(part.bound(c, c, 1) == part.present[c]);
            }
            CHECK(part.bound(0, s.classes() - 1, 1) ==
                  *std::max_element(part.present.begin(), part.present.end()));
        }
        for (std::size_t d = 0; d < m.freq.docs(); ++d) {
            CHECK(t.fill.at(d) == 0.0);
        }
    }
}

/// The number of each class's IDF rule as index files record it: a number
/// that moved would give saved files another class's IDF.
void idf_numbers() {
    const std::map<std::string, int> recorded = {
        {"TFIDF", 2},        {"counts.Lucene", 3},   {"counts.Robertson", 4}, {"counts.ATIRE", 5},
        {"counts.BM25L", 6}, {"counts.BM25Plus", 7}, {"counts.Okapi", 8},
    };
    CHECK(Base::base_idf == 1 && idf_rule(1) == &Base::idf_of);
    std::size_t own = 0;
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        const auto at = recorded.find(QualifiedName<M>::value);
        if constexpr (IdfNumber<M>::value != 0) {
            ++own;
            CHECK(at != recorded.end() && at->second == IdfNumber<M>::value);
            CHECK(idf_rule(IdfNumber<M>::value) == &M::idf_of);
        } else {
            CHECK(at == recorded.end());
            // a rule of its own takes a number
            CHECK(&M::idf_of == &Base::idf_of);
        }
    });
    CHECK(own == recorded.size());
    CHECK(!is_idf_kind(0) && !is_idf_kind(9) && !is_idf_kind(257));
    bool thrown = false;
    try {
        idf_rule(9);
    } catch (const std::invalid_argument&) {
        thrown = true;
    }
    CHECK(thrown);
}

}  // namespace

int main() {
    merge_policy_runs();
    merges_applied();
    corpus_statistics();
    statistics();
    edits();
    cursors(as_built);
    cursors(checked);
    cursors(first_layout);
    damaged_skips();
    written_to_file();
    rules();
    stepping();
    count_bounds();
    bm25t_rule();
    idf_numbers();
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
