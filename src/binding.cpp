// The module: its classes, their methods and attributes, and how Python
// values reach the models.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tuple>
#include <utility>

#include "convert.hpp"
#include "engine/describe.hpp"
#include "engine/memory.hpp"
#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"
#include "pickle_file.hpp"
#include "views.hpp"

namespace py = pybind11;
using namespace tallyrank;

namespace {

/// The `n` best documents' texts of each query.
std::vector<std::vector<py::str>> get_topk_docs(Base& m, const TokenLists& queries,
                                                const TextList& docs, std::size_t n) {
    // Ranking comes first, then a pass that only adds up sizes, then the strings. The middle pass
    // lets a result that is too large be refused before the first string of it is made.
    const auto numbers = m.get_topk_numbers(queries, n);
    double bytes = 0;
    for (const auto& best : numbers) {
        for (std::uint32_t i : best) {
            // Summed as a double, so a huge total cannot wrap around. A number beyond docs counts
            // only its overhead here; the loop below raises for it.
            bytes += memory::text_overhead
                     + (i < docs.size() ? static_cast<double>(docs.bytes(i).size()) : 0.0);
        }
    }
    memory::check_fits(bytes);
    std::vector<std::vector<py::str>> out;
    out.reserve(numbers.size());
    for (const auto& best : numbers) {
        out.emplace_back();
        for (std::uint32_t i : best) {
            // docs may be shorter than the model as long as no chosen document lies beyond it.
            // With 3 strings and a best list of 1 and 4, document 1 is added and 4 raises;
            // pybind11 turns std::out_of_range into IndexError.
            if (i >= docs.size()) {
                throw std::out_of_range("docs holds " + std::to_string(docs.size())
                                        + " strings but document " + std::to_string(i)
                                        + " is among the top n");
            }
            out.back().push_back(docs.text(i));
        }
    }
    return out;
}

// The model argument is unused; it is there so that the function can be bound as a method of Base.
void save_corpus(const Base&, const std::string& filepath, const TextList& corpus) {
    write_dict(filepath, [&corpus](py::dict& d) {
        py::list texts = new_list(corpus.size());
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            // PyList_SET_ITEM takes over the reference, hence release(), and does not drop an
            // earlier item, so each slot is filled exactly once.
            PyList_SET_ITEM(texts.ptr(), static_cast<Py_ssize_t>(i), corpus.text(i).release().ptr());
        }
        d["corpus"] = texts;
    });
}

py::list load_corpus(const Base&, const std::string& filepath) {
    py::dict d = read_dict(filepath);
    // A file whose dict has no "corpus" key raises KeyError here.
    py::object texts = d["corpus"];
    if (py::isinstance<py::list>(texts)) {
        return texts;
    }
    // Another iterable, such as a tuple, is turned into a list, so the caller gets a list either
    // way.
    return py::module_::import("builtins").attr("list")(texts);
}

// Returns a temporary string. Callers pass its c_str() within the same expression, which is enough
// because pybind11 copies docstrings when it registers a function.
std::string doc(const char* what, const char* label) {
    return std::string(what) + " a " + label + " model";
}

/// A model class: set_tf, its own methods, set_model, the file pair, its
/// parameters, then its own attributes. `label` names the model in docstrings.
template <class M, class OwnMethods, class OwnAttributes>
void bind_model(py::module_& m, const char* name, const char* label, OwnMethods own_methods,
                OwnAttributes own_attributes) {
    // Naming Base as the parent requires that Base is already registered. A method defined here
    // under a name that Base also has hides Base's version in Python instead of joining its
    // overloads, so set_tf takes this model's parameters, not k and b.
    py::class_<M, Base> cls(m, name);
    cls.def(py::init<>());
    // M::parameters() is a tuple with one entry per parameter, and std::apply spreads it into one
    // py::arg each. The same tuple feeds set_tf, set_model and the attributes, so their names and
    // order cannot drift apart. Here the arguments have no defaults.
    std::apply(
        [&](const auto&... p) {
            cls.def("set_tf", &M::set_tf, py::arg(p.name)..., "Set term frequency values");
        },
        M::parameters());
    own_methods(cls);
    std::apply(
        [&](const auto&... p) {
            // Unlike set_tf, each parameter takes its fallback as the default, so corpus alone is
            // enough.
            cls.def("set_model", &M::set_model, py::arg("corpus"), (py::arg(p.name) = p.fallback)...,
                    doc("Set", label).c_str());
        },
        M::parameters());
    cls.def("save_model", &M::save_model, py::arg("filepath"), doc("Save", label).c_str());
    cls.def("load_model", &M::load_model, py::arg("filepath"), doc("Load", label).c_str());
    // The fold registers one read-write attribute for each parameter, under the same name as the
    // keyword argument.
    std::apply([&](const auto&... p) { (cls.def_readwrite(p.name, p.field), ...); },
               M::parameters());
    own_attributes(cls);
}

