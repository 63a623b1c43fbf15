#pragma once

// Files written so that a crash, a kill or an error leaves the old state or
// the new one: a new file written beside its target, synced and renamed over
// it (the folder synced after), or a file appended to under an exclusive
// lock, cut back to its old size when the append fails. Names are bytes, as
// the system takes them. Failures are FileError: the system's error number
// and the file's name.

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

namespace tallyrank {
namespace platform {

/// A failed call on a file: the error number (code().value(), 0 for a file
/// of the wrong kind) and the names of the file (empty where the call took a
/// descriptor) and, for a rename, of the second one.
class FileError : public std::system_error {
public:
    FileError(int code, std::string path, const char* what, std::string path2 = {});

    const std::string& path() const { return path_; }
    const std::string& path2() const { return path2_; }

private:
    std::string path_;
    std::string path2_;
};

/// A temporary file that its folder refused (as FileError, for the temporary name).
class TemporaryRefused : public FileError {
public:
    using FileError::FileError;
};

/// A file that is not a regular one where a save or a load wants one; `kind`
/// names it ("a FIFO", "a character device", ...).
class NotRegular : public std::runtime_error {
public:
    explicit NotRegular(const char* kind) : std::runtime_error(kind) {}
};

enum class FileKind { regular, folder, fifo, char_device, block_device, socket, link, other };

/// "a FIFO", "a socket", ... for what is not a regular file or a folder.
const char* kind_name(FileKind kind);

struct Status {
    FileKind kind = FileKind::other;
    std::uint32_t mode = 0;  // permission bits
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
};

/// An open file, closed when this goes.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    ~File() { close(); }
    File(File&& other) noexcept : fd_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close() noexcept;

private:
    int fd_ = -1;
};

/// `path` with every symbolic link in it followed and made absolute; a
/// missing part (or a link to one) is kept as named, so the name a new file
/// gets follows the links as far as they lead.
std::string resolved(const std::string& path);

/// The folder part of a name ("" for none).
std::string folder_of(const std::string& path);

/// The status of the file at `path` (a link followed); false where there is
/// no such file. Throws FileError for other failures.
bool status_of(const std::string& path, Status& out);

/// The status of the open file `fd`.
Status status(int fd);

/// Where a save to `path` goes: the file a link leads to, and its status
/// where it exists (`exists` false otherwise). A name that ends with a
/// separator is refused with EISDIR, a folder with EISDIR, another file that
/// is not a regular one with NotRegular.
struct SaveTarget {
    std::string path;
    bool exists = false;
    Status status;
};
SaveTarget save_target(const std::string& path);

/// `path` opened for reading without blocking (a FIFO would wait for a
/// writer), then refused unless a regular file (EISDIR for a folder,
/// NotRegular otherwise) and made blocking.
File open_regular(const std::string& path);

/// `path` opened to read and write, never through a link; an invalid file
/// where that fails (no error).
File open_existing(const std::string& path);

/// A new file beside `target`, created with `mode` (less the umask) under a
/// name no other file has and within 255 bytes however long the target's:
/// ".<name>.<12 hex digits>.tmp", never through a link.
struct Temporary {
    std::string path;
    File file;
};
Temporary create_beside(const std::string& target, int mode);

/// Gives the file `fd` (named `path`) the permission bits of `like`, and its
/// owner where the process may set it (Windows: its read-only flag).
void keep_status(int fd, const std::string& path, const Status& like);

/// Flushes the file's bytes to the disk.
void sync(int fd);

/// Renames `from` over `to`.
void replace(const std::string& from, const std::string& to);

/// Removes the file, if it can.
void remove_quietly(const std::string& path) noexcept;

/// Makes a rename in `folder` durable; folders that cannot be opened or
/// synced are left alone (the rename itself has happened).
void sync_folder(const std::string& folder);

/// Takes an exclusive advisory lock of `fd` without waiting; false where
/// another holds it or the system has no such locks.
bool try_lock(int fd);

/// Whether this system has advisory locks (else every save writes anew).
bool has_locks();

/// Cuts the file back to `size` bytes.
void truncate(int fd, std::uint64_t size);

/// Writes a new file in place of the save target `to`: write(fd, status of
/// the new file) into a temporary file beside it (given the permission bits
/// and owner of the file it replaces, else the umask's), then synced,
/// `before_rename(fd)` run, the file renamed over `to.path` and the folder
/// synced. On any failure (an exception of any kind) the temporary file is
/// removed and the old file is as it was.
void write_replacing(const SaveTarget& to, const std::function<void(int, const Status&)>& write,
                     const std::function<void(int)>& before_rename = {});

/// Called before each system call the calls above (and write_at) make, with
/// the call's name ("open", "write", "fsync", "flock", "replace", "stat",
/// "ftruncate", ...) and the file's name where it has one: a test's way to
/// fail or stop at any step. A FileError it throws fails the call as the
/// system would with that error number; any other exception propagates from
/// that point. None by default.
using CallHook = std::function<void(const char* call, const std::string& path)>;
void set_call_hook(CallHook hook);

/// Runs the hook for `call`: true, with errno set, where it fails the call.
bool injected(const char* call, const std::string& path = {});

/// Temporary names end with this instead of random digits (tests); empty
/// for random ones.
void set_fixed_suffix(std::string suffix);

}  // namespace platform
}  // namespace tallyrank
