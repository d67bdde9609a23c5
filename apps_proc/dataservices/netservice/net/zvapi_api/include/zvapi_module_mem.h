// Module memory as the module-call handlers reach it: every pointer a module
// passes is a module address, checked with its length against the calling
// module's memory before anything is read or written there, and copied in
// and out through the memory map's user copies. A kernel caller has no
// module memory: every pointer it passes is refused.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>

#include "msg.h"
#include "zvrt_mem.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace zvapi_mod {

// The ten argument words after the first two, as one list: w[0] and w[1] are
// the request's first two words, w[2].. the argument block.
struct Args {
    uint32_t w[12];
    uint32_t operator[](int i) const { return w[i]; }
};

// [va, va + len) lies wholly in the calling module's memory (len 0: va must
// still be a module address).
inline bool in_module(uint32_t va, uint32_t len) {
    if (va == 0) return false;
    return zvrt_user_range_host(va, len == 0 ? 1 : len) != nullptr;
}

inline bool copy_in(void *dst, uint32_t va, uint32_t len) {
    if (len == 0) return true;
    return in_module(va, len) && zvrt_copy_from_user(dst, len, va, len) == 0;
}
inline bool copy_out(uint32_t va, const void *src, uint32_t len) {
    if (len == 0) return true;
    return in_module(va, len) && zvrt_copy_to_user(va, len, src, len) == 0;
}
template <typename T> bool read(uint32_t va, T *out) { return copy_in(out, va, sizeof *out); }
template <typename T> bool write(uint32_t va, const T &v) { return copy_out(va, &v, sizeof v); }

// A zero-terminated text of the module of at most max bytes before its end:
// false when it leaves the module's memory or has no end within max + 1.
inline bool text_in(uint32_t va, uint32_t max, std::string *out) {
    out->clear();
    for (uint32_t i = 0; i <= max; ++i) {
        if (!in_module(va + i, 1) || va + i < va) return false;
        char c = 0;
        if (zvrt_copy_from_user(&c, 1, va + i, 1) != 0) return false;
        if (c == 0) return true;
        out->push_back(c);
    }
    return false;
}

// The network buffers of the service range (66211..66213), by token.
int32_t netbuf_call(uint32_t id, const Args &a);

}  // namespace zvapi_mod
