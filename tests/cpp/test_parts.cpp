// The model's parts one by one: the merge policy against the rule it
// follows, on document counts and on segments merged by it.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "store/merge_policy.hpp"
#include "store/segment.hpp"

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

}  // namespace

int main() {
    merge_policy_runs();
    merges_applied();
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
