/*
 * Reads file status, opens files and saves by writing a temporary file that is then renamed over
 * the target. A save first turns the given name into a resolved target with its status, and the
 * replacing step relies on that pair. Failures travel through errno to one throwing helper, so
 * errno must still be intact when it is called. Many system calls first consult a process-wide
 * hook that can make them fail with a chosen error. The Windows and POSIX halves supply the same
 * set of primitives, and the shared code before and after them is built on these.
 */
#include "platform/file_store.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <utility>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#endif

namespace tallyrank {
namespace platform {

namespace {

CallHook& hook() {
    static CallHook h;
    return h;
}

std::string& fixed_suffix() {
    static std::string s;
    return s;
}

// Takes the code from errno, so call it straight after the failed call or after setting errno by
// hand.
[[noreturn]] void fail(const char* what, const std::string& path = {}, std::string path2 = {}) {
    throw FileError(errno, path, what, std::move(path2));
}

bool ends_with_separator(const std::string& path) {
#if defined(_WIN32)
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
#else
    return !path.empty() && path.back() == '/';
#endif
}

/// The last part of a name, cut to 48 characters (a character being a UTF-8
/// sequence), so that a temporary name stays within 255 bytes.
std::string short_base(const std::string& path) {
    const std::size_t slash = path.find_last_of(
#if defined(_WIN32)
        "/\\"
#else
        "/"
#endif
    );
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t chars = 0, end = 0;
    for (; end < base.size(); ++end) {
        // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) are counted, and the loop
        // stops at the 49th, so no character is split. At four bytes each, 48 characters take 192
        // bytes; two dots, 12 random digits and ".tmp" bring the name to 210.
        if ((static_cast<unsigned char>(base[end]) & 0xC0) != 0x80 && chars++ == 48) {
            break;
        }
    }
    return base.substr(0, end);
}

std::string random_suffix() {
    // A fixed suffix makes temporary names predictable, and then each attempt of create_beside
    // tries the same name.
    if (!fixed_suffix().empty()) {
        return fixed_suffix();
    }
    // One engine per thread, so drawing a suffix needs no lock; two 32-bit draws make up the
    // 64-bit seed.
    static thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }()};
    static const char digits[] = "0123456789abcdef";
    std::string out(12, '0');
    std::uint64_t bits = engine();
    for (char& c : out) {
        // The lowest four bits come first: bits 0x2f give "f2" and then ten zeros. Twelve digits
        // use 48 of the 64 bits.
        c = digits[bits & 15];
        bits >>= 4;
    }
    return out;
}

FileKind kind_of_mode(unsigned mode) {
    if (S_ISREG(mode)) {
        return FileKind::regular;
    }
    if (S_ISDIR(mode)) {
        return FileKind::folder;
    }
#if !defined(_WIN32)
    if (S_ISFIFO(mode)) {
        return FileKind::fifo;
    }
    if (S_ISCHR(mode)) {
        return FileKind::char_device;
    }
    if (S_ISBLK(mode)) {
        return FileKind::block_device;
    }
    if (S_ISSOCK(mode)) {
        return FileKind::socket;
    }
    if (S_ISLNK(mode)) {
        return FileKind::link;
    }
#else
    if ((mode & _S_IFMT) == _S_IFCHR) {
        return FileKind::char_device;
    }
#endif
    return FileKind::other;
}

/// Refuses what is not a regular file: EISDIR for a folder, NotRegular else.
void need_regular(const Status& st, const std::string& path) {
    if (st.kind == FileKind::folder) {
        // No system call has failed here, so errno is set for fail to pick up.
        errno = EISDIR;
        fail("not a regular file", path);
    }
    if (st.kind != FileKind::regular) {
        throw NotRegular(kind_name(st.kind));
    }
}

}  // namespace

// The code is an errno value in the generic category, which lets injected copy it back into errno
// unchanged.
FileError::FileError(int code, std::string path, const char* what, std::string path2)
    : std::system_error(code, std::generic_category(), what),
      path_(std::move(path)),
      path2_(std::move(path2)) {}

