#pragma once

// The layout of index files (docs/index-format.md): a 64-byte header, a table
// of sections, and the sections, each an array of fixed-size little-endian
// items at a multiple of 64 bytes. Up to version 3 the header and table come
// once, the sections one after another to the end of the file; from version
// 4 there are two heads (header, table, generation and file id) at fixed
// places, and a save to the file appends and then writes the head not in use.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/codec.hpp"
#include "store/segment.hpp"

namespace tallyrank {
namespace index_format {

constexpr char magic[8] = {'\x89', 'T', 'R', 'I', 'D', 'X', '\r', '\n'};
constexpr std::size_t header_size = 64;
constexpr std::size_t entry_size = 32;
constexpr std::size_t align = 64;
constexpr std::size_t class_field = 16;
constexpr std::uint32_t no_fill = UINT32_MAX;
/// A version 2 file's label: numbered 32, not by its place, after the last section.
constexpr std::uint32_t v2_label_number = 32;
/// Earlier versions' counts (FREQ_COUNT): a count below count_escape in its
/// byte, a larger one the byte count_escape and an entry of FREQ_BIG_ENTRY
/// and FREQ_BIG_COUNT.
constexpr std::uint8_t count_escape = 255;
/// The segments' bytes are checked a chunk at a time, on first use.
constexpr std::size_t chunk = std::size_t{1} << 16;

/// Version 4's heads: one at 0, one at head_slot; the sections come after both.
constexpr std::size_t head_slot = 960;
constexpr std::size_t heads_end = 2 * head_slot;
/// In a head, after its table: the generation (the newest sound head is the
/// file's state) and the file's id (given by the save that created it).
constexpr std::size_t generation_at = 928;
constexpr std::size_t file_id_at = 936;
/// The first bytes of the file (magic, version, sections), never rewritten.
constexpr std::size_t fixed_prefix = 16;

/// XXH64 of a version 4 head: bytes 0..56, eight zero bytes, then 64..960.
std::uint64_t head_checksum(const unsigned char* head);
/// The offset (0 or head_slot) of the newest sound head among the first
/// heads_end bytes of a version 4 file, or -1 when neither is sound.
long newest_head(const unsigned char* heads);

/// A place in the state whose segments section lies at `offset`, `length`
/// bytes long, with `sums` (one per chunk begun, little-endian): the state
/// recorded, the device, inode, file id and offset left to fill.
FilePlace state_place(std::uint64_t offset, std::uint64_t length, const unsigned char* sums);

/// Little-endian items read from a file's bytes.
using codec::get32;
using codec::get64;

inline std::uint64_t align_up(std::uint64_t n) { return (n + align - 1) / align * align; }

/// Every kind of section of every version.
enum Kind : std::uint32_t {
    PARAMS = 1,
    TERM_BYTES,
    TERM_ENDS,
    DL,
    FREQ_START,
    FREQ_TERM,
    FREQ_COUNT,
    FREQ_BIG_ENTRY,
    FREQ_BIG_COUNT,
    DF_KEYS,
    DF_VALUES,
    IDF_KEYS,
    IDF_VALUES,
    TF_KEYS,
    TF_ROWS,
    TF_DOC,
    TF_WEIGHTS,
    FILL_START,
    FILL_VAL,
    OPTK_KEYS,
    OPTK_VALUES,
    V1_FREQ_COUNT,
    V1_TF_ROWS,
    V1_TF_VAL,
    STATE,
    LABEL,
    SEGMENT_TABLE,
    SEGMENTS,
    CHUNK_SUMS,
    RULE_PRESENT,
    RULE_ABSENT,
    RULE_NORM,
    RULE_TERM_K,
    OPTK_COLUMN,
    RULE_PARAMS,
    KIND_END,
};

struct KindInfo {
    const char* name;
    std::uint32_t item;  // bytes per item
};

extern const KindInfo kinds[KIND_END];

/// "section 'tf rows'"
std::string section_name(std::size_t kind);

/// The sections a file of a version has, in order: the i-th is numbered
/// i + 1 in its table.
std::vector<Kind> sections_of(const std::string& class_name, std::uint32_t version);

/// The place (from 0) of section `kind` in the table of a version 3 or 4 file.
std::size_t place_of(Kind kind);

/// Reads n bytes of `fd` at `offset`; false where the file ends first.
bool read_exactly(int fd, unsigned char* out, std::size_t n, std::uint64_t offset);

/// The words of section 'state' (version 3): how each field is held. A
/// derived field follows the file's segments.
enum State : std::size_t {
    DL_DERIVED,  // 1: dl is the segments' lengths (section 'dl' empty)
    DF_DERIVED,  // 1: df is the segments' document counts
    IDF_RULE,    // 0: a map; else the IdfKind of a derived idf
    IDF_N,       // its N
    IDF_FLOOR,   // and the bits of its floor
    TF_RULE,     // 0: rows only; else the RowRule kind of derived rows beside them,
                 // with tables_derived where the file leaves out its tables
    OPTK_HELD,   // 0: a map; 1: section 'optk_set column'; 2: the rule's term k
    STATE_WORDS,
};

/// In state word TF_RULE, beside a rule by length or by count: the file
/// holds none of the rule's tables by length class (present and absent, or
/// norms), the class makes them at open from the file's parameters, avgdl
/// and the segments' length classes, as its set_tf does.
constexpr std::uint64_t tables_derived = 0x100;

/// A tf row as written: its size, fill, where its entries end, and the
/// table of its weights (ListedWeights).
struct RowRecord {
    std::uint64_t size;
    std::uint64_t fill_bits;
    std::uint64_t end;    // its entries end here in tf documents
    std::uint32_t fill;   // index of its fill by document, or no_fill
    std::uint32_t table;  // values in its weights' table, 0 for plain weights
};
static_assert(sizeof(RowRecord) == 32, "");

/// A tf row of a version 1 file.
struct RowRecordV1 {
    std::uint64_t size;
    std::uint64_t fill_bits;
    std::uint64_t fill;  // index of its fill by document, or 2**64 - 1
    std::uint64_t end;   // its entries end here in tf documents and values
};
static_assert(sizeof(RowRecordV1) == 32, "");

/// Where a row's weights start in tf weights: each row's at a multiple of 8.
inline std::uint64_t weights_start(std::uint64_t end_of_previous) {
    return (end_of_previous + 7) / 8 * 8;
}

}  // namespace index_format
}  // namespace tallyrank
