/*
 * Converts between Python objects and the native token lists, term maps and nested vectors, and
 * words the TypeErrors for arguments that do not fit. On the way in, a container is checked with
 * is_item_sequence, each item goes through token_bytes, and the resulting view is interned in a
 * vocabulary or, for a TextList, the object itself is kept. On the way out, lists come from
 * new_list with empty slots that are then filled in place. The longer loops call an InterruptPoll
 * with a rough amount of work as they go.
 */
#include "binding/convert.hpp"

#include "util/interrupt.hpp"

namespace tallyrank {

namespace {

// Chooses by the first letter alone: "int" gives "an int", "list" gives "a list", and an empty
// noun gets "a ".
std::string with_article(const std::string& noun) {
    const bool vowel =
        !noun.empty() && std::string("aeiouAEIOU").find(noun[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + noun;
}

/// "incompatible function arguments: <where> is <value>, not <wanted>"
[[noreturn]] void refuse(const std::string& where, py::handle value, const char* wanted) {
    throw py::type_error("incompatible function arguments: " + where + " is " +
                         describe_value(value) + ", not " + wanted);
}

/// The bytes of token `where`, or TypeError naming it.
std::string_view token_at(py::handle item, const std::string& where, const char* wanted) {
    std::string_view token;
    if (token_bytes(item, token)) {
        return token;
    }
    // token_bytes fails on a str only when it cannot be encoded, so a str that gets here has the
    // right type and needs a different message.
    if (PyUnicode_Check(item.ptr())) {
        throw py::type_error("incompatible function arguments: " + where +
                             " is a str that cannot be encoded as UTF-8 (lone surrogate)");
    }
    refuse(where, item, wanted);
}

std::string at(const char* name, std::size_t i) {
    return std::string(name) + "[" + std::to_string(i) + "]";
}

}  // namespace

void refuse_argument(const char* name, const std::string& wanted, py::handle value) {
    throw py::type_error("incompatible function arguments: " + std::string(name) + " accepts " +
                         with_article(wanted) + ", not " + describe_value(value));
}

std::string describe_value(py::handle h) {
    PyObject* o = h.ptr();
    const auto repr = [&] { return std::string(py::repr(h)); };
    if (o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o)) {
        return repr();
    }
    if (PyLong_CheckExact(o)) {
        // The size is asked for before the repr, because Python may refuse to write out a very
        // large int and the digits would swamp the message. 128 bits is at most 39 digits; 2**200
        // becomes "an int of 201 bits".
        const auto bits = h.attr("bit_length")().cast<std::size_t>();
        return bits <= 128 ? repr() : "an int of " + std::to_string(bits) + " bits";
    }
    // Only exact types are shown by repr: a subclass could run its own __repr__ here. The limit of
    // 40 counts characters or bytes of the value, so escapes can make the repr longer.
    if ((PyUnicode_CheckExact(o) && PyUnicode_GET_LENGTH(o) <= 40) ||
        (PyBytes_CheckExact(o) && PyBytes_GET_SIZE(o) <= 40)) {
        return repr();
    }
    std::string noun = Py_TYPE(o)->tp_name;
    if (PyUnicode_CheckExact(o)) {
        return with_article(noun) + " of " + std::to_string(PyUnicode_GET_LENGTH(o)) +
               " characters";
    }
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) ||
        PyBytes_CheckExact(o)) {
        const Py_ssize_t size = PyObject_Length(o);
        return with_article(noun) + " of " + std::to_string(size) +
               (PyBytes_CheckExact(o) ? " bytes"
                : size == 1           ? " item"
                                      : " items");
    }
    return with_article(noun);
}

TokenLists with_weights(TokenLists queries, std::optional<std::vector<double>> weights) {
    if (weights) {
        // The weights run across all queries: two queries of 2 and 3 tokens need 5 weights.
        if (weights->size() != queries.ids.size()) {
            throw py::value_error("weights must hold one weight per query token");
        }
        queries.weights = std::move(*weights);
    }
    return queries;
}

TokenLists token_lists(py::handle src, const char* name) {
    if (!is_item_sequence(src)) {
        refuse(name, src, "a list of token lists");
    }
    auto lists = py::reinterpret_borrow<py::sequence>(src);
    const std::size_t n = lists.size();
    TokenLists out;
    out.ends.reserve(n + 1);
    InterruptPoll poll;
    for (std::size_t i = 0; i < n; ++i) {
        py::object list = lists[i];
        if (!is_item_sequence(list)) {
            refuse(at(name, i), list, "a list of tokens");
        }
        auto tokens = py::reinterpret_borrow<py::sequence>(list);
        const std::size_t m = tokens.size();
        for (std::size_t j = 0; j < m; ++j) {
            // Holds a reference while the token's view is in use, since the view points into the
            // object's own memory.
            py::object item = tokens[j];
            std::string_view token;
            if (!token_bytes(item, token)) {
                // Always throws, as token_bytes has just failed on the same item. The "[i][j]"
                // name is built only here, sparing every good token the string work.
                token_at(item, at(name, i) + "[" + std::to_string(j) + "]", "a str or bytes");
            }
            out.ids.push_back(out.vocab.intern(token));
        }
        // Closes list i at the number of ids so far: lists of 2, 0 and 3 tokens append 2, 2 and 5,
        // so an empty list repeats the previous end.
        out.ends.push_back(out.ids.size());
        poll(1 + m);
    }
    return out;
}

