#pragma once

// What Python objects cost in memory, for the checks that refuse a request
// before anything is allocated (util/memory.hpp).

namespace tallyrank {
namespace python_costs {

/// A top-n result's Python objects: an int and a float and their list slots.
constexpr double top_n_result = 84.0;
/// A full score's Python float and its list slot.
constexpr double score = 32.0;
/// One returned document text beyond its bytes: the str object.
constexpr double text_overhead = 64.0;
/// One weight read as Python: a float object, a list slot and the dense row.
constexpr double weight_read = 40.0;
/// One count read as Python: an int, a dict entry and its key.
constexpr double count_read = 128.0;
/// One document of counts read as Python: its dict.
constexpr double count_document_read = 64.0;
/// One listed weight of a converted row: its document number and value.
constexpr double row_entry = 12.0;
/// One converted row beyond its entries.
constexpr double row_overhead = 128.0;
/// One converted count: term and count.
constexpr double count_entry = 16.0;

}  // namespace python_costs
}  // namespace tallyrank
