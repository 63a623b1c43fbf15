#pragma once

// Python views of a model's fields: a read builds new Python objects, an
// assignment replaces the whole field with a converted copy.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "binding/convert.hpp"
#include "model/Base.hpp"

namespace tallyrank {

py::list read_dl(const Base& m);
py::dict read_terms(const Base& m, const TermField& field);
py::dict read_tf(const Base& m);
py::list read_freq(const Base& m);

/// Every weight `read_tf` would build: what reading tf or saving it costs.
double tf_entries(const Base& m);

// Converted values under the model's term ids. They add their terms to the
// model's vocabulary, and change nothing else.
TermMap<double> terms_of(Base& m, const OrderedMap<double>& values);
TermMap<Row> rows_of(Base& m, WeightRows rows);
/// The documents of an assigned freq.
Corpus corpus_of(const CountLists& docs);

void assign_dl(Base& m, std::vector<std::uint32_t> values);
void assign_terms(Base& m, TermField& field, const OrderedMap<double>& values);
void assign_tf(Base& m, WeightRows rows);
void assign_freq(Base& m, const CountLists& docs);

}  // namespace tallyrank
