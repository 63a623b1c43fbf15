// What reading an index file relies on, checked before a model is made
// from it: term numbers in range, lists ascending, rows within their
// sections, counts and codes in range, the state and the rules' sizes.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "index/format.hpp"
#include "index/index_file.hpp"
#include "model/registry.hpp"
#include "store/rows.hpp"

namespace tallyrank {

using namespace index_format;

namespace {

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

/// The number of parameters of a class, by name.
std::size_t parameter_count(const std::string& name) {
    std::vector<ParameterInfo> params;
    // An unknown class gives SIZE_MAX, a count no section reaches, so the comparison with the
    // stored parameters fails.
    return parameters_of(name, params) ? params.size() : SIZE_MAX;
}

}  // namespace

// Checks the parts asked for and throws std::invalid_argument at the first rule broken. The order
// matters: later steps index with numbers that earlier ones have bounded. check_rows subtracts
// neighbouring fill starts, so FILL_START is checked before it, and the vocabulary is cut at the
// ends that part_terms checks.
void IndexFile::check_structure(unsigned parts) {
    auto same_count = [&](Kind a, Kind b) {
        if (count(a) != count(b)) {
            bad(section_name(b) + " holds " + std::to_string(count(b)) + " items, " +
                section_name(a) + " " + std::to_string(count(a)));
        }
    };
    /// Ends ascending from 0 to `last`; `kind` holds one leading 0 if `leading`.
    auto check_ends = [&](Kind kind, bool leading, std::uint64_t last, const char* of) {
        const auto* e = items<std::uint64_t>(kind);
        const std::size_t n = count(kind);
        if (leading && (n == 0 || e[0] != 0)) {
            bad(section_name(kind) + ": must start with 0");
        }
        bool down = false;  // branch-free first; where, only when it fails
        for (std::size_t i = 1; i < n; ++i) {
            down |= e[i] < e[i - 1];
        }
        for (std::size_t i = 0; down && i < n; ++i) {
            if (e[i] < (i == 0 ? 0 : e[i - 1])) {
                bad(section_name(kind) + ": entry " + std::to_string(i) +
                    " is below the one before it");
            }
        }
        // An empty list counts as ending at 0, so it passes only if the section it measures is
        // empty as well.
        const std::uint64_t end = n == 0 ? 0 : e[n - 1];
        if (end != last) {
            bad(section_name(kind) + ": the last end is " + std::to_string(end) + ", " + of +
                " holds " + std::to_string(last));
        }
    };
    const std::size_t n_terms = count(TERM_ENDS);
    // Ids have 32 bits and no_term marks an empty slot in Vocab, so the number of terms has to
    // stay below it.
    if ((parts & part_terms) && n_terms >= no_term) {
        bad("too many terms");
    }
    auto check_terms = [&](Kind kind, bool distinct) {
        const auto* t = items<TermId>(kind);
        const std::size_t n = count(kind);
        // Terms below n_terms, and ascending (so distinct) where they must
        // be distinct, pass in one branch-free loop; anything else is looked
        // at term by term.
        TermId top = 0;
        bool down = false;
        for (std::size_t i = 0; i < n; ++i) {
            top = std::max(top, t[i]);
        }
        if (distinct) {
            for (std::size_t i = 1; i < n; ++i) {
                down |= t[i] <= t[i - 1];
            }
        }
        // An empty list in a file without terms fails this test, since 0 < 0 is false, and then
        // passes below, where the loop has nothing to look at.
        if (top < n_terms && !down) {
            return;
        }
        // Distinct keys need not ascend. With 10 terms, keys 5, 2, 9 set down and come here, where
        // seen finds no repeat and they pass; 5, 2, 5 is refused at its third key.
        std::vector<unsigned char> seen(distinct ? n_terms : 0, 0);
        for (std::size_t i = 0; i < n; ++i) {
            if (t[i] >= n_terms) {
                bad(section_name(kind) + ": term number " + std::to_string(t[i]) + " at " +
                    std::to_string(i) + " is not below the " + std::to_string(n_terms) + " terms");
            }
            if (distinct) {
                if (seen[t[i]]) {
                    bad(section_name(kind) + ": term number " + std::to_string(t[i]) +
                        " appears twice");
                }
                seen[t[i]] = 1;
            }
        }
    };

    if (parts & part_terms) {
        // Has to come before the loop below, which reads one stored value per parameter of the
        // class.
        if (count(PARAMS) != parameter_count(class_)) {
            bad(section_name(PARAMS) + ": " + std::to_string(count(PARAMS)) + " values, a " +
                class_ + " has " + std::to_string(parameter_count(class_)));
        }
        std::vector<ParameterInfo> params;
        parameters_of(class_, params);
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Parameters take 8 bytes each whatever their type; an integer one is read as such
            // here and must fit in 32 bits.
            if (params[i].integer && items<std::uint64_t>(PARAMS)[i] > UINT32_MAX) {
                bad(section_name(PARAMS) + ": " + params[i].name + " exceeds 2**32 - 1");
            }
        }
        // Term ends have no leading 0: the terms "ab" and "c" are stored as the ends 2 and 3, over
        // 3 bytes of text.
        check_ends(TERM_ENDS, false, count(TERM_BYTES), "section 'term bytes'");
    }
    if (parts & part_sections) {
        if (version_ >= 3) {
            // The segments are opened first because check_state adds up their classes and terms to
            // know how long the rule sections must be.
            open_segments();
            check_state();
        } else {
            check_ends(FREQ_START, true, count(FREQ_TERM), "section 'freq terms'");
            check_terms(FREQ_TERM, false);
            if (version_ == 1) {
                // Version 1 stores each count in full, so equal lengths are enough; version 2
                // stores bytes with escapes, which check_counts matches to their large values.
                same_count(FREQ_TERM, V1_FREQ_COUNT);
            } else {
                check_counts();
            }
        }
        for (Kind keys : {DF_KEYS, IDF_KEYS}) {
            // The values of a map are the kind right after its keys in the enum. read_maps relies
            // on the same pairing.
            same_count(keys, static_cast<Kind>(keys + 1));
            check_terms(keys, true);
        }
        if (has_term_parameter(class_) || version_ >= 3) {
            same_count(OPTK_KEYS, OPTK_VALUES);
            check_terms(OPTK_KEYS, true);
        }
        // The leading 0 also guarantees at least one item, without which the count of fills in
        // check_rows, one less than the items, would wrap around.
        check_ends(FILL_START, true, count(FILL_VAL), "section 'fill values'");

        same_count(TF_KEYS, version_ == 1 ? V1_TF_ROWS : TF_ROWS);
        check_terms(TF_KEYS, true);
        if (version_ == 1) {
            same_count(TF_DOC, V1_TF_VAL);
        }
        check_rows();
    }
    if (parts & part_vocab) {
        const auto* ends = items<std::uint64_t>(TERM_ENDS);
        const char* text = reinterpret_cast<const char*>(items<char>(TERM_BYTES));
        // A repeated term does not throw here: adopt returns its id, or no_term if there is none,
        // and twice_ keeps it. On a repeat adopt stops early, so the terms after it are not in the
        // hash slots.
        twice_ = vocab_.adopt(std::string(text, count(TERM_BYTES)),
                              std::vector<std::size_t>(ends, ends + n_terms));
    }
}

