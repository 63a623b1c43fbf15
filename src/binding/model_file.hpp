#pragma once

// Model files: one dict of the model's key row, parameters first, then the
// statistics. A key names the field it holds; the file layer converts it.

#include <string>
#include <vector>

#include "model/fields.hpp"

namespace tallyrank {

class Base;

/// Writes the model's key row as one dict; nothing for a model without one
/// (Base).
void save_model_file(Base& model, const std::string& filepath);

/// Reads the model's key row, each key replacing its field; nothing for a
/// model without one.
void load_model_file(Base& model, const std::string& filepath);

/// Writes the keys' fields as one dict.
void write_model_file(const std::string& filepath, Base& model, const std::vector<FileKey>& keys);

/// Reads the keys in order, each replacing its field.
void read_model_file(const std::string& filepath, Base& model, const std::vector<FileKey>& keys);

}  // namespace tallyrank
