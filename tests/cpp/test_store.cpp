// Segments against a plain inverted index built beside them: random corpora
// (Zipf-like terms, empty documents, long documents, counts past one byte),
// every term looked up and walked, every posting and count decoded, and
// damaged bytes refused instead of read past their section.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "check.hpp"
#include "store/merge.hpp"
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

/// p without the documents marked in `dropped`, later ones numbered down,
/// and the terms that go with them.
Plain dropped_from(const Plain& p, const std::vector<bool>& dropped,
                   std::vector<std::string>& vanished) {
    std::vector<std::uint32_t> number(p.lengths.size());
    Plain out;
    for (std::size_t d = 0; d < p.lengths.size(); ++d) {
        number[d] = static_cast<std::uint32_t>(out.lengths.size());
        if (!dropped[d]) {
            out.lengths.push_back(p.lengths[d]);
        }
    }
    for (const auto& [term, list] : p.postings) {
        auto& kept = out.postings[term];
        for (const auto& [d, c] : list) {
            if (!dropped[d]) {
                kept.push_back({number[d], c});
            }
        }
        if (kept.empty()) {
            out.postings.erase(term);
            vanished.push_back(term);
        }
    }
    return out;
}

/// Packs at `width` bits one value at a time: the format as documented.
std::vector<unsigned char> packed_plainly(const std::uint32_t* v, unsigned width) {
    std::vector<unsigned char> out(codec::packed_bytes(width), 0);
    for (std::size_t i = 0; i < codec::block; ++i) {
        for (unsigned bit = 0; bit < width; ++bit) {
            const std::size_t at = i * width + bit;
            out[at / 8] |= static_cast<unsigned char>(((v[i] >> bit) & 1) << (at % 8));
        }
    }
    return out;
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

    // Blocks at every width: the bytes as documented, and back to the values.
    for (unsigned width = 0; width <= 32; ++width) {
        std::uint32_t v[codec::block], back[codec::block];
        for (auto& x : v) {
            x = width == 0 ? 0 : static_cast<std::uint32_t>(rng() >> (64 - width));
        }
        v[5] = width == 0 ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << width) - 1);
        std::vector<unsigned char> bytes{0xab};  // after bytes already there
        codec::pack(bytes, v, width);
        const std::vector<unsigned char> plain = packed_plainly(v, width);
        CHECK(bytes.size() == 1 + plain.size() && bytes[0] == 0xab &&
              std::equal(plain.begin(), plain.end(), bytes.begin() + 1));
        codec::unpack(bytes.data() + 1, width, back);
        CHECK(std::equal(v, v + codec::block, back));
    }

    // Documents dropped from a segment large enough to be rewritten on
    // several threads, against the plain index without them.
    {
        SegmentBuilder b;
        const Plain p = random_corpus(rng, 60000, 20000, b);
        const auto s = b.finish();
        std::vector<std::vector<bool>> cases;
        cases.emplace_back(p.lengths.size(), false);  // none
        std::vector<bool> some(p.lengths.size(), false);
        for (std::size_t d = 0; d < some.size(); ++d) {
            some[d] = rng() % 100 == 0 || (d >= 30000 && d < 30300);
        }
        cases.push_back(some);
        cases.emplace_back(p.lengths.size(), true);  // every document
        for (const auto& dropped : cases) {
            std::vector<std::string> want_vanished;
            const Plain want = dropped_from(p, dropped, want_vanished);
            for (std::size_t threads : {1, 2, 4}) {
                std::vector<std::string> vanished;
                const auto d = drop_documents(*s, dropped, threads, &vanished);
                check_segment(*d, want);
                std::sort(vanished.begin(), vanished.end());
                CHECK(vanished == want_vanished);
            }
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