namespace {

/// A tf row's fields that checks and reads share, from either version.
struct RowFields {
    // The bound on the row's documents: each one listed must be below it, and a fill by document
    // must be at least this long.
    std::uint64_t size;
    std::uint64_t fill;  // index of its fill by document, or UINT64_MAX
    // Where the row's entries end in TF_DOC. A row begins where the one before it ended, so no
    // start is stored.
    std::uint64_t end;
    // Number of distinct weights in the row's table, or 0 for a row without one, as in all of
    // version 1.
    std::uint32_t table;
};

// Copies the record out with memcpy, since the section is read as plain bytes. The no_fill mark of
// later versions becomes UINT64_MAX, so callers test for one value whatever the version.
RowFields row_fields(const unsigned char* rows, std::size_t r, std::uint32_t version) {
    if (version == 1) {
        RowRecordV1 v;
        std::memcpy(&v, rows + sizeof v * r, sizeof v);
        return {v.size, v.fill, v.end, 0};
    }
    RowRecord v;
    std::memcpy(&v, rows + sizeof v * r, sizeof v);
    return {v.size, v.fill == no_fill ? UINT64_MAX : v.fill, v.end, v.table};
}

}  // namespace

// A count too large for its byte is stored as count_escape, with its entry number in
// FREQ_BIG_ENTRY and its real value in FREQ_BIG_COUNT. Counts 3, 300, 7 are the bytes 3, escape,
// 7, with entry 1 and value 300. The checks establish that escapes and large values match one to
// one.
void IndexFile::check_counts() {
    const Kind counts = FREQ_COUNT, entries = FREQ_BIG_ENTRY, big = FREQ_BIG_COUNT;
    if (count(counts) != count(FREQ_TERM)) {
        bad(section_name(counts) + " holds " + std::to_string(count(counts)) + " items, " +
            section_name(FREQ_TERM) + " " + std::to_string(count(FREQ_TERM)));
    }
    if (count(big) != count(entries)) {
        bad(section_name(big) + " holds " + std::to_string(count(big)) + " items, " +
            section_name(entries) + " " + std::to_string(count(entries)));
    }
    const auto* c = items<std::uint8_t>(counts);
    const auto* at = items<std::uint64_t>(entries);
    const auto* value = items<std::uint32_t>(big);
    const std::size_t n = count(counts);
    const std::size_t n_big = count(entries);
    std::size_t escapes = 0;
    for (std::size_t e = 0; e < n; ++e) {
        escapes += c[e] == count_escape;
    }
    // Equal numbers here, and below entries that strictly ascend and each point at an escape,
    // together mean that no escape is left without a value.
    if (escapes != n_big) {
        bad(section_name(counts) + ": " + std::to_string(escapes) + " counts of 255 or more, " +
            section_name(entries) + " holds " + std::to_string(n_big));
    }
    for (std::size_t i = 0; i < n_big; ++i) {
        // The range test comes first, because at[i] then indexes c.
        if (at[i] >= n || c[at[i]] != count_escape || (i > 0 && at[i] <= at[i - 1])) {
            bad(section_name(entries) + ": entry " + std::to_string(i) +
                " is not an escaped count, or not above the one before it");
        }
        // A value that fits in a byte must be stored there, so a count has only one form.
        if (value[i] < count_escape) {
            bad(section_name(big) + ": count " + std::to_string(value[i]) + " at " +
                std::to_string(i) + " fits in a byte");
        }
    }
}

