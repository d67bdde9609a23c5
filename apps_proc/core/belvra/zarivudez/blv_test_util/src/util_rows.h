// What the utility rows share: their results and the exact word compare.
#pragma once

#include <stdint.h>
#include <string.h>

#include "zvcli.h"

namespace blv_util {

constexpr int32_t kOk = 0, kFail = 1, kUsage = 2;

inline bool word_is(const zvcli_parameter &p, const char *word) {
    return p.text != nullptr && strcmp(p.text, word) == 0;
}

}  // namespace blv_util
