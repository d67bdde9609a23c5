// A console row called as the interpreter calls it: the words after the
// row's name become its parameters, each with its number where it parses as
// one (else the value 0).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "zvcli.h"

namespace zvcli_testing {

// The row's result. The parameters' texts point into words, which the
// caller keeps for the call.
inline int32_t run_row(const zvcli_command_row *row, std::vector<std::string> &words) {
    std::vector<zvcli_parameter> params;
    for (std::string &w : words) {
        zvcli_parameter p{w.data(), 0, 0};
        p.value_valid = zvcli_parse_integer(p.text, &p.value);
        if (p.value_valid == 0) p.value = 0;
        params.push_back(p);
    }
    return row->handler(uint32_t(params.size()), params.data());
}

}  // namespace zvcli_testing
