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
//   else u8 call (66167 + call % 30), then twelve words, each u8 kind and
//   its operand (see word())
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "fuzz_input.h"
#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "net_zvapi.h"
#include "zvrt_pgtable.h"

namespace {

constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x10000;
constexpr uint32_t kCodeSize = 0x4000, kData = kModVa + kCodeSize, kDataSize = kModSize - kCodeSize;
constexpr uint32_t kKernelVa = 0x87C00000;   // shared memory, kernel-only
constexpr uint32_t kCacheWriteBack = 14;
constexpr uint32_t kMaxOps = 24;
constexpr uint32_t kDescriptors = 20;

uint32_t g_free[PK_MAX_POOLS];
TX_THREAD *g_module_thread;

int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != g_module_thread) return 0;
    *out = {kModVa, kData - 1, kData, kModVa + kModSize - 1, 0, 0, 1};
    return 1;
}

uint8_t *host(uint32_t pa) { return static_cast<uint8_t *>(sim_phys_to_virt(pa)); }
uint8_t *module_bytes() { return host(kModPa); }
uint8_t kernel_byte(uint32_t i) { return uint8_t(0x5C ^ (i * 0x3B) ^ (i >> 7)); }
uint32_t n32(uint32_t host) { return __builtin_bswap32(host); }

bool set_up() {
    if (host(kModPa) == nullptr || host(kKernelVa) == nullptr) return false;
    if (!fuzz_ipstack_sockets_up()) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = n32(0x0A00020Fu);
    info.gateway.v4 = n32(0x0A000202u);
    info.subnet_mask = n32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    if (!zvrt_addr_is_mapped(kKernelVa) &&
        zvrt_pgtable_map(kKernelVa, kKernelVa, ZVRT_PAGE_4K, kCacheWriteBack, ZVRT_PERM_READ | ZVRT_PERM_WRITE,
                         ZVRT_ASID_KERNEL) != 0)
        return false;
    if (zvrt_asid_alloc() != 1 || zvrt_pgtable_copy_kernel(1) != 0) return false;
    if (zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, kCacheWriteBack, 7, 1) != 0) return false;
    g_module_thread = tx_thread_identify();
    zvrt_user_space_resolver_set(resolve);
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

using fuzz_input::Input;

uint32_t word(Input &in) {
    switch (in.u8() % 8) {
        case 0: return kData + in.u16() % kDataSize;                 // the module's data
        case 1: return kModVa + in.u16() % kCodeSize;                // its code
        case 2: return kKernelVa + in.u16() % ZVRT_PAGE_4K;          // kernel-only
        case 3: return kModVa + kModSize - 1 - in.u8();              // at its end
        case 4: return kModVa + kModSize + in.u8();                  // just past it
        case 5: return in.u8();                                      // a small number
        case 6: return (in.u8() % kDescriptors) | (in.u8() & 1 ? 0x8000u : 0x4000u);   // a descriptor
        default: return in.u32();
    }
}

void call(Input &in) {
    const uint32_t id = 66167 + in.u8() % 30;
    uint32_t w[12];
    for (uint32_t &x : w) x = word(in);
    switch (id) {
        case 66167: w[1] = 2 + (w[1] & 1); break;        // datagram or raw
        case 66176:
        case 66177: w[3] |= SO_MSG_DONTWAIT; break;
        case 66180: return;
        default: break;
    }
    (void)zvapi_socket_dispatch(id, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11]);
}

bool kernel_page_intact() {
    const uint8_t *k = host(kKernelVa);
    for (uint32_t i = 0; i < ZVRT_PAGE_4K; ++i)
        if (k[i] != kernel_byte(i)) return false;
    return true;
}

bool holds_kernel_bytes(const uint8_t *input, size_t input_size) {
    const uint8_t *k = host(kKernelVa);
    for (uint32_t at = 0; at + 8 <= ZVRT_PAGE_4K; at += 64) {
        if (input_size != 0 && memmem(input, input_size, k + at, 8) != nullptr) continue;
        if (memmem(module_bytes(), kModSize, k + at, 8) != nullptr) return true;
    }
    return false;
}

void fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    __builtin_trap();
}

void handle(const uint8_t *data, size_t size) {
    memset(module_bytes(), 0, kModSize);
    uint8_t *k = host(kKernelVa);
    for (uint32_t i = 0; i < ZVRT_PAGE_4K; ++i) k[i] = kernel_byte(i);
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
    if (holds_kernel_bytes(data, size)) fail("the kernel's bytes reached the module");
    fuzz_ipstack_release_and_check_pools(g_free);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
