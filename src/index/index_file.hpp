#pragma once

// Index files: a model in the engine's compact form (interned terms, the
// freq CSR, tf rows as fill plus listed entries), little-endian, every
// section 64-byte aligned and checksummed, so that a mapped file is used in
// place. docs/index-format.md describes the layout.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/terms.hpp"

namespace tallyrank {

class Base;

constexpr std::uint32_t index_format_version = 2;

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

/// Writes the model to `fd` from offset 0, with `label` (any bytes, none if
/// empty) in a section of its own. The caller holds a read of the model.
/// Throws std::system_error when writing fails.
void write_index(int fd, const Base& model, const std::string& label = {});

/// Where a section lies in the file.
struct IndexSection {
    std::uint32_t kind = 0;
    std::uint32_t item = 0;  // bytes per item
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t checksum = 0;
};

/// An index file read and checked: every checksum and every invariant that
/// using its arrays in place relies on. Raises std::invalid_argument naming
/// what is wrong, std::system_error when the file cannot be read.
class IndexFile {
public:
    /// Reads `fd` whole: mapped (shared, read-only) when `map`, else copied
    /// into memory of the process.
    static IndexFile open(int fd, bool map);

    const std::string& model_class() const { return class_; }

    /// The file's label section, empty if it has none.
    std::string label() const;

    /// Moves the file's model into `model`, a fresh object of model_class().
    void fill(Base& model);

private:
    template <class T>
    const T* items(std::size_t section) const;
    std::size_t count(std::size_t section) const;

    /// Checks the first 64 bytes: magic, version, the table's size; returns
    /// the number of sections.
    std::uint32_t check_version(const unsigned char* h, std::size_t size);
    /// Checks the header and the section table `h` (of a file of `size`
    /// bytes) and reads where the sections lie.
    void check_header(const unsigned char* h, std::size_t size);
    void check_contents();
    void check_checksums() const;
    /// Parts of check_structure, in the order they run, each relying on the
    /// ones before: parameters and term ends; the other sections; the terms
    /// interned into vocab_, distinct.
    enum Part : unsigned { part_terms = 1, part_sections = 2, part_vocab = 4, all_parts = 7 };
    void check_structure(unsigned parts = all_parts);
    /// Raises for a term held twice (a TermError), found by part_vocab.
    void check_terms_distinct() const;
    /// No document of freq lists a term twice.
    void check_documents(std::size_t n_terms) const;
    void check_counts();
    void check_rows();
    void check_rows_v1();
    /// Reads the df, idf and optk_set maps into df_, idf_ and optk_set_.
    void read_maps();
    void fill_freq(Base& model, const std::shared_ptr<const void>& keep) const;
    void fill_rows(Base& model, const std::shared_ptr<const void>& keep) const;

    std::shared_ptr<const IndexBytes> bytes_;
    std::string class_;
    std::uint64_t doc_n_ = 0;
    double avgdl_ = 0.0;
    std::uint32_t version_ = 0;
    std::vector<IndexSection> sections_;  // by kind; item 0 where the file has none
    Vocab vocab_;
    TermId twice_ = no_term;  // a term the file holds twice, found by check_structure
    TermMap<double> df_, idf_, optk_set_;
    bool maps_read_ = false;
};

/// XXH64 of `n` bytes, the checksum of index files.
std::uint64_t index_checksum(const void* data, std::size_t n);

}  // namespace tallyrank
