// What the TLS and credential rows share: their console output and the
// words' values.
#pragma once

#include <stdint.h>
#include <string.h>

#include "zvcli.h"

// The console prints every group's lines alike; these rows belong to "Net".
#define SSL_DEMO_PRINTF(...) zvcli_printf(nullptr, __VA_ARGS__)

namespace ssl_demo {

inline bool same(const char *word, const char *name) { return word != nullptr && strcmp(word, name) == 0; }

// The word's decimal value (0 when it is none), as the console parsed it.
inline int32_t number(const zvcli_parameter &p) { return p.value_valid != 0 ? p.value : 0; }

}  // namespace ssl_demo