const char* kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::fifo:
            return "a FIFO";
        case FileKind::char_device:
            return "a character device";
        case FileKind::block_device:
            return "a block device";
        case FileKind::socket:
            return "a socket";
        // Regular files and folders would also end up here, but need_regular deals with both
        // before it asks for a name.
        default:
            return "a special file";
    }
}

File& File::operator=(File&& other) noexcept {
    // On self-assignment, close() would drop the very descriptor that is to be kept. Otherwise
    // release() takes it from the other object, so that a single File closes it.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void set_call_hook(CallHook h) { hook() = std::move(h); }

// Asks the hook whether a call should fail. A FileError from the hook becomes errno and true, and
// callers then skip the real call through || or ?:. If the hook returns normally, or none is set,
// the real call goes ahead; other exceptions pass through.
bool injected(const char* call, const std::string& path) {
    if (!hook()) {
        return false;
    }
    try {
        hook()(call, path);
    } catch (const FileError& e) {
        errno = e.code().value();
        return true;
    }
    return false;
}

void set_fixed_suffix(std::string suffix) { fixed_suffix() = std::move(suffix); }

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of(
#if defined(_WIN32)
        "/\\"
#else
        "/"
#endif
    );
    if (slash == std::string::npos) {
        return {};
    }
    // Drops the separators between folder and name: "/a/b" and "/a//b" both give "/a", while "/x"
    // has nothing before its slash and gives "/". Only '/' is dropped, so a backslash stays at the
    // end, which create_beside allows for.
    const std::size_t end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? path.substr(0, 1) : path.substr(0, end + 1);
}

SaveTarget save_target(const std::string& path) {
    // Checked before resolving, because on POSIX the resolved name has lost its trailing
    // separator.
    if (ends_with_separator(path)) {  // a folder's name
        errno = EISDIR;
        fail("a folder's name", path);
    }
    SaveTarget out;
    // On POSIX links are followed here, so the later rename replaces the file a link points to and
    // leaves the link in place.
    out.path = resolved(path);
    out.exists = status_of(out.path, out.status);
    if (out.exists) {
        // Errors carry the name as the caller gave it, not the resolved one.
        need_regular(out.status, path);
    }
    return out;
}