// Walks the rows with two running ends, one in TF_DOC and one in TF_WEIGHTS. Each row must start
// from where the last one stopped, and after the last row both ends must meet the ends of their
// sections, so no entry or weight is left without a row.
void IndexFile::check_rows() {
    const Kind rows_kind = version_ == 1 ? V1_TF_ROWS : TF_ROWS;
    const auto* rows = items<unsigned char>(rows_kind);
    const auto* fill_start = items<std::uint64_t>(FILL_START);
    const std::size_t n_fills = count(FILL_START) - 1;
    const auto* doc = items<std::uint32_t>(TF_DOC);
    const std::size_t n_entries = count(TF_DOC);
    const auto* weights = items<unsigned char>(TF_WEIGHTS);
    const std::uint64_t n_weights = count(TF_WEIGHTS);
    std::uint64_t begin = 0;
    std::uint64_t weights_end = 0;
    for (std::size_t r = 0; r < count(rows_kind); ++r) {
        const RowFields row = row_fields(rows, r, version_);
        auto row_bad = [&](const std::string& what) {
            bad(section_name(rows_kind) + ": row " + std::to_string(r) + " " + what);
        };
        // An end below begin would make the unsigned length of the row wrap around to a huge
        // number.
        if (row.end < begin || row.end > n_entries) {
            row_bad("ends at " + std::to_string(row.end) + ", outside [" + std::to_string(begin) +
                    ", " + std::to_string(n_entries) + "]");
        }
        if (row.fill != UINT64_MAX) {
            if (row.fill >= n_fills) {
                row_bad("has fill " + std::to_string(row.fill) + " of " + std::to_string(n_fills));
            }
            // The index fill + 1 exists because fill is below n_fills, and the difference cannot
            // wrap because the starts were found ascending.
            if (fill_start[row.fill + 1] - fill_start[row.fill] < row.size) {
                row_bad("is longer than its fill");
            }
        }
        // An empty row has no last document to compare, so it is passed over.
        if (row.end > begin) {
            const std::uint32_t* d = doc + begin;
            const std::uint64_t n = row.end - begin;
            std::uint32_t down = 0;  // branch-free, so that it vectorises
            for (std::uint64_t e = 1; e < n; ++e) {
                down |= d[e - 1] >= d[e];
            }
            // Once the list strictly ascends its last document is the largest, so one comparison
            // with the size covers the whole row.
            if (down != 0 || d[n - 1] >= row.size) {
                row_bad("lists documents out of order or not below its size " +
                        std::to_string(row.size));
            }
        }
        // Version 1 keeps a value per entry in V1_TF_VAL, whose length check_structure compares
        // with TF_DOC, so there are no tables or codes to check.
        if (version_ != 1) {
            if (row.table > ListedWeights::max_table) {
                row_bad("has a table of " + std::to_string(row.table) + " weights, more than " +
                        std::to_string(ListedWeights::max_table));
            }
            const std::uint64_t n = row.end - begin;
            const std::uint64_t at = weights_start(weights_end);
            const std::uint64_t length = ListedWeights::bytes_of(row.table, n);
            // Written as a subtraction so that at + length cannot overflow: with 100 bytes, a
            // start of 96 and a length of 8, the test is 8 > 4 and the row is refused.
            if (at > n_weights || length > n_weights - at) {
                row_bad("has weights past the end of " + section_name(TF_WEIGHTS));
            }
            const std::size_t width = ListedWeights::width_of(row.table);
            // Without a table there are no codes, and with a full one of 256 or 65536 weights
            // every code of that width is valid, so both skip the scan.
            if (row.table != 0 && row.table < (width == 1 ? 256u : 65536u)) {
                // The codes follow the table, whose weights take 8 bytes each: for a table of 3
                // they start 24 bytes in.
                const unsigned char* code = weights + at + 8 * std::uint64_t{row.table};
                std::uint32_t top = 0;
                if (width == 1) {
                    for (std::uint64_t e = 0; e < n; ++e) {
                        top = std::max<std::uint32_t>(top, code[e]);
                    }
                } else {
                    for (std::uint64_t e = 0; e < n; ++e) {
                        std::uint16_t c;
                        std::memcpy(&c, code + 2 * e, 2);
                        top = std::max<std::uint32_t>(top, c);
                    }
                }
                if (n > 0 && top >= row.table) {
                    row_bad("codes weight " + std::to_string(top) + " of a table of " +
                            std::to_string(row.table));
                }
            }
            weights_end = at + length;
        }
        begin = row.end;
    }
    if (begin != n_entries) {
        bad(section_name(rows_kind) + ": rows end at " + std::to_string(begin) + ", " +
            section_name(TF_DOC) + " holds " + std::to_string(n_entries));
    }
    if (version_ != 1 && weights_end != n_weights) {
        bad(section_name(rows_kind) + ": the rows' weights end at " + std::to_string(weights_end) +
            ", " + section_name(TF_WEIGHTS) + " holds " + std::to_string(n_weights));
    }
}

