/*
 * Checks the simulated chip's physical address map through the register accessors, the address
 * translators and the calls that map devices and memory. Tests begin with sim_chip_init, which
 * with a null configuration gives zeroed private memory, or run it inside a child process for
 * accesses meant to fail. Data written one way is then read another: by a different width, through
 * the host pointer, or through a second mapping of the shared file. The map is state of the whole
 * process, so tests that add devices or memory take them out again before ending.
 */
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_shm.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// One span of physical addresses, with size in bytes. The loop over the table takes base + size -
// 4 as the last word, so a size must be at least 4.
struct Region {
    const char *name;
    uint32_t base;
    uint32_t size;
};
const Region kRegions[] = {
    {"DDR", SIM_DDR_BASE, SIM_DDR_SIZE},
    {"IMEM", SIM_IMEM_BASE, SIM_IMEM_SIZE},
    {"SMEM", SIM_SMEM_BASE, SIM_SMEM_SIZE},
    {"message RAM", SIM_MSGRAM_BASE, SIM_MSGRAM_SIZE},
};

TEST(AddressSpace, MemoryRegionsTakeEveryWidthAndTranslate) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    for (const Region &r : kRegions) {
        SCOPED_TRACE(r.name);
        uint32_t last = r.base + r.size - 4;
        // Only the first four bytes are written. The unaligned read at base + 1 also takes in the
        // byte at base + 4, which must still be zero from the fresh init to give 0x00112233.
        out_dword(r.base, 0x11223344);
        out_dword(last, 0xA5A5A5A5);
        // Little-endian merge in the last word: A5A5A5A5 gets BEEF in its upper half, giving
        // BEEFA5A5, then 7E in its lowest byte, giving BEEFA57E.
        out_word(last + 2, 0xBEEF);
        out_byte(last, 0x7E);
        EXPECT_EQ(0x11223344u, in_dword(r.base));
        EXPECT_EQ(0x3344u, in_word(r.base));
        EXPECT_EQ(0x22u, in_byte(r.base + 2));
        EXPECT_EQ(0xBEEFA57Eu, in_dword(last));
        // Memory may be accessed unaligned, as normal memory on the core can.
        EXPECT_EQ(0x00112233u, in_dword(r.base + 1));

        auto *host = static_cast<uint8_t *>(sim_phys_to_virt(r.base));
        ASSERT_NE(nullptr, host);
        uint32_t v;
        memcpy(&v, host + r.size - 4, 4);
        EXPECT_EQ(0xBEEFA57Eu, v);
        EXPECT_EQ(host + r.size - 1, sim_phys_to_virt(r.base + r.size - 1));
        EXPECT_EQ(r.base + r.size - 1, sim_virt_to_phys(host + r.size - 1));
        EXPECT_EQ(r.base, sim_virt_to_phys(host));
    }
}

TEST(AddressSpace, TranslationRefusesWhatIsNotMemory) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    // Addresses just outside a region, or inside a register block, catch a bounds check that is
    // off by one or that takes devices for memory.
    for (uint32_t pa : {0u, SIM_DDR_BASE - 1, SIM_DDR_BASE + SIM_DDR_SIZE, SIM_GICD_BASE,
                        SIM_SYSTIMER_BASE, SIM_MSGRAM_BASE + SIM_MSGRAM_SIZE, 0xFFFFFFFFu})
        EXPECT_EQ(nullptr, sim_phys_to_virt(pa)) << std::hex << pa;
    int on_stack = 0;
    EXPECT_EQ(0u, sim_virt_to_phys(&on_stack));
    EXPECT_EQ(0u, sim_virt_to_phys(nullptr));
    auto *ddr = static_cast<uint8_t *>(sim_phys_to_virt(SIM_DDR_BASE));
    // The end of a region is exclusive: one byte past the last has no physical address, and 0 is
    // the answer for none.
    EXPECT_EQ(0u, sim_virt_to_phys(ddr + SIM_DDR_SIZE));
}

TEST(AddressSpace, MaskedAccessors) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    out_dword(SIM_IMEM_BASE, 0xFFFF0000);
    // The masked bits stay in place and are not shifted down: FFFF0000 & 00FFFF00 is 00FF0000.
    EXPECT_EQ(0x00FF0000u, in_dword_masked(SIM_IMEM_BASE, 0x00FFFF00));
    // The shadow, not the register, supplies the bits outside the mask.
    out_dword_masked_ns(SIM_IMEM_BASE, 0x0000FF00, 0x12345678, 0xAAAAAAAA);
    // Bits 8 to 15 come from the value (56) and the rest from the shadow (AA). The FFFF0000 held
    // before leaves no trace, which shows that the register was not read.
    EXPECT_EQ(0xAAAA56AAu, in_dword(SIM_IMEM_BASE));
}

