#pragma once

// Index files: a model in the engine's own form, little-endian, every
// section 64-byte aligned and checksummed, so that a mapped file is used in
// place. The documents are segments read where they lie, checked a chunk at
// a time on first use; the derived fields are the rules they follow; any
// other field is held as maps and rows. docs/index-format.md describes the
// layout. The parts: format.hpp (layout), writer.cpp, reader.cpp (opening,
// the header and the checksums), checks.cpp (what reading relies on),
// legacy.cpp (the documents of files of versions 1 and 2).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/corpus.hpp"
#include "store/segment.hpp"
#include "store/terms.hpp"

namespace tallyrank {

class Base;

constexpr std::uint32_t index_format_version = 5;

/// The bytes of an index file: mapped read-only, or read into memory. Arrays
/// that view them keep them alive.
class IndexBytes {
public:
    virtual ~IndexBytes() = default;
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

protected:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

/// The class name of a model as written in index files: "Base", "BM25", ...
std::string index_class_name(const Base& model);

/// The file a save writes or a load reads, as the system knows it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

/// What a save wrote: the head that makes it the file's state (written by
/// the save itself into a new file; by the caller, once the rest is on disk,
/// into a file appended to), and where the segments now lie.
struct IndexWrite {
    std::vector<unsigned char> head;
    std::uint64_t head_at = 0;
    std::vector<std::pair<std::shared_ptr<const Segment>, FilePlace>> placed;

    /// Records the segments' places, once the head is on disk: a later save
    /// to the file leaves them where they are.
    void commit() const;
};

/// Told the bytes a save has written so far, every megabyte or so.
using WriteProgress = std::function<void(std::uint64_t)>;

/// Writes the model to the new, empty file `fd` (whose identity is `who`),
/// with `label` (any bytes) in a section of its own. The caller holds a read
/// of the model. Throws std::system_error when writing fails, and Corrupt
/// (naming the file it came from), before writing, for a damaged chunk of a
/// segment read from a file.
IndexWrite write_index(int fd, const Base& model, const std::string& label = {},
                       FileIdentity who = {}, const WriteProgress& progress = {});

/// Appends the model to the index file `fd` of `size` bytes (identity `who`,
/// open for writing and locked by the caller, `size` read under the lock):
/// the segments the file holds already, where it holds the bytes of the
/// state their places were recorded in, are left in place, the others and
/// the small sections written after its end. Returns false, having written
/// nothing, where that is not possible or not worth it (another format or
/// class, no segment of this file, a head at the last generation, or more
/// dead bytes than live ones after it): the file is then rewritten whole.
/// Segment bytes read from a file are checked before they are copied
/// (Corrupt, naming that file). The caller writes `out.head` at
/// `out.head_at` once the rest is on disk.
bool append_index(int fd, const Base& model, const std::string& label, FileIdentity who,
                  std::uint64_t size, IndexWrite& out, const WriteProgress& progress = {});

/// Saves the model to the index file at `path` (a link followed): by
/// appending (append_index) where the file holds some of its segments and no
/// other save holds its lock, the appended bytes cut off again if the save
/// fails before its head is written; else (and always with `anew`) into a new
/// file beside it, synced, `before_rename(fd)` run, and renamed over it. A
/// crash, a kill or an error leaves the old state or the new one. Throws
/// platform::FileError and platform::NotRegular for the file, and what
/// write_index throws.
void save_index_file(const std::string& path, const Base& model, const std::string& label,
                     bool anew, const WriteProgress& progress = {},
                     const std::function<void(int)>& before_rename = {});

/// Where a section lies in the file.
struct IndexSection {
    std::uint32_t kind = 0;
    std::uint32_t item = 0;  // bytes per item
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t checksum = 0;
};

/// Checks the segments' bytes a chunk at a time, each against its stored
/// checksum, the first time a read touches it (on any thread).
class ChunkVerifier final : public Verifier {
public:
    ChunkVerifier() = default;
    ChunkVerifier(const unsigned char* base, std::size_t size, const unsigned char* sums);
    void check(const unsigned char* p, std::size_t n) const override;
    /// Checks every chunk.
    void check_all() const { check(base_, size_); }

private:
    const unsigned char* base_ = nullptr;
    std::size_t size_ = 0;
    const unsigned char* sums_ = nullptr;
    std::unique_ptr<std::atomic<std::uint64_t>[]> done_;  // a bit per chunk
};

/// An index file read and checked: the header and section table before the
/// file is mapped or read, then every checksum but the segments' (checked as
/// they are used) and every invariant that using its arrays in place relies
/// on. Raises std::invalid_argument naming what is wrong, std::system_error
/// when the file cannot be read.
class IndexFile {
public:
    /// Reads `fd`: mapped (shared, read-only) when `map`, else copied into
    /// memory of the process. The errors of the segments' later use name
    /// the file as `name` (unless empty); with `who`, its segments record
    /// their places in it.
    static IndexFile open(int fd, bool map, const std::string& name = {},
                          const FileIdentity* who = nullptr);

