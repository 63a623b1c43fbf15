/*
 * Describes the layout of an index file and finds its current state. The kinds table and
 * sections_of say what sections exist, how wide their items are and which ones a version holds. A
 * file from version 4 on has several head slots, and newest_head picks the one with the highest
 * generation among those whose checksum holds. state_place and read_exactly then serve to locate a
 * stretch of the file with its chunk sums and to fetch bytes from it.
 */
#include "index/format.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "model/registry.hpp"
#include "platform/platform.hpp"
#include "util/xxhash64.hpp"

namespace tallyrank {
namespace index_format {

// Indexed by Kind, so the entries must stay in the order of the enum. Some names appear twice,
// since version 1 has kinds of its own: freq counts take 1 byte in one and 4 in the other.
const KindInfo kinds[KIND_END] = {
    {"?", 1},
    {"parameters", 8},
    {"term bytes", 1},
    {"term ends", 8},
    {"dl", 4},
    {"freq starts", 8},
    {"freq terms", 4},
    {"freq counts", 1},
    {"freq big entries", 8},
    {"freq big counts", 4},
    {"df keys", 4},
    {"df values", 8},
    {"idf keys", 4},
    {"idf values", 8},
    {"tf keys", 4},
    {"tf rows", 32},
    {"tf documents", 4},
    {"tf weights", 1},
    {"fill starts", 8},
    {"fill values", 8},
    {"optk_set keys", 4},
    {"optk_set values", 8},
    {"freq counts", 4},
    {"tf rows", 32},
    {"tf values", 8},
    {"state", 8},
    {"label", 1},
    {"segment table", 16},
    {"segments", 1},
    {"chunk sums", 8},
    {"rule present", 8},
    {"rule absent", 8},
    {"rule norm", 8},
    {"rule term k", 8},
    {"optk_set column", 8},
    {"rule parameters", 8},
};

// The sum is stored inside the head, at byte 56, so eight zero bytes are hashed in its place;
// otherwise it would depend on itself.
std::uint64_t head_checksum(const unsigned char* head) {
    xxh64::State sum;
    sum.update(head, 56);
    const std::uint64_t zero = 0;
    sum.update(&zero, 8);
    sum.update(head + header_size, head_slot - header_size);
    return sum.digest();
}

FilePlace state_place(std::uint64_t offset, std::uint64_t length, const unsigned char* sums) {
    FilePlace p;
    p.section = offset;
    p.length = length;
    // Rounded up, so a last partial chunk has its sum too: two chunks and one byte need 3 sums,
    // and a length of 0 needs none.
    auto held = std::make_shared<std::vector<std::uint64_t>>((length + chunk - 1) / chunk);
    for (std::size_t c = 0; c < held->size(); ++c) {
        (*held)[c] = get64(sums + 8 * c);
    }
    p.sums = std::move(held);
    return p;
}

// Returns the offset of the chosen head, or -1 if none is valid. The caller provides heads_end
// readable bytes.
long newest_head(const unsigned char* heads) {
    long best = -1;
    std::uint64_t newest = 0;
    // both heads of the file's version, which its first bytes give
    std::uint32_t file_version;
    std::memcpy(&file_version, heads + 8, 4);
    for (std::size_t at = 0; at < heads_end; at += head_slot) {
        const unsigned char* h = heads + at;
        std::uint32_t version;
        std::uint64_t sum, generation;
        std::memcpy(&version, h + 8, 4);
        std::memcpy(&sum, h + 56, 8);
        std::memcpy(&generation, h + generation_at, 8);
        // A head that was only partly written fails its checksum, which leaves the other to be
        // chosen. Testing best < 0 lets a generation of 0 win, and on equal generations the
        // earlier slot stays.
        if (std::memcmp(h, magic, sizeof magic) == 0 && version >= 4 && version == file_version &&
            sum == head_checksum(h) && (best < 0 || generation > newest)) {
            best = static_cast<long>(at);
            newest = generation;
        }
    }
    return best;
}

std::string section_name(std::size_t kind) {
    return std::string("section '") + kinds[kind].name + "'";
}

std::vector<Kind> sections_of(const std::string& class_name, std::uint32_t version) {
    std::vector<Kind> out;
    if (version == 1) {
        out = {PARAMS,        TERM_BYTES, TERM_ENDS, DL,         FREQ_START, FREQ_TERM,
               V1_FREQ_COUNT, DF_KEYS,    DF_VALUES, IDF_KEYS,   IDF_VALUES, TF_KEYS,
               V1_TF_ROWS,    TF_DOC,     V1_TF_VAL, FILL_START, FILL_VAL};
    } else if (version == 2) {
        // Relies on the kinds from PARAMS to FILL_VAL being consecutive in the enum.
        for (std::uint32_t k = PARAMS; k <= FILL_VAL; ++k) {
            out.push_back(static_cast<Kind>(k));
        }
    } else {  // 3 and 4
        // Returns at once, because the list already has the optk_set sections whatever the class;
        // the older versions add them below only for a class with a term parameter.
        return {PARAMS,        STATE,        LABEL,       TERM_BYTES, TERM_ENDS,   DL,
                SEGMENT_TABLE, SEGMENTS,     CHUNK_SUMS,  DF_KEYS,    DF_VALUES,   IDF_KEYS,
                IDF_VALUES,    TF_KEYS,      TF_ROWS,     TF_DOC,     TF_WEIGHTS,  FILL_START,
                FILL_VAL,      RULE_PRESENT, RULE_ABSENT, RULE_NORM,  RULE_TERM_K, RULE_PARAMS,
                OPTK_KEYS,     OPTK_VALUES,  OPTK_COLUMN};
    }
    if (has_term_parameter(class_name)) {
        out.push_back(OPTK_KEYS);
        out.push_back(OPTK_VALUES);
    }
    return out;
}

std::size_t place_of(Kind kind) {
    // The class name plays no part for version 4, so one list serves every class. A kind not in it
    // gets the list's length as its place.
    static const std::vector<Kind> order = sections_of("", 4);
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), kind) - order.begin());
}

bool read_exactly(int fd, unsigned char* out, std::size_t n, std::uint64_t offset) {
    for (std::size_t got = 0; got < n;) {
        // A read may return fewer bytes than asked for, so it is repeated from where it stopped.
        // Getting 0 counts as the end of the file, and out may then be partly filled.
        const std::size_t r = platform::read_at(fd, out + got, n - got, offset + got);
        if (r == 0) {
            return false;
        }
        got += r;
    }
    return true;
}

}  // namespace index_format
}  // namespace tallyrank
