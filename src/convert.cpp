/*
 * Moves strings, maps and lists between Python objects and native values through the CPython API.
 * On the native side a term is plain bytes: token_bytes borrows them from a Python object, and
 * term_str decodes them back into a str. A failed API call is rethrown as a C++ exception, except
 * in token_bytes and term_repr, which clear the error and answer in another way.
 */
#include "convert.hpp"

namespace tallyrank {

// The view points into the Python object's own buffer, so the object must outlive it, and a
// bytearray must not be resized meanwhile.
bool token_bytes(py::handle h, std::string_view& out) {
    PyObject* o = h.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(o, &size);
        if (data == nullptr) {
            // A str with a lone surrogate ends here; a pending error must not stay set behind a
            // plain false.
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

bool is_item_sequence(py::handle h) {
    // A str is itself a sequence of strs, so "cat" would otherwise load as three tokens.
    return py::isinstance<py::sequence>(h) && !py::isinstance<py::bytes>(h)
           && !py::isinstance<py::str>(h);
}

std::string_view TextList::bytes(std::size_t i) const {
    std::string_view out;
    // The result is not checked, because the type caster stores only items that token_bytes has
    // accepted.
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
        PyErr_Clear();
        return py::repr(py::bytes(term.data(), term.size()));
    }
    return py::repr(py::reinterpret_steal<py::str>(s));
}

py::dict to_py(const Vocab& vocab, const TermMap<double>& map) {
    py::dict out;
    for (TermId id : map.keys()) {
        out[term_str(vocab.term(id))] = py::float_(map.at(id));
    }
    return out;
}

TermMap<double> from_py(Vocab& vocab, const OrderedMap<double>& map) {
    TermMap<double> out;
    for (const auto& [term, value] : map.items) {
        // The keys "a" and b"a" differ in Python but have the same bytes, so both get the same id
        // here.
        TermId id = vocab.intern(term);
        if (!out.contains(id)) {  // the first of equal keys wins
            out[id] = value;
        }
    }
    return out;
}

// The slots start as null, so they must all be filled before Python code uses the list.
py::list new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));
    if (list == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(list);
}

py::list to_py(const std::vector<double>& values) {
    py::list out = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // PyList_SET_ITEM takes over the reference, so release keeps the temporary from dropping
        // it.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), py::float_(values[i]).release().ptr());
    }
    return out;
}

}  // namespace tallyrank
