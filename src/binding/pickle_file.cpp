#include "binding/pickle_file.hpp"

#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "platform/file_store.hpp"
#include "util/describe.hpp"

namespace tallyrank {

namespace {

/// The Python side of the files: an unpickler that resolves no global, and
/// reads and writes that go through Python code, so that a signal (Ctrl-C)
/// is handled between pickle's frames.
py::dict pickle_scope() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::dict> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict scope;
            scope["__name__"] = "tallyrank";
            py::exec(R"py(
import pickle

class Checked:
    """A file whose every read and write is a Python call."""

    def __init__(self, file):
        self._file = file

    def read(self, *size):
        return self._file.read(*size)

    def readinto(self, buffer):
        return self._file.readinto(buffer)

    def readline(self, *size):
        return self._file.readline(*size)

    def peek(self, *size):
        # without it pickle reads a truncated frame by the size it declares
        return self._file.peek(*size)

    def write(self, data):
        return self._file.write(data)

class Unpickler(pickle.Unpickler):
    """An unpickler that resolves no global, so a stream can build plain data only."""

    def __init__(self, file):
        super().__init__(Checked(file))

    def find_class(self, module, name):
        raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")

def dump(obj, file):
    pickle.Pickler(Checked(file)).dump(obj)

def name_file(error, where):
    """Names the file in an error raised while reading it; its type stays."""
    if type(error).__str__ is BaseException.__str__ and len(error.args) == 1:
        error.args = (f"{error.args[0]} ({where})",)
    else:
        error.add_note(where)
)py",
                     scope);
            return scope;
        })
        .get_stored();
}

py::object safe_unpickler() { return pickle_scope()["Unpickler"]; }

