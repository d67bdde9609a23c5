// Checks and copies for module memory.
//
// A module names memory by its own 32-bit addresses; they are resolved
// through the translation tables page by page, exactly as the module's own
// accesses would be, and nothing is copied until every page of the range has
// been found.
#include <algorithm>
#include <cstring>

#include "memmap_internal.h"
#include "zvrt_mem_caller.h"

namespace memmap {
namespace {

constexpr uint32_t kPage = 0x1000;

struct Caller {
    TX_THREAD *thread = nullptr;
    bool module = false;
    zvrt_user_space space{};
};

Caller caller() {
    Caller c;
    c.thread = tx_thread_identify();
    if (c.thread && g_mem.resolver) c.module = g_mem.resolver(c.thread, &c.space) == 1;
    return c;
}

bool data_set(const zvrt_user_space &u) { return u.data_start != 0 || u.data_end != 0; }

bool within(uint32_t start, uint32_t end, uint32_t first, uint32_t last) {
    return start <= first && last <= end;
}

// [first, last] wholly in the data area or wholly in the extra region.
bool in_module_memory(const zvrt_user_space &u, uint32_t first, uint32_t last) {
    if (data_set(u) && within(u.data_start, u.data_end, first, last)) return true;
    if (u.shared_size == 0) return false;
    const uint64_t shared_last = uint64_t{u.shared_base} + u.shared_size - 1;
    return shared_last <= 0xFFFFFFFFull &&
           within(u.shared_base, static_cast<uint32_t>(shared_last), first, last);
}

// Last byte of [addr, addr + size), false when it passes the top.
bool last_byte(uint32_t addr, uint32_t size, uint32_t &last) {
    const uint64_t l = uint64_t{addr} + size - 1;
    if (l > 0xFFFFFFFFull) return false;
    last = static_cast<uint32_t>(l);
    return true;
}

bool host_wraps(const void *p, uint32_t size) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    return a + size < a;
}

uint32_t space_asid(const Caller &c) {
    return c.module && asid_active(c.space.asid) ? c.space.asid : ZVRT_ASID_KERNEL;
}

// Calls op(host, length) for each piece of [va, va + n) as seen through
// asid's table; false (op not called further) when a page is not there.
template <typename F>
bool each_piece(uint32_t asid, uint32_t va, uint32_t n, F op) {
    while (n) {
        const uint32_t chunk = std::min(n, kPage - (va & (kPage - 1)));
        Mapping m{};
        const uint32_t saved = zvrt_intlock_save();
        const int walked = pt_walk(asid, va, &m);
        zvrt_intlock_restore(saved);
        if (walked != ZVRT_EOK) return false;
        auto *host = static_cast<uint8_t *>(phys_ptr(m.phys));
        if (!host || !phys_ptr(m.phys + chunk - 1)) return false;
        if (!op(host, chunk)) return false;
        va += chunk;
        n -= chunk;
    }
    return true;
}

bool overlaps(const uint8_t *a, uint32_t an, const uint8_t *b, uint32_t bn) {
    return a < b + bn && b < a + an;
}

}  // namespace
}  // namespace memmap

using namespace memmap;

