// The documents of index files of versions 1 and 2: freq as a run of
// entries per document (term number and count), turned into a segment.

#include <stdexcept>
#include <string>

#include "index/format.hpp"
#include "index/index_file.hpp"
#include "util/describe.hpp"

namespace tallyrank {

using namespace index_format;

namespace {

// Rebuilds the documents of an older file as a single segment. Each document's entries are walked
// in order, the file's term numbers are mapped to the builder's own, and a term listed twice in
// one document is refused.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

}  // namespace

Corpus IndexFile::corpus_of_entries() const {
    const auto* start = items<std::uint64_t>(FREQ_START);
    const auto* term = items<TermId>(FREQ_TERM);
    const std::size_t docs = count(FREQ_START) - 1;
    const auto* v1_count = items<std::uint32_t>(V1_FREQ_COUNT);
    const auto* byte_count = items<std::uint8_t>(FREQ_COUNT);
    const auto* big_entry = items<std::uint64_t>(FREQ_BIG_ENTRY);
    const auto* big_count = items<std::uint32_t>(FREQ_BIG_COUNT);
    std::size_t big = 0;
    SegmentBuilder builder;
    std::vector<TermId> id_of(vocab_.size(), no_term);
    // The last document each term was seen in, so a repeat is found without clearing anything
    // between documents. SIZE_MAX stands for none yet.
    std::vector<std::size_t> last_doc(vocab_.size(), SIZE_MAX);
    for (std::size_t d = 0; d < docs; ++d) {
        for (std::uint64_t e = start[d]; e < start[d + 1]; ++e) {
            std::uint32_t c;
            if (version_ == 1) {
                c = v1_count[e];
            } else if (byte_count[e] != count_escape) {
                c = byte_count[e];
            } else {
                // Escaped counts are stored in entry order, so one running index finds them: the
                // third escape met reads big_count[2].
                c = big_count[big++];
            }
            (void)big_entry;
            const TermId t = term[e];
            if (last_doc[t] == d) {
                bad("freq lists the term " + describe_term(vocab_.term(t)) + " twice in document " +
                    std::to_string(d));
            }
            last_doc[t] = d;
            // Interned at first use, so a vocabulary term that no document holds does not enter
            // the segment.
            if (id_of[t] == no_term) {
                id_of[t] = builder.intern(vocab_.term(t));
            }
            builder.add(id_of[t], c);
        }
        builder.end();
    }
    return docs == 0 ? Corpus() : Corpus({builder.finish()});
}

}  // namespace tallyrank
