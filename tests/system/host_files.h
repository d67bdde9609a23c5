// Files on the host side of the whole-chip tests: a file's bytes, a file
// written whole, and reproducible bytes to send.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>

namespace system_test {

// The whole file; empty when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
    return bool(out);
}

// n bytes of every value, the same for the same seed.
inline std::string pattern(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : b) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return b;
}

}  // namespace system_test
