/*
 * Once compaction is due, gathers the maps keyed by vocabulary ids and hands them over with tf's
 * rows in one run.
 */
#include "model/term_fields.hpp"

namespace tallyrank {

void TermFields::compact_terms_with(const std::vector<TermField*>& own) {
    if (!compaction_.due(terms.size())) {
        return;
    }
    std::vector<TermMap<double>*> maps;
    for (TermField* field : own) {
        maps.push_back(&field->map());
    }
    maps.push_back(&df.map());
    maps.push_back(&idf.map());
    compaction_.run(terms, tf.rows(), maps);
}

}  // namespace tallyrank
