// SMP2P over the table a hostile modem writes (item 435 in the partition it
// shares with the image) and whatever it does to the image's own table: the
// pair opens, stays closed, or fails with the fatal error of a failed
// negotiation; clients create, register, write and read entries. The image
// reads the modem's table only inside the item and writes only its own
// table (and, allocating it, the partition's free space), and what it
// reports comes from inside the tables.
//
// Input (little-endian):
//   u16 size of the modem's table item (0: published later, operation 6)
//   u16 count of bytes of the modem's table that follow, then those bytes
//       (header and entries; the rest of the item zero)
//   u16 count of bytes of the image's own table, left from before this
//       processor restarted (0: none), then those bytes
//   then operations, one byte each and their operands:
//     0 u16 u8 bytes: the modem writes into its table (offset, count)
//     1: the modem rings
//     2 u8: the image creates an entry (name)
//     3 u8: the image registers for an entry (name)
//     4 u8 u32 u32: the image modifies an entry it created (clear, set)
//     5 u8: the image reads an entry it registered for
//     6: the modem publishes its table now (when it has none) and rings
//     7 u16 u8 bytes: the modem writes into the image's table
//   A name byte picks one of kNames; 5 takes 16 bytes of the input instead.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_shared_memory.h"
#include "smp2p.h"
#include "smp2p_testing.h"

