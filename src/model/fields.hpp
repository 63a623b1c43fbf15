#pragma once

// The fields of a model by name: what its model file holds, key by key,
// parameters first, then the statistics.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "model/term_field.hpp"
#include "model/tf_field.hpp"
#include "store/corpus.hpp"
#include "store/rows.hpp"
#include "store/terms.hpp"

namespace tallyrank {

class Base;

/// The fields a model file can hold.
using Field = std::variant<double*, std::uint32_t*, std::size_t*, Array<std::uint32_t>*, Corpus*,
                           TermField*, TfField*>;

struct FileKey {
    const char* name;
    Field field;
};

/// The statistics keys every model file ends with.
std::vector<FileKey> statistics_keys(Base& model, bool with_avgdl);

}  // namespace tallyrank
