// TCSR models: hardware mutexes shared through the run directory's file,
// the shared-memory target information and the identification registers.
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_shm.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

namespace {

uint32_t mutex_reg(uint32_t n) { return SIM_TCSR_MUTEX_BASE + n * SIM_TCSR_MUTEX_STRIDE; }

TEST(TcsrMutex, FreeMutexTakesAnOwnerAndKeepsItUntilZeroIsWritten) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    struct Step {
        uint32_t write;
        uint32_t reads;
    } steps[] = {
        {1, 1},        // free: taken by this processor
        {2, 1},        // held: another owner's claim is ignored
        {1, 1},        // the owner writing again changes nothing
        {0, 0},        // freed
        {0x302, 2},    // only the low byte is the owner
        {0, 0},
    };
    for (const Step &s : steps) {
        sim_bus_write32(mutex_reg(3), s.write);
        EXPECT_EQ(s.reads, in_dword(mutex_reg(3))) << "after writing " << s.write;
    }
    // Mutexes are independent; the words between registers read 0.
    out_dword(mutex_reg(31), 5);
    EXPECT_EQ(5u, in_dword(mutex_reg(31)));
    EXPECT_EQ(0u, in_dword(mutex_reg(30)));
    EXPECT_EQ(0u, in_dword(mutex_reg(31) + 4));
    // A byte write that misses the owner's byte does nothing.
    out_byte(mutex_reg(31) + 1, 0);
    EXPECT_EQ(5u, in_dword(mutex_reg(31)));
    out_byte(mutex_reg(31), 0);
    EXPECT_EQ(0u, in_dword(mutex_reg(31)));
    EXPECT_EQ(0u, sim_chip_tcsr_mutex_words()[31]);
}

TEST(TcsrMutex, LockWordsAreTheFileModemSimMaps) {
    const irqtest::RunDir dir;
    std::string path = dir.path() + "/smem.bin";
    unlink(path.c_str());
    sim_chip_config cfg = {nullptr, path.c_str(), -1};
    ASSERT_EQ(0, sim_chip_init(&cfg));
    SimSharedRegion modem;
    ASSERT_EQ(0, modem.open_file(path.c_str(), SIM_SHM_FILE_MUTEX_OFFSET, SIM_SHM_FILE_MUTEX_SIZE,
                                 SIM_SHM_FILE_SIZE));
    auto *words = reinterpret_cast<volatile uint32_t *>(modem.data());
    // The modem (owner value 2) holds mutex 3: this processor cannot take it.
    words[3] = 2;
    out_dword(mutex_reg(3), 1);
    EXPECT_EQ(2u, in_dword(mutex_reg(3)));
    words[3] = 0;
    out_dword(mutex_reg(3), 1);
    EXPECT_EQ(1u, words[3]);
    out_dword(mutex_reg(3), 0);
    EXPECT_EQ(0u, words[3]);
    ASSERT_EQ(0, sim_chip_init(nullptr));
}

TEST(ChipFuses, TheSerialFuseWordReadsTheDefaultOrTheChipOptionsValueAndIgnoresWrites) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    EXPECT_EQ(SIM_CHIP_SERIAL_DEFAULT, in_dword(SIM_CHIP_SERIAL_ADDR));
    out_dword(SIM_CHIP_SERIAL_ADDR, 0);
    EXPECT_EQ(SIM_CHIP_SERIAL_DEFAULT, in_dword(SIM_CHIP_SERIAL_ADDR));
    sim_chip_config config{};
    config.irq_fd = -1;
    config.chip_serial = 0x0badcafeu;
    ASSERT_EQ(0, sim_chip_init(&config));
    EXPECT_EQ(0x0badcafeu, in_dword(SIM_CHIP_SERIAL_ADDR));
    ASSERT_EQ(0, sim_chip_init(nullptr));
}

TEST(ChipFuses, TheBootOptionSitsInBitsOneToFiveOfTheBootConfigurationWord) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    EXPECT_EQ(0u, in_dword(SIM_BOOT_CONFIG_ADDR));
    for (uint32_t option : {1u, 31u, 33u}) {
        sim_chip_config config{};
        config.irq_fd = -1;
        config.boot_option = option;
        ASSERT_EQ(0, sim_chip_init(&config));
        EXPECT_EQ((option & 31u) << 1, in_dword(SIM_BOOT_CONFIG_ADDR)) << option;
        out_dword(SIM_BOOT_CONFIG_ADDR, 0);
        EXPECT_EQ((option & 31u) << 1, in_dword(SIM_BOOT_CONFIG_ADDR)) << "fuses ignore writes";
    }
    ASSERT_EQ(0, sim_chip_init(nullptr));
}