namespace {

constexpr uint32_t kModem = 1;
constexpr uint32_t kModemTable = 435, kImageTable = 428;
constexpr uint32_t kImageTableSize = 340;
constexpr uint32_t kHeader = 20, kEntry = 20;
constexpr uint32_t kMaxTable = 2048;
constexpr uint32_t kMaxOps = 48;
const char *const kNames[] = {"master-kernel", "slave-kernel", "a", "0123456789abcdef", ""};

struct Tables {
    modem_mproc::ModemMproc *modem = nullptr;
    uint8_t *modem_table = nullptr;   // the data of item 435 once published
    uint32_t modem_size = 0;
    std::vector<smp2p_context *> out, in;
};

Tables g;

// Bytes from the input into a table, at most length - offset of them.
void modem_write_into(uint8_t *table, uint32_t table_size, fuzz_shm::Input &in) {
    const uint32_t offset = in.u16(), count = in.u8();
    size_t got = 0;
    const uint8_t *bytes = in.bytes(count, &got);
    if (table == nullptr || offset >= table_size) return;
    fuzz_shm::watch().modem_write(table + offset, bytes, uint32_t(std::min<size_t>(got, table_size - offset)));
}

bool publish(uint32_t size, const uint8_t *content, size_t length) {
    fuzz_shm::Watch &w = fuzz_shm::watch();
    if (size == 0 || !fuzz_shm::place_guard(*g.modem, true)) return false;
    auto *t = static_cast<uint8_t *>(g.modem->alloc_partition(kModemTable, size));
    if (t == nullptr || !fuzz_shm::place_guard(*g.modem, true)) return false;
    g.modem_table = t;
    g.modem_size = (size + 7) & ~7u;
    w.read_only(t, g.modem_size);
    w.modem_write(t, content, uint32_t(std::min<size_t>(length, size)));
    return true;
}

const char *name(fuzz_shm::Input &in, char (&own)[17]) {
    const uint32_t pick = in.u8() % 6;
    if (pick < 5) return kNames[pick];
    size_t got = 0;
    const uint8_t *bytes = in.bytes(16, &got);
    memset(own, 0, sizeof own);
    memcpy(own, bytes, got);
    return own;
}

// What a context reports lies inside the modem's table: the value of its
// entry, and when it was found, an entry of its name (the modem may rename
// it later; the image keeps to the index).
void check_inbound(smp2p_context *c, uint32_t value, bool found) {
    if (g.modem_table == nullptr || c->index < 0 ||
        kHeader + kEntry * uint64_t(c->index + 1) > g.modem_size)
        fuzz_shm::fail("an inbound entry outside the modem's table");
    const uint8_t *e = g.modem_table + kHeader + kEntry * uint32_t(c->index);
    uint32_t there;
    memcpy(&there, e + 16, 4);
    if ((found && strncmp(reinterpret_cast<const char *>(e), c->name, SMP2P_NAME_LEN) != 0) || there != value) {
        fprintf(stderr, "fuzz: entry %d \"%.16s\" 0x%x; the modem's entry there \"%.16s\" 0x%x\n", c->index, c->name,
                value, reinterpret_cast<const char *>(e), there);
        fuzz_shm::fail("an inbound entry that is not the modem's");
    }
}

void body(modem_mproc::ModemMproc &modem, fuzz_shm::Input &in) {
    fuzz_shm::Watch &w = fuzz_shm::watch();
    g = Tables();
    g.modem = &modem;
    const uint32_t size = std::min<uint32_t>(in.u16(), kMaxTable);
    size_t modem_length = 0, image_length = 0;
    const uint8_t *modem_content = in.bytes(in.u16(), &modem_length);
    const uint8_t *image_content = in.bytes(in.u16(), &image_length);

    const uint32_t part = fuzz_shm::modem_partition();
    // The image's table from before a restart of this processor.
    if (image_length != 0) {
        if (!fuzz_shm::place_guard(modem, true)) return;
        auto *t = static_cast<uint8_t *>(modem.alloc_partition(kImageTable, kImageTableSize));
        if (t == nullptr) return;
        w.modem_write(t, image_content, uint32_t(std::min<size_t>(image_length, kImageTableSize)));
        w.may_write(t, kImageTableSize);
    }
    if (size != 0 && !publish(size, modem_content, modem_length)) return;

    smem_init();
    // The fixed area, the partition's items and its free space; the image
    // writes its own table, and allocating it, the free space and the
    // partition's free offset. Guards and the modem's table stay as they are.
    const uint32_t free_at = fuzz_shm::word(part + 12), cached_at = fuzz_shm::word(part + 16);
    w.may_touch(0u, modem_mproc::kFixedEnd);
    w.may_touch(part, free_at);
    w.may_write(part + 12, 4);
    w.may_write(part + free_at, cached_at - free_at);
    w.arm();
    smp2p_init();

    char own[17];
    for (uint32_t n = 0; n < kMaxOps && !in.empty(); ++n) {
        switch (in.u8() % 8) {
            case 0:
                modem_write_into(g.modem_table, g.modem_size, in);
                break;
            case 1:
                smp2p_test::interrupt(kModem);
                break;
            case 2: {
                smp2p_context *c = nullptr;
                const int32_t rc = smp2p_create(&c, kModem, name(in, own));
                if (rc == SMP2P_OK || rc == SMP2P_ENOTOPEN) g.out.push_back(c);
                break;
            }
            case 3: {
                smp2p_context *c = nullptr;
                const int32_t rc = smp2p_register(&c, kModem, name(in, own));
                if (rc == SMP2P_OK || rc == SMP2P_EPENDING) g.in.push_back(c);
                if (rc == SMP2P_OK) check_inbound(c, c->last_value, true);
                break;
            }
            case 4: {
                const uint32_t i = in.u8(), clear = in.u32(), set = in.u32();
                if (!g.out.empty()) smp2p_modify(g.out[i % g.out.size()], clear, set);
                break;
            }
            case 5: {
                const uint32_t i = in.u8();
                uint32_t value = 0;
                if (!g.in.empty() && smp2p_read(g.in[i % g.in.size()], &value) == SMP2P_OK)
                    check_inbound(g.in[i % g.in.size()], value, false);
                break;
            }
            case 6:
                if (g.modem_table == nullptr && publish(size == 0 ? kHeader + 16 * kEntry : size, modem_content, modem_length))
                    smp2p_test::interrupt(kModem);
                break;
            case 7: {
                smem_request req = {kModem, kImageTable, 0, nullptr, SMEM_FLAG_DEFAULT};
                auto *t = smem_get_addr_ex(&req) == SMEM_OK ? static_cast<uint8_t *>(req.addr) : nullptr;
                modem_write_into(t, t ? req.size : 0, in);
                break;
            }
        }
    }
}

void release() {
    smp2p_test::release();
    for (auto *list : {&g.out, &g.in})
        for (smp2p_context *c : *list) smp2p_os_free(c);
    g = Tables();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    return fuzz_shm::start({body, release, {}}, {"smp2p_internal.c"});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz_shm::run(data, size, 4096);
}