    const std::string& model_class() const { return class_; }
    std::uint32_t version() const { return version_; }
    /// The label section's bytes (empty where the file has none).
    std::string label() const;

    /// Moves the file's model into `model`, a fresh object of model_class().
    void fill(Base& model);

    /// Checks what open() leaves to first use: every chunk of the segments
    /// against its checksum, and every segment's dictionary and postings.
    void verify_all() const;

private:
    struct Opened;  // the bytes and their verifier, kept alive together

    template <class T>
    const T* items(std::size_t section) const {
        return reinterpret_cast<const T*>(bytes_->data() + sections_[section].offset);
    }
    std::size_t count(std::size_t section) const;

    /// The first 64 bytes: magic, version, the table's size; returns the
    /// number of sections.
    std::uint32_t check_version(const unsigned char* h, std::size_t size);
    /// The head of a version 4 file: the newest sound one of its two.
    std::vector<unsigned char> read_heads(int fd, std::size_t size);
    /// The header and the section table `h` of a file of `size` bytes.
    void check_header(const unsigned char* h, std::size_t size);
    void check_contents();
    void check_checksums() const;
    /// Parts of check_structure, in the order they run, each relying on the
    /// ones before: parameters and term ends; the other sections; the terms
    /// interned into vocab_, distinct.
    enum Part : unsigned { part_terms = 1, part_sections = 2, part_vocab = 4, all_parts = 7 };
    void check_structure(unsigned parts = all_parts);
    /// Raises for a term held twice, found by part_vocab.
    void check_terms_distinct() const;
    void check_counts();
    void check_rows();
    /// The state words and the sizes of the rules' sections (version 3).
    void check_state();
    /// Reads the df, idf and optk_set maps into df_, idf_ and optk_set_.
    void read_maps();
    /// Opens the segments of a file of version 3.
    void open_segments();
    /// The documents of a file of version 1 or 2, from its freq entries.
    Corpus corpus_of_entries() const;
    /// A table per segment from a section of their concatenation (`per`:
    /// classes or terms of each).
    std::vector<std::vector<double>> tables(std::size_t kind, bool per_term) const;

    std::string name_;
    std::shared_ptr<Opened> opened_;
    std::shared_ptr<const IndexBytes> bytes_;
    std::string class_;
    std::uint64_t doc_n_ = 0;
    double avgdl_ = 0.0;
    std::uint32_t version_ = 0;
    std::uint64_t end_ = 0;      // the state's bytes: the file's, or less from version 4
    std::uint64_t head_at_ = 0;  // version 4: the head in use
    std::uint64_t file_id_ = 0;
    FileIdentity who_;
    bool placed_ = false;
    std::vector<IndexSection> sections_;  // by kind; item 0 where the file has none
    Vocab vocab_;
    TermId twice_ = no_term;  // a term the file holds twice, found by check_structure
    TermMap<double> df_, idf_, optk_set_;
    bool maps_read_ = false;
    std::vector<std::shared_ptr<const Segment>> segments_;
};

/// XXH64 of `n` bytes, the checksum of index files.
std::uint64_t index_checksum(const void* data, std::size_t n);

}  // namespace tallyrank
