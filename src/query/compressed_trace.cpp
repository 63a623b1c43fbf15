#include "query/compressed_trace.hpp"

namespace tallyrank::compressed {

/// Links each recorded partition to the one it lies in. They were recorded
/// as the sort reached them, a range before any within it, so the ranges
/// open around each are those on a stack of ranges still enclosing it.
void link_steps(std::vector<Step>& steps, std::vector<std::size_t>& open) {
    open.clear();
    for (std::size_t s = 0; s < steps.size(); ++s) {
        Step& st = steps[s];
        st.parent = st.below = st.above = none;
        while (!open.empty() &&
               (steps[open.back()].first > st.first || steps[open.back()].last < st.last)) {
            open.pop_back();
        }
        if (!open.empty()) {
            Step& p = steps[open.back()];
            st.parent = open.back();
            std::size_t& child = st.first < p.cut ? p.below : p.above;
            if (child == none) {
                child = s;
            }
        }
        open.push_back(s);
    }
}

namespace {

/// Where the element at x after a recorded partition stood before it: if x
/// is the i-th stop of one scan and i is at most the swaps, the i-th stop of
/// the other; then back through the move of the median to first.
std::size_t trace_step(const Step& step, std::size_t x) {
    if (x < step.first || x >= step.last) {
        return x;
    }
    if (x > step.first) {
        const std::size_t i = step.from_left.rank(x - step.first - 1);
        const std::size_t j = step.from_right.rank(step.last - 1 - x);
        if (i >= 1 && i <= step.swaps) {
            x = step.last - 1 - step.from_right.at(i);
        } else if (j >= 1 && j <= step.swaps) {
            x = step.first + 1 + step.from_left.at(j);
        }
    }
    if (x == step.first) {
        return step.chosen;
    }
    return x == step.chosen ? step.first : x;
}

}  // namespace

/// Only the partitions whose ranges hold pos move it, and those nest: down
/// from the first to the last of them that holds pos, then back up through
/// each.
std::size_t trace(const std::vector<Step>& steps, std::size_t pos, std::size_t count) {
    auto holds = [&](std::size_t s) {
        return s < count && steps[s].first <= pos && pos < steps[s].last;
    };
    if (!holds(0)) {
        return pos;
    }
    std::size_t s = 0;
    for (;;) {
        const Step& st = steps[s];
        const std::size_t child = pos < st.cut ? st.below : st.above;
        if (child == none || !holds(child)) {
            break;
        }
        s = child;
    }
    for (; s != none; s = steps[s].parent) {
        pos = trace_step(steps[s], pos);
    }
    return pos;
}

}  // namespace tallyrank::compressed
