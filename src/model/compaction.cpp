/*
 * Renumbers a model's terms and drops those that no row or map refers to. One pass over the keys
 * interns the survivors into a new vocabulary and notes each old id's new one; the rows and maps
 * are then rekeyed through that table, and the vocabulary is replaced last.
 */
#include "model/compaction.hpp"

#include <algorithm>

namespace tallyrank {

namespace {

/// Whether compacting would keep every term under its own id: no rows, and
/// the first map with keys holds every term in id order.
bool keeps_every_term_in_place(const TermMap<Row>& rows, const std::vector<TermMap<double>*>& maps,
                               std::size_t terms) {
    if (rows.size() != 0) {
        return false;
    }
    for (const auto* map : maps) {
        if (map->size() == 0) {
            continue;
        }
        // Only the first map with keys needs checking: if it lists every id from 0 up in order,
        // numbering by first appearance gives each term its old id, whatever later maps hold.
        const std::vector<TermId>& keys = map->keys();
        if (keys.size() != terms) {
            return false;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != i) {
                return false;
            }
        }
        return true;
    }
    return terms == 0;
}

}  // namespace

void TermCompaction::run(Vocab& terms, TermMap<Row>& rows,
                         const std::vector<TermMap<double>*>& maps) {
    if (keeps_every_term_in_place(rows, maps, terms.size())) {
        compacted_ = terms.size();
        return;
    }
    std::vector<TermId> new_id(terms.size(), no_term);
    Vocab kept;
    // Keys 5, 2, 5 become 0, 1, 0: a term seen again keeps the id of its first appearance.
    auto keep = [&](TermId t) {
        if (new_id[t] == no_term) {
            new_id[t] = kept.intern(terms.term(t));
        }
    };
    std::for_each(rows.keys().begin(), rows.keys().end(), keep);
    for (const auto* map : maps) {
        std::for_each(map->keys().begin(), map->keys().end(), keep);
    }
    rows = std::move(rows).remapped(new_id);
    for (auto* map : maps) {
        *map = std::move(*map).remapped(new_id);
    }
    terms = std::move(kept);
    compacted_ = terms.size();
}

}  // namespace tallyrank
