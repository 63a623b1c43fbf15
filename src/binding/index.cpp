// The `_index` submodule: index files written from and read into models.
// tallyrank/index.py opens the files and gives the public functions.

#include "binding/index.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <system_error>

#include "binding/pickle_file.hpp"
#include "index/index_file.hpp"
#include "model/registry.hpp"
#include "util/describe.hpp"

namespace py = pybind11;

namespace tallyrank {

namespace {

/// Raises an OSError (with errno) for a failed system call.
[[noreturn]] void raise_os_error(const std::system_error& e) {
    errno = e.code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void save(Base& model, int fd) {
    try {
        ReadUse reading(model.use);
        py::gil_scoped_release released;
        write_index(fd, model);
    } catch (const std::system_error& e) {
        raise_os_error(e);
    }
}

/// A new, empty model of the named class (a registered one, or Base).
py::object new_model(const std::string& name) {
    py::object out;
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        if (name == QualifiedName<M>::value) {
            out = py::type::of<M>()();
        }
    });
    return out ? out : py::type::of<Base>()();
}

/// The file as messages name it.
std::string named(const py::object& path) { return shortened(std::string(py::repr(path))); }

/// Runs f, an index file's step, with its failures as Python sees them.
template <class F>
auto file_step(const py::object& path, F f) {
    try {
        return f();
    } catch (const std::system_error& e) {
        raise_os_error(e);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(named(path) + " is not a usable index file: " + e.what());
    }
}

py::object load(int fd, bool map, const py::object& path, const py::object& cls) {
    IndexFile file = file_step(path, [&] { return IndexFile::open(fd, map); });
    py::object out = new_model(file.model_class());
    if (!cls.is_none() && !py::isinstance(out, cls)) {
        const auto name = [](const py::handle& type) {
            return py::str("{}.{}").format(type.attr("__module__"), type.attr("__qualname__"));
        };
        throw py::type_error(named(path) + " holds a " + std::string(name(py::type::of(out))) +
                             " model, not a " + std::string(name(cls)));
    }
    Base& model = py::cast<Base&>(out);
    {
        ChangeUse changing(model.use);
        file.fill(model);
    }
    return out;
}

void verify(int fd, const py::object& path) {
    file_step(path, [&] { IndexFile::open(fd, true).verify_all(); });
}

py::bytes checksum(const py::bytes& data) {
    const std::string_view bytes(data);
    const std::uint64_t sum = index_checksum(bytes.data(), bytes.size());
    return py::bytes(reinterpret_cast<const char*>(&sum), 8);
}

}  // namespace

void register_index(py::module_& core) {
    py::module_ m = core.def_submodule("_index", "Index files (see tallyrank.index)");
    m.def("save", &save, py::arg("model"), py::arg("fd"),
          "Writes the model to the open file descriptor fd, from offset 0");
    m.def("load", &load, py::arg("fd"), py::arg("mmap"), py::arg("path"), py::arg("cls"),
          "Reads and checks the index file open as fd; a new model of its class, which must "
          "be cls (any class if None)");
    m.def("shortened_name", &shortened_name, py::arg("name"), "A file name shortened for messages");
    m.def(
        "class_name", [](const Base& model) { return index_class_name(model); }, py::arg("model"),
        "The class an index file of the model names");
    m.def("verify", &verify, py::arg("fd"), py::arg("path"),
          "Checks every byte of the index file open as fd against its checksums, and every "
          "structure in it");
    m.def("checksum", &checksum, py::arg("data"), "XXH64 of data, as 8 little-endian bytes");
    m.attr("FORMAT_VERSION") = index_format_version;
}

}  // namespace tallyrank
