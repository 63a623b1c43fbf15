/*
 * Wraps the system's file, mapping and memory calls, with one of two sets of the same functions
 * compiled, Windows or POSIX. Reads and writes take their offset from the caller, and long
 * transfers are cut into steps. Failed file calls throw std::system_error, while a failed
 * allocation returns null and an unknown limit returns a negative value. Writing first runs the
 * hook of file_store.hpp, which can make it fail before any byte is written.
 */
#include "platform/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include "platform/file_store.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

namespace tallyrank {
namespace platform {

namespace {

// 1 GiB for one system call, which fits the DWORD count that ReadFile and WriteFile take; a 5 GiB
// write therefore needs at least five calls.
constexpr std::size_t largest_step = std::size_t{1} << 30;

[[noreturn]] void fail(int code, const char* what) {
    throw std::system_error(code, std::generic_category(), what);
}

}  // namespace

#if defined(_WIN32)

namespace {

HANDLE handle_of(int fd) {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        fail(EBADF, "a file descriptor");
    }
    return h;
}

[[noreturn]] void fail_windows(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Splits the offset into two 32-bit halves: 5 GiB (0x140000000) gives Offset 0x40000000 and
// OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

FileStatus file_status(int fd) {
    const HANDLE h = handle_of(fd);
    FileStatus out;
    out.regular = GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER size;
    if (out.regular) {
        if (!GetFileSizeEx(h, &size)) {
            fail_windows("reading a file's size");
        }
        out.size = static_cast<std::uint64_t>(size.QuadPart);
    }
    return out;
}

std::size_t read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
    OVERLAPPED o = at(offset);
    DWORD got = 0;
    if (!ReadFile(handle_of(fd), out, static_cast<DWORD>(std::min(n, largest_step)), &got, &o)) {
        // With an explicit offset, ReadFile reports a start at or past the end as an error, so it
        // is turned into the 0 that pread returns there.
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        fail_windows("reading a file");
    }
    return got;
}

void write_at(int fd, const void* data, std::size_t n, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    // Runs once per call, not per step, and even when n is 0; injected() has set errno when it
    // returns true.
    if (injected("write")) {
        fail(errno, "writing a file");
    }
    while (n > 0) {
        OVERLAPPED o = at(offset);
        DWORD done = 0;
        if (!WriteFile(handle_of(fd), p, static_cast<DWORD>(std::min(n, largest_step)), &done,
                       &o)) {
            fail_windows("writing a file");
        }
        p += done;
        n -= done;
        offset += done;
    }
}

Mapping::Mapping(int fd, std::size_t size) : size_(size) {
    // CreateFileMappingW refuses an empty file, so size 0 maps nothing and data() stays null.
    if (size == 0) {
        return;
    }
    HANDLE mapping = CreateFileMappingW(handle_of(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        fail_windows("mapping a file");
    }
    void* p = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    if (p == nullptr) {
        CloseHandle(mapping);
        fail_windows("mapping a file");
    }
    // Stored only after both steps succeed, since the destructor does not run when the constructor
    // throws.
    handle_ = mapping;
    data_ = static_cast<const unsigned char*>(p);
}

Mapping::~Mapping() {
    if (data_ != nullptr) {
        UnmapViewOfFile(data_);
        CloseHandle(static_cast<HANDLE>(handle_));
    }
}

void* allocate_aligned(std::size_t alignment, std::size_t n) {
    // At least one byte is requested, so null can only mean failure, not an empty request.
    return _aligned_malloc(n == 0 ? 1 : n, alignment);
}

// Blocks from _aligned_malloc must not go to plain free().
void free_aligned(void* p) { _aligned_free(p); }

double address_space_room() { return -1; }

void advise_huge_pages(const void*, std::size_t) {}

void release_free_memory() {}

#else  // POSIX

FileStatus file_status(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        fail(errno, "reading a file's status");
    }
    FileStatus out;
    out.regular = S_ISREG(st.st_mode);
    out.size = out.regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    return out;
}

// May return fewer than n bytes before the end of the file, so callers that need all n must loop;
// only an interrupted call is retried here.
std::size_t read_at(int fd, void* out, std::size_t n, std::uint64_t offset) {
    while (true) {
        const ssize_t got = ::pread(fd, out, std::min(n, largest_step), static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            fail(errno, "reading a file");
        }
    }
}

void write_at(int fd, const void* data, std::size_t n, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (injected("write")) {
        fail(errno, "writing a file");
    }
    while (n > 0) {
        const ssize_t done = ::pwrite(fd, p, std::min(n, largest_step), static_cast<off_t>(offset));
        if (done < 0) {
            // An interrupted pwrite wrote nothing, so the same bytes are tried again at the same
            // offset.
            if (errno == EINTR) {
                continue;
            }
            fail(errno, "writing a file");
        }
        p += done;
        n -= static_cast<std::size_t>(done);
        offset += static_cast<std::uint64_t>(done);
    }
}

Mapping::Mapping(int fd, std::size_t size) : size_(size) {
    if (size == 0) {
        return;
    }
    // size must not exceed the file's: mmap accepts more, but touching a page wholly past the end
    // raises SIGBUS, as it does if the file shrinks later.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        fail(errno, "mapping a file");
    }
    data_ = static_cast<const unsigned char*>(p);
}

Mapping::~Mapping() {
    if (data_ != nullptr) {
        ::munmap(const_cast<unsigned char*>(data_), size_);
    }
}

void* allocate_aligned(std::size_t alignment, std::size_t n) {
    void* p = nullptr;
    // posix_memalign returns its error instead of setting errno, and also refuses an alignment
    // that is not a multiple of sizeof(void*); both cases end as null.
    return ::posix_memalign(&p, alignment, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

void free_aligned(void* p) { std::free(p); }

double address_space_room() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    // The first field is the process's total virtual size in pages, which is what RLIMIT_AS
    // bounds; where the file cannot be read, the result is -1.
    std::ifstream statm("/proc/self/statm");
    double pages = -1;
    if (!(statm >> pages)) {
        return -1;
    }
    const double used = pages * static_cast<double>(sysconf(_SC_PAGE_SIZE));
    // A 4 GiB limit with 262144 pages of 4096 bytes in use leaves 3 GiB. Clamped at 0 because a
    // negative result means no known limit.
    return std::max(0.0, static_cast<double>(limit.rlim_cur) - used);
}

void advise_huge_pages(const void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    // Rounds inward to whole 2 MiB pages, so memory outside the range is never advised: 6 MiB
    // starting at address 3 MiB gives 4 MiB to 8 MiB.
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
    if (bytes >= 2 * huge && first < last) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // only advice
    }
#else
    (void)p;
    (void)bytes;
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    // The argument 0 asks for no spare room to be kept at the top of the heap.
    malloc_trim(0);
#endif
}

#endif

}  // namespace platform
}  // namespace tallyrank
