#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/siphash.hpp"

namespace tallyrank {

using TermId = std::uint32_t;
constexpr TermId no_term = UINT32_MAX;

/// Interned terms: every distinct byte string gets a dense id, in order of
/// first sight. Open addressing over one byte arena, so lookups by
/// string_view allocate nothing. Slots come from a keyed hash with a key
/// drawn per process (siphash.hpp): terms from a file cannot be chosen to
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
        slots_.assign(n, no_term);
        mask_ = n - 1;
        for (TermId id = 0; id < size(); ++id) {
            std::size_t i = hash(term(id)) & mask_;
            for (; slots_[i] != no_term; i = (i + 1) & mask_) {
                if (term(slots_[i]) == term(id)) {
                    return id;
                }
            }
            slots_[i] = id;
        }
        return no_term;
    }

private:
    static std::size_t hash(std::string_view s) { return static_cast<std::size_t>(term_hash(s)); }

    void rehash(std::size_t n) {
        slots_.assign(n, no_term);
        mask_ = n - 1;
        for (TermId id = 0; id < size(); ++id) {
            std::size_t i = hash(term(id)) & mask_;
            while (slots_[i] != no_term) {
                i = (i + 1) & mask_;
            }
            slots_[i] = id;
        }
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
