// For test programs that link the engine without Python: model files go
// through Python, so their entry points are stubs here; and a CHECK that
// counts failures instead of stopping at the first.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "model/Base.hpp"
#include "model/model_file.hpp"

namespace tallyrank {
std::vector<FileKey> statistics_keys(Base&, bool) { return {}; }
void write_model_file(const std::string&, Base&, const std::vector<FileKey>&) {}
void read_model_file(const std::string&, Base&, const std::vector<FileKey>&) {}
}  // namespace tallyrank

static int failures = 0;
#define CHECK(cond)                                             \
    do {                                                        \
        if (!(cond)) {                                          \
            std::printf("FAIL line %d: %s\n", __LINE__, #cond); \
            ++failures;                                         \
        }                                                       \
    } while (0)
