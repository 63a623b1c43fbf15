#pragma once

// Conversions between Python objects and the native forms of the model.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/memory.hpp"
#include "engine/rows.hpp"
#include "engine/terms.hpp"
#include "engine/tokens.hpp"

namespace tallyrank {

namespace py = pybind11;

/// A Python list of strings held as given; an entry is turned into a str
/// only when it is used.
class TextList {
public:
    std::size_t size() const { return items_.size(); }
    std::string_view bytes(std::size_t i) const;
    py::str text(std::size_t i) const;

    std::vector<py::object> items_;
};

/// A Python dict with string keys, in its own order.
template <class V>
struct OrderedMap {
    std::vector<std::pair<std::string, V>> items;
};

/// `tf` as given: each row made compact as soon as it is converted, so that a
/// value shared by many keys (pickle keeps it once) is not copied densely.
struct WeightRows {
    Vocab terms;
    std::vector<std::pair<TermId, Row>> rows;  // in the dict's order
};

/// `freq` as given: every document's terms and counts, packed.
struct CountLists {
    Vocab terms;
    std::vector<TermId> term;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> ends{0};  // document i is [ends[i], ends[i + 1])
};

/// The items of a dict as they are now: converting a value may run Python
/// code that changes the dict.
py::list dict_items(py::handle dict);

/// The bytes of a str (as UTF-8), bytes or bytearray; false for anything else
/// and for a str that has no UTF-8 form.
bool token_bytes(py::handle h, std::string_view& out);

/// A sequence whose items may be converted one by one: not str or bytes.
bool is_item_sequence(py::handle h);

/// The str of a term's bytes; raises UnicodeDecodeError if they are not UTF-8.
py::str term_str(std::string_view term);

/// A description of a term for messages: its repr, or that of its bytes.
std::string term_repr(std::string_view term);

py::dict to_py(const Vocab& vocab, const TermMap<double>& map);
TermMap<double> from_py(Vocab& vocab, const OrderedMap<double>& map);

py::list to_py(const std::vector<double>& values);

/// A list of `size` empty slots to fill with PyList_SET_ITEM; raises
/// MemoryError when it cannot be had.
py::list new_list(std::size_t size);

}  // namespace tallyrank

namespace pybind11 {
namespace detail {

template <>
struct type_caster<tallyrank::TokenLists> {
    PYBIND11_TYPE_CASTER(tallyrank::TokenLists, const_name("list[list[str]]"));

    bool load(handle src, bool) {
        if (!tallyrank::is_item_sequence(src)) {
            return false;
        }
        auto lists = reinterpret_borrow<sequence>(src);
        const std::size_t n = lists.size();
        tallyrank::TokenLists out;
        out.ends.reserve(n + 1);
        for (std::size_t i = 0; i < n; ++i) {
            object list = lists[i];
            if (!tallyrank::is_item_sequence(list)) {
                return false;
            }
            auto tokens = reinterpret_borrow<sequence>(list);
            const std::size_t m = tokens.size();
            for (std::size_t j = 0; j < m; ++j) {
                object item = tokens[j];
                std::string_view token;
                if (!tallyrank::token_bytes(item, token)) {
                    return false;
                }
                out.ids.push_back(out.vocab.intern(token));
            }
            out.ends.push_back(out.ids.size());
        }
        value = std::move(out);
        return true;
    }
};

template <>
struct type_caster<tallyrank::TextList> {
    PYBIND11_TYPE_CASTER(tallyrank::TextList, const_name("list[str]"));

