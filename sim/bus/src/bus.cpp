// The physical address space: a sorted table of mappings (memory regions
// and device models) and the accessors that route through it.
#include "hw_io.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

struct Mapping {
    uint32_t base;
    uint32_t size;
    SimDevice *device;  // null for memory
    uint8_t *host;      // memory only
};

struct Bus {
    std::shared_mutex mu;
    std::vector<Mapping> map;  // sorted by base, never overlapping
    // Counts changes of the table (written under the unique lock, read under
    // the shared one): a thread's remembered mappings hold while it stands.
    uint64_t generation = 1;
};

// The mappings a thread used last. A driver's register accesses go to a
// few devices and memory regions in turn; the table holds hundreds.
struct Recent {
    static constexpr unsigned kSlots = 4;
    uint64_t generation = 0;
    const Mapping *slot[kSlots] = {};
    unsigned next = 0;  // the slot replaced next
    const Mapping *host_hit = nullptr;  // the last memory found by host address
};
thread_local Recent t_recent;

// Counts changes of the memory mappings (written under the bus lock).
std::atomic<uint32_t> g_memory_version{1};

void memory_changed() { g_memory_version.fetch_add(1, std::memory_order_release); }

Bus &bus() {
    static Bus *b = new Bus;  // never destroyed: models may run during exit
    return *b;
}

[[noreturn]] void bus_error(uint32_t addr) {
    fflush(stdout);
    fprintf(stderr, "bus error at 0x%08x\n", addr);
    fflush(stderr);
    _exit(SIM_EXIT_BUS_ERROR);
}

bool holds(const Mapping &m, uint32_t addr, uint32_t width) {
    return addr >= m.base && uint64_t(addr - m.base) + width <= m.size;
}

// This thread's remembered mappings, forgotten when the table changed
// since they were found. Called under the bus lock.
Recent &recent(const Bus &b) {
    Recent &r = t_recent;
    if (r.generation != b.generation) {
        r.generation = b.generation;
        std::fill(std::begin(r.slot), std::end(r.slot), nullptr);
        r.host_hit = nullptr;
    }
    return r;
}

// The mapping holding [addr, addr + width); null when none holds all of it.
// Called under the bus lock.
const Mapping *find(const Bus &b, uint32_t addr, uint32_t width) {
    Recent &r = recent(b);
    for (const Mapping *m : r.slot)
        if (m != nullptr && holds(*m, addr, width)) return m;
    auto it = std::upper_bound(b.map.begin(), b.map.end(), addr,
                               [](uint32_t a, const Mapping &m) { return a < m.base; });
    if (it == b.map.begin()) return nullptr;
    const Mapping &m = *--it;
    if (!holds(m, addr, width)) return nullptr;
    r.slot[r.next] = &m;
    r.next = (r.next + 1) % Recent::kSlots;
    return &m;
}

void changed(Bus &b) { ++b.generation; }

// Whether memory mapping m's host bytes are no other mapping's.
bool alone(const Bus &b, const Mapping &m) {
    const auto start = reinterpret_cast<uintptr_t>(m.host);
    for (const Mapping &o : b.map) {
        if (&o == &m || o.device != nullptr) continue;
        const auto s = reinterpret_cast<uintptr_t>(o.host);
        if (s < start + m.size && start < s + o.size) return false;
    }
    return true;
}

int insert(const Mapping &m) {
    if (m.size == 0 || uint64_t(m.base) + m.size > 0x100000000ull) return -1;
    Bus &b = bus();
    std::unique_lock<std::shared_mutex> g(b.mu);
    auto it = std::upper_bound(b.map.begin(), b.map.end(), m.base,
                               [](uint32_t a, const Mapping &x) { return a < x.base; });
    if (it != b.map.end() && uint64_t(m.base) + m.size > it->base) return -1;
    if (it != b.map.begin()) {
        const Mapping &prev = *(it - 1);
        if (uint64_t(prev.base) + prev.size > m.base) return -1;
    }
    b.map.insert(it, m);
    changed(b);
    if (m.device == nullptr) memory_changed();
    return 0;
}