template <class M>
void bind_model(py::module_& m, const char* name) {
    // The short form, for models whose label equals the class name and that add nothing of their
    // own: both hooks are empty.
    bind_model<M>(m, name, name, [](auto&) {}, [](auto&) {});
}

std::string describe_python(std::string_view term) { return term_repr(term); }

}  // namespace

PYBIND11_MODULE(_core, m) {
    set_term_describer(describe_python);

    // The classes belong to the package: tallyrank.BM25 in reprs and signatures.
    py::object name = m.attr("__name__");
    // pybind11 copies the scope's __name__ into a class's __module__ at the moment the class is
    // created, so this has to come before the first class_ and stay until the last one.
    m.attr("__name__") = "tallyrank";

    // Registered before the bind_model calls because every one of them names Base as parent. Apart
    // from avgdl, the attributes go through getter and setter functions, since the fields are not
    // held in the form that Python sees.
    py::class_<Base>(m, "Base")
        .def(py::init<>())
        .def("init", &Base::init, py::arg("corpus"), "Initialize the corpus")
        .def("set_idf", &Base::set_idf, "Calculate the IDF values")
        .def("get_scores", &Base::get_scores, py::arg("queries"), "Get scores for queries")
        .def("get_topk", &Base::get_topk, py::arg("queries"), py::arg("n") = 5,
             "Get top-k scores and indices")
        .def("get_topk_docs", &get_topk_docs, py::arg("queries"), py::arg("docs"),
             py::arg("n") = 5, "Get top-k documents")
        .def("save_corpus", &save_corpus, py::arg("filepath"), py::arg("corpus"), "Save a corpus")
        .def("load_corpus", &load_corpus, py::arg("filepath"), "Load a corpus")
        .def("set_tf", &Base::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &Base::set_model, py::arg("corpus"), py::arg("k"), py::arg("b"),
             "Set a model")
        .def("save_model", &Base::save_model, py::arg("filepath"), "Save a model")
        .def("load_model", &Base::load_model, py::arg("filepath"), "Load a model")
        .def_property(
            "doc_n", [](const Base& self) { return *self.doc_n; },
            [](Base& self, std::size_t n) { *self.doc_n = n; })
        .def_readwrite("avgdl", &Base::avgdl)
        .def_property("dl", &read_dl, &assign_dl)
        .def_property(
            "df", [](const Base& self) { return read_terms(self, self.df); },
            [](Base& self, const OrderedMap<double>& v) { assign_terms(self, self.df, v); })
        .def_property(
            "idf", [](const Base& self) { return read_terms(self, self.idf); },
            [](Base& self, const OrderedMap<double>& v) { assign_terms(self, self.idf, v); })
        .def_property("tf", &read_tf, &assign_tf)
        .def_property("freq", &read_freq, &assign_freq);

    // TFIDF binds set_idf again so that the Python method on this class calls TFIDF::set_idf.
    bind_model<TFIDF>(
        m, "TFIDF", "TF-IDF",
        [](auto& cls) { cls.def("set_idf", &TFIDF::set_idf, "Calculate the IDF values"); },
        [](auto&) {});
    bind_model<BM25>(m, "BM25");
    bind_model<BM11>(m, "BM11");
    bind_model<BM15>(m, "BM15");
    bind_model<BM25L>(m, "BM25L");
    bind_model<BM25Plus>(m, "BM25Plus");
    bind_model<BM25T>(
        m, "BM25T", "BM25T",
        [](auto& cls) {
            cls.def("compute_optimal_k", &BM25T::compute_optimal_k, py::arg("word"), py::arg("k"),
                    py::arg("sum_log_c"), py::arg("eps"), py::arg("max_iter"),
                    "Compute the optimal k");
        },
        [](auto& cls) {
            // Uses the same conversion pair as df and idf, so it reads and assigns a mapping from
            // terms to numbers.
            cls.def_property(
                "optk_set", [](const BM25T& self) { return read_terms(self, self.optk_set); },
                [](BM25T& self, const OrderedMap<double>& v) { assign_terms(self, self.optk_set, v); });
        });
    // Put back once the last class above exists, so register_shards works with the module's real
    // name.
    m.attr("__name__") = name;
    // A declaration inside a function refers to the innermost enclosing namespace, here the global
    // one, so register_shards must be defined outside namespace tallyrank to link.
    void register_shards(py::module_&); register_shards(m);  // tallyrank._core._shards
}
