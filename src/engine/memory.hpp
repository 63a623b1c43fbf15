#pragma once

// What a request costs in memory, and the check that refuses what cannot fit
// before anything is allocated: an overcommitted allocation would get the
// process killed instead of failing.

#include <cstddef>

namespace tallyrank {
namespace memory {

// Bytes per unit of work, native and Python side together.

/// Top-n working space per document: stamp, position, sum, dense score, order.
constexpr double top_n_per_document = 32.0;
/// One top-n result: a double and a number, and their Python objects.
constexpr double top_n_per_result = 96.0;
/// One full score: a double, a Python float and its list slot.
constexpr double score_per_document = 40.0;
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

/// Raises std::bad_alloc when `bytes` exceed what the machine has.
void check_fits(double bytes);

}  // namespace memory
}  // namespace tallyrank
