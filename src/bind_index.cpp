// The `_index` submodule: index files written from and read into models.
// tallyrank/index.py opens the files and gives the public functions.

#include "bind_index.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <system_error>

#include "engine/describe.hpp"
#include "index/index_file.hpp"
#include "methods.hpp"
#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"
#include "pickle_file.hpp"

namespace py = pybind11;

namespace tallyrank {

namespace {

/// Raises an OSError (with errno) for a failed system call.
[[noreturn]] void raise_os_error(const std::system_error& e) {
    // PyErr_SetFromErrno reads the global errno, so the code carried by the exception is put back
    // there first. Python then picks the OSError subclass from it, for example FileNotFoundError
    // for ENOENT. The interpreter lock must be held here.
    errno = e.code().value();
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

void save(Self<Base> self, int fd, const py::bytes& label) {
    Base& model = *self.model;
    // The label is copied while the interpreter lock is still held, because write_index runs
    // without it and must not depend on a Python object.
    const std::string text = label;
    try {
        // The order of these two guards matters: the model is marked as being read before the lock
        // is released, and unwinding retakes the lock before that mark ends. The catch below runs
        // after both are gone, so it may call the Python API.
        ReadUse reading(model.use);
        py::gil_scoped_release released;
        write_index(fd, model, text);
    } catch (const std::system_error& e) {
        raise_os_error(e);
    }
}

/// A new, empty model of the named class.
py::object new_model(const std::string& name) {
    // Calling the Python class, rather than building the C++ object, gives an instance that Python
    // owns from the start. A name that matches none of these yields a plain Base, not an error.
    if (name == "TFIDF") return py::type::of<TFIDF>()();
    if (name == "BM25") return py::type::of<BM25>()();
    if (name == "BM11") return py::type::of<BM11>()();
    if (name == "BM15") return py::type::of<BM15>()();
    if (name == "BM25L") return py::type::of<BM25L>()();
    if (name == "BM25Plus") return py::type::of<BM25Plus>()();
    if (name == "BM25T") return py::type::of<BM25T>()();
    return py::type::of<Base>()();
}

/// The model of the index file open as fd, and the file's label.
py::tuple load(int fd, bool map, const py::object& path) {
    // Declared outside the try block because the file is still needed for its class, contents and
    // label. A failed system call becomes an OSError and unusable contents a ValueError; path
    // serves only that second message.
    IndexFile file;
    try {
        file = IndexFile::open(fd, map);
    } catch (const std::system_error& e) {
        raise_os_error(e);
    } catch (const std::invalid_argument& e) {
        // Python's own str.format does the work so that {!r} gives the path's repr, whichever type
        // of path the caller passed.
        throw py::value_error(py::str("{!r} is not a usable index file: {}")
                                  .format(path, error_message(e))
                                  .cast<std::string>());
    }
    py::object out = new_model(file.model_class());
    Base& model = py::cast<Base&>(out);
    {
        // The inner block ends the change before the model is returned, so the caller receives one
        // that is no longer marked as changing.
        ChangeUse changing(model.use);
        file.fill(model);
    }
    const std::string label = file.label();
    return py::make_tuple(out, py::bytes(label));
}

py::bytes checksum(const py::bytes& data) {
    // A view into the bytes object, without a copy; it stays valid because data outlives it.
    const std::string_view bytes(data);
    const std::uint64_t sum = index_checksum(bytes.data(), bytes.size());
    return py::bytes(reinterpret_cast<const char*>(&sum), 8);
}

}  // namespace

void register_index(py::module_& core) {
    py::module_ m = core.def_submodule("_index", "Index files (see tallyrank.index)");
    m.def("save", &save, py::arg("model"), py::arg("fd"), py::arg("label") = py::bytes(),
          "Writes the model to the open file descriptor fd, from offset 0, with a label "
          "section if label is not empty");
    m.def("load", &load, py::arg("fd"), py::arg("mmap"), py::arg("path"),
          "Reads and checks the index file open as fd; (a new model of its class, its label)");
    m.def(
        "class_name", [](Self<Base> model) { return index_class_name(*model.model); },
        py::arg("model"), "The class an index file of the model names");
    m.def("checksum", &checksum, py::arg("data"), "XXH64 of data, as 8 little-endian bytes");
    m.attr("FORMAT_VERSION") = index_format_version;

    // The steps a save and a load share with model files (pickle_file.hpp).
    py::module_ files = core.def_submodule("_files", "Steps of saves and loads");
    files.def(
        "save_target",
        [](const py::object& path) {
            // fspath accepts str, bytes and path objects and raises TypeError for others; fsdecode
            // then turns bytes into str, so save_target gets a str.
            const auto os = py::module_::import("os");
            auto [target, status] = save_target(os.attr("fsdecode")(os.attr("fspath")(path)));
            return py::make_tuple(target, status);
        },
        py::arg("path"),
        "(file a save to path replaces, its stat or None); refuses what is not a regular file");
    files.def(
        "temporary",
        [](const py::object& target, int mode) {
            // The descriptor goes back to Python as a plain value and nothing here closes it, so
            // that is the caller's task.
            auto [temp, fd] = create_temporary(py::module_::import("os"), target, mode);
            return py::make_tuple(temp, fd);
        },
        py::arg("target"), py::arg("mode"), "(name, fd) of a new file beside target");
    files.def(
        "sync_folder",
        [](const py::object& folder) { sync_folder(py::module_::import("os"), folder); },
        py::arg("folder"), "Makes a rename in folder durable");
    files.def(
        "open_regular",
        [](const py::object& path) {
            // Unlike save_target above, there is no fsdecode here: a bytes path is passed on as
            // bytes.
            return open_regular(py::module_::import("os").attr("fspath")(path));
        },
        py::arg("path"), "A descriptor of path for reading; refuses what is not a regular file");
}

}  // namespace tallyrank