extern "C" {

void zvrt_user_space_resolver_set(zvrt_user_space_resolver resolver) { g_mem.resolver = resolver; }

int zvrt_caller_user_space(zvrt_user_space *out) {
    const Caller c = caller();
    if (out != nullptr) *out = c.module ? c.space : zvrt_user_space{};
    return c.module ? 1 : 0;
}

int zvrt_is_user_address(uint32_t addr) {
    const Caller c = caller();
    return c.module && data_set(c.space) && within(c.space.data_start, c.space.data_end, addr, addr);
}

int zvrt_is_user_code_address(uint32_t addr) {
    const Caller c = caller();
    return c.module && (c.space.code_start != 0 || c.space.code_end != 0) &&
           within(c.space.code_start, c.space.code_end, addr, addr);
}

int zvrt_addr_is_mapped(uint32_t addr) {
    if (addr == 0) return 0;
    uint32_t saved = zvrt_intlock_save();
    int kernel_only = pt_walk(ZVRT_ASID_KERNEL, addr, nullptr) == ZVRT_EOK;
    for (uint32_t m = 1; kernel_only && m < ZVRT_ASID_COUNT; ++m) {
        Mapping map{};
        // Module read-write, with or without execute: module memory (its
        // areas, its heap), not the kernel's.
        if (asid_active(m) && pt_walk(m, addr, &map) == ZVRT_EOK && (map.access == 6 || map.access == 7))
            kernel_only = 0;
    }
    zvrt_intlock_restore(saved);
    return kernel_only;
}

zvrt_result zvrt_copy_to_user(uint32_t dst, uint32_t dst_size, const void *src, uint32_t src_size) {
    const Caller c = caller();
    if (!c.module || !dst || !src || !dst_size || !src_size) return ZVRT_EINVALID;
    uint32_t last = 0;
    if (host_wraps(src, src_size) || !last_byte(dst, dst_size, last)) return ZVRT_EMODADDR;
    if (!in_module_memory(c.space, dst, last)) return ZVRT_EMODADDR;
    if (zvrt_addr_is_mapped(dst) || zvrt_addr_is_mapped(last)) return ZVRT_EMODADDR;

    const uint32_t n = std::min(dst_size, src_size);
    const uint32_t asid = space_asid(c);
    if (!each_piece(asid, dst, n, [](uint8_t *, uint32_t) { return true; })) return ZVRT_EMODADDR;
    const auto *from = static_cast<const uint8_t *>(src);
    each_piece(asid, dst, n, [&](uint8_t *host, uint32_t len) {
        std::memmove(host, from, len);
        from += len;
        return true;
    });
    return ZVRT_EOK;
}

zvrt_result zvrt_copy_from_user(void *dst, uint32_t dst_size, uint32_t src, uint32_t src_size) {
    if (!dst || !src) return ZVRT_ENOTFOUND_MEM;
    if (!dst_size && !src_size) return ZVRT_EOK;
    uint32_t last = 0;
    if (!dst_size || !src_size || host_wraps(dst, dst_size) || !last_byte(src, src_size, last))
        return ZVRT_ENOTFOUND_MEM;
    const Caller c = caller();
    if (!c.thread) return TX_THREAD_ERROR;
    const bool src_kernel_first = zvrt_addr_is_mapped(src);
    const bool src_kernel_last = zvrt_addr_is_mapped(last);
    if (c.module) {
        if (src_kernel_first || src_kernel_last) return ZVRT_EMODADDR;
        if (!data_set(c.space)) return ZVRT_EINVALID;
        if (!in_module_memory(c.space, src, last)) return ZVRT_EMODADDR;
    } else if (!src_kernel_first || !src_kernel_last) {
        return ZVRT_EMODADDR;
    }
    // The kernel buffer is an ordinary pointer of this image: kernel memory
    // by construction, so only the module side needs the table checks.

    const uint32_t n = std::min(dst_size, src_size);
    const uint32_t asid = space_asid(c);
    auto *to = static_cast<uint8_t *>(dst);
    bool overlap = false;
    if (!each_piece(asid, src, n, [&](uint8_t *host, uint32_t len) {
            overlap = overlap || overlaps(host, len, to, n);
            return true;
        }))
        return ZVRT_EMODADDR;
    if (overlap) return ZVRT_ENOTFOUND_MEM;
    each_piece(asid, src, n, [&](uint8_t *host, uint32_t len) {
        std::memcpy(to, host, len);
        to += len;
        return true;
    });
    return ZVRT_EOK;
}

namespace {

void *range_host(const Caller &c, uint32_t va, uint32_t size) {
    uint32_t last = 0;
    if (!c.module || !va || !size || !last_byte(va, size, last)) return nullptr;
    if (!in_module_memory(c.space, va, last)) return nullptr;
    if (zvrt_addr_is_mapped(va) || zvrt_addr_is_mapped(last)) return nullptr;
    uint8_t *first = nullptr;
    uint8_t *next = nullptr;
    const bool whole = each_piece(space_asid(c), va, size, [&](uint8_t *host, uint32_t len) {
        if (first == nullptr) first = host;
        else if (host != next) return false;   // not one piece of memory
        next = host + len;
        return true;
    });
    return whole ? first : nullptr;
}

}  // namespace

void *zvrt_user_range_host(uint32_t va, uint32_t size) { return range_host(caller(), va, size); }

void *zvrt_space_range_host(const zvrt_user_space *space, uint32_t va, uint32_t size) {
    if (space == nullptr || (space->asid != ZVRT_ASID_KERNEL && !asid_active(space->asid))) return nullptr;
    Caller c;
    c.module = true;
    c.space = *space;
    return range_host(c, va, size);
}

}  // extern "C"
