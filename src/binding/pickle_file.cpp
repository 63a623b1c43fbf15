#include "binding/pickle_file.hpp"

#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <tuple>
#include <utility>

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

/// The file name as a str that os.fsencode turns back into the same bytes,
/// so that errors name the file as the caller wrote it.
py::object path_str(const std::string& filepath) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(filepath));
}

/// The file open for reading binary, refused unless it is a regular file:
/// opened without blocking (a FIFO would wait for a writer), then looked at.
py::object open_file(const std::string& filepath) {
    py::module_::import("pickle");
    const auto os = py::module_::import("os");
    const py::object fd = open_regular(path_str(filepath));
    try {
        os.attr("set_blocking")(fd, true);
        return py::module_::import("builtins").attr("open")(fd, "rb");
    } catch (...) {
        os.attr("close")(fd);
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

std::pair<py::object, py::object> create_temporary(const py::module_& os, const py::object& target,
                                                   int mode) {
    const py::object split = os.attr("path").attr("split")(target);
    const py::object folder = split[py::int_(0)];
    py::object name = split[py::int_(1)];
    name = name[py::slice(0, 48, 1)];  // the temporary name stays within 255 bytes
    int flags = os.attr("O_RDWR").cast<int>() | os.attr("O_CREAT").cast<int>() |
                os.attr("O_EXCL").cast<int>();
    for (const char* extra : {"O_CLOEXEC", "O_BINARY"}) {
        flags |= py::getattr(os, extra, py::int_(0)).cast<int>();
    }
    for (int attempt = 0;; ++attempt) {
        py::object random = os.attr("urandom")(6).attr("hex")();
        py::object temp = os.attr("path").attr("join")(
            folder, py::str(".{}.{}.tmp").attr("format")(name, random));
        try {
            return {temp, os.attr("open")(temp, flags, mode)};
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == 100) {
                throw;
            }
        }
    }
}

void sync_folder(const py::module_& os, const py::object& folder) {
    py::object fd;
    try {
        fd = os.attr("open")(folder, os.attr("O_RDONLY").cast<int>() |
                                         py::getattr(os, "O_DIRECTORY", py::int_(0)).cast<int>());
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) {
            throw;
        }
        return;
    }
    try {
        os.attr("fsync")(fd);
    } catch (const py::error_already_set& e) {
        os.attr("close")(fd);
        if (!has_errno(e, {EINVAL, EBADF, ENOTSUP})) {
            throw;
        }
        return;
    }
    os.attr("close")(fd);
}

void refuse_special(const py::object& given, const py::object& status, const char* use) {
    const auto stat = py::module_::import("stat");
    const py::object mode = status.attr("st_mode");
    if (stat.attr("S_ISREG")(mode).cast<bool>()) {
        return;
    }
    if (stat.attr("S_ISDIR")(mode).cast<bool>()) {  // as open() says it
        errno = EISDIR;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_IsADirectoryError, given.ptr());
        throw py::error_already_set();
    }
    const char* kind = stat.attr("S_ISFIFO")(mode).cast<bool>()   ? "a FIFO"
                       : stat.attr("S_ISCHR")(mode).cast<bool>()  ? "a character device"
                       : stat.attr("S_ISBLK")(mode).cast<bool>()  ? "a block device"
                       : stat.attr("S_ISSOCK")(mode).cast<bool>() ? "a socket"
                                                                  : "a special file";
    const py::str message = py::str("{!r} is {}, not a regular file: {}").format(given, kind, use);
    PyErr_SetObject(PyExc_OSError, message.ptr());
    throw py::error_already_set();
}

std::pair<py::object, py::object> save_target(const py::object& given) {
    const auto os = py::module_::import("os");
    for (const char* sep : {"sep", "altsep"}) {
        const py::object s = os.attr(sep);
        if (!s.is_none() && given.attr("endswith")(s).cast<bool>()) {  // a folder's name
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_IsADirectoryError, given.ptr());
            throw py::error_already_set();
        }
    }
    const py::object target = os.attr("path").attr("realpath")(given);
    try {
        const py::object status = os.attr("stat")(target);
        refuse_special(given, status, "a save replaces regular files only");
        return {target, status};
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) {
            throw;
        }
    }
    return {target, py::none()};
}

