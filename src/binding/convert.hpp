#pragma once

// Conversions between Python objects and the native forms of the model.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/costs.hpp"
#include "store/rows.hpp"
#include "store/terms.hpp"
#include "store/tokens.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"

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

/// What a conversion to T accepts, for messages, e.g. "int from 0 to 2**32-1".
template <class T>
std::string expected() {
    if constexpr (std::is_same_v<T, double>) {
        return "float";
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return "int from 0 to 2**" + std::to_string(8 * sizeof(T)) + "-1";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "str";
    } else if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
        return "list of ints from 0 to 2**32-1";
    } else if constexpr (std::is_same_v<T, OrderedMap<double>>) {
        return "dict of str to float";
    } else if constexpr (std::is_same_v<T, WeightRows>) {
        return "dict of str to list of floats";
    } else if constexpr (std::is_same_v<T, CountLists>) {
        return "list of dicts of str to int from 0 to 2**32-1";
    } else {
        static_assert(sizeof(T) == 0, "no description of this type");
    }
}

/// The items of a dict as they are now: converting a value may run Python
/// code that changes the dict.
py::list dict_items(py::handle dict);

/// A value in a message, kept short: None, a number or a short string as
/// its repr, anything else by its type (and size), e.g. "a list of 3 items".
std::string describe_value(py::handle h);

/// Raises TypeError "incompatible function arguments: <name> accepts
/// <wanted>, not <value>", with an article before `wanted`.
[[noreturn]] void refuse_argument(const char* name, const std::string& wanted, py::handle value);

/// The corpus or queries `name`: a sequence of sequences of tokens. Raises
/// TypeError "incompatible function arguments: <name>[i][j] is ..." naming
/// the first value that is not a token.
TokenLists token_lists(py::handle src, const char* name);

/// Queries with their tokens' weights, one per token back to back (none:
/// every token weighs 1.0). ValueError for a count that differs.
TokenLists with_weights(TokenLists queries, std::optional<std::vector<double>> weights);

/// The strings `name`, each kept as given; TypeError as token_lists.
TextList text_list(py::handle src, const char* name);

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

/// Lists of lists, each inner vector freed once converted.
py::list to_py(std::vector<std::vector<double>>&& rows);
py::list to_py(std::vector<std::vector<std::uint32_t>>&& rows);

/// A list of `size` empty slots to fill with PyList_SET_ITEM; raises
/// MemoryError when it cannot be had.
py::list new_list(std::size_t size);

}  // namespace tallyrank

namespace pybind11 {
namespace detail {

// The methods convert token lists themselves (methods.hpp's Given), to
// name the argument in their errors; these give the types their names.
template <>
struct type_caster<tallyrank::TokenLists> {
    PYBIND11_TYPE_CASTER(tallyrank::TokenLists, const_name("list[list[str]]"));

    bool load(handle src, bool) {
        value = tallyrank::token_lists(src, "argument");
        return true;
    }
};

template <>
struct type_caster<tallyrank::TextList> {
    PYBIND11_TYPE_CASTER(tallyrank::TextList, const_name("list[str]"));

    bool load(handle src, bool) {
        value = tallyrank::text_list(src, "argument");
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
        tallyrank::InterruptPoll poll;
        for (auto item : tallyrank::dict_items(src)) {
            poll(16);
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
        tallyrank::memory::Budget budget("converting tf");
        tallyrank::InterruptPoll poll;
        for (auto item : tallyrank::dict_items(src)) {
            poll(16);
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
                poll(4 * cast_op<std::vector<double>&>(row).size());
                converted.emplace(value, out.rows.size());
                out.rows.emplace_back(
                    out.terms.intern(key),
                    tallyrank::Row::from_dense(cast_op<std::vector<double>&>(row)));
            }
            bytes += tallyrank::python_costs::row_entry *
                         static_cast<double>(out.rows.back().second.doc.size()) +
                     tallyrank::python_costs::row_overhead;
            budget.check(bytes);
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
        tallyrank::InterruptPoll poll;
        for (std::size_t i = 0; i < n; ++i) {
            poll(8);
            object doc = seq[i];
            if (!isinstance<dict>(doc)) {
                return false;
            }
            entries += static_cast<double>(PyDict_GET_SIZE(doc.ptr()));
            docs.push_back(std::move(doc));
        }
        // one value shared by many documents
        tallyrank::memory::check_fits("converting freq",
                                      entries * tallyrank::python_costs::count_entry);
        tallyrank::CountLists out;
        for (const auto& doc : docs) {
            poll(16);
            for (auto item : tallyrank::dict_items(doc)) {
                poll(16);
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