/// A name as Python shows it: the str that os.fsencode turns back into these bytes.
py::object name_object(const std::string& bytes) {
    return py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

/// Names with a null byte are refused as os functions refuse them.
void refuse_null(const std::string& filepath) {
    if (filepath.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
}

/// The file open for reading binary, refused unless it is a regular file.
py::object open_file(const std::string& filepath) {
    refuse_null(filepath);
    py::module_::import("pickle");
    const int fd = open_regular(filepath, "a load reads regular files only");
    try {
        return py::module_::import("builtins").attr("open")(fd, "rb");
    } catch (...) {
        platform::File(fd).close();
        throw;
    }
}

/// Runs `body` on an open file and closes the file, also when `body` fails;
/// the first error is the one that propagates.
template <class Body>
void closing(py::object& file, Body body) {
    try {
        body();
    } catch (...) {
        try {
            file.attr("close")();
        } catch (const py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
}

/// Builds the dict and pickles it into an open file.
void dump_dict(py::object& file, const std::function<void(py::dict&)>& fill) {
    py::dict d;
    fill(d);
    pickle_scope()["dump"](d, file);
}

bool has_errno(const py::error_already_set& e, std::initializer_list<int> codes) {
    if (!e.matches(PyExc_OSError)) {
        return false;
    }
    const py::object code = e.value().attr("errno");
    return !code.is_none() &&
           std::find(codes.begin(), codes.end(), code.cast<int>()) != codes.end();
}

}  // namespace

py::object path_str(const std::string& filepath) { return name_object(filepath); }

void raise_file_error(const platform::FileError& e, py::handle filename) {
    py::object first = filename           ? py::reinterpret_borrow<py::object>(filename)
                       : e.path().empty() ? py::object()
                                          : name_object(e.path());
    py::object second = e.path2().empty() ? py::object() : name_object(e.path2());
    const int code = e.code().value();
    for (py::object* name : {&first, &second}) {
        if (*name && code == ENAMETOOLONG &&
            (py::isinstance<py::str>(*name) || py::isinstance<py::bytes>(*name))) {
            *name = shortened_name(*name);
        }
    }
    errno = code;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, first ? first.ptr() : nullptr,
                                          second ? second.ptr() : nullptr);
    throw py::error_already_set();
}

void raise_not_regular(const char* kind, py::handle given, const char* use) {
    const py::str message = py::str("{!r} is {}, not a regular file: {}").format(given, kind, use);
    PyErr_SetObject(PyExc_OSError, message.ptr());
    throw py::error_already_set();
}

platform::SaveTarget save_target(const std::string& path) {
    try {
        return platform::save_target(path);
    } catch (const platform::FileError& e) {
        raise_file_error(e);
    } catch (const platform::NotRegular& e) {
        raise_not_regular(e.what(), name_object(path), "a save replaces regular files only");
    }
}

int open_regular(const std::string& path, const char* use) {
    try {
        return platform::open_regular(path).release();
    } catch (const platform::FileError& e) {
        raise_file_error(e);
    } catch (const platform::NotRegular& e) {
        raise_not_regular(e.what(), name_object(path), use);
    }
}

namespace {

void write_dict_to(const std::string& filepath, const std::function<void(py::dict&)>& fill);

}  // namespace

void write_dict(const std::string& filepath, const std::function<void(py::dict&)>& fill) {
    refuse_null(filepath);
    try {
        write_dict_to(filepath, fill);
    } catch (py::error_already_set& e) {
        shorten_file_name(e);
        throw;
    } catch (const platform::FileError& e) {
        raise_file_error(e);
    }
}

namespace {

void write_dict_to(const std::string& filepath, const std::function<void(py::dict&)>& fill) {
    const auto builtins = py::module_::import("builtins");
    py::module_::import("pickle");

    const py::object given = name_object(filepath);
    // Written in place: what is not a regular file (a device, a FIFO), and
    // names the system refuses, so that the error stays the one open() gives.
    platform::SaveTarget target;
    bool direct = !filepath.empty() && filepath.back() == '/';
    if (!direct) {
        target.path = platform::resolved(filepath);
        try {
            target.exists = platform::status_of(target.path, target.status);
        } catch (const platform::FileError&) {
            direct = true;
        }
    }
    if (target.exists && target.status.kind != platform::FileKind::regular) {
        if (target.status.kind == platform::FileKind::folder) {  // as open() says it
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_IsADirectoryError, given.ptr());
            throw py::error_already_set();
        }
        raise_not_regular(platform::kind_name(target.status.kind), given,
                          "a save replaces regular files only");
    }
    if (direct) {
        auto file = builtins.attr("open")(given, "wb");
        closing(file, [&] { dump_dict(file, fill); });
        return;
    }
    if (target.exists) {
        // A file that may not be written is refused, as open() refuses it,
        // rather than replaced: opening to append changes nothing.
        builtins.attr("open")(given, "ab").attr("close")();
    }

    // A new file gets the usual 0o666 less the umask; a replacement the
    // permission bits (and, where allowed, the owner) of the file it
    // replaces. Python or C++ errors alike, KeyboardInterrupt too, drop the
    // temporary file and keep the old one.
    try {
        platform::write_replacing(target, [&](int fd, const platform::Status&) {
            py::object file = builtins.attr("open")(fd, "wb", py::arg("closefd") = false);
            closing(file, [&] {
                dump_dict(file, fill);
                file.attr("flush")();
            });
        });
    } catch (const platform::TemporaryRefused& e) {
        raise_file_error(e, given);  // the folder refused: name the file asked for
    }
}

}  // namespace

py::dict read_dict(const std::string& filepath, const char* what) {
    py::object file;
    try {
        file = open_file(filepath);
    } catch (py::error_already_set& e) {
        shorten_file_name(e);
        throw;
    }
    py::object obj;
    try {
        closing(file, [&] {
            obj = safe_unpickler()(file).attr("load")();
            if (!py::isinstance<py::dict>(obj)) {
                obj = py::module_::import("builtins").attr("dict")(obj);
            }
        });
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception) && !e.matches(PyExc_OSError) &&
            !e.matches(PyExc_MemoryError)) {
            pickle_scope()["name_file"](
                e.value(), std::string("reading ") + what + " " + describe_file(filepath));
        }
        throw;
    }
    return obj;
}

py::object read_key(const py::dict& d, const char* key, const std::string& filepath,
                    const char* what) {
    if (!d.contains(key)) {
        // KeyError carries the key alone, as d[key] gives it; the note names the file
        const py::object error = py::module_::import("builtins").attr("KeyError")(key);
        error.attr("add_note")(std::string("reading ") + what + " " + describe_file(filepath));
        PyErr_SetObject(PyExc_KeyError, error.ptr());
        throw py::error_already_set();
    }
    return d[key];
}

std::string describe_file(const std::string& filepath) {
    return shortened(std::string(py::repr(path_str(filepath))));
}

py::str shortened_name(py::handle name) {
    const py::object text = py::isinstance<py::bytes>(name)
                                ? name_object(std::string(py::reinterpret_borrow<py::bytes>(name)))
                                : py::reinterpret_borrow<py::object>(name);
    const std::string bytes = py::bytes(text.attr("encode")("utf-8", "surrogateescape"));
    return py::bytes(shortened(bytes)).attr("decode")("utf-8", "surrogateescape");
}

void shorten_file_name(py::error_already_set& e) {
    if (!has_errno(e, {ENAMETOOLONG})) {
        return;
    }
    const py::object name = e.value().attr("filename");
    if (py::isinstance<py::str>(name) || py::isinstance<py::bytes>(name)) {
        e.value().attr("filename") = shortened_name(name);
    }
}

}  // namespace tallyrank
