// Shared memory over a table of contents and partitions a hostile modem
// wrote: bring-up takes them or refuses with its fatal error; look-ups and
// allocations in the partitions then give items inside the partition the
// image took for that host, and writes stay inside the partitions (never on
// a partition's own header but its free offsets) and the legacy heap.
//
// Input (little-endian), three pieces laid over the boot loader's layout,
// each a u16 count and that many bytes:
//   the table of contents from its start (header, then 48-byte entries)
//   the modem's partition from its start (header, then uncached items)
//   the modem's partition's last bytes (cached items, the last header on top)
// then operations, one byte each and their operands:
//   0 u16: a look-up of an item (id) in the modem's partition
//   1 u16 u16 u8: an allocation there (id, size, bit 0 cached)
//   2 u8 u16: a look-up for a host (host, id)
//   3 u8 u16 u16 u8: an allocation for a host (host, id, size, bit 0 cached)
//   4 u32 u32: the modem rewrites the partition's free offsets
//   5 u16 u8 bytes: the modem writes into its partition (offset, count)
#include <stddef.h>
#include <stdint.h>

#include "fuzz_shared_memory.h"

namespace {

using namespace modem_mproc;

constexpr uint32_t kToc = SIM_SMEM_SIZE - kTocSize;
constexpr uint32_t kPartitionHeader = 32;
constexpr uint32_t kMaxPiece = 2048;
constexpr uint32_t kMaxOps = 48;
constexpr uint32_t kHosts = 7;

// The partition the image takes for each remote host, read here from the
// table of contents and headers as bring-up left them: offset and size
// (size 0: none).
struct Partition {
    uint32_t offset = 0, size = 0;
};
Partition g_parts[kHosts];

void read_partitions() {
    for (Partition &p : g_parts) p = Partition();
    if (fuzz_shm::word(kToc) != kTocMagic) return;
    for (uint32_t i = 0; i < fuzz_shm::word(kToc + 8) && i < 7; ++i) {
        const uint32_t e = kToc + 32 + 48 * i;
        const uint32_t h0 = fuzz_shm::word(e + 12) & 0xFFFF, h1 = fuzz_shm::word(e + 12) >> 16;
        uint32_t remote;
        if (h0 == kHostCommon && h1 == kHostCommon)
            remote = 0;
        else if (h0 == kHostApps)
            remote = h1;
        else if (h1 == kHostApps)
            remote = h0;
        else
            continue;
        if (fuzz_shm::word(e + 4) == 0 || remote >= kHosts) continue;
        const uint32_t offset = fuzz_shm::word(e), size = fuzz_shm::word(offset + 8);
        if (size != 0) g_parts[remote] = Partition{offset, size};
    }
}

// Host 0, 0xFFFF and a host without a partition use the legacy heap.
bool legacy(uint32_t host) { return host == 0 || host == SMEM_HOST_LEGACY || g_parts[host].size == 0; }

void check_item(uint32_t host, const smem_request &req) {
    const uint64_t at = fuzz_shm::offset_of(req.addr), end = at + req.size;
    if (legacy(host)) {
        if (end > SIM_SMEM_SIZE) fuzz_shm::fail("a legacy item past the block");
        return;
    }
    const Partition &p = g_parts[host];
    if (at < uint64_t{p.offset} + kPartitionHeader || end > uint64_t{p.offset} + p.size) {
        fprintf(stderr, "fuzz: host %u item %u at +0x%llx, %u bytes; its partition +0x%x, %u bytes\n", host,
                req.item_id, static_cast<unsigned long long>(at), req.size, p.offset, p.size);
        fuzz_shm::fail("an item outside its partition, or over the partition's header");
    }
}

void look_up(uint32_t host, uint32_t id) {
    smem_request req = {uint16_t(host), uint16_t(id), 0, nullptr, SMEM_FLAG_DEFAULT};
    if (smem_get_addr_ex(&req) == SMEM_OK) check_item(host, req);
}

void allocate(uint32_t host, uint32_t id, uint32_t size, bool cached) {
    smem_request req = {uint16_t(host), uint16_t(id), size, nullptr,
                        SMEM_FLAG_DEFAULT | (cached ? SMEM_FLAG_CACHED : 0)};
    const int32_t rc = smem_alloc_ex(&req);
    if (rc == SMEM_OK || rc == SMEM_SIZE_MISMATCH) check_item(host, req);
    if (rc == SMEM_OK && req.size != ((size + 7) & ~7u)) fuzz_shm::fail("an allocation of another size");
}

void lay(fuzz_shm::Input &in, uint32_t at, bool from_end, uint32_t room) {
    size_t got = 0;
    const uint8_t *bytes = in.bytes(std::min<uint32_t>(in.u16(), kMaxPiece), &got);
    got = std::min<size_t>(got, room);
    fuzz_shm::watch().modem_write(from_end ? at - uint32_t(got) : at, bytes, uint32_t(got));
}

void body(ModemMproc &, fuzz_shm::Input &in) {
    fuzz_shm::Watch &w = fuzz_shm::watch();
    const uint32_t part = fuzz_shm::modem_partition(), part_size = fuzz_shm::word(part + 8);
    lay(in, kToc, false, kTocSize);
    lay(in, part, false, part_size);
    lay(in, part + part_size, true, part_size);

    // Bring-up reads the table and the partitions it names, wherever they
    // are in the block; it writes only its version word.
    w.may_touch(0u, SIM_SMEM_SIZE);
    w.may_write(kVersionOffset + 4 * 8, 4);
    w.arm();
    smem_init();
    w.check();

    // Then: the fixed area, the free heap and the partitions; never the
    // table of contents or a partition's own header but its free offsets.
    read_partitions();
    w.may_write(0u, kFixedEnd);
    w.may_write(fuzz_shm::word(kHeapInfoOffset + 4), fuzz_shm::word(kHeapInfoOffset + 8));
    for (const Partition &p : g_parts) {
        if (p.size == 0) continue;
        w.may_touch(p.offset, p.size);
        w.may_write(p.offset + 12, 8);
        w.may_write(p.offset + kPartitionHeader, p.size - kPartitionHeader);
    }
    w.arm();

    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        switch (in.u8() % 6) {
            case 0:
                look_up(kHostModem, in.u16() % SMEM_ITEM_COUNT);
                break;
            case 1: {
                const uint32_t id = in.u16() % SMEM_ITEM_COUNT, size = in.u16();
                allocate(kHostModem, id, size, in.u8() & 1);
                break;
            }
            case 2: {
                const uint32_t host = in.u8() % kHosts;
                look_up(host, in.u16() % SMEM_ITEM_COUNT);
                break;
            }
            case 3: {
                const uint32_t host = in.u8() % kHosts, id = in.u16() % SMEM_ITEM_COUNT, size = in.u16();
                allocate(host, id, size, in.u8() & 1);
                break;
            }
            case 4: {
                const uint32_t offsets[2] = {in.u32(), in.u32()};
                if (g_parts[kHostModem].size != 0) w.modem_write(g_parts[kHostModem].offset + 12, offsets, 8);
                break;
            }
            case 5: {
                const Partition &p = g_parts[kHostModem];
                const uint32_t offset = in.u16(), count = in.u8();
                size_t got = 0;
                const uint8_t *bytes = in.bytes(count, &got);
                if (p.size != 0 && offset < p.size)
                    w.modem_write(p.offset + offset, bytes, uint32_t(std::min<size_t>(got, p.size - offset)));
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return fuzz_shm::start({body, nullptr, {}}, {"smem_partition.c", "smem_mapping_zvrt.c"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_shm::run(data, size, 8192);
}