// Builds the maps by pairing the i-th key with the i-th value. It compares no lengths itself, so
// it relies on check_structure having found keys and values equal in number and the keys distinct
// and in range.
void IndexFile::read_maps() {
    auto map_of = [&](Kind keys) {
        TermMap<double> out;
        const auto* v = items<double>(static_cast<Kind>(keys + 1));
        out.assign(items<TermId>(keys), count(keys), [v](std::size_t i, double& x) { x = v[i]; });
        return out;
    };
    df_ = map_of(DF_KEYS);
    idf_ = map_of(IDF_KEYS);
    if (has_term_parameter(class_) || version_ >= 3) {
        optk_set_ = map_of(OPTK_KEYS);
    }
    maps_read_ = true;
}

// Checks the state words, then that each section they govern has exactly the length they imply. It
// needs the segments open, and tests the number of words before reading one.
void IndexFile::check_state() {
    if (count(STATE) != STATE_WORDS) {
        bad(section_name(STATE) + ": " + std::to_string(count(STATE)) + " words, not " +
            std::to_string(STATE_WORDS));
    }
    const auto* state = items<std::uint64_t>(STATE);
    std::uint64_t classes = 0, terms = 0;
    for (const auto& s : segments_) {
        classes += s->classes();
        terms += s->terms();
    }
    // A length of 0 is how a section is required to be empty when the state says its content is
    // derived or not used.
    auto sized = [&](Kind kind, std::uint64_t n, const char* what) {
        if (count(kind) != n) {
            bad(section_name(kind) + " holds " + std::to_string(count(kind)) + " items, " + what +
                " " + std::to_string(n));
        }
    };
    const bool term_parameter = has_term_parameter(class_);
    // The class is asked through a fresh model whether it has weights by count; an unknown class
    // gives none.
    const auto made = make_model(class_);
    const bool counts = made != nullptr && count_rule(*made).weight != nullptr;
    // the tables of a rule by length or by count may be left to the class (version 5)
    const std::uint64_t tf_rule = state[TF_RULE] & ~tables_derived;
    const bool derived_tables = (state[TF_RULE] & tables_derived) != 0;
    // Each field is held against the class and version: rule 2 and a held optk_set need a term
    // parameter, rule 3 needs weights by count, an OPTK_HELD of 2 goes only with rule 2, and
    // derived tables need version 5, rule 1 or 3 and no term parameter.
    if (state[DL_DERIVED] > 1 || state[DF_DERIVED] > 1 ||
        (state[IDF_RULE] != 0 && !is_idf_kind(state[IDF_RULE])) || tf_rule > 3 ||
        state[OPTK_HELD] > 2 || (tf_rule == 2 && !term_parameter) || (tf_rule == 3 && !counts) ||
        (state[OPTK_HELD] != 0 && !term_parameter) || (state[OPTK_HELD] == 2 && tf_rule != 2) ||
        (derived_tables && (version_ < 5 || (tf_rule != 1 && tf_rule != 3) || term_parameter))) {
        bad(section_name(STATE) + ": a field is held in a way this file's class has none of");
    }
    std::uint64_t docs = 0;
    for (const auto& s : segments_) {
        docs += s->docs();
    }
    if (state[DL_DERIVED] != 0) {
        sized(DL, 0, "a dl of the segments' lengths");
        (void)docs;
    }
    // Only the keys are tested, here and for idf and optk_set: check_structure goes on to compare
    // keys with values, so the values must be empty too.
    if (state[DF_DERIVED] != 0) {
        sized(DF_KEYS, 0, "a df of the segments");
    }
    if (state[IDF_RULE] != 0) {
        sized(IDF_KEYS, 0, "an idf of the segments");
    }
    const bool by_length = tf_rule == 1;
    const bool by_term_k = tf_rule == 2;
    const bool by_count = tf_rule == 3;
    // Stored tables have one value per length class, summed over the segments. With 4 classes,
    // rule 1 needs 4 present, 4 absent and no norm values, rule 2 or 3 needs 4 norms alone, and
    // derived tables need none.
    const std::uint64_t held = derived_tables ? 0 : classes;
    const char* what = derived_tables ? "tables made at open" : "length classes";
    sized(RULE_PRESENT, by_length ? held : 0, what);
    sized(RULE_ABSENT, by_length ? held : 0, what);
    sized(RULE_NORM, by_term_k || by_count ? held : 0, what);
    if (by_count) {
        std::vector<ParameterInfo> params;
        parameters_of(class_, params);
        // Weights by count depend on at least one parameter and on no more than the class has.
        if (count(RULE_PARAMS) == 0 || count(RULE_PARAMS) > params.size()) {
            bad(section_name(RULE_PARAMS) + ": " + std::to_string(count(RULE_PARAMS)) +
                " values for a " + class_);
        }
    } else {
        sized(RULE_PARAMS, 0, "no count weights");
    }
    sized(RULE_TERM_K, by_term_k ? terms : 0, "terms of the segments");
    // A held value of 1 means a column with one value per term of each segment; 2 leaves the
    // column empty and goes with rule 2, whose per-term values are in RULE_TERM_K.
    sized(OPTK_COLUMN, state[OPTK_HELD] == 1 ? terms : 0, "terms of the segments");
    if (state[OPTK_HELD] != 0) {
        sized(OPTK_KEYS, 0, "an optk_set of the segments");
    }
}

}  // namespace tallyrank
