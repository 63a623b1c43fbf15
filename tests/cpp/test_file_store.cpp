// Files written beside their targets and renamed over them: what is left
// after a write that succeeds, one that throws at each step, a planted link
// at the temporary name, names too long to grow, targets of every kind, and
// the lock that keeps two appends apart.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/file_store.hpp"
#include "platform/platform.hpp"

using namespace tallyrank;
using namespace tallyrank::platform;

namespace {

std::string folder;

std::string at(const std::string& name) { return folder + "/" + name; }

std::vector<std::string> names() {
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            out.push_back(n);
        }
    }
    ::closedir(d);
    return out;
}

std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

void clear() {
    for (const std::string& n : names()) {
        ::unlink(at(n).c_str());
    }
}

/// Writes `text` through write_replacing.
void save(const std::string& path, const std::string& text) {
    write_replacing(save_target(path),
                    [&](int fd, const Status&) { write_at(fd, text.data(), text.size(), 0); });
}

struct Stop : std::runtime_error {
    Stop() : std::runtime_error("stop") {}
};

void new_and_replaced_files() {
    clear();
    const mode_t old = ::umask(027);
    save(at("m"), "first");
    ::umask(old);
    struct stat st;
    CHECK(::stat(at("m").c_str(), &st) == 0 && (st.st_mode & 0777) == 0640);
    CHECK(read(at("m")) == "first");
    ::chmod(at("m").c_str(), 0604);
    save(at("m"), "second");
    CHECK(::stat(at("m").c_str(), &st) == 0 && (st.st_mode & 0777) == 0604);
    CHECK(read(at("m")) == "second" && names().size() == 1);
    // through a relative link: the file it names is replaced, the link stays
    CHECK(::symlink("m", at("link").c_str()) == 0);
    save(at("link"), "third");
    char to[16] = {};
    CHECK(::readlink(at("link").c_str(), to, sizeof to) == 1 && std::string(to) == "m");
    CHECK(read(at("m")) == "third" && names().size() == 2);
}

/// A failure at each system call of a save, and in the writer: the old file
/// as it was, no temporary file left, the error the one thrown.
void failures_keep_the_old_file() {
    clear();
    put(at("m"), "old");
    const std::vector<std::string> steps = {"open", "fchmod", "write", "fsync", "replace"};
    for (const std::string& step : steps) {
        set_call_hook([&](const char* call, const std::string&) {
            if (call == step) {
                throw Stop();
            }
        });
        bool stopped = false;
        try {
            save(at("m"), "new");
        } catch (const Stop&) {
            stopped = true;
        }
        set_call_hook({});
        CHECK(stopped);
        CHECK(read(at("m")) == "old");
        CHECK(names() == std::vector<std::string>{"m"});
    }
    bool stopped = false;
    try {
        write_replacing(
            save_target(at("m")), [](int fd, const Status&) { write_at(fd, "partial", 7, 0); },
            [](int) { throw Stop(); });
    } catch (const Stop&) {
        stopped = true;
    }
    CHECK(stopped && read(at("m")) == "old" && names().size() == 1);
}

void temporary_names() {
    clear();
    // a planted link where the temporary file would go is never followed
    put(at("victim"), "precious");
    set_fixed_suffix("000000000000");
    CHECK(::symlink(at("victim").c_str(), at(".m.000000000000.tmp").c_str()) == 0);
    int code = 0;
    try {
        save(at("m"), "new");
    } catch (const TemporaryRefused& e) {
        code = e.code().value();
    }
    set_fixed_suffix("");
    CHECK(code == EEXIST && read(at("victim")) == "precious");
    clear();
    // unique names from random digits; a long name's temporary stays within 255 bytes
    std::string base;
    while (base.size() < 240) {
        base += "\xc3\xa9";  // two bytes, one character
    }
    Temporary a = create_beside(at(base), 0600), b = create_beside(at(base), 0600);
    CHECK(a.path != b.path);
    const std::string name = a.path.substr(folder.size() + 1);
    CHECK(name.size() == 1 + 96 + 1 + 12 + 4);  // 48 characters kept, whole
    CHECK(name.compare(1, 96, base, 0, 96) == 0);
}

void targets() {
    clear();
    auto error_of = [](const std::string& path) {
        try {
            save_target(path);
        } catch (const FileError& e) {
            return std::to_string(e.code().value());
        } catch (const NotRegular& e) {
            return std::string(e.what());
        }
        return std::string("none");
    };
    CHECK(::mkdir(at("dir").c_str(), 0700) == 0);
    CHECK(::mkfifo(at("fifo").c_str(), 0600) == 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at("sock").c_str());
    CHECK(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    ::close(s);
    CHECK(error_of(at("new/")) == std::to_string(EISDIR));
    CHECK(error_of(at("dir")) == std::to_string(EISDIR));
    CHECK(error_of(at("fifo")) == "a FIFO");
    CHECK(error_of(at("sock")) == "a socket");
    CHECK(error_of("/dev/null") == "a character device");
    CHECK(error_of(at("fifo/x")) == std::to_string(ENOTDIR));
    const SaveTarget missing = save_target(at("dir/../missing"));
    CHECK(!missing.exists && missing.path == at("missing"));
    ::rmdir(at("dir").c_str());
}

void locks() {
    clear();
    put(at("m"), "0123456789");
    File one = open_existing(at("m")), two = open_existing(at("m"));
    CHECK(one.fd() >= 0 && two.fd() >= 0);
    CHECK(try_lock(one.fd()));
    CHECK(!try_lock(two.fd()));  // another open file: another save
    truncate(one.fd(), 4);
    CHECK(read(at("m")) == "0123");
    one.close();
    CHECK(try_lock(two.fd()));
    // a call the hook fails fails as the system's would: no lock, no file
    set_call_hook(
        [](const char*, const std::string& path) { throw FileError(EAGAIN, path, "failed here"); });
    File three = open_existing(at("m"));
    CHECK(three.fd() < 0 && !try_lock(two.fd()));
    Status st;
    bool raised = false;
    try {
        status_of(at("m"), st);
    } catch (const FileError& e) {
        raised = e.code().value() == EAGAIN && e.path() == at("m");
    }
    set_call_hook({});
    CHECK(raised);
    CHECK(::symlink("m", at("link").c_str()) == 0);
    CHECK(open_existing(at("link")).fd() < 0);  // never through a link
}

}  // namespace

int main() {
    char name[] = "/tmp/tallyrank-file-store-XXXXXX";
    CHECK(::mkdtemp(name) != nullptr);
    folder = resolved(name);
    new_and_replaced_files();
    failures_keep_the_old_file();
    temporary_names();
    targets();
    locks();
    clear();
    ::rmdir(folder.c_str());
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
