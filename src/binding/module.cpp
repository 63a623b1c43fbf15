// The module: its classes, their methods and attributes, and how Python
// values reach the models.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cassert>
#include <tuple>
#include <utility>

#include "binding/convert.hpp"
#include "binding/costs.hpp"
#include "binding/file_path.hpp"
#include "binding/index.hpp"
#include "binding/messages.hpp"
#include "binding/methods.hpp"
#include "binding/model_file.hpp"
#include "binding/pickle_file.hpp"
#include "binding/views.hpp"
#include "model/registry.hpp"
#include "util/describe.hpp"
#include "util/interrupt.hpp"
#include "util/memory.hpp"

namespace py = pybind11;
using namespace tallyrank;

namespace {

using Scores = py::typing::List<py::typing::List<float>>;
using Numbers = py::typing::List<py::typing::List<int>>;

// Results are converted here rather than on return, so that a long
// conversion can be interrupted.

Scores get_scores(const Base& m, const TokenLists& queries) {
    return py::reinterpret_steal<Scores>(to_py(m.get_scores(queries)).release());
}

py::typing::Tuple<Scores, Numbers> get_topk(const Base& m, const TokenLists& queries,
                                            std::size_t n) {
    auto [scores, numbers] = m.get_topk(queries, n);
    auto numbers_py = to_py(std::move(numbers));
    auto scores_py = to_py(std::move(scores));
    return py::typing::Tuple<Scores, Numbers>(py::make_tuple(scores_py, numbers_py));
}

/// The `n` best documents' texts of each query.
std::vector<std::vector<py::str>> get_topk_docs(const Base& m, const TokenLists& queries,
                                                const TextList& docs, std::size_t n) {
    const auto numbers = m.get_topk_numbers(queries, n);
    double bytes = 0;
    for (const auto& best : numbers) {
        for (std::uint32_t i : best) {
            bytes += python_costs::text_overhead +
                     (i < docs.size() ? static_cast<double>(docs.bytes(i).size()) : 0.0);
        }
    }
    memory::check_fits("get_topk_docs", bytes);
    std::vector<std::vector<py::str>> out;
    out.reserve(numbers.size());
    InterruptPoll poll;
    for (const auto& best : numbers) {
        poll(16 + 16 * best.size());
        out.emplace_back();
        for (std::uint32_t i : best) {
            if (i >= docs.size()) {
                throw std::out_of_range("docs holds " + std::to_string(docs.size()) +
                                        " strings but document " + std::to_string(i) +
                                        " is among the top n");
            }
            out.back().push_back(docs.text(i));
        }
    }
    return out;
}

void save_corpus(const Base&, const FilePath& filepath, const TextList& corpus) {
    write_dict(filepath.bytes, [&corpus](py::dict& d) {
        py::list texts = new_list(corpus.size());
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i),
                            corpus.text(i).release().ptr());
        }
        d["corpus"] = texts;
    });
}

py::list load_corpus(const Base&, const FilePath& filepath) {
    py::dict d = read_dict(filepath.bytes, "corpus file");
    py::object texts = read_key(d, "corpus", filepath.bytes, "corpus file");
    if (py::isinstance<py::list>(texts)) {
        return texts;
    }
    return py::module_::import("builtins").attr("list")(texts);
}

/// The model file pair: the object's own key row, so that Base.save_model
/// called on a model writes that model's file.
template <class M>
void save_model(M& m, const FilePath& filepath) {
    save_model_file(m, filepath.bytes);
}
template <class M>
void load_model(M& m, const FilePath& filepath) {
    load_model_file(m, filepath.bytes);
}

std::string doc(const char* what, const char* label) {
    return std::string(what) + " a " + label + " model";
}

/// A model attribute: a read, and an assignment of a converted value.
template <class Class, class M, class T>
void def_field(Class& cls, const char* name, T M::* field) {
    using Self = typename Class::type;  // M may be a part of it
    def_attribute(
        cls, name, [field](const Self& self) { return self.*field; },
        [field](Self& self, T value) { self.*field = value; });
}

