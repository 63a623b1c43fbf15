/*
 * Turns occurrences grouped by document into document lists grouped by term, and document lengths
 * into classes that can share one weight. Both inversions work like a counting sort: one pass
 * counts entries per term, the counts fix where each list begins, and a second pass in document
 * order fills the lists, so documents come out ascending. length_classes numbers the distinct
 * lengths, and fill_of uses those numbers to spread one weight per class over the documents.
 */
#include "engine/weights.hpp"

#include <memory>
#include <numeric>

#include "engine/interrupt.hpp"
#include "engine/value_index.hpp"

namespace tallyrank {

Postings postings(const Occurrences& freq, std::size_t n, std::size_t vocab_size) {
    const std::size_t end = freq.start[n];
    InterruptPoll poll;
    Postings p;
    p.start.assign(vocab_size + 1, 0);
    for (std::size_t e = 0; e < end; ++e) {
        // Counted one slot up, so that the running sum leaves start[t] at the first entry of t and
        // start[t + 1] at its end: counts 2, 0, 3 become 0, 2, 2, 5.
        ++p.start[freq.term[e] + 1];
        poll();
    }
    std::partial_sum(p.start.begin(), p.start.end(), p.start.begin());
    p.doc.resize(end);
    std::vector<std::size_t> next(p.start.begin(), p.start.end() - 1);
    for (std::size_t d = 0; d < n; ++d) {
        for (std::size_t e = freq.start[d]; e < freq.start[d + 1]; ++e) {
            p.doc[next[freq.term[e]]++] = static_cast<std::uint32_t>(d);
        }
        // The extra 1 lets a run of documents without entries advance the poll too.
        poll(1 + freq.start[d + 1] - freq.start[d]);
    }
    return p;
}

TermMap<Row> listed_rows(const Occurrences& freq, std::size_t n, std::size_t vocab_size,
                         const std::vector<TermId>& keys) {
    constexpr std::uint32_t none = UINT32_MAX;
    std::vector<std::uint32_t> row_of(vocab_size, none);
    for (std::size_t r = 0; r < keys.size(); ++r) {
        row_of[keys[r]] = static_cast<std::uint32_t>(r);
    }
    const std::size_t end = freq.start[n];
    InterruptPoll poll;
    std::vector<std::uint32_t> fill(keys.size(), 0);  // per row: its length, then its next entry
    for (std::size_t e = 0; e < end; ++e) {
        const std::uint32_t r = row_of[freq.term[e]];
        if (r != none) {
            ++fill[r];
        }
        poll();
    }
    std::size_t listed = 0;
    for (const std::uint32_t length : fill) {
        listed += length;
    }
    auto all = std::make_shared<std::vector<std::uint32_t>>(listed);
    const std::shared_ptr<const void> keep = all;
    TermMap<Row> rows;
    rows.reserve(vocab_size, keys.size());
    std::vector<std::uint32_t*> next(keys.size());
    std::uint32_t* at = all->data();
    for (std::size_t r = 0; r < keys.size(); ++r) {
        Row& row = rows[keys[r]];
        row.size = n;
        if (fill[r] > 0) {
            // The rows are views into one block, and each is handed keep as its owner. A key that
            // occurs nowhere keeps an empty doc but still has size n.
            row.doc = Array<std::uint32_t>::view(at, fill[r], keep);
        }
        next[r] = at;
        at += fill[r];
    }
    for (std::size_t d = 0; d < n; ++d) {
        for (std::size_t e = freq.start[d]; e < freq.start[d + 1]; ++e) {
            const std::uint32_t r = row_of[freq.term[e]];
            if (r != none) {
                *next[r]++ = static_cast<std::uint32_t>(d);
            }
        }
        poll(1 + freq.start[d + 1] - freq.start[d]);
    }
    return rows;
}

LengthClasses length_classes(const std::vector<std::uint32_t>& dl, std::size_t n) {
    LengthClasses c;
    c.of_doc.resize(n);
    ValueIndex class_of;  // keyed: lengths are input
    InterruptPoll poll;
    for (std::size_t i = 0; i < n; ++i) {
        poll(8);
        // first_doc is indexed by class, which holds as long as insert numbers new lengths 0, 1, 2
        // and so on: lengths 7, 4, 7 give classes 0, 1, 0 and first documents 0, 1.
        const auto [number, fresh] = class_of.insert(dl[i]);
        if (fresh) {
            c.first_doc.push_back(i);
        }
        c.of_doc[i] = number;
    }
    return c;
}

Fill fill_of(const LengthClasses& lengths, const std::vector<double>& by_class) {
    Fill fill;
    bool uniform = true;
    for (double w : by_class) {
        uniform = uniform && same_bits(w, by_class.front());
    }
    // One value stands for all documents when the classes agree, and by_doc stays unset. With no
    // classes the value is 0.0.
    if (uniform) {
        fill.value = by_class.empty() ? 0.0 : by_class.front();
        return fill;
    }
    std::vector<double> by_doc(lengths.of_doc.size());
    for (std::size_t i = 0; i < by_doc.size(); ++i) {
        by_doc[i] = by_class[lengths.of_doc[i]];
    }
    fill.by_doc = std::make_shared<const Array<double>>(std::move(by_doc));
    return fill;
}

}  // namespace tallyrank
