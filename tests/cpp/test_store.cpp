// Segments against a plain inverted index built beside them: random corpora
// (Zipf-like terms, empty documents, long documents, counts past one byte),
// every term looked up and walked, every posting and count decoded, and
// damaged bytes refused instead of read past their section.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "store/segment.hpp"

using namespace tallyrank;

namespace {

struct Plain {
    std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>> postings;
    std::vector<std::uint32_t> lengths;
};

void check_segment(const Segment& s, const Plain& p) {
    CHECK(s.docs() == p.lengths.size());
    CHECK(s.terms() == p.postings.size());
    std::uint64_t total = 0;
    for (std::size_t d = 0; d < p.lengths.size(); ++d) {
        CHECK(s.lengths()[d] == p.lengths[d]);
        CHECK(s.class_lengths()[s.class_of(static_cast<std::uint32_t>(d))] == p.lengths[d]);
        total += p.lengths[d];
    }
    CHECK(s.total_length() == total);
    auto walker = s.lexicon().walk();
    LexiconEntry e;
    std::uint64_t number = 0;
    std::uint32_t doc[128], count[128];
    for (const auto& [term, list] : p.postings) {
        CHECK(walker.next(e));
        CHECK(walker.term() == term);
        CHECK(e.number == number);
        CHECK(e.df == list.size());
        LexiconEntry found;
        CHECK(s.find(term, found));
        CHECK(found.number == number && found.postings == e.postings &&
              found.postings_end == e.postings_end);
        PostingsReader r = s.postings(e);
        std::size_t at = 0;
        for (std::size_t n; (n = r.next(doc, count)) != 0;) {
            for (std::size_t j = 0; j < n; ++j, ++at) {
                CHECK(at < list.size() && doc[j] == list[at].first && count[j] == list[at].second);
            }
        }
        CHECK(at == list.size());
        ++number;
    }
    CHECK(!walker.next(e));
    LexiconEntry none;
    CHECK(!s.find("\x01not a term", none));
    CHECK(!s.find("", none) || p.postings.count(""));
    CHECK(!s.find(std::string(300, 'z'), none));
}

/// Checks nothing: the structural checks run on every byte as given.
struct Trusting final : Verifier {
    void check(const unsigned char*, std::size_t) const override {}
};

Plain random_corpus(std::mt19937_64& rng, std::size_t docs, std::size_t vocab, SegmentBuilder& b) {
    Plain p;
    std::uniform_real_distribution<double> u(0, 1);
    for (std::size_t d = 0; d < docs; ++d) {
        const std::size_t length = u(rng) < 0.05 ? 0 : u(rng) < 0.01 ? 3000 : rng() % 40;
        std::map<std::string, std::uint32_t> counts;
        for (std::size_t i = 0; i < length; ++i) {
            // Zipf-like ranks; terms share prefixes
            const auto rank = static_cast<std::size_t>(std::pow(u(rng), 3.0) * vocab);
            std::string term = "t" + std::to_string(rank);
            if (rank % 7 == 0) {
                term += std::string(rank % 13, '\xe9');
            }
            b.token(term);
            ++counts[term];
        }
        if (u(rng) < 0.01) {  // a count beyond a byte and beyond a varint byte
            for (int i = 0; i < 300; ++i) {
                b.token("many");
            }
            counts["many"] += 300;
        }
        b.end();
        std::uint32_t total = 0;
        for (const auto& [term, c] : counts) {
            p.postings[term].push_back({static_cast<std::uint32_t>(d), c});
            total += c;
        }
        p.lengths.push_back(total);
    }
    return p;
}

}  // namespace

int main() {
    std::mt19937_64 rng(7);
    // sizes around the 128-posting blocks and the 16-term lexicon blocks
    for (std::size_t docs : {0, 1, 2, 17, 127, 128, 129, 1000, 20000}) {
        for (std::size_t vocab : {1, 5, 300, 20000}) {
            SegmentBuilder b;
            const Plain p = random_corpus(rng, docs, vocab, b);
            const auto s = b.finish();
            check_segment(*s, p);
            // a copy of the bytes opens as the same segment
            auto copy =
                std::make_shared<std::vector<unsigned char>>(s->data(), s->data() + s->size());
            const auto again = Segment::open(copy->data(), copy->size(), copy, nullptr);
            check_segment(*again, p);
        }
    }

    // Damage every byte of a small segment in turn: opening and reading it
    // either works or raises Corrupt, and never reads past the buffer (the
    // sanitizer build checks that).
    SegmentBuilder b;
    random_corpus(rng, 300, 50, b);
    const auto s = b.finish();
    std::size_t refused = 0;
    const Trusting trusting;
    for (std::size_t i = 0; i < s->size(); ++i) {
        for (unsigned char x : {0x01, 0x80, 0xff}) {
            std::vector<unsigned char> bytes(s->data(), s->data() + s->size());
            bytes[i] ^= x;
            auto keep = std::make_shared<std::vector<unsigned char>>(std::move(bytes));
            try {
                const auto d = Segment::open(keep->data(), keep->size(), keep, &trusting);
                auto walker = d->lexicon().walk();
                LexiconEntry e;
                std::uint32_t doc[128], count[128];
                while (walker.next(e)) {
                    LexiconEntry found;
                    d->find(walker.term(), found);
                    PostingsReader r = d->postings(e);
                    while (r.next(doc, count) != 0) {
                    }
                }
                for (std::uint32_t k = 0; k < d->docs(); ++k) {
                    (void)d->class_of(k);
                }
            } catch (const Corrupt&) {
                ++refused;
            }
        }
    }
    CHECK(refused > 0);
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
