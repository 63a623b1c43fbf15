#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "convert.hpp"
#include "model/BM25.hpp"
#include "model/Base.hpp"

namespace py = pybind11;
using namespace tallyrank;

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
        .def("save_corpus", &Base::save_corpus, py::arg("filepath"), py::arg("corpus"),
             "Save a corpus")
        .def("load_corpus", &Base::load_corpus, py::arg("filepath"), "Load a corpus")
        .def("set_tf", &Base::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &Base::set_model, py::arg("corpus"), py::arg("k"), py::arg("b"),
             "Set a model")
        .def("save_model", &Base::save_model, py::arg("filepath"), "Save a model")
        .def("load_model", &Base::load_model, py::arg("filepath"), "Load a model")
        .def_property(
            "doc_n", [](const Base& self) { return *self.doc_n; },
            [](Base& self, std::size_t n) { *self.doc_n = n; })
        .def_readwrite("avgdl", &Base::avgdl)
        .def_property("dl", &Base::read_dl, &Base::assign_dl)
        .def_property("df", &Base::read_df, &Base::assign_df)
        .def_property("idf", &Base::read_idf, &Base::assign_idf)
        .def_property("tf", &Base::read_tf, &Base::assign_tf)
        .def_property("freq", &Base::read_freq, &Base::assign_freq);

    py::class_<BM25, Base>(m, "BM25")
        .def(py::init<>())
        .def("set_tf", &BM25::set_tf, py::arg("k"), py::arg("b"), "Set term frequency values")
        .def("set_model", &BM25::set_model, py::arg("corpus"), py::arg("k") = 1.5,
             py::arg("b") = 0.75, "Set a BM25 model")
        .def("save_model", &BM25::save_model, py::arg("filepath"), "Save a BM25 model")
        .def("load_model", &BM25::load_model, py::arg("filepath"), "Load a BM25 model")
        .def_readwrite("k", &BM25::k)
        .def_readwrite("b", &BM25::b);
}
