#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/memory.hpp"
#include "util/siphash.hpp"

namespace tallyrank {

using TermId = std::uint32_t;
constexpr TermId no_term = UINT32_MAX;

/// Interned terms: every distinct byte string gets a dense id, in order of
/// first sight. Open addressing over one byte arena, so lookups by
/// string_view allocate nothing. Slots come from a keyed hash with a key
/// drawn per process (util/siphash.hpp): terms from a file cannot be chosen to
/// pile up in one run of slots. Ids and their order do not depend on it.
class Vocab {
public:
    std::size_t size() const { return end_.size(); }

    std::string_view term(TermId id) const {
        std::size_t begin = id == 0 ? 0 : end_[id - 1];
        return {bytes_.data() + begin, end_[id] - begin};
    }

    TermId find(std::string_view s) const {
        if (slots_.empty()) {
            return no_term;
        }
        for (std::size_t i = hash(s) & mask_;; i = (i + 1) & mask_) {
            TermId id = slots_[i];
            if (id == no_term || term(id) == s) {
                return id;
            }
        }
    }

    TermId intern(std::string_view s) {
        if (2 * (size() + 1) > slots_.size()) {
            rehash(slots_.empty() ? 64 : 2 * slots_.size());
        }
        std::size_t i = hash(s) & mask_;
        for (; slots_[i] != no_term; i = (i + 1) & mask_) {
            if (term(slots_[i]) == s) {
                return slots_[i];
            }
        }
        if (size() >= no_term) {
            throw std::length_error("too many distinct terms");
        }
        auto id = static_cast<TermId>(size());
        bytes_.append(s);
        end_.push_back(bytes_.size());
        slots_[i] = id;
        return id;
    }

    void clear() {
        bytes_.clear();
        end_.clear();
        slots_.clear();
        mask_ = 0;
    }

    /// All terms back to back, and the end of each.
    std::string_view bytes() const { return bytes_; }
    const std::vector<std::size_t>& ends() const { return end_; }

    /// Takes terms in that form, ends ascending up to bytes.size(). Returns
    /// the id of a term met twice, else no_term.
    TermId adopt(std::string bytes, std::vector<std::size_t> ends) {
        bytes_ = std::move(bytes);
        end_ = std::move(ends);
        std::size_t n = 64;
        while (n < 2 * (size() + 1)) {
            n *= 2;
        }
        return place_all(n, true);
    }

private:
    static std::size_t hash(std::string_view s) { return static_cast<std::size_t>(term_hash(s)); }

    void rehash(std::size_t n) { place_all(n, false); }

    /// Puts every term in a table of n slots, in id order. Hashes run a few
    /// terms ahead of the probes, their slots prefetched, so that the
    /// probes' cache misses overlap. With `check`, stops at a term met
    /// before and returns its id; else no_term.
    TermId place_all(std::size_t n, bool check) {
        slots_.assign(n, no_term);
        mask_ = n - 1;
        constexpr std::size_t ahead = 16;
        std::size_t home[ahead];
        const std::size_t count = size();
        auto start = [&](std::size_t id) {
            const std::size_t i = hash(term(static_cast<TermId>(id))) & mask_;
            home[id % ahead] = i;
#if defined(__GNUC__) || defined(__clang__)
            __builtin_prefetch(slots_.data() + i, 1);
#endif
        };
        for (std::size_t id = 0; id < ahead && id < count; ++id) {
            start(id);
        }
        for (std::size_t id = 0; id < count; ++id) {
            std::size_t i = home[id % ahead];
            if (id + ahead < count) {
                start(id + ahead);
            }
            const auto self = static_cast<TermId>(id);
            for (; slots_[i] != no_term; i = (i + 1) & mask_) {
                if (check && term(slots_[i]) == term(self)) {
                    return self;
                }
            }
            slots_[i] = self;
        }
        return no_term;
    }

    std::string bytes_;             // all terms back to back
    std::vector<std::size_t> end_;  // end of each term in bytes_
    std::vector<TermId> slots_;
    std::size_t mask_ = 0;
};

/// A map from term id to V that lists its keys in insertion order.
template <class V>
class TermMap {
public:
    std::size_t size() const { return keys_.size(); }
    const std::vector<TermId>& keys() const { return keys_; }

    bool contains(TermId id) const { return id < has_.size() && has_[id]; }

    const V* find(TermId id) const { return contains(id) ? &values_[id] : nullptr; }
    V* find(TermId id) { return contains(id) ? &values_[id] : nullptr; }

    /// The value of id, inserted as V{} if absent.
    V& operator[](TermId id) {
        if (id >= has_.size()) {
            has_.resize(id + std::size_t{1}, 0);
            values_.resize(id + std::size_t{1});
        }
        if (!has_[id]) {
            has_[id] = 1;
            keys_.push_back(id);
        }
        return values_[id];
    }

    const V& at(TermId id) const { return values_[id]; }

    /// Room for `keys` keys below id `ids`, so that filling moves nothing.
    void reserve(std::size_t ids, std::size_t keys) {
        has_.reserve(ids);
        values_.reserve(ids);
        keys_.reserve(keys);
    }

    /// Replaces the entries with keys key[0], ..., key[n - 1], distinct, in
    /// that order; set(i, value) writes the value of key[i] into a V{}.
    /// Ascending keys (the usual order) have their values built in one pass.
    template <class Set>
    void assign(const TermId* key, std::size_t n, Set set) {
        clear();
        keys_.assign(key, key + n);
        TermId top = 0;
        bool ascending = true;
        for (std::size_t i = 0; i < n; ++i) {
            top = key[i] > top ? key[i] : top;
            ascending &= i == 0 || key[i - 1] < key[i];
        }
        const std::size_t ids = n == 0 ? 0 : top + std::size_t{1};
        has_.assign(ids, 0);
        for (std::size_t i = 0; i < n; ++i) {
            has_[key[i]] = 1;
        }
        values_.reserve(ids);
        memory::advise_huge_pages(values_.data(), ids * sizeof(V));
        if (!ascending) {
            values_.resize(ids);
            for (std::size_t i = 0; i < n; ++i) {
                set(i, values_[key[i]]);
            }
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (values_.size() < key[i]) {
                values_.resize(key[i]);
            }
            set(i, values_.emplace_back());
        }
    }

    /// The same entries, in the same order, under new ids.
    TermMap remapped(const std::vector<TermId>& new_id) && {
        TermMap out;
        for (TermId id : keys_) {
            out[new_id[id]] = std::move(values_[id]);
        }
        return out;
    }

    void clear() {
        keys_.clear();
        has_.clear();
        values_.clear();
    }

private:
    std::vector<TermId> keys_;
    std::vector<unsigned char> has_;
    std::vector<V> values_;
};

}  // namespace tallyrank
