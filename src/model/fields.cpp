/*
 * Lists a model's statistics as names with pointers into the model itself, so the model must
 * outlive the list.
 */
#include "model/fields.hpp"

#include "model/Base.hpp"

namespace tallyrank {

std::vector<FileKey> statistics_keys(Base& m, bool with_avgdl) {
    std::vector<FileKey> keys{{"dl", &m.dl}};
    if (with_avgdl) {
        keys.push_back({"avgdl", &m.avgdl});
    }
    keys.insert(
        keys.end(),
        {{"doc_n", &m.doc_n}, {"freq", &m.freq}, {"df", &m.df}, {"tf", &m.tf}, {"idf", &m.idf}});
    return keys;
}

}  // namespace tallyrank
