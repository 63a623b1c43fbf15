#pragma once

// Python views of a model's fields: a read builds new Python objects, an
// assignment replaces the whole field with a converted copy.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "convert.hpp"
#include "model/Base.hpp"

namespace tallyrank {

py::list read_dl(const Base& m);
py::dict read_terms(const Base& m, const TermMap<double>& map);
py::dict read_tf(const Base& m);
py::list read_freq(const Base& m);

void assign_dl(Base& m, std::vector<std::uint32_t> values);
void assign_terms(Base& m, TermMap<double>& field, const OrderedMap<double>& values);
void assign_tf(Base& m, WeightRows rows);
void assign_freq(Base& m, const CountLists& docs);

}  // namespace tallyrank
