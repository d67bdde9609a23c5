// Console lines for the fuzz targets of command rows: the input split at
// blanks into words (NUL bytes dropped), and the words as the console hands
// them to a row's work, each text on the heap for the row to release.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "zvcli.h"

namespace fuzz_console {

// The words of data[0..size), at most max of them.
inline std::vector<std::string> words(const uint8_t *data, size_t size, size_t max) {
    std::vector<std::string> out;
    std::string w;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == ' ') {
            if (!w.empty() && out.size() < max) out.push_back(w);
            w.clear();
        } else if (data[i] != 0) {
            w += char(data[i]);
        }
    }
    return out;
}

// The words as console parameters: text copied, number parsed.
inline std::vector<zvcli_parameter> parameters(const std::vector<std::string> &words) {
    std::vector<zvcli_parameter> params;
    for (const std::string &s : words) {
        zvcli_parameter p{strdup(s.c_str()), 0, 0};
        p.value_valid = zvcli_parse_integer(p.text, &p.value);
        params.push_back(p);
    }
    return params;
}

// True when the row released every word's text, as it must.
inline bool all_released(const std::vector<zvcli_parameter> &params) {
    for (const zvcli_parameter &p : params)
        if (p.text != nullptr) return false;
    return true;
}

}  // namespace fuzz_console
