#pragma once

// Model files: one dict of the model's key row, parameters first, then the
// statistics. A key names the field it holds; the file layer converts it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/occurrences.hpp"
#include "engine/rows.hpp"
#include "engine/terms.hpp"

namespace tallyrank {

class Base;

/// The fields a model file can hold.
using Field = std::variant<double*, std::uint32_t*, std::size_t*, std::vector<std::uint32_t>*,
                           Occurrences*, TermMap<double>*, TermMap<Row>*>;

struct FileKey {
    const char* name;
    Field field;
};

/// The statistics keys every model file ends with.
std::vector<FileKey> statistics_keys(Base& model, bool with_avgdl);

/// Writes the keys' fields as one dict.
void write_model_file(const std::string& filepath, Base& model, const std::vector<FileKey>& keys);

/// Reads the keys in order, each replacing its field.
void read_model_file(const std::string& filepath, Base& model, const std::vector<FileKey>& keys);

}  // namespace tallyrank