py::object open_regular(const py::object& given) {
    const auto os = py::module_::import("os");
    int flags = os.attr("O_RDONLY").cast<int>();
    for (const char* extra : {"O_NONBLOCK", "O_CLOEXEC", "O_BINARY"}) {
        flags |= py::getattr(os, extra, py::int_(0)).cast<int>();
    }
    const py::object fd = os.attr("open")(given, flags);
    try {
        refuse_special(given, os.attr("fstat")(fd), "a load reads regular files only");
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    return fd;
}

namespace {

void write_dict_to(const std::string& filepath, const std::function<void(py::dict&)>& fill);

}  // namespace

void write_dict(const std::string& filepath, const std::function<void(py::dict&)>& fill) {
    try {
        write_dict_to(filepath, fill);
    } catch (py::error_already_set& e) {
        shorten_file_name(e);
        throw;
    }
}

namespace {

void write_dict_to(const std::string& filepath, const std::function<void(py::dict&)>& fill) {
    const auto os = py::module_::import("os");
    const auto builtins = py::module_::import("builtins");
    py::module_::import("pickle");

    const py::object given = path_str(filepath);
    const py::object target = os.attr("path").attr("realpath")(given);
    py::object old;  // the target's status, if it exists
    // Written in place: what is not a regular file (a device, a FIFO), and
    // names that open() refuses, so that the error stays the one it gives.
    bool direct = false;
    for (const char* sep : {"sep", "altsep"}) {
        const py::object s = os.attr(sep);
        direct = direct || (!s.is_none() && given.attr("endswith")(s).cast<bool>());
    }
    if (!direct) {
        try {
            old = os.attr("stat")(target);
        } catch (const py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) {
                throw;
            }
            direct = !e.matches(PyExc_FileNotFoundError);
        }
    }
    if (old) {
        refuse_special(given, old, "a save replaces regular files only");
    }
    if (direct) {
        auto file = builtins.attr("open")(given, "wb");
        closing(file, [&] { dump_dict(file, fill); });
        return;
    }
    if (old) {
        // A file that may not be written is refused, as open() refuses it,
        // rather than replaced: opening to append changes nothing.
        builtins.attr("open")(given, "ab").attr("close")();
    }

    // A new file gets the usual 0o666 less the umask; a replacement the
    // permission bits (and, where allowed, the owner) of the file it replaces.
    py::object temp;
    py::object fd;
    try {
        std::tie(temp, fd) = create_temporary(os, target, old ? 0600 : 0666);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) {
            e.value().attr("filename") = given;  // the folder refused: name the file asked for
        }
        throw;
    }
    py::object file;
    bool replaced = false;
    try {
        if (old) {
            const py::object now = os.attr("fstat")(fd);
            if (py::hasattr(os, "fchown") && (!now.attr("st_uid").equal(old.attr("st_uid")) ||
                                              !now.attr("st_gid").equal(old.attr("st_gid")))) {
                try {
                    os.attr("fchown")(fd, old.attr("st_uid"), old.attr("st_gid"));
                } catch (const py::error_already_set& e) {
                    if (!e.matches(PyExc_OSError)) {
                        throw;
                    }
                }
            }
            const long mode = old.attr("st_mode").cast<long>() & 0777;
            if (py::hasattr(os, "fchmod")) {
                os.attr("fchmod")(fd, mode);
            } else {
                os.attr("chmod")(temp, mode);
            }
        }
        file = builtins.attr("open")(fd, "wb");
        dump_dict(file, fill);
        file.attr("flush")();
        os.attr("fsync")(fd);
        file.attr("close")();
        os.attr("replace")(temp, target);
        replaced = true;
        sync_folder(os, os.attr("path").attr("dirname")(target));
    } catch (...) {
        // Python or C++ errors alike, KeyboardInterrupt too: drop the
        // temporary file and keep the old one.
        try {
            if (file) {
                file.attr("close")();
            } else {
                os.attr("close")(fd);
            }
        } catch (const py::error_already_set&) {
        }
        if (!replaced) {
            try {
                os.attr("unlink")(temp);
            } catch (const py::error_already_set&) {
            }
        }
        throw;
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
    const py::object text = py::module_::import("os").attr("fsdecode")(name);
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