TEST(AddressSpace, ReinitialisingGivesZeroedPrivateMemory) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    out_dword(SIM_DDR_BASE + 0x100, 1);
    out_dword(SIM_SMEM_BASE, 2);
    ASSERT_EQ(0, sim_chip_init(nullptr));
    EXPECT_EQ(0u, in_dword(SIM_DDR_BASE + 0x100));
    EXPECT_EQ(0u, in_dword(SIM_SMEM_BASE));
}

TEST(AddressSpace, SharedRegionsAreTheFileTheOtherProcessorMaps) {
    const irqtest::RunDir dir;
    std::string path = dir.path() + "/smem.bin";
    // A file left by an earlier run would bring its old contents along, since an init on an
    // existing file keeps them.
    unlink(path.c_str());
    sim_chip_config cfg = {nullptr, path.c_str(), -1};
    ASSERT_EQ(0, sim_chip_init(&cfg));
    // These stand in for the other processor: separate mappings of the same file, each at its
    // region's offset, so offset 0x40 in the region is data() + 0x40.
    SimSharedRegion modem_smem, modem_msgram;
    ASSERT_EQ(0, modem_smem.open_file(path.c_str(), SIM_SHM_FILE_SMEM_OFFSET, SIM_SMEM_SIZE,
                                      SIM_SHM_FILE_SIZE));
    ASSERT_EQ(0, modem_msgram.open_file(path.c_str(), SIM_SHM_FILE_MSGRAM_OFFSET, SIM_MSGRAM_SIZE,
                                        SIM_SHM_FILE_SIZE));
    out_dword(SIM_SMEM_BASE + 0x40, 0xC0FFEE);
    out_dword(SIM_MSGRAM_BASE + 0x2F00, 0x1234);
    uint32_t v;
    memcpy(&v, modem_smem.data() + 0x40, 4);
    EXPECT_EQ(0xC0FFEEu, v);
    memcpy(&v, modem_msgram.data() + 0x2F00, 4);
    EXPECT_EQ(0x1234u, v);
    v = 0x600D;
    memcpy(modem_smem.data() + 8, &v, 4);
    EXPECT_EQ(0x600Du, in_dword(SIM_SMEM_BASE + 8));
    // A restart of the image keeps what the file holds.
    ASSERT_EQ(0, sim_chip_init(&cfg));
    EXPECT_EQ(0x600Du, in_dword(SIM_SMEM_BASE + 8));
    // Puts the chip back on private memory, so that what runs next in this process does not write
    // to the file.
    ASSERT_EQ(0, sim_chip_init(nullptr));
}

// A device that logs what reaches it.
struct Probe : SimDevice {
    std::vector<std::string> log;
    // Four different bytes, so a narrow read shows which byte lane it took. The same word answers
    // at every offset until a write replaces it.
    uint32_t value = 0x44332211;
    // Entries formatted in place: no string is built by prepending to a
    // temporary.
    uint32_t read32(uint32_t off) override {
        char e[16];
        snprintf(e, sizeof e, "r%u", unsigned(off));
        log.emplace_back(e);
        return value;
    }
    void write32(uint32_t off, uint32_t v) override {
        char e[32];
        snprintf(e, sizeof e, "w%u=%u", unsigned(off), unsigned(v));
        log.emplace_back(e);
        value = v;
    }
};

TEST(AddressSpace, DevicesGetWordOffsetsAndNarrowAccessesMerge) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    Probe p;
    const uint32_t base = 0x07000000;
    ASSERT_EQ(0, sim_hw_map_device(base, 0x10, &p));
    EXPECT_EQ(0x44332211u, in_dword(base + 8));
    // A narrow read fetches the whole word and picks its part: base + 6 reads offset 4 and returns
    // the upper half, 4433.
    EXPECT_EQ(0x4433u, in_word(base + 6));
    EXPECT_EQ(0x33u, in_byte(base + 2));
    out_byte(base + 1, 0xAA);      // merged into the current word
    out_word(base + 12, 0x5566);
    // Narrow writes read the word first. AA into byte 1 of 44332211 gives 4433AA11 (1144236561),
    // then 5566 into the low half gives 44335566 (1144214886).
    EXPECT_EQ((std::vector<std::string>{"r8", "r4", "r0", "r0", "w0=1144236561",
                                        "r12", "w12=1144214886"}),
              p.log);

    // Overlaps and malformed ranges are refused.
    Probe q;
    // In order: the tail of the first probe, a range running into its start, one straddling the
    // end of DDR, the interrupt controller, a zero size, an unaligned base, and a range that wraps
    // past 32 bits.
    for (auto [b, s] : std::initializer_list<std::pair<uint32_t, uint32_t>>{
             {base + 0xC, 4}, {base - 4, 8}, {SIM_DDR_BASE + SIM_DDR_SIZE - 4, 8},
             {SIM_GICD_BASE, 4}, {base + 0x100, 0}, {base + 0x102, 4}, {0xFFFFFFF0u, 0x20}})
        EXPECT_EQ(-1, sim_hw_map_device(b, s, &q)) << std::hex << b << "+" << s;
    EXPECT_EQ(0, sim_hw_map_device(base + 0x10, 4, &q));  // adjacent is fine
    // The probes are locals, so the map must drop them before they go out of scope.
    sim_hw_unmap_device(&q);
    sim_hw_unmap_device(&p);
    EXPECT_EQ(nullptr, sim_phys_to_virt(base));
}

