// The stimulus-port allocator: ports in blocks of 16 (one 4 KB page each),
// a page mapped while any of its ports is in use.
#include <cstring>

#include "zvdss_drv_internal.h"
#include "zvrt_guard.h"
#include "zvrt_mem.h"
#include "zvrt.h"
#include "zvrt_pgtable.h"

namespace {

using namespace zvdss_drv;

// Hands out stimulus ports by physical address and takes them back. Ports are grouped in blocks of
// one page, each with a bit mask of the ports in use and a memory region that exists while the
// mask is not zero. Allocation sets a bit, mapping the page first if needed; freeing clears it and
// deletes the region with the last one. init() must run first to size the table, and one mutex
// covers every change to it.
constexpr uint32_t kPortsPerBlock = 16;
constexpr uint32_t kMaxBlocks = 256;

// The mask has exactly kPortsPerBlock bits, so 0xFFFF means full. A block without a region has no
// port in use.
struct Block {
    zvrt_mem_region region;   // null: not mapped
    uint16_t used;            // one bit per port
};

struct State {
    Driver d;
    zvrt_mutex mutex;
    uint32_t base_addr;       // of port 0
    uint32_t first_port;
    uint32_t blocks;
    Block block[kMaxBlocks];
};
State g;

// Blocks count from first_port, not from port 0: with first_port 32, block 1 starts at port 48.
uint32_t block_phys(uint32_t b) {
    return g.base_addr + (g.first_port + b * kPortsPerBlock) * ZVDSS_STIMULUS_PORT_SIZE;
}

// Call with the mutex held. On false the block counts as unmapped and the caller moves on to the
// next one.
bool map_block(uint32_t b) {
    zvrt_mem_pool pool = nullptr;
    if (zvrt_mem_pool_attach("STATIC_POOL", &pool) != ZVRT_EOK) return false;
    zvrt_mem_region_attr attr;
    zvrt_mem_region_attr_init(&attr);
    attr.kind = ZVRT_MEM_REGION_KIND_PHYS;
    // Device memory, because these addresses are hardware ports: writes must not linger in a
    // cache.
    attr.cache_mode = ZVRT_MEM_CACHE_MODE_DEVICE_NONSHARED;
    attr.perm = ZVRT_PERM_READ | ZVRT_PERM_WRITE;
    attr.physaddr = block_phys(b);
    return zvrt_mem_region_create(&g.block[b].region, ZVDSS_PAGE_SIZE, pool, &attr) == ZVRT_EOK;
}

dal_result op_alloc(dal_device_handle, uint32_t *port_addr) {
    if (port_addr == nullptr) return DAL_ERROR;
    zvrt::MutexGuard guard(&g.mutex);
    // The lowest free port of a mapped block, else a new block.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t b = 0; b < g.blocks; ++b) {
            Block &k = g.block[b];
            if (k.used == 0xFFFFu) continue;
            if (k.region == nullptr) {
                // The first pass uses only pages that are already mapped, which keeps the number
                // of regions low. The second may map a new one, and a failed mapping just tries
                // the next block.
                if (pass == 0 || !map_block(b)) continue;
            }
            // Finds the lowest clear bit: used = 0x0007 inverts to 0xFFFFFFF8, which gives port 3.
            // Full blocks were skipped above, so the result stays below 16.
            const uint32_t p = uint32_t(__builtin_ctz(~uint32_t(k.used)));
            k.used = uint16_t(k.used | (1u << p));
            *port_addr = block_phys(b) + p * ZVDSS_STIMULUS_PORT_SIZE;
            return DAL_SUCCESS;
        }
    }
    return DAL_ERROR;
}

dal_result op_free(dal_device_handle, uint32_t port_addr) {
    zvrt::MutexGuard guard(&g.mutex);
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // address.
    if (port_addr < block_phys(0) || (port_addr - block_phys(0)) % ZVDSS_STIMULUS_PORT_SIZE != 0)
        return DAL_ERROR;
    const uint32_t index = (port_addr - block_phys(0)) / ZVDSS_STIMULUS_PORT_SIZE;
    // With 256-byte ports, an offset of 0x1300 is index 19, so block 1, port 3.
    const uint32_t b = index / kPortsPerBlock, p = index % kPortsPerBlock;
    // Freeing a port twice fails here, so it cannot disturb the mask.
    if (b >= g.blocks || !(g.block[b].used & (1u << p))) return DAL_ERROR;
    g.block[b].used = uint16_t(g.block[b].used & ~(1u << p));
    if (g.block[b].used == 0 && g.block[b].region != nullptr) {
        zvrt_mem_region_delete(g.block[b].region);
        // Null tells op_alloc() that the page must be mapped again before use.
        g.block[b].region = nullptr;
    }
    return DAL_SUCCESS;
}

dal_result init(dal_device_handle h) {
    // Made afresh with each start of the framework, as the device is.
    zvrt_mutex_init(&g.mutex);
    zvrt::MutexGuard guard(&g.mutex);
    dal_std_fetch_props(h);
    g.base_addr = prop_number(h, "stm_sp_base_addr", ZVDSS_STIMULUS_PHYS);
    g.first_port = prop_number(h, "stm_base_port", 0);
    uint32_t ports = prop_number(h, "stm_num_ports", 0);
    // Rounds up to whole blocks: 20 ports become 32, which is 2 blocks. The next line caps the
    // table at 256 blocks, or 4096 ports.
    ports = (ports + kPortsPerBlock - 1) / kPortsPerBlock * kPortsPerBlock;
    g.blocks = ports / kPortsPerBlock > kMaxBlocks ? kMaxBlocks : ports / kPortsPerBlock;
    for (Block &b : g.block) {
        // A framework started afresh forgot the regions of an earlier chip.
        b = Block{};
    }
    return g.blocks != 0 ? DAL_SUCCESS : DAL_ERROR;
}

dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out);
constexpr zvdss_stm_ports_interface k_iface = {ZVDSS_COMMON_OPS(attach_fn, init), op_alloc, op_free};
dal_result attach_fn(const char *name, dal_device_id id, dal_device_handle *out) {
    return attach(g.d, name, id, &k_iface.base, out);
}

}  // namespace

extern "C" {
constexpr dal_device_id k_port_ids[] = {ZVDSS_DEVICE_ID_STM_PORTS};
const dal_driver_info zvdss_stm_ports_driver_info = {attach_fn, 1, k_port_ids};

dal_result zvdss_stm_alloc_port(dal_device_handle h, uint32_t *port_addr) {
    const auto *i = dal_local_iface<zvdss_stm_ports_interface>(h);
    return i ? i->alloc_port(h, port_addr) : DAL_ERROR;
}
dal_result zvdss_stm_free_port(dal_device_handle h, uint32_t port_addr) {
    const auto *i = dal_local_iface<zvdss_stm_ports_interface>(h);
    return i ? i->free_port(h, port_addr) : DAL_ERROR;
}
}
