// What packets carry instead of host pointers and clocks: descriptor
// tokens, text hashes and the message time stamp.
#include <cstdint>

#include "msg.h"
#include "msg_timestamp_source.h"
#include "sim_cpu.h"

// Image bounds from the linker: only descriptors inside get a token.
extern "C" const char __executable_start[];
extern "C" const char _end[];

extern "C" uint32_t msg_desc_token(const void *desc) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(desc);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(__executable_start);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(_end);
    if (!desc || a < lo || a >= hi || a - lo >= 0x7E000000u) return 0;
    return MSG_TOKEN_BASE + uint32_t(a - lo);
}

extern "C" const void *msg_desc_from_token(uint32_t token) {
    if (token < MSG_TOKEN_BASE) return nullptr;
    const uintptr_t off = token - MSG_TOKEN_BASE;
    const uintptr_t lo = reinterpret_cast<uintptr_t>(__executable_start);
    if (off >= reinterpret_cast<uintptr_t>(_end) - lo) return nullptr;
    return __executable_start + off;
}

namespace {
msg_timestamp_source_fn g_timestamp_source;
}

extern "C" void msg_timestamp_source_set(msg_timestamp_source_fn source) {
    __atomic_store_n(&g_timestamp_source, source, __ATOMIC_RELEASE);
}

extern "C" uint64_t msg_timestamp(void) {
    const msg_timestamp_source_fn source = __atomic_load_n(&g_timestamp_source, __ATOMIC_ACQUIRE);
    if (source != nullptr) return source() & ~uint64_t(0x3FF);
    // Time since power-on as a time stamp: bits 63..16 count 1.25 ms units
    // (24,000 counts of the 19.2 MHz counter), bits 15..0 the fraction in
    // 1/49,152.
    const uint64_t counts = sim_cpu_counter_read();
    const uint64_t ts = ((counts / 24000) << 16) | (((counts % 24000) * 256) / 125);
    return ts & ~uint64_t(0x3FF);
}

extern "C" uint32_t msg_text_hash(const char *text, size_t len) {
    return msg_detail::text_hash(text, len);
}