    bool load(handle src, bool) {
        if (!tallyrank::is_item_sequence(src)) {
            return false;
        }
        auto seq = reinterpret_borrow<sequence>(src);
        const std::size_t n = seq.size();
        tallyrank::TextList out;
        out.items_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            object item = seq[i];
            std::string_view unused;
            if (!tallyrank::token_bytes(item, unused)) {
                return false;
            }
            out.items_.push_back(std::move(item));
        }
        value = std::move(out);
        return true;
    }
};

template <class V>
struct type_caster<tallyrank::OrderedMap<V>> {
    using value_conv = make_caster<V>;
    PYBIND11_TYPE_CASTER(tallyrank::OrderedMap<V>,
                         const_name("dict[str, ") + value_conv::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (!isinstance<dict>(src)) {
            return false;
        }
        tallyrank::OrderedMap<V> out;
        for (auto item : tallyrank::dict_items(src)) {
            make_caster<std::string> key;
            value_conv val;
            if (!key.load(PyTuple_GET_ITEM(item.ptr(), 0), convert) ||
                !val.load(PyTuple_GET_ITEM(item.ptr(), 1), convert)) {
                return false;
            }
            out.items.emplace_back(cast_op<std::string&&>(std::move(key)),
                                   cast_op<V&&>(std::move(val)));
        }
        value = std::move(out);
        return true;
    }
};

template <>
struct type_caster<tallyrank::WeightRows> {
    PYBIND11_TYPE_CASTER(tallyrank::WeightRows, const_name("dict[str, list[float]]"));

    bool load(handle src, bool convert) {
        if (!isinstance<dict>(src)) {
            return false;
        }
        tallyrank::WeightRows out;
        std::unordered_map<PyObject*, std::size_t> converted;  // a row shared by several keys
        double bytes = 0;
        for (auto item : tallyrank::dict_items(src)) {
            std::string_view key;
            PyObject* value = PyTuple_GET_ITEM(item.ptr(), 1);
            if (!tallyrank::token_bytes(PyTuple_GET_ITEM(item.ptr(), 0), key)) {
                return false;
            }
            auto seen = converted.find(value);
            if (seen != converted.end()) {
                out.rows.emplace_back(out.terms.intern(key), out.rows[seen->second].second);
            } else {
                make_caster<std::vector<double>> row;
                if (!row.load(value, convert)) {
                    return false;
                }
                converted.emplace(value, out.rows.size());
                out.rows.emplace_back(out.terms.intern(key),
                                      tallyrank::Row::from_dense(cast_op<std::vector<double>&>(row)));
            }
            bytes += tallyrank::memory::row_entry
                         * static_cast<double>(out.rows.back().second.doc.size())
                     + tallyrank::memory::row_overhead;
            tallyrank::memory::check_fits(bytes);
        }
        value = std::move(out);
        return true;
    }
};

template <>
struct type_caster<tallyrank::CountLists> {
    PYBIND11_TYPE_CASTER(tallyrank::CountLists, const_name("list[dict[str, int]]"));

    bool load(handle src, bool convert) {
        if (!tallyrank::is_item_sequence(src)) {
            return false;
        }
        auto seq = reinterpret_borrow<sequence>(src);
        const std::size_t n = seq.size();
        std::vector<object> docs;
        docs.reserve(n);
        double entries = 0;
        for (std::size_t i = 0; i < n; ++i) {
            object doc = seq[i];
            if (!isinstance<dict>(doc)) {
                return false;
            }
            entries += static_cast<double>(PyDict_GET_SIZE(doc.ptr()));
            docs.push_back(std::move(doc));
        }
        // one value shared by many documents
        tallyrank::memory::check_fits(entries * tallyrank::memory::count_entry);
        tallyrank::CountLists out;
        for (const auto& doc : docs) {
            for (auto item : tallyrank::dict_items(doc)) {
                std::string_view key;
                make_caster<std::uint32_t> count;
                if (!tallyrank::token_bytes(PyTuple_GET_ITEM(item.ptr(), 0), key) ||
                    !count.load(PyTuple_GET_ITEM(item.ptr(), 1), convert)) {
                    return false;
                }
                out.term.push_back(out.terms.intern(key));
                out.count.push_back(cast_op<std::uint32_t>(count));
            }
            out.ends.push_back(out.term.size());
        }
        value = std::move(out);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