TEST(TcsrRegisters, TargetInformationAndIdentification) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    const uint32_t record = in_dword(SIM_SMEM_TARG_INFO_REG);
    EXPECT_EQ(SIM_SMEM_TARG_INFO_RECORD, record);
    EXPECT_EQ(0u, in_dword(SIM_SMEM_TARG_INFO_REG + 4));
    EXPECT_EQ(0x49494953u, in_dword(record));
    EXPECT_EQ(SIM_SMEM_SIZE, in_dword(record + 4));
    EXPECT_EQ(SIM_SMEM_BASE, in_dword(record + 8));
    // Read-only.
    out_dword(SIM_SMEM_TARG_INFO_REG, 0);
    EXPECT_EQ(SIM_SMEM_TARG_INFO_RECORD, in_dword(SIM_SMEM_TARG_INFO_REG));
    // The boot status: the boot loader loaded the modem.
    EXPECT_EQ(1u, in_dword(SIM_BOOT_STATUS_REG));
    out_dword(SIM_BOOT_STATUS_REG, 0);
    EXPECT_EQ(1u, in_dword(SIM_BOOT_STATUS_REG));
    EXPECT_EQ(0x20130100u, in_dword(SIM_SOC_VERSION_ADDR));
    EXPECT_EQ(0x230u, (in_dword(SIM_HW_REVISION_ADDR) >> 12) & 0xFFFFu);
    out_dword(SIM_HW_REVISION_ADDR, 0);
    EXPECT_EQ(0x102300E1u, in_dword(SIM_HW_REVISION_ADDR));

    // A test may put its own register in place of the chip's.
    struct Other : SimDevice {
        uint32_t read32(uint32_t) override { return 0x20130203u; }
        void write32(uint32_t, uint32_t) override {}
    } other;
    EXPECT_EQ(-1, sim_hw_map_device(SIM_SOC_VERSION_ADDR, 4, &other));
    sim_hw_unmap_at(SIM_SOC_VERSION_ADDR);
    ASSERT_EQ(0, sim_hw_map_device(SIM_SOC_VERSION_ADDR, 4, &other));
    EXPECT_EQ(0x20130203u, in_dword(SIM_SOC_VERSION_ADDR));
    // A rebuilt chip takes the address back.
    ASSERT_EQ(0, sim_chip_init(nullptr));
    EXPECT_EQ(0x20130100u, in_dword(SIM_SOC_VERSION_ADDR));
    sim_hw_unmap_device(&other);
}

TEST(BootLoader, SharedMemoryOfALoneChipIsLaidOut) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    // The heap information says the heap is set up, past the fixed area and
    // the flash partition table the boot loader left in item 9 (912 bytes),
    // and the table of contents ends the block.
    EXPECT_EQ(1u, in_dword(SIM_SMEM_BASE + 192));
    EXPECT_EQ(8648u + 912u, in_dword(SIM_SMEM_BASE + 196));
    EXPECT_EQ(1u, in_dword(SIM_SMEM_BASE + 208 + 16 * 9));         // item 9 allocated
    EXPECT_EQ(8648u, in_dword(SIM_SMEM_BASE + 208 + 16 * 9 + 4));  // at the heap's start
    EXPECT_EQ(0x55EE73AAu, in_dword(SIM_SMEM_BASE + 8648));
    EXPECT_EQ(0x434F5424u, in_dword(SIM_SMEM_BASE + SIM_SMEM_SIZE - 4096));
    // A shared file is the modem's to lay out: left as it is.
    const irqtest::RunDir dir;
    std::string path = dir.path() + "/smem.bin";
    unlink(path.c_str());
    sim_chip_config cfg = {nullptr, path.c_str(), -1};
    ASSERT_EQ(0, sim_chip_init(&cfg));
    EXPECT_EQ(0u, in_dword(SIM_SMEM_BASE + 192));
    ASSERT_EQ(0, sim_chip_init(nullptr));
}

}  // namespace