uint32_t load(uint32_t addr, uint32_t width) {
    Bus &b = bus();
    std::shared_lock<std::shared_mutex> g(b.mu);
    const Mapping *m = find(b, addr, width);
    if (m == nullptr) bus_error(addr);
    uint32_t off = addr - m->base;
    if (m->device == nullptr) {
        // Memory shared with other processors is read whole when aligned, as
        // the core would.
        const uint8_t *p = m->host + off;
        if ((addr & (width - 1)) != 0) {
            uint32_t v = 0;
            memcpy(&v, p, width);
            return v;
        }
        switch (width) {
        case 1: return __atomic_load_n(p, __ATOMIC_RELAXED);
        case 2: return __atomic_load_n(reinterpret_cast<const uint16_t *>(p), __ATOMIC_RELAXED);
        default: return __atomic_load_n(reinterpret_cast<const uint32_t *>(p), __ATOMIC_RELAXED);
        }
    }
    // Registers take only naturally aligned accesses.
    if ((addr & (width - 1)) != 0) bus_error(addr);
    uint32_t word = m->device->read32(off & ~3u);
    if (width == 4) return word;
    uint32_t shift = (off & 3u) * 8;
    return (word >> shift) & (width == 1 ? 0xFFu : 0xFFFFu);
}

void store(uint32_t addr, uint32_t width, uint32_t value) {
    Bus &b = bus();
    std::shared_lock<std::shared_mutex> g(b.mu);
    const Mapping *m = find(b, addr, width);
    if (m == nullptr) bus_error(addr);
    uint32_t off = addr - m->base;
    if (m->device == nullptr) {
        uint8_t *p = m->host + off;
        if ((addr & (width - 1)) != 0) {
            memcpy(p, &value, width);
            return;
        }
        switch (width) {
        case 1: __atomic_store_n(p, uint8_t(value), __ATOMIC_RELAXED); break;
        case 2: __atomic_store_n(reinterpret_cast<uint16_t *>(p), uint16_t(value), __ATOMIC_RELAXED); break;
        default: __atomic_store_n(reinterpret_cast<uint32_t *>(p), value, __ATOMIC_RELAXED); break;
        }
        return;
    }
    if ((addr & (width - 1)) != 0) bus_error(addr);
    if (width == 4) {
        m->device->write32(off, value);
        return;
    }
    uint32_t shift = (off & 3u) * 8;
    uint32_t lanes = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
    m->device->write_lanes(off & ~3u, (value << shift) & lanes, lanes);
}

}  // namespace

int sim_hw_map_device(uint32_t base, uint32_t size, SimDevice *device) {
    if (device == nullptr || base % 4 != 0 || size % 4 != 0) return -1;
    return insert(Mapping{base, size, device, nullptr});
}

void sim_hw_unmap_device(SimDevice *device) {
    Bus &b = bus();
    std::unique_lock<std::shared_mutex> g(b.mu);
    std::erase_if(b.map, [&](const Mapping &m) { return m.device == device; });
    changed(b);
}

void sim_hw_unmap_at(uint32_t base) {
    Bus &b = bus();
    std::unique_lock<std::shared_mutex> g(b.mu);
    std::erase_if(b.map, [&](const Mapping &m) { return m.device != nullptr && m.base == base; });
    changed(b);
}

void sim_hw_unmap_devices_in(uint32_t base, uint32_t size) {
    Bus &b = bus();
    std::unique_lock<std::shared_mutex> g(b.mu);
    const uint64_t end = uint64_t(base) + size;
    std::erase_if(b.map, [&](const Mapping &m) {
        return m.device != nullptr && m.base < end && uint64_t(m.base) + m.size > base;
    });
    changed(b);
}

