#pragma once

// Conversions between Python objects and the native forms of the model.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rows.hpp"
#include "terms.hpp"
#include "tokens.hpp"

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
        for (auto item : reinterpret_borrow<dict>(src)) {
            // Hold both: converting a value may run Python code that edits the dict.
            auto k = reinterpret_borrow<object>(item.first);
            auto v = reinterpret_borrow<object>(item.second);
            make_caster<std::string> key;
            value_conv val;
            if (!key.load(k, convert) || !val.load(v, convert)) {
                return false;
            }
            out.items.emplace_back(cast_op<std::string&&>(std::move(key)),
                                   cast_op<V&&>(std::move(val)));
        }
        value = std::move(out);
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
