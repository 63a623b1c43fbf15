/*
 * Converts a model to and from one Python dict, driven by a list of keys that point at the model's
 * fields. The pointed-to type picks the conversion at compile time, in one direction for writing
 * and in the other for reading.
 */
#include "model/model_file.hpp"

#include "model/Base.hpp"
#include "pickle_file.hpp"
#include "views.hpp"

namespace tallyrank {

namespace {

/// A field as its Python value.
py::object to_python(const Base& m, const Field& field) {
    return std::visit(
        [&m](auto* f) -> py::object {
            using T = std::remove_pointer_t<decltype(f)>;
            // The document lengths, occurrences and weight rows are read through the model, so for
            // them the pointer serves only to select the branch. A map of doubles needs the
            // pointer too, since df and idf share that type.
            if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
                return read_dl(m);
            } else if constexpr (std::is_same_v<T, Occurrences>) {
                return read_freq(m);
            } else if constexpr (std::is_same_v<T, TermMap<double>>) {
                return read_terms(m, *f);
            } else if constexpr (std::is_same_v<T, TermMap<Row>>) {
                return read_tf(m);
            } else {
                return py::cast(*f);
            }
        },
        field);
}

/// Replaces a field with its value converted from Python.
void from_python(Base& m, const Field& field, py::handle value) {
    // The cast from Python runs before the assignment in each branch, so a value of the wrong type
    // throws while its field still holds the old contents.
    std::visit(
        [&m, value](auto* f) {
            using T = std::remove_pointer_t<decltype(f)>;
            if constexpr (std::is_same_v<T, std::vector<std::uint32_t>>) {
                assign_dl(m, py::cast<std::vector<std::uint32_t>>(value));
            } else if constexpr (std::is_same_v<T, Occurrences>) {
                assign_freq(m, py::cast<CountLists>(value));
            } else if constexpr (std::is_same_v<T, TermMap<double>>) {
                assign_terms(m, *f, py::cast<OrderedMap<double>>(value));
            } else if constexpr (std::is_same_v<T, TermMap<Row>>) {
                assign_tf(m, py::cast<WeightRows>(value));
            } else {
                *f = py::cast<T>(value);
            }
        },
        field);
}

}  // namespace

std::vector<FileKey> statistics_keys(Base& m, bool with_avgdl) {
    std::vector<FileKey> keys{{"dl", &m.dl}};
    if (with_avgdl) {
        keys.push_back({"avgdl", &m.avgdl});
    }
    keys.insert(keys.end(), {{"doc_n", m.doc_n},
                             {"freq", &m.freq},
                             {"df", &m.df},
                             {"tf", &m.tf},
                             {"idf", &m.idf}});
    return keys;
}

void write_model_file(const std::string& filepath, Base& m, const std::vector<FileKey>& keys) {
    write_dict(filepath, [&](py::dict& d) {
        // A Python dict keeps insertion order, so the file holds its entries in the order of the
        // keys.
        for (const auto& key : keys) {
            d[key.name] = to_python(m, key.field);
        }
    });
}

void read_model_file(const std::string& filepath, Base& m, const std::vector<FileKey>& keys) {
    py::dict d = read_dict(filepath);
    // Fields are replaced one at a time. A missing key or a failed cast throws midway and leaves
    // the fields of earlier keys already changed, with no rollback.
    for (const auto& key : keys) {
        py::object value = d[key.name];
        from_python(m, key.field, value);
    }
}

}  // namespace tallyrank
