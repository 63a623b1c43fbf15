// The `_index` submodule: index files written from and read into models.
// tallyrank/index.py opens the files and gives the public functions.

#include "binding/index.hpp"

#include <pybind11/pybind11.h>

#include <cerrno>
#include <system_error>

#include "binding/convert.hpp"
#include "binding/messages.hpp"
#include "binding/methods.hpp"
#include "binding/pickle_file.hpp"
#include "index/index_file.hpp"
#include "model/registry.hpp"
#include "platform/file_store.hpp"
#include "platform/platform.hpp"
#include "store/merge.hpp"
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

/// A damaged chunk of a file that a save was to copy: the error verify()
/// gives for that file.
[[noreturn]] void raise_damaged(const Corrupt& e) {
    if (e.origin() == nullptr) {
        throw;  // bytes of this process: as any other corrupt bytes
    }
    throw py::value_error(e.origin()->file + " is not a usable index file: " + e.what());
}

/// Python's progress callback (None for none), told the bytes written.
WriteProgress progress_of(const py::object& report) {
    if (report.is_none()) {
        return {};
    }
    return [report](std::uint64_t n) { report(n); };
}

IndexWrite save(Self<Base> self, int fd, const py::bytes& label, std::uint64_t device,
                std::uint64_t inode, const py::object& progress) {
    Base& model = *self.model;
    const std::string text = label;
    try {
        ReadUse reading(model.use);  // with the interpreter lock: Ctrl-C stops it
        return write_index(fd, model, text, FileIdentity{device, inode}, progress_of(progress));
    } catch (const std::system_error& e) {
        raise_os_error(e);
    } catch (const Corrupt& e) {
        raise_damaged(e);
    }
}

/// The hex SHA-256 of the file open as fd, from its start, by Python's hashlib.
std::string sha256_of(int fd) {
    py::object digest = py::module_::import("hashlib").attr("sha256")();
    std::vector<char> block(std::size_t{1} << 20);
    for (std::uint64_t at = 0;;) {
        const std::size_t got = platform::read_at(fd, block.data(), block.size(), at);
        if (got == 0) {
            break;
        }
        digest.attr("update")(
            py::memoryview::from_memory(block.data(), static_cast<py::ssize_t>(got)));
        at += got;
    }
    return digest.attr("hexdigest")().cast<std::string>();
}

/// The name of a file as an argument gives it (os.fspath), and its bytes.
std::pair<py::object, std::string> file_name(const py::handle& path) {
    auto given = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!given) {
        throw py::error_already_set();
    }
    py::object bytes = given;
    if (PyUnicode_Check(given.ptr())) {
        bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(given.ptr()));
        if (!bytes) {
            throw py::error_already_set();
        }
    }
    std::string out = py::cast<py::bytes>(bytes);
    if (out.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
    return {given, std::move(out)};
}

/// Runs a save to the file named `given`, with its failures as Python sees
/// them: the file's errors as OSError (a temporary file its folder refused
/// named as the file asked for), a damaged chunk as verify()'s ValueError.
template <class F>
void saving(const py::object& given, const std::string& path, F f) {
    try {
        f();
    } catch (const platform::TemporaryRefused& e) {
        raise_file_error(e, given);
    } catch (const platform::FileError& e) {
        raise_file_error(e);
    } catch (const platform::NotRegular& e) {
        raise_not_regular(e.what(), path_str(path), "a save replaces regular files only");
    } catch (const std::system_error& e) {
        raise_os_error(e);
    } catch (const Corrupt& e) {
        raise_damaged(e);
    }
}

/// Saves the model to the index file `path`; with `digest`, the file is
/// written anew and the SHA-256 of its bytes, read back before its rename,
/// returned ("" without).
std::string save_file(Self<Base> self, const py::object& path, const py::bytes& label, bool digest,
                      const py::object& progress) {
    Base& model = *self.model;
    const std::string text = label;
    const auto [given, name] = file_name(path);
    std::string sha256;
    saving(given, name, [&] {
        ReadUse reading(model.use);  // with the interpreter lock: Ctrl-C stops it
        save_index_file(name, model, text, digest, progress_of(progress),
                        digest ? std::function<void(int)>([&](int fd) { sha256 = sha256_of(fd); })
                               : std::function<void(int)>());
    });
    return sha256;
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
        throw py::value_error(unusable_file(named(path), e));
    }
}

