// Prints, for n distinct keys inserted into a std::unordered_map of 32-bit
// keys, each bucket count the table takes, with the size at which it takes
// it. std::hash of an integer is the integer, so keys that are multiples of
// the last count share one bucket at the end: tests/test_hash_flooding.py
// crafts document lengths from it.
//   buckets N

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const auto n = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    std::unordered_map<std::uint32_t, std::uint32_t> table;
    std::size_t last = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        table.emplace(i, i);
        if (table.bucket_count() != last) {
            last = table.bucket_count();
            std::printf("%u %zu\n", i + 1, last);
        }
    }
    return 0;
}
