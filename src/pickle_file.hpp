#pragma once

// Model and corpus files: one pickle of one dict, written and read through
// the interpreter's own pickle and builtins modules.

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace tallyrank {

namespace py = pybind11;

/// One entry of a model file: how to write it from a field and read it back.
struct FileKey {
    const char* name;
    std::function<py::object()> get;
    std::function<void(py::handle)> set;
};

/// A key holding a field that Python converts directly (a float or an int).
template <class T>
FileKey field_key(const char* name, T& field) {
    return {name, [&field] { return py::cast(field); },
            [&field](py::handle h) { field = py::cast<T>(h); }};
}

/// Writes one dict, built by `fill` once the file is open.
void write_dict(const std::string& filepath, const std::function<void(py::dict&)>& fill);

/// Reads one dict with an unpickler that refuses every global, so loading a
/// file never runs code; a non-dict object is converted as dict() would.
py::dict read_dict(const std::string& filepath);

void write_keys(const std::string& filepath, const std::vector<FileKey>& keys);

/// Reads the keys in order, each replacing its field; a missing key raises
/// KeyError and a bad value RuntimeError, after the keys before it are stored.
void read_keys(const std::string& filepath, const std::vector<FileKey>& keys);

}  // namespace tallyrank
