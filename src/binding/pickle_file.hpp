#pragma once

// Model and corpus files: one pickle of one dict, written and read through
// the interpreter's own pickle and builtins modules, into files that
// platform/file_store.hpp opens, syncs and renames. File names are bytes
// (see file_path.hpp).

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>

#include "binding/file_path.hpp"
#include "platform/file_store.hpp"

namespace tallyrank {

namespace py = pybind11;

/// Writes one dict, built by `fill` once the file is open. The file (a
/// symlink's target) is replaced atomically: the pickle goes to a temporary
/// file in the same folder, which is synced and renamed over the target, so a
/// failed save leaves the old file as it was. A target that is not a regular
/// file (a folder, a device, a FIFO) is refused (raise_not_regular).
void write_dict(const std::string& filepath, const std::function<void(py::dict&)>& fill);

/// Reads one dict with an unpickler that refuses every global, so loading a
/// file never runs code; a non-dict object is converted as dict() would. An
/// file that is not a regular one is refused (open_regular). An error other
/// than the system's (which names the file) names `what` and the
/// file, e.g. "Ran out of input (reading model file 'x.pkl')".
py::dict read_dict(const std::string& filepath, const char* what = "model file");

/// d[key], or KeyError(key) with the note "reading <what> '<file>'".
py::object read_key(const py::dict& d, const char* key, const std::string& filepath,
                    const char* what = "model file");

/// The file as messages name it: the repr of its name, shortened.
std::string describe_file(const std::string& filepath);

/// An OSError for a name too long to be a file's gets its name shortened.
void shorten_file_name(py::error_already_set& e);

/// A file name, as str, shortened for messages.
py::str shortened_name(py::handle name);

// Saves and loads of other files (index files) share these steps. Names are
// bytes, as the system takes them.

/// A name as Python shows it: the str that os.fsencode makes these bytes.
py::object path_str(const std::string& filepath);

/// Raises the OSError (of the subclass its errno gives) that `e` describes,
/// naming `filename` if given, else the file `e` names (if any).
[[noreturn]] void raise_file_error(const platform::FileError& e, py::handle filename = {});

/// Raises OSError "<given!r> is <kind>, not a regular file: <use>".
[[noreturn]] void raise_not_regular(const char* kind, py::handle given, const char* use);

/// platform::save_target, its errors raised as Python's.
platform::SaveTarget save_target(const std::string& path);

/// `path` opened for reading, refused (the message ending with `use`) unless
/// a regular file; returns the descriptor.
int open_regular(const std::string& path, const char* use);

}  // namespace tallyrank

namespace pybind11::detail {

/// A file name argument: str, bytes or os.PathLike, made bytes as
/// os.fsencode(os.fspath(x)) does; shown as `str` in signatures. Other
/// objects do not match, so a call with them is refused with TypeError.
template <>
struct type_caster<tallyrank::FilePath> {
    PYBIND11_TYPE_CASTER(tallyrank::FilePath, const_name("str"));

    bool load(handle src, bool) {
        PyObject* obj = src.ptr();
        if (obj == nullptr) {
            return false;
        }
        if (PyByteArray_Check(obj)) {  // taken as bytes, as before paths were their own type
            value.bytes.assign(PyByteArray_AS_STRING(obj),
                               static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
            return true;
        }
        if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) &&
            !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__")) {
            return false;
        }
        auto path = reinterpret_steal<object>(PyOS_FSPath(obj));
        if (path && PyUnicode_Check(path.ptr())) {
            path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
        }
        if (!path) {
            throw error_already_set();  // a failing __fspath__, or a str no file can be named by
        }
        value.bytes.assign(PyBytes_AS_STRING(path.ptr()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
        return true;
    }

    static handle cast(const tallyrank::FilePath& path, return_value_policy, handle) {
        return PyUnicode_DecodeFSDefaultAndSize(path.bytes.data(),
                                                static_cast<Py_ssize_t>(path.bytes.size()));
    }
};

}  // namespace pybind11::detail
