// A user module's socket calls (66167..66196) as the registry hands them to
// the handler after copying in the argument block: any call of the range
// with words that point into the module's data, its code, a kernel-only
// page, across its end or anywhere, on datagram and raw sockets over a
// configured link (stream sockets would wait for peers that never answer;
// receives are made not to wait, and select, which waits on the clock this
// harness does not run, is left out).
//
// The module has 16 KB of code and 48 KB of data; the kernel-only page
// (shared memory) holds a pattern. Nothing crashes; the kernel page is never
// written and its pattern never reaches the module's memory; once every
// descriptor is closed every packet pool has its free count of before.
//
// Input, operations of one byte and their operands:
//   0 u16 at u8 n: the next n bytes go into the module's data at at
//   else u8 call (66167 + call % 30), then twelve words, each a u8 that
//   picks a descriptor (% 4 == 0: u8 index, u8 family) or a module word (a
//   u8 kind and its operand, see fuzz_module_space::word)
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fuzz_input.h"
#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "fuzz_module_space.h"
#include "net_zvapi.h"

namespace {

using namespace fuzz_module_space;
constexpr uint32_t kMaxOps = 24;
constexpr uint32_t kDescriptors = 20;

uint32_t g_free[PK_MAX_POOLS];
uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(0x0A00020Fu);
    info.gateway.v4 = n32(0x0A000202u);
    info.subnet_mask = n32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    if (!map_module()) return false;
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

using fuzz_input::Input;

// Module words, and descriptors of the socket table among them.
uint32_t arg_word(Input &in) {
    if (in.u8() % 4 == 0) return (in.u8() % kDescriptors) | (in.u8() & 1 ? 0x8000u : 0x4000u);
    return word(in);
}

void call(Input &in) {
    const uint32_t id = 66167 + in.u8() % 30;
    uint32_t w[12];
    for (uint32_t &x : w) x = arg_word(in);
    switch (id) {
        case 66167: w[1] = 2 + (w[1] & 1); break;        // datagram or raw
        case 66176:
        case 66177: w[3] |= SO_MSG_DONTWAIT; break;
        case 66180: return;
        default: break;
    }
    (void)zvapi_socket_dispatch(id, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]);
}

void fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    __builtin_trap();
}

void handle(const uint8_t *data, size_t size) {
    fresh();
    Input in(data, size);
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        if (in.u8() % 2 == 0) {
            const uint32_t at = in.u16() % kModSize, want = in.u8();
            for (uint32_t i = 0; i < want && at + i < kModSize && !in.empty(); ++i) module_bytes()[at + i] = in.u8();
        } else {
            call(in);
        }
    }
    for (uint32_t i = 0; i < kDescriptors; ++i) {
        (void)zvapi_socketclose(int32_t(i | 0x4000u));
        (void)zvapi_socketclose(int32_t(i | 0x8000u));
    }
    if (!kernel_page_intact()) fail("a call wrote the kernel's page");
    if (holds_kernel_bytes(module_bytes(), kModSize, data, size)) fail("the kernel's bytes reached the module");
    fuzz_ipstack_release_and_check_pools(g_free);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