// Translations follow the table as it changes, whatever was looked up just
// before: memory taken away translates no more, memory mapped anew at an
// address in use before translates to its own bytes.
TEST(AddressSpace, TranslationsFollowMappingsAsTheyChange) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    static uint8_t first[256], second[256];
    const uint32_t base = 0xFFFFF000u;  // the table's last entry
    ASSERT_EQ(0, sim_hw_map_memory(base, sizeof first, first));
    EXPECT_EQ(base + 8, sim_virt_to_phys(first + 8));
    EXPECT_EQ(first + 8, sim_phys_to_virt(base + 8));
    out_dword(base + 8, 0x01020304);
    sim_hw_unmap_memory(base);
    EXPECT_EQ(0u, sim_virt_to_phys(first + 8));
    EXPECT_EQ(nullptr, sim_phys_to_virt(base + 8));
    ASSERT_EQ(0, sim_hw_map_memory(base, sizeof second, second));
    EXPECT_EQ(second + 8, sim_phys_to_virt(base + 8));
    EXPECT_EQ(0u, sim_virt_to_phys(first + 8));
    EXPECT_EQ(base + 8, sim_virt_to_phys(second + 8));
    out_dword(base + 8, 0x0A0B0C0D);
    uint32_t v;
    memcpy(&v, second + 8, 4);
    EXPECT_EQ(0x0A0B0C0Du, v);
    // The second write must have gone to the new array alone; the old one keeps what it received
    // while it was mapped.
    memcpy(&v, first + 8, 4);
    EXPECT_EQ(0x01020304u, v);
    sim_hw_unmap_memory(base);
    // Two physical windows on the same host bytes, the lower on the first
    // half: where both hold a byte the lower is its translation, however
    // the bytes were reached before.
    const uint32_t low = 0xFFFFE000u, high = 0xFFFFF000u;
    // The higher window is mapped first, so the lower one cannot win merely by being the earlier
    // entry.
    ASSERT_EQ(0, sim_hw_map_memory(high, sizeof first, first));
    ASSERT_EQ(0, sim_hw_map_memory(low, sizeof first / 2, first));
    // The low window covers bytes 0 to 127 and the high one 0 to 255. Byte 200 is therefore only
    // in the high window, while byte 4 is in both. Asking for 200 again after 4 shows that the
    // previous hit does not steer the next lookup.
    EXPECT_EQ(high + 200, sim_virt_to_phys(first + 200));
    EXPECT_EQ(low + 4, sim_virt_to_phys(first + 4));
    EXPECT_EQ(high + 200, sim_virt_to_phys(first + 200));
    sim_hw_unmap_memory(low);
    sim_hw_unmap_memory(high);
}

TEST(AddressSpaceDeathTest, BadAccessesAreBusErrorsWithTheAddress) {
    struct Case {
        const char *what;
        void (*access)();
        const char *message;
    } cases[] = {
        {"unmapped", [] { in_dword(0x00001000); }, "bus error at 0x00001000"},
        {"unmapped write", [] { out_byte(0x7FFFFFFF, 1); }, "bus error at 0x7fffffff"},
        {"past a region's end", [] { in_dword(SIM_MSGRAM_BASE + SIM_MSGRAM_SIZE - 2); },
         "bus error at 0x00062ffe"},
        {"misaligned register", [] { in_dword(SIM_GICD_BASE + 2); }, "bus error at 0x0b000002"},
        {"host tool", [] { sim_bus_write32(0x00000010, 0); }, "bus error at 0x00000010"},
        // The last device of the table, used and then taken away: the
        // access that follows finds nothing there.
        {"unmapped after use",
         [] {
             static Probe p;
             ASSERT_EQ(0, sim_hw_map_device(0xFFFFFF00u, 0x10, &p));
             in_dword(0xFFFFFF04u);
             sim_hw_unmap_device(&p);
             in_dword(0xFFFFFF04u);
         },
         "bus error at 0xffffff04"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The access runs in a child process, since a bus error ends the process. Should it return
        // instead, _exit(0) gives a status that does not match and the case fails. The message is
        // matched against the child's stderr.
        EXPECT_EXIT(
            {
                sim_chip_init(nullptr);
                c.access();
                _exit(0);
            },
            testing::ExitedWithCode(SIM_EXIT_BUS_ERROR), c.message);
    }
}

}  // namespace