/// What a class adds to the methods and attributes every model has: nothing,
/// but for the classes below.
template <class M>
struct Own {
    static void methods(py::class_<M, Base>&) {}
    static void attributes(py::class_<M, Base>&) {}
};

template <>
struct Own<TFIDF> {
    static void methods(py::class_<TFIDF, Base>& cls) {
        def<Use::change>(cls, "set_idf", &TFIDF::set_idf, "Calculate the IDF values");
    }
    static void attributes(py::class_<TFIDF, Base>&) {}
};

template <>
struct Own<BM25T> {
    static void methods(py::class_<BM25T, Base>& cls) {
        def<Use::change>(cls, "compute_optimal_k", &BM25T::compute_optimal_k, py::arg("word"),
                         py::arg("k"), py::arg("sum_log_c"), py::arg("eps"), py::arg("max_iter"),
                         "Compute the optimal k");
    }
    static void attributes(py::class_<BM25T, Base>& cls) {
        def_attribute(
            cls, "optk_set", [](const BM25T& self) { return read_terms(self, self.optk_set); },
            [](BM25T& self, const OrderedMap<double>& v) { assign_terms(self, self.optk_set, v); });
    }
};

/// set_tf with the class's first parameters, those it takes.
template <class M, std::size_t... I>
void def_set_tf(py::class_<M, Base>& cls, std::index_sequence<I...>) {
    def<Use::change>(cls, "set_tf", &M::set_tf, py::arg(std::get<I>(M::parameters()).name)...,
                     "Set term frequency values");
}

/// A model class: set_tf, its own methods, set_model, the file pair, its
/// parameters, then its own attributes. Its label names the model in docstrings.
template <class M>
void bind_model(py::module_& m) {
    const char* label = M::label;
    py::class_<M, Base> cls(m, M::name);
    free_as_made(cls);
    cls.def(py::init<>());
    def_set_tf(cls, std::make_index_sequence<TfArity<M>::value>{});
    Own<M>::methods(cls);
    std::apply(
        [&](const auto&... p) {
            def<Use::change>(cls, "set_model", &M::set_model, py::arg("corpus"),
                             (py::arg(p.name) = p.fallback)..., doc("Set", label).c_str());
        },
        M::parameters());
    def<Use::read>(cls, "save_model", &save_model<M>, py::arg("filepath"),
                   doc("Save", label).c_str());
    def<Use::change>(cls, "load_model", &load_model<M>, py::arg("filepath"),
                     doc("Load", label).c_str());
    std::apply([&](const auto&... p) { (def_field(cls, p.name, p.field), ...); }, M::parameters());
    Own<M>::attributes(cls);
}

/// The classes as tallyrank.distributed reads them: (name, {parameter: default}).
py::list model_classes() {
    py::list out;
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        std::vector<ParameterInfo> params;
        parameters_of(QualifiedName<M>::value, params);
        py::dict defaults;
        for (const auto& p : params) {
            defaults[p.name] = p.integer
                                   ? py::object(py::int_(static_cast<std::uint64_t>(p.fallback)))
                                   : py::object(py::float_(p.fallback));
        }
        out.append(py::make_tuple(QualifiedName<M>::value, defaults));
    });
    return out;
}

/// A term as Python shows it. This calls into Python, so only with the
/// interpreter lock: work without it keeps terms in a TermError, rendered
/// when the error is raised (debug builds stop at a call without the lock).
std::string describe_python(std::string_view term) {
    assert(PyGILState_Check() != 0 && "a term described without the interpreter lock");
    return term_repr(term);
}