/// The model of the index file open as fd, and the file's label.
py::tuple load(int fd, bool map, const py::object& path, const py::object& cls,
               std::uint64_t device, std::uint64_t inode) {
    const FileIdentity who{device, inode};
    IndexFile file = file_step(path, [&] { return IndexFile::open(fd, map, named(path), &who); });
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
        file_step(path, [&] { file.fill(model); });
    }
    const std::string label = file.label();
    return py::make_tuple(out, py::bytes(label));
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

std::string unusable_file(const std::string& file, const std::exception& e) {
    return file + " is not a usable index file: " + python_message(e);
}

/// Adds the stream's documents to the model.
void add(Self<Base> self, DocumentStream& stream) {
    Base& model = *self.model;
    ChangeUse changing(model.use);
    model.add_documents(stream.take());
}

/// Removes the documents of these numbers from the model.
void delete_documents(Self<Base> self, const std::vector<std::uint64_t>& numbers,
                      std::size_t threads) {
    Base& model = *self.model;
    ChangeUse changing(model.use);
    model.delete_documents(numbers, threads);
}

/// Builds a model of the named class with these parameters from the stream's
/// documents (merged into one segment written to `merged`, their postings
/// passing through `spill`, where there are several) and writes its index
/// file to `out`.
void build_into(const std::string& class_name, const py::dict& params, DocumentStream& stream,
                int out, int merged, int spill, const std::string& label) {
    std::unique_ptr<Base> model = make_model(class_name);
    std::vector<ParameterInfo> info;
    if (model == nullptr || !parameters_of(class_name, info)) {
        throw py::value_error("no model class " + class_name);
    }
    std::vector<std::uint64_t> words;
    for (const ParameterInfo& p : info) {
        const py::object value = params[p.name];
        if (p.integer) {
            words.push_back(value.cast<std::uint32_t>());
        } else {
            words.push_back(bits(value.cast<double>()));
        }
    }
    set_parameter_words(*model, words.data());
    std::vector<std::shared_ptr<const Segment>> segments = stream.take();
    if (segments.size() > 1) {
        segments = {merge_segments(segments, {}, merged, spill)};
    }
    model->rebuild(Corpus(std::move(segments)));
    write_index(out, *model, label);
}

void build(const std::string& class_name, const py::dict& params, DocumentStream& stream,
           const py::object& out, int merged, int spill, const std::string& label) {
    const auto [given, name] = file_name(out);
    saving(given, name, [&] {
        const platform::SaveTarget target = platform::save_target(name);
        platform::write_replacing(target, [&](int fd, const platform::Status&) {
            build_into(class_name, params, stream, fd, merged, spill, label);
        });
    });
}

