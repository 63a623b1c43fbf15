#pragma once

// The operating system's calls that the engine makes, in one place: file
// status, positioned reads and writes, read-only mappings, and what the
// process may still allocate. platform.cpp has a POSIX form and a Windows
// form. Failures are std::system_error with the system's error code.

#include <cstddef>
#include <cstdint>

namespace tallyrank {
namespace platform {

struct FileStatus {
    bool regular = false;
    std::uint64_t size = 0;
};

/// The status of the open file `fd`.
FileStatus file_status(int fd);

/// Reads up to n bytes at `offset`; the bytes read, 0 at the end of the file.
std::size_t read_at(int fd, void* out, std::size_t n, std::uint64_t offset);

/// Writes n bytes at `offset`, all of them.
void write_at(int fd, const void* data, std::size_t n, std::uint64_t offset);

/// A read-only view of the first `size` bytes of an open file, shared with
/// every other process that maps it; the file may be closed meanwhile.
class Mapping {
public:
    Mapping(int fd, std::size_t size);
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    void* handle_ = nullptr;  // the mapping object, where the system has one
};

/// n bytes aligned to `alignment` (a power of two), freed by free_aligned;
/// null when there is no room.
void* allocate_aligned(std::size_t alignment, std::size_t n);
void free_aligned(void* p);

/// What the process's address-space limit leaves; a negative value when no
/// limit is known.
double address_space_room();

/// Asks for huge pages under [p, p + bytes) where the system takes such
/// advice; nothing otherwise.
void advise_huge_pages(const void* p, std::size_t bytes);

/// Hands memory that the C library's heap holds free back to the system,
/// where it can.
void release_free_memory();

}  // namespace platform
}  // namespace tallyrank