TextList text_list(py::handle src, const char* name) {
    if (!is_item_sequence(src)) {
        refuse(name, src, "a list of str");
    }
    auto seq = py::reinterpret_borrow<py::sequence>(src);
    const std::size_t n = seq.size();
    TextList out;
    out.items_.reserve(n);
    InterruptPoll poll;
    for (std::size_t i = 0; i < n; ++i) {
        py::object item = seq[i];
        std::string_view unused;
        // Checked now so that TextList::bytes can later ignore the result of token_bytes. Bytes
        // that are not UTF-8 still pass, and fail only when text() decodes them.
        if (!token_bytes(item, unused)) {
            token_at(item, at(name, i), "a str or bytes");
        }
        out.items_.push_back(std::move(item));
        poll(4);
    }
    return out;
}

// The view borrows the object's memory: it is valid only while the object lives and, for a
// bytearray, until that is resized. Nothing is copied, so callers must keep a reference or intern
// the bytes first.
bool token_bytes(py::handle h, std::string_view& out) {
    PyObject* o = h.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (data == nullptr) {
            // False is an ordinary answer here, so no Python exception may stay pending behind it.
            PyErr_Clear();
            return false;
        }
        out = {data, static_cast<std::size_t>(size)};
        return true;
    }
    if (PyBytes_Check(o)) {
        out = {PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
        return true;
    }
    if (PyByteArray_Check(o)) {
        out = {PyByteArray_AS_STRING(o), static_cast<std::size_t>(PyByteArray_GET_SIZE(o))};
        return true;
    }
    return false;
}

py::list dict_items(py::handle dict) {
    PyObject* items = PyDict_Items(dict.ptr());
    if (items == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(items);
}

// A str is itself a sequence of one-character strs; without its exclusion "abc" would be read as
// three tokens.
bool is_item_sequence(py::handle h) {
    return py::isinstance<py::sequence>(h) && !py::isinstance<py::bytes>(h) &&
           !py::isinstance<py::str>(h);
}

std::string_view TextList::bytes(std::size_t i) const {
    std::string_view out;
    token_bytes(items_[i], out);
    return out;
}

py::str TextList::text(std::size_t i) const { return term_str(bytes(i)); }

py::str term_str(std::string_view term) {
    PyObject* s = PyUnicode_DecodeUTF8(term.data(), static_cast<Py_ssize_t>(term.size()), nullptr);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

std::string term_repr(std::string_view term) {
    PyObject* s = PyUnicode_DecodeUTF8(term.data(), static_cast<Py_ssize_t>(term.size()), nullptr);
    if (s == nullptr) {
        // The decoding error must be cleared before more Python calls are made. The fallback shows
        // the raw bytes, such as b'\xff' for a lone byte ff.
        PyErr_Clear();
        return py::repr(py::bytes(term.data(), term.size()));
    }
    return py::repr(py::reinterpret_steal<py::str>(s));
}

py::dict to_py(const Vocab& vocab, const TermMap<double>& map) {
    py::dict out;
    InterruptPoll poll;
    for (TermId id : map.keys()) {
        out[term_str(vocab.term(id))] = py::float_(map.at(id));
        poll(32);
    }
    return out;
}

TermMap<double> from_py(Vocab& vocab, const OrderedMap<double>& map) {
    TermMap<double> out;
    for (const auto& [term, value] : map.items) {
        TermId id = vocab.intern(term);
        // Keys distinct in Python can be the same string here: {"a": 1.0, b"a": 2.0} yields two
        // items with one id, and 1.0 is kept.
        if (!out.contains(id)) {  // the first of equal keys wins
            out[id] = value;
        }
    }
    return out;
}

// The slots start as null, so the list must not reach Python code until each is filled. Dropping
// it half filled, as when an exception leaves a loop, is fine: freeing a list skips null slots.
py::list new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(list);
}

py::list to_py(const std::vector<double>& values) {
    py::list out = new_list(values.size());
    InterruptPoll poll;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // PyList_SET_ITEM takes over the reference, hence release(); without it the float would be
        // freed while the list still points to it.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                        py::float_(values[i]).release().ptr());
        poll(8);
    }
    return out;
}

}  // namespace tallyrank

namespace tallyrank {

namespace {

template <class T>
py::list nested_to_py(std::vector<std::vector<T>>&& rows) {
    py::list out = new_list(rows.size());
    InterruptPoll poll;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Moving the row into a local frees its memory at the end of this pass, so the native rows
        // shrink while the Python lists grow instead of both existing in full.
        std::vector<T> row = std::move(rows[i]);
        py::list items = new_list(row.size());
        for (std::size_t j = 0; j < row.size(); ++j) {
            PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(j),
                            py::cast(row[j]).release().ptr());
            poll(8);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), items.release().ptr());
        poll(16);
    }
    return out;
}

}  // namespace

py::list to_py(std::vector<std::vector<double>>&& rows) { return nested_to_py(std::move(rows)); }

py::list to_py(std::vector<std::vector<std::uint32_t>>&& rows) {
    return nested_to_py(std::move(rows));
}

}  // namespace tallyrank