void register_index(py::module_& core) {
    py::module_ m = core.def_submodule("_index", "Index files (see tallyrank.index)");
    py::class_<DocumentStream>(m, "DocumentStream", "Documents made into segments as they come")
        .def(py::init<>())
        .def(
            "add", [](DocumentStream& s, py::handle docs) { s.add(token_lists(docs, "docs")); },
            py::arg("docs"), "Adds a list of documents")
        .def_property_readonly("docs", &DocumentStream::docs, "The documents added")
        .def_property_readonly("memory", &DocumentStream::memory,
                               "Bytes the segment being built holds")
        .def("spill", &DocumentStream::spill, py::arg("fd"),
             "Ends the segment being built and writes it to the open file fd");
    m.def("add", &add, py::arg("model"), py::arg("stream"),
          "Adds the stream's documents to the model and rebuilds it");
    m.def("delete", &delete_documents, py::arg("model"), py::arg("numbers"), py::arg("threads") = 1,
          "Removes the documents of these numbers from the model and rebuilds it, a large "
          "segment on up to threads threads");
    m.def("build", &build, py::arg("class_name"), py::arg("params"), py::arg("stream"),
          py::arg("out"), py::arg("merged"), py::arg("spill"), py::arg("label"),
          "Builds a model of the class from the stream and writes its index file to the path out, "
          "as a save writes a new file");
    py::class_<IndexWrite>(m, "Written", "What a save wrote")
        .def_property_readonly(
            "head",
            [](const IndexWrite& w) {
                return py::bytes(reinterpret_cast<const char*>(w.head.data()), w.head.size());
            },
            "The head that makes the file's new state, to be written once the rest is on disk")
        .def_readonly("head_at", &IndexWrite::head_at, "Where the head goes")
        .def("commit", &IndexWrite::commit,
             "Records where the segments lie, once the save is on disk");
    m.def("save", &save, py::arg("model"), py::arg("fd"), py::arg("label"), py::arg("device"),
          py::arg("inode"), py::arg("progress") = py::none(),
          "Writes the model to the new, empty file open as fd (of this device and inode), with "
          "a label section if label is not empty; progress (if not None) is told the bytes "
          "written");
    m.def("save_file", &save_file, py::arg("model"), py::arg("path"), py::arg("label"),
          py::arg("digest"), py::arg("progress") = py::none(),
          "Saves the model to the index file path: appended to where that file holds some of "
          "its segments, else written anew and renamed over it; with digest, always written anew "
          "and the SHA-256 (hex) of its bytes returned. progress (if not None) is told the bytes "
          "written");
    m.def("load", &load, py::arg("fd"), py::arg("mmap"), py::arg("path"), py::arg("cls"),
          py::arg("device"), py::arg("inode"),
          "Reads and checks the index file open as fd (of this device and inode); (a new model "
          "of its class, which must be cls (any class if None), the file's label)");
    m.def("shortened_name", &shortened_name, py::arg("name"), "A file name shortened for messages");
    m.def(
        "class_name", [](Self<Base> model) { return index_class_name(*model.model); },
        py::arg("model"), "The class an index file of the model names");
    m.def("verify", &verify, py::arg("fd"), py::arg("path"),
          "Checks every byte of the index file open as fd against its checksums, and every "
          "structure in it");
    m.def("checksum", &checksum, py::arg("data"), "XXH64 of data, as 8 little-endian bytes");
    m.attr("FORMAT_VERSION") = index_format_version;

    // The steps a save and a load share with model files (pickle_file.hpp).
    py::module_ files = core.def_submodule("_files", "Steps of saves and loads");
    files.def(
        "save_target",
        [](const py::object& path) {
            const std::string name = file_name(path).second;
            const platform::SaveTarget target = save_target(name);
            return py::make_tuple(path_str(target.path), target.exists);
        },
        py::arg("path"),
        "(file a save to path replaces, whether it exists); refuses what is not a regular file");
    files.def(
        "sync_folder",
        [](const py::object& folder) {
            const std::string name = file_name(folder).second;
            try {
                platform::sync_folder(name);
            } catch (const platform::FileError& e) {
                raise_file_error(e);
            }
        },
        py::arg("folder"), "Makes a rename in folder durable");
    files.def(
        "open_regular",
        [](const py::object& path) {
            return open_regular(file_name(path).second, "a load reads regular files only");
        },
        py::arg("path"), "A descriptor of path for reading; refuses what is not a regular file");
    files.def(
        "_set_hook",
        [](const py::object& hook) {
            static PyObject* held = nullptr;  // never freed at exit: no interpreter then
            Py_XDECREF(held);
            held = nullptr;
            if (hook.is_none()) {
                platform::set_call_hook({});
                return;
            }
            held = hook.inc_ref().ptr();
            platform::set_call_hook([](const char* call, const std::string& name) {
                py::gil_scoped_acquire gil;
                const py::handle run(held);
                try {
                    run(call, name.empty() ? py::object(py::none()) : path_str(name));
                } catch (py::error_already_set& e) {
                    // an OSError fails the call with its errno, as the system would
                    const py::object code =
                        e.matches(PyExc_OSError) ? e.value().attr("errno") : py::object();
                    if (code && !code.is_none()) {
                        throw platform::FileError(code.cast<int>(), name, call);
                    }
                    throw;
                }
            });
        },
        py::arg("hook"),
        "Tests: hook(call, name) runs before each system call of saves (None: none); an "
        "OSError it raises fails the call with its errno, anything else propagates");
    files.def(
        "_fixed_suffix", [](const std::string& suffix) { platform::set_fixed_suffix(suffix); },
        py::arg("suffix"), "Tests: temporary names end with suffix instead of random digits");
}

}  // namespace tallyrank