// The target keeps its old content until replace succeeds, and any earlier failure removes the
// temporary file and is rethrown. A failure of sync_folder comes after the rename, when the new
// content is already in place.
void write_replacing(const SaveTarget& to, const std::function<void(int, const Status&)>& write,
                     const std::function<void(int)>& before_rename) {
    // A replacement starts private to its owner until keep_status copies the old mode. A new file
    // asks for 0666, which the umask narrows on POSIX.
    Temporary temp = create_beside(to.path, to.exists ? 0600 : 0666);
    try {
        if (to.exists) {
            keep_status(temp.file.fd(), temp.path, to.status);
        }
        write(temp.file.fd(), status(temp.file.fd()));
        // The data must reach the disk before the rename, or a crash could leave the target's name
        // on an incomplete file.
        sync(temp.file.fd());
        if (before_rename) {
            before_rename(temp.file.fd());
        }
        // Closed first because Windows does not in general rename or delete a file that is still
        // open. The same holds for the cleanup below, where a second close does nothing.
        temp.file.close();
        replace(temp.path, to.path);
    } catch (...) {
        temp.file.close();
        remove_quietly(temp.path);
        throw;
    }
    sync_folder(folder_of(to.path));
}

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& path) {
    // The conversion call treats a zero length as an error, so an empty name is answered here.
    if (path.empty()) {
        return {};
    }
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    // The length was passed explicitly, so n counts no terminating null and the string has exactly
    // the converted size.
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& path) {
    if (path.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

Status from_stat(const struct _stat64& st) {
    Status out;
    out.kind = kind_of_mode(st.st_mode);
    out.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

int stat_name(const std::string& path, Status& out) {
    struct _stat64 st;
    if (::_wstat64(wide(path).c_str(), &st) != 0) {
        return -1;
    }
    out = from_stat(st);
    return 0;
}

int stat_fd(int fd, Status& out) {
    struct _stat64 st;
    if (::_fstat64(fd, &st) != 0) {
        return -1;
    }
    out = from_stat(st);
    return 0;
}

int open_for_reading(const std::string& path) {
    // Binary mode prevents line-end translation, and the last flag keeps child processes from
    // inheriting the descriptor.
    return ::_wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

// open_for_reading sets no non-blocking flag on Windows, so there is nothing to undo.
int make_blocking(int) { return 0; }

int open_new(const std::string& path, int mode) {
    // _O_EXCL fails with EEXIST when the name is taken, which create_beside needs in order to try
    // another. Of the mode only the owner's write bit counts.
    return ::_wopen(wide(path).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    (mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD);
}

constexpr const char* separator = "\\";

}  // namespace

void File::close() noexcept {
    if (fd_ >= 0) {
        ::_close(fd_);
        fd_ = -1;
    }
}

std::string resolved(const std::string& path) {
    const std::wstring given = wide(path);
    // With no buffer, the call returns the size including the terminating null; the second call
    // returns the length without it. For "C:\a" these are 5 and 4, and the resize drops the extra
    // character.
    const DWORD n = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return path;
    }
    std::wstring out(n, L'\0');
    const DWORD got = GetFullPathNameW(given.c_str(), n, out.data(), nullptr);
    out.resize(got);
    return narrow(out);
}

File open_existing(const std::string&) { return File(); }

void keep_status(int, const std::string& path, const Status& like) {
    // Only the read-only state can be carried over: 0644 gives a writable file, 0444 a read-only
    // one.
    const int mode = (like.mode & 0200) ? _S_IREAD | _S_IWRITE : _S_IREAD;
    if (injected("chmod", path) || ::_wchmod(wide(path).c_str(), mode) != 0) {
        fail("setting a file's mode", path);
    }
}

void sync(int fd) {
    if (injected("fsync") || ::_commit(fd) != 0) {
        fail("flushing a file");
    }
}

void replace(const std::string& from, const std::string& to) {
    if (injected("replace", from)) {
        fail("renaming a file", from, to);
    }
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // MoveFileExW reports through GetLastError and leaves errno alone, so a code is set by
        // hand. An injected failure has its own branch above to keep the errno it chose.
        errno = EACCES;
        fail("renaming a file", from, to);
    }
}

void remove_quietly(const std::string& path) noexcept { ::_wunlink(wide(path).c_str()); }

void sync_folder(const std::string&) {}

// Locking is not offered on Windows: has_locks says so, and an attempt reports failure.
bool try_lock(int) { return false; }

bool has_locks() { return false; }

void truncate(int fd, std::uint64_t size) {
    if (injected("ftruncate") || ::_chsize_s(fd, static_cast<__int64>(size)) != 0) {
        fail("truncating a file");
    }
}

#else  // POSIX

namespace {

Status from_stat(const struct stat& st) {
    Status out;
    out.kind = kind_of_mode(st.st_mode);
    // Only the nine permission bits are kept, so keep_status does not carry set-user-ID,
    // set-group-ID or sticky bits to the new file.
    out.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
    out.uid = static_cast<std::uint32_t>(st.st_uid);
    out.gid = static_cast<std::uint32_t>(st.st_gid);
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
}

std::string join(const std::string& a, const std::string& b) {
    // An absolute second part replaces the first, as in the shell's view of a path; an empty first
    // part adds no separator.
    if (a.empty() || (!b.empty() && b[0] == '/')) {
        return b;
    }
    return a.back() == '/' ? a + b : a + "/" + b;
}

/// (head, tail) as the last separator splits the name.
std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
    std::string head = path.substr(0, cut), tail = path.substr(cut);
    // Trailing slashes go unless the head is nothing but slashes: "/a/b" splits into "/a" and "b",
    // but "/a" into "/" and "a".
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        head.erase(head.find_last_not_of('/') + 1);
    }
    return {head, tail};
}

/// The name with "." and ".." parts and repeated separators taken out.
std::string normalised(const std::string& path) {
    if (path.empty()) {
        return ".";
    }
    const bool absolute = path[0] == '/';
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A ".." with nothing to cancel is kept in a relative name and dropped at the root:
            // "a/../../b" becomes "../b", and "/../b" becomes "/b".
            if ((!absolute && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
                parts.push_back(part);
            } else if (!parts.empty()) {
                parts.pop_back();
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i ? "/" : "") + parts[i];
    }
    return out.empty() ? "." : out;
}

/// `rest` resolved onto the resolved `path`, links followed; false (the
/// rest appended as it is) at a loop of links.
bool join_resolved(std::string& path, std::string rest,
                   std::map<std::string, std::pair<bool, std::string> >& seen) {
    // An absolute link target starts again from the root and discards the folder reached so far.
    if (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
        path = "/";
    }
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!path.empty()) {
                auto [head, tail] = split(path);
                // The path so far has its links resolved, so cutting its last part gives the real
                // parent. If it ends in "..", there is nothing to cut and one more is added: ".."
                // becomes "../..".
                path = tail == ".." ? join(join(head, ".."), "..") : head;
            } else {
                path = "..";
            }
            continue;
        }
        const std::string next = join(path, name);
        struct stat st;
        // A name that cannot be examined is appended like an ordinary one, so a file that does not
        // exist yet can still be resolved.
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            path = next;
            continue;
        }
        const auto known = seen.find(next);
        if (known != seen.end()) {
            // True marks a link already resolved, whose result is reused. False marks one still
            // being followed further up the recursion, so meeting it again means a loop.
            if (known->second.first) {
                path = known->second.second;
                continue;
            }
            path = join(next, rest);  // a loop
            return false;
        }
        // Must be entered before the recursion below, or a loop of links would recurse without
        // end.
        seen[next] = {false, {}};
        std::vector<char> link(PATH_MAX + 1);
        const ssize_t n = ::readlink(next.c_str(), link.data(), link.size());
        if (n < 0) {
            fail("reading a link", next);
        }
        // The path still names the folder holding the link, which is what a relative target refers
        // to. readlink adds no terminating null, hence the explicit length.
        if (!join_resolved(path, std::string(link.data(), static_cast<std::size_t>(n)), seen)) {
            // Each level appends its own unread rest. With d/x linking to y and d/y to x, "d/x/f"
            // stops at "d/x/" and comes back as "d/x/f".
            path = join(path, rest);
            return false;
        }
        seen[next] = {true, path};
    }
    return true;
}

