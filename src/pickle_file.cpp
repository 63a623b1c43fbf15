#include "pickle_file.hpp"

#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>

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
            py::exec(R"(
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
)",
                     scope);
            return scope;
        })
        .get_stored();
}

py::object safe_unpickler() { return pickle_scope()["Unpickler"]; }

py::object open_file(const std::string& filepath, const char* mode) {
    py::module_::import("pickle");
    auto builtins = py::module_::import("builtins");
    return builtins.attr("open")(filepath, mode);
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

}  // namespace

void write_dict(const std::string& filepath, const std::function<void(py::dict&)>& fill) {
    auto file = open_file(filepath, "wb");
    closing(file, [&] {
        py::dict d;
        fill(d);
        pickle_scope()["dump"](d, file);
    });
}

py::dict read_dict(const std::string& filepath) {
    auto file = open_file(filepath, "rb");
    py::object obj;
    closing(file, [&] {
        obj = safe_unpickler()(file).attr("load")();
        if (!py::isinstance<py::dict>(obj)) {
            obj = py::module_::import("builtins").attr("dict")(obj);
        }
    });
    return obj;
}

}  // namespace tallyrank
