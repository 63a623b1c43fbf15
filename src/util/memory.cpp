#include "util/memory.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>

#include "platform/platform.hpp"

namespace tallyrank {
namespace memory {

namespace {

constexpr double unknown = std::numeric_limits<double>::infinity();

CallerCosts caller_costs;

/// The first number in a file, or -1 when it has none ("max", missing file).
double number_in(const std::string& path) {
    std::ifstream in(path);
    double value = -1;
    if (!(in >> value)) {
        return -1;
    }
    return value;
}

/// MemAvailable of /proc/meminfo.
double system_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    double kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return unknown;
}

/// What the memory limits of the cgroup `path` under `root` and of its
/// parents leave, given the files that hold a group's limit and usage.
/// "max", a missing file and limits of 10**18 or more count as no limit.
double cgroup_room(const std::string& root, std::string path, const char* limit_file,
                   const char* usage_file) {
    double room = unknown;
    while (true) {
        const std::string dir = root + path;
        const double limit = number_in(dir + "/" + limit_file);
        const double usage = number_in(dir + "/" + usage_file);
        if (limit >= 0 && limit < 1e18 && usage >= 0) {
            room = std::min(room, std::max(0.0, limit - usage));
        }
        if (path.empty()) {
            return room;
        }
        path.resize(path.find_last_of('/'));  // "/a/b" -> "/a" -> ""
    }
}

/// The room the process's memory cgroups (v2, v1) leave. Inside a cgroup
/// namespace the process's own group is the mount's root.
double cgroup_available() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    double room = unknown;
    while (std::getline(in, line)) {
        // "0::/path" (v2) or "4:memory:/path" (v1, controllers comma-separated)
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (path == "/") {
            path.clear();
        }
        if (controllers.empty()) {
            for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
                room = std::min(room, cgroup_room(root, path, "memory.max", "memory.current"));
            }
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            room = std::min(room, cgroup_room("/sys/fs/cgroup/memory", path,
                                              "memory.limit_in_bytes", "memory.usage_in_bytes"));
        }
    }
    return room;
}

/// The address-space limit less the address space in use.
double address_space_available() {
    const double room = platform::address_space_room();
    return room < 0 ? unknown : room;
}

}  // namespace

void set_caller_costs(const CallerCosts& costs) { caller_costs = costs; }

const CallerCosts& caller() { return caller_costs; }

Refused::Refused(const std::string& what, double needed, double available)
    : message_(what + " needs " + bytes_text(needed) + " but " + bytes_text(available) +
               " are available") {}

std::string bytes_text(double bytes) {
    const char* unit = "kB";
    double value = bytes / 1e3;
    if (bytes >= 1e15) {
        unit = "PB";
        value = bytes / 1e15;
    } else if (bytes >= 1e12) {
        unit = "TB";
        value = bytes / 1e12;
    } else if (bytes >= 1e9) {
        unit = "GB";
        value = bytes / 1e9;
    } else if (bytes >= 1e6) {
        unit = "MB";
        value = bytes / 1e6;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, unit);
    return text;
}

double available() {
    return std::min({system_available(), cgroup_available(), address_space_available()});
}

void check_fits(const char* what, double bytes) {
    if (!(bytes >= unchecked_below)) {
        return;
    }
    const double room = available();
    if (bytes > room) {
        throw Refused(what, bytes, room);
    }
}

void Budget::check(double bytes) {
    if (!(bytes >= unchecked_below)) {
        return;
    }
    if (room_ < 0) {
        room_ = available();
    }
    if (bytes > room_) {
        throw Refused(what_, bytes, room_);
    }
}

void give_back() { platform::release_free_memory(); }

void advise_huge_pages(const void* p, std::size_t bytes) { platform::advise_huge_pages(p, bytes); }

}  // namespace memory
}  // namespace tallyrank