/// Raises a signal that arrived during a long call (KeyboardInterrupt for
/// Ctrl-C, or what its handler raised).
void raise_pending_signal() {
    // Work that runs without the interpreter lock (tallyrank.arrays, shards)
    // has its own way to stop; signals are the interpreter's to handle.
    if (PyGILState_Check() == 0) {
        return;
    }
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

void register_arrays(py::module_& core);  // arrays.cpp
void register_shards(py::module_& core);  // shards.cpp

namespace tallyrank {
void shorten_call_errors(py::module_& core);  // call_errors.cpp
}

PYBIND11_MODULE(_core, m) {
    set_term_describer(describe_python);
    memory::set_caller_costs({python_costs::top_n_result, python_costs::score});
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
        } catch (const TermError& e) {
            py::set_error(PyExc_ValueError, python_message(e).c_str());
        } catch (const TooFew& e) {
            py::set_error(PyExc_ValueError, python_message(e).c_str());
        } catch (const TooManyPlaces& e) {
            py::set_error(PyExc_IndexError, python_message(e).c_str());
        } catch (const Corrupt& e) {
            if (e.origin() == nullptr) {
                throw;  // bytes of this process: ValueError as it stands
            }
            py::set_error(PyExc_ValueError, unusable_file(e.origin()->file, e).c_str());
        }
    });
    set_interrupt_check(raise_pending_signal);

    // The classes belong to the package: tallyrank.BM25 in reprs and signatures.
    py::object name = m.attr("__name__");
    m.attr("__name__") = "tallyrank";

    py::class_<Base> base(m, "Base");
    free_as_made(base);
    base.def(py::init<>());
    def<Use::change>(base, "init", &Base::init, py::arg("corpus"), "Initialize the corpus");
    def<Use::change>(base, "set_idf", &Base::set_idf, "Calculate the IDF values");
    def<Use::query>(base, "get_scores", &get_scores, py::arg("queries"), "Get scores for queries");
    def<Use::query>(base, "get_topk", &get_topk, py::arg("queries"), py::arg("n") = 5,
                    "Get top-k scores and indices");
    def<Use::query>(base, "get_topk_docs", &get_topk_docs, py::arg("queries"), py::arg("docs"),
                    py::arg("n") = 5, "Get top-k documents");
    def<Use::none>(base, "save_corpus", &save_corpus, py::arg("filepath"), py::arg("corpus"),
                   "Save a corpus");
    def<Use::none>(base, "load_corpus", &load_corpus, py::arg("filepath"), "Load a corpus");
    def<Use::change>(base, "set_tf", &Base::set_tf, py::arg("k"), py::arg("b"),
                     "Set term frequency values");
    def<Use::change>(base, "set_model", &Base::set_model, py::arg("corpus"), py::arg("k"),
                     py::arg("b"), "Set a model");
    def<Use::read>(base, "save_model", &save_model<Base>, py::arg("filepath"), "Save a model");
    def<Use::change>(base, "load_model", &load_model<Base>, py::arg("filepath"), "Load a model");
    def_attribute(
        base, "doc_n", [](const Base& self) { return self.doc_n; },
        [](Base& self, std::size_t n) { self.doc_n = n; });
    def_field(base, "avgdl", &Base::avgdl);
    def_attribute(base, "dl", &read_dl, &assign_dl);
    def_attribute(
        base, "df", [](const Base& self) { return read_terms(self, self.df); },
        [](Base& self, const OrderedMap<double>& v) { assign_terms(self, self.df, v); });
    def_attribute(
        base, "idf", [](const Base& self) { return read_terms(self, self.idf); },
        [](Base& self, const OrderedMap<double>& v) { assign_terms(self, self.idf, v); });
    def_attribute(base, "tf", &read_tf, &assign_tf);
    def_attribute(base, "freq", &read_freq, &assign_freq);

    // a class of a submodule (tallyrank.counts) goes into _core's of that name
    py::module_ counts = m.def_submodule("_counts", "The count models (see tallyrank.counts)");
    counts.attr("__name__") = "tallyrank.counts";
    Models::each([&](auto* tag) {
        using M = std::remove_pointer_t<decltype(tag)>;
        bind_model<M>(std::string(ModuleOf<M>::value) == "counts" ? counts : m);
    });
    counts.attr("__name__") = "tallyrank._core._counts";
    register_index(m);
    m.attr("__name__") = name;
    m.def("_models", &model_classes,
          "The model classes: (name, {parameter: default of set_model}) in order");
    register_arrays(m);
    register_shards(m);
    shorten_call_errors(m);
}