int sim_hw_map_memory(uint32_t base, uint32_t size, void *host) {
    if (host == nullptr) return -1;
    return insert(Mapping{base, size, nullptr, static_cast<uint8_t *>(host)});
}

void sim_hw_unmap_memory(uint32_t base) {
    Bus &b = bus();
    std::unique_lock<std::shared_mutex> g(b.mu);
    if (std::erase_if(b.map, [&](const Mapping &m) { return m.device == nullptr && m.base == base; }))
        memory_changed();
    changed(b);
}

void *sim_phys_range(uint32_t pa, uint32_t len) {
    Bus &b = bus();
    std::shared_lock<std::shared_mutex> g(b.mu);
    const Mapping *m = find(b, pa, len == 0 ? 1 : len);
    if (m == nullptr || m->device != nullptr) return nullptr;
    return m->host + (pa - m->base);
}

uint32_t sim_bus_read32(uint32_t addr) { return load(addr, 4); }
void sim_bus_write32(uint32_t addr, uint32_t value) { store(addr, 4, value); }

bool sim_bus_try_write32(uint32_t addr, uint32_t value) {
    {
        Bus &b = bus();
        std::shared_lock<std::shared_mutex> g(b.mu);
        if (addr % 4 != 0 || find(b, addr, 4) == nullptr) return false;
    }
    store(addr, 4, value);
    return true;
}

extern "C" {

uint32_t in_dword(uint32_t addr) {
    uint32_t v = load(addr, 4);
    sim_kernel_preempt_point();
    return v;
}

void out_dword(uint32_t addr, uint32_t value) {
    store(addr, 4, value);
    sim_kernel_preempt_point();
}

uint16_t in_word(uint32_t addr) {
    uint16_t v = uint16_t(load(addr, 2));
    sim_kernel_preempt_point();
    return v;
}

void out_word(uint32_t addr, uint16_t value) {
    store(addr, 2, value);
    sim_kernel_preempt_point();
}

uint8_t in_byte(uint32_t addr) {
    uint8_t v = uint8_t(load(addr, 1));
    sim_kernel_preempt_point();
    return v;
}

void out_byte(uint32_t addr, uint8_t value) {
    store(addr, 1, value);
    sim_kernel_preempt_point();
}

uint32_t in_dword_masked(uint32_t addr, uint32_t mask) { return in_dword(addr) & mask; }

void out_dword_masked_ns(uint32_t addr, uint32_t mask, uint32_t value, uint32_t current) {
    out_dword(addr, (current & ~mask) | (value & mask));
}

uint32_t sim_memory_map_version(void) { return g_memory_version.load(std::memory_order_acquire); }

void *sim_phys_to_virt(uint32_t pa) {
    Bus &b = bus();
    std::shared_lock<std::shared_mutex> g(b.mu);
    const Mapping *m = find(b, pa, 1);
    if (m == nullptr || m->device != nullptr) return nullptr;
    return m->host + (pa - m->base);
}

uint32_t sim_virt_to_phys(const void *va) {
    Bus &b = bus();
    std::shared_lock<std::shared_mutex> g(b.mu);
    auto p = reinterpret_cast<uintptr_t>(va);
    auto within = [p](const Mapping &m) {
        auto start = reinterpret_cast<uintptr_t>(m.host);
        return m.device == nullptr && p >= start && p - start < m.size;
    };
    Recent &r = recent(b);
    const Mapping *hit = r.host_hit;
    if (hit == nullptr || !within(*hit)) {
        auto it = std::find_if(b.map.begin(), b.map.end(), within);
        if (it == b.map.end()) return 0;
        hit = &*it;
        // Remembered only when no other memory shares its host bytes, so the
        // answer stays the first mapping's in the table's order.
        r.host_hit = alone(b, *hit) ? hit : nullptr;
    }
    return hit->base + uint32_t(p - reinterpret_cast<uintptr_t>(hit->host));
}

}  // extern "C"
