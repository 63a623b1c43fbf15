#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "file_path.hpp"
#include "model/BM11.hpp"
#include "model/BM15.hpp"
#include "model/BM25.hpp"
#include "model/BM25L.hpp"
#include "model/BM25Plus.hpp"
#include "model/BM25T.hpp"
#include "model/Base.hpp"
#include "model/TfIdf.hpp"

namespace py = pybind11;
using namespace tallyrank;

namespace {

std::string doc(const char* what, const char* model) {
    return std::string(what) + " a " + model + " model";
}

/// BM11 and BM15: one parameter, k.
template <class Model>
void bind_k_model(py::module_& m, const char* name) {
    py::class_<Model, Base>(m, name)
        .def(py::init<>())
        .def("set_tf", &Model::set_tf, py::arg("k"), "Set term frequency values")
        .def("set_model", &Model::set_model, py::arg("corpus"), py::arg("k") = 1.5,
             doc("Set", name).c_str())
        .def("save_model", by_path<Model>(&Model::save_model), py::arg("filepath"),
             doc("Save", name).c_str())
        .def("load_model", by_path<Model>(&Model::load_model), py::arg("filepath"),
             doc("Load", name).c_str())
        .def_readwrite("k", &Model::k);
}

/// BM25L and BM25Plus: k, b and delta.
template <class Model>
void bind_delta_model(py::module_& m, const char* name) {
    py::class_<Model, Base>(m, name)
        .def(py::init<>())
        .def("set_tf", &Model::set_tf, py::arg("k"), py::arg("b"), py::arg("delta"),
             "Set term frequency values")
        .def("set_model", &Model::set_model, py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75, py::arg("delta") = 1.0, doc("Set", name).c_str())
        .def("save_model", by_path<Model>(&Model::save_model), py::arg("filepath"),
             doc("Save", name).c_str())
        .def("load_model", by_path<Model>(&Model::load_model), py::arg("filepath"),
             doc("Load", name).c_str())
        .def_readwrite("k", &Model::k)
        .def_readwrite("b", &Model::b)
        .def_readwrite("delta", &Model::delta);
}

}  // namespace

PYBIND11_MODULE(tallyrank, m) {
    py::class_<Base>(m, "Base")
        .def(py::init<>())
        .def("init", &Base::init, py::arg("corpus"), "Initialize the corpus")
        .def("set_idf", &Base::set_idf, "Calculate the IDF values")
        .def("get_scores", &Base::get_scores, py::arg("queries"), "Get scores for queries")
        .def("get_topk", &Base::get_topk, py::arg("queries"), py::arg("n") = 5,
             "Get top-k scores and indices")
        .def("get_topk_docs", &Base::get_topk_docs, py::arg("queries"), py::arg("docs"),
             py::arg("n") = 5, "Get top-k documents")
        .def("save_corpus", by_path<Base>(&Base::save_corpus), py::arg("filepath"),
             py::arg("corpus"), "Save a corpus")
        .def("load_corpus", by_path<Base>(&Base::load_corpus), py::arg("filepath"), "Load a corpus")
        .def("set_tf", &Base::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &Base::set_model, py::arg("corpus"), py::arg("k"), py::arg("b"),
             "Set a model")
        .def("save_model", by_path<Base>(&Base::save_model), py::arg("filepath"), "Save a model")
        .def("load_model", by_path<Base>(&Base::load_model), py::arg("filepath"), "Load a model")
        .def_property(
            "doc_n", [](const Base& self) { return *self.doc_n; },
            [](Base& self, std::size_t n) { *self.doc_n = n; })
        .def_readwrite("avgdl", &Base::avgdl)
        .def_property("dl", &Base::read_dl, &Base::assign_dl)
        .def_property("df", &Base::read_df, &Base::assign_df)
        .def_property("idf", &Base::read_idf, &Base::assign_idf)
        .def_property("tf", &Base::read_tf, &Base::assign_tf)
        .def_property("freq", &Base::read_freq, &Base::assign_freq);

    py::class_<TFIDF, Base>(m, "TFIDF")
        .def(py::init<>())
        .def("set_tf", &TFIDF::set_tf, "Set term frequency values")
        .def("set_idf", &TFIDF::set_idf, "Calculate the IDF values")
        .def("set_model", &TFIDF::set_model, py::arg("corpus"), "Set a TF-IDF model")
        .def("save_model", by_path<TFIDF>(&TFIDF::save_model), py::arg("filepath"),
             "Save a TF-IDF model")
        .def("load_model", by_path<TFIDF>(&TFIDF::load_model), py::arg("filepath"),
             "Load a TF-IDF model");

    py::class_<BM25, Base>(m, "BM25")
        .def(py::init<>())
        .def("set_tf", &BM25::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &BM25::set_model, py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75, "Set a BM25 model")
        .def("save_model", by_path<BM25>(&BM25::save_model), py::arg("filepath"),
             "Save a BM25 model")
        .def("load_model", by_path<BM25>(&BM25::load_model), py::arg("filepath"),
             "Load a BM25 model")
        .def_readwrite("k", &BM25::k)
        .def_readwrite("b", &BM25::b);

    bind_k_model<BM11>(m, "BM11");
    bind_k_model<BM15>(m, "BM15");
    bind_delta_model<BM25L>(m, "BM25L");
    bind_delta_model<BM25Plus>(m, "BM25Plus");

    py::class_<BM25T, Base>(m, "BM25T")
        .def(py::init<>())
        .def("set_tf", &BM25T::set_tf, py::arg("k"), py::arg("b"), py::arg("eps"),
             py::arg("max_iter"), "Set term frequency values")
        .def("compute_optimal_k", &BM25T::compute_optimal_k, py::arg("word"), py::arg("k"),
             py::arg("sum_log_c"), py::arg("eps"), py::arg("max_iter"), "Compute the optimal k")
        .def("set_model", &BM25T::set_model, py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75, py::arg("eps") = 0.05, py::arg("max_iter") = 100,
             "Set a BM25T model")
        .def("save_model", by_path<BM25T>(&BM25T::save_model), py::arg("filepath"),
             "Save a BM25T model")
        .def("load_model", by_path<BM25T>(&BM25T::load_model), py::arg("filepath"),
             "Load a BM25T model")
        .def_readwrite("k", &BM25T::k)
        .def_readwrite("b", &BM25T::b)
        .def_readwrite("eps", &BM25T::eps)
        .def_readwrite("max_iter", &BM25T::max_iter)
        .def_property("optk_set", &BM25T::read_optk_set, &BM25T::assign_optk_set);
}