int stat_name(const std::string& path, Status& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    out = from_stat(st);
    return 0;
}

int stat_fd(int fd, Status& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    out = from_stat(st);
    return 0;
}

/// Without blocking: a FIFO would wait for a writer.
int open_for_reading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Clears the one flag and writes the others back as they were.
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int open_new(const std::string& path, int mode) {
    // O_EXCL fails with EEXIST if the name exists in any form, a link included, so an existing
    // file is never opened or cut short here.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

constexpr const char* separator = "/";

}  // namespace

void File::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::string resolved(const std::string& path) {
    std::map<std::string, std::pair<bool, std::string> > seen;
    std::string out;
    join_resolved(out, path, seen);
    // Only a relative result needs the current folder, so an absolute name resolves even when that
    // folder cannot be read.
    if (out.empty() || out[0] != '/') {
        std::vector<char> here(PATH_MAX + 1);
        if (::getcwd(here.data(), here.size()) == nullptr) {
            fail("reading the current folder");
        }
        out = join(here.data(), out);
    }
    // Runs after the links are followed; removing ".." from the text earlier could lead to a
    // different folder.
    return normalised(out);
}

File open_existing(const std::string& path) {
    // Does not throw: on failure the File holds -1 and errno tells why. A link as the last part of
    // the name is refused by O_NOFOLLOW.
    return File(injected("open", path) ? -1
                                       : ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
}

void keep_status(int fd, const std::string&, const Status& like) {
    const Status now = status(fd);
    // A refused change of owner is tolerated, since an ordinary process may not give files away,
    // but a failure to set the mode ends the save.
    if (now.uid != like.uid || now.gid != like.gid) {
        if (!injected("fchown")) {
            (void)::fchown(fd, like.uid, like.gid);  // where the process may
        }
    }
    if (injected("fchmod") || ::fchmod(fd, like.mode) != 0) {
        fail("setting a file's mode");
    }
}

void sync(int fd) {
    if (injected("fsync") || ::fsync(fd) != 0) {
        fail("flushing a file");
    }
}

void replace(const std::string& from, const std::string& to) {
    if (injected("replace", from) || ::rename(from.c_str(), to.c_str()) != 0) {
        fail("renaming a file", from, to);
    }
}

void remove_quietly(const std::string& path) noexcept { ::unlink(path.c_str()); }

// Flushes the folder entry, so that a completed rename survives a crash. A folder that cannot be
// opened is skipped, and the three errno values let through below are taken to mean that it cannot
// be flushed.
void sync_folder(const std::string& folder) {
    // folder_of returns an empty string for a bare name, which stands for the current folder.
    const std::string name = folder.empty() ? "." : folder;
    File dir(injected("open", name) ? -1
                                    : ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd() < 0) {
        return;
    }
    if ((injected("fsync", name) || ::fsync(dir.fd()) != 0) && errno != EINVAL && errno != EBADF &&
        errno != ENOTSUP) {
        fail("flushing a folder", name);
    }
}

// LOCK_NB makes this return false at once when another holder has the lock, instead of waiting.
bool try_lock(int fd) { return !injected("flock") && ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool has_locks() { return true; }

void truncate(int fd, std::uint64_t size) {
    if (injected("ftruncate") || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        fail("truncating a file");
    }
}

#endif

bool status_of(const std::string& path, Status& out) {
    if (injected("stat", path) || stat_name(path, out) != 0) {
        // Only a missing file is an answer rather than an error, and out is then left untouched. A
        // hook can imitate it by throwing ENOENT.
        if (errno == ENOENT) {
            return false;
        }
        fail("reading a file's status", path);
    }
    return true;
}

Status status(int fd) {
    Status out;
    if (stat_fd(fd, out) != 0) {
        fail("reading a file's status");
    }
    return out;
}

File open_regular(const std::string& path) {
    File file(injected("open", path) ? -1 : open_for_reading(path));
    if (file.fd() < 0) {
        fail("opening a file", path);
    }
    // The check is made on the open descriptor, not the name, so it applies to the very file that
    // is returned even if the name is replaced meanwhile. Blocking mode is restored only once the
    // file is known to be regular.
    need_regular(status(file.fd()), path);
    if (make_blocking(file.fd()) != 0) {
        fail("opening a file", path);
    }
    return file;
}

// Stays in the target's folder so that the rename does not cross file systems. For "/d/m.bin" a
// name looks like "/d/.m.bin.0123456789ab.tmp".
Temporary create_beside(const std::string& target, int mode) {
    std::string prefix = folder_of(target);
    if (!prefix.empty() && prefix.back() != separator[0]) {
        prefix += separator;
    }
    prefix += "." + short_base(target) + ".";
    for (int attempt = 0;; ++attempt) {
        Temporary out;
        out.path = prefix + random_suffix() + ".tmp";
        const int fd = injected("open", out.path) ? -1 : open_new(out.path, mode);
        if (fd >= 0) {
            out.file = File(fd);
            return out;
        }
        // Only a taken name is worth another try; attempts 0 to 100 make at most 101 before giving
        // up. Other errors are reported at once.
        if (errno != EEXIST || attempt == 100) {
            throw TemporaryRefused(errno, out.path, "creating a file");
        }
    }
}

}  // namespace platform
}  // namespace tallyrank
