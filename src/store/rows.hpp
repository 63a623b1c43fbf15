#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "store/array.hpp"
#include "util/value_index.hpp"

namespace tallyrank {

inline std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline bool same_bits(double a, double b) { return bits(a) == bits(b); }

/// Memory for the arrays of many rows: chunks that never move, so rows view
/// them, one allocation for many small rows instead of one or two per row.
class BytePool {
public:
    static constexpr std::size_t chunk = std::size_t{1} << 20;

    BytePool() : chunks_(std::make_shared<std::vector<std::unique_ptr<unsigned char[]>>>()) {}

    /// `n` bytes, 8-aligned, alive while keep() is.
    unsigned char* take(std::size_t n) {
        n = (n + 7) & ~std::size_t{7};
        if (n > left_) {
            if (4 * n > chunk) {  // large: a chunk of its own, the current one stays
                chunks_->emplace_back(new unsigned char[n]);
                return chunks_->back().get();
            }
            chunks_->emplace_back(new unsigned char[chunk]);
            next_ = chunks_->back().get();
            left_ = chunk;
        }
        unsigned char* p = next_;
        next_ += n;
        left_ -= n;
        return p;
    }

    std::shared_ptr<const void> keep() const { return chunks_; }

private:
    std::shared_ptr<std::vector<std::unique_ptr<unsigned char[]>>> chunks_;
    unsigned char* next_ = nullptr;
    std::size_t left_ = 0;
};

/// The fill: what a document gets for a term it lacks, i.e. every entry of a
/// row that is not listed. One value, or, for a rule that depends on the
/// document, one value per document.
struct Fill {
    double value = 0.0;
    std::shared_ptr<const Array<double>> by_doc;

    double at(std::size_t i) const { return by_doc ? (*by_doc)[i] : value; }
};

/// Reads the weights of a row's listed entries; see ListedWeights.
struct WeightReader {
    const unsigned char* table;  // the distinct values, or null
    const unsigned char* code;   // a code per entry, or the values
    std::size_t width;           // bytes per entry: 1, 2 or 8

    double operator[](std::size_t e) const {
        double x;
        if (width == 1) {
            std::memcpy(&x, table + 8 * std::size_t{code[e]}, 8);
        } else if (width == 2) {
            std::uint16_t c;
            std::memcpy(&c, code + 2 * e, 2);
            std::memcpy(&x, table + 8 * std::size_t{c}, 8);
        } else {
            std::memcpy(&x, code + 8 * e, 8);
        }
        return x;
    }
};

/// The weights of a row's listed entries, exact to the bit. Coded: `table`
/// distinct values (f64) followed by one code per entry, a u8 while the table
/// holds at most 256 values, else a u16. Plain (table 0): one f64 per entry.
/// A row is coded when that takes fewer bytes.
struct ListedWeights {
    static constexpr std::size_t max_table = 65536;

    Array<unsigned char> bytes;
    std::uint32_t table = 0;

    static std::size_t width_of(std::size_t table) { return table == 0 ? 8 : table <= 256 ? 1 : 2; }
    /// Bytes of `n` entries with a table of `table` values.
    static std::size_t bytes_of(std::size_t table, std::size_t n) {
        return 8 * table + width_of(table) * n;
    }

    WeightReader reader() const {
        const unsigned char* p = bytes.data();
        if (table == 0) {
            return {nullptr, p, 8};
        }
        return {p, p + 8 * std::size_t{table}, width_of(table)};
    }

    /// The weights of `n` entries, in memory of their own, or of `pool`.
    static ListedWeights encode(const double* w, std::size_t n, BytePool* pool = nullptr);
};

/// One term's weights: `size` entries, each the fill except the listed ones.
struct Row {
    std::size_t size = 0;
    Fill fill;
    Array<std::uint32_t> doc;  // ascending
    ListedWeights weight;      // of each listed document

    std::vector<double> dense() const {
        std::vector<double> out(size);
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = fill.at(i);
        }
        const WeightReader w = weight.reader();
        for (std::size_t j = 0; j < doc.size(); ++j) {
            out[doc[j]] = w[j];
        }
        return out;
    }

    /// Compact form of a dense row: its most common value (to the bit) as the
    /// fill, the rest listed.
    static Row from_dense(const std::vector<double>& w) {
        if (w.size() > std::size_t{UINT32_MAX} + 1) {
            throw std::length_error("a row of weights is too long");
        }
        Row r;
        r.size = w.size();
        std::uint64_t major = 0;
        std::size_t votes = 0;
        for (double x : w) {  // majority vote
            if (votes == 0) {
                major = bits(x);
            }
            votes += bits(x) == major ? 1 : std::size_t(-1);
        }
        std::memcpy(&r.fill.value, &major, sizeof major);
        std::vector<std::uint32_t> doc;
        std::vector<double> val;
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (bits(w[i]) != major) {
                doc.push_back(static_cast<std::uint32_t>(i));
                val.push_back(w[i]);
            }
        }
        r.doc = std::move(doc);
        r.weight = ListedWeights::encode(val.data(), val.size());
        return r;
    }
};

inline ListedWeights ListedWeights::encode(const double* w, std::size_t n, BytePool* pool) {
    ListedWeights out;
    // The bytes go to `pool` when there is one, else to a vector of their own.
    std::vector<unsigned char> raw;
    auto room = [&](std::size_t length) {
        if (pool != nullptr) {
            return pool->take(length);
        }
        raw.resize(length);
        return raw.data();
    };
    auto done = [&](unsigned char* p, std::size_t length) {
        if (pool != nullptr) {
            out.bytes = Array<unsigned char>::view(p, length, pool->keep());
        } else {
            out.bytes = std::move(raw);
        }
    };
    // Distinct values in order of first sight (keyed slots: weights can come
    // from a file); given up once coding could not be smaller. A run of one
    // value is looked up once.
    ValueIndex distinct;
    std::vector<std::uint16_t> codes(n);
    bool coded = n > 1;
    std::uint64_t last = 0;
    std::uint32_t last_code = UINT32_MAX;
    for (std::size_t e = 0; e < n && coded; ++e) {
        const std::uint64_t b = bits(w[e]);
        if (b != last || last_code == UINT32_MAX) {
            const auto [code, fresh] = distinct.insert(b);
            if (fresh && (code == max_table || bytes_of(code + 1, n) >= 8 * n)) {
                coded = false;
                break;
            }
            last = b;
            last_code = code;
        }
        codes[e] = static_cast<std::uint16_t>(last_code);
    }
    const std::vector<std::uint64_t>& values = distinct.values();
    if (n == 0) {
        return out;
    }
    if (!coded) {
        unsigned char* p = room(8 * n);
        std::memcpy(p, w, 8 * n);
        done(p, 8 * n);
        return out;
    }
    out.table = static_cast<std::uint32_t>(values.size());
    const std::size_t width = width_of(values.size());
    const std::size_t length = bytes_of(values.size(), n);
    unsigned char* p = room(length);
    std::memcpy(p, values.data(), 8 * values.size());
    unsigned char* code = p + 8 * values.size();
    for (std::size_t e = 0; e < n; ++e) {
        if (width == 1) {
            code[e] = static_cast<unsigned char>(codes[e]);
        } else {
            std::memcpy(code + 2 * e, &codes[e], 2);
        }
    }
    done(p, length);
    return out;
}

}  // namespace tallyrank
