// Test support for the flash driver and its clients (the file system, the
// flash-partition interface): a fresh chip whose boot loader (the modem's
// far side, in this process) has put the NAND's partition table into
// shared-memory item 9, with the timer services, shared memory and the BAM
// driver up; a client of the flash device; chip memory for page buffers.
//
//   flash_testing::run({}, [](flash_testing::Fixture &f) {
//       flash_testing::Client c;              // attached to 0x2000050
//       ASSERT_EQ(c.open("0:EFS2APPS"), 0);
//       ...
//   });
//
// With Options::flash_path the chip keeps the NAND in that image file
// (zv_power_cut.h makes fresh ones), so a later chip sees what this one
// wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "bam.h"
#include "bam_testing.h"
#include "flash.h"
#include "modem_smem.h"
#include "npa_testing.h"
#include "clock_driver.h"
#include "clock_testing.h"
#include "sim_nand.h"
#include "sim_nand_ctrl.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "rcinit_testing.h"
#include "timer.h"
#include "ulog_text.h"

namespace flash_testing {

using bam_testing::ChipBuffer;

struct Options {
    // The NAND image file; null: a fresh image in memory.
    const char *flash_path = nullptr;
    // Another part than the fitted one.
    std::optional<SimNandConfig> part;
    // What the boot loader leaves in item 9: the table in block 0 of the
    // NAND (default), these bytes, or (an empty vector) no item at all.
    std::optional<std::vector<uint8_t>> item9;
};

struct Fixture {
    smem_test::Chip *chip;
    SimNandController *nand;
};

inline void run(const Options &opts, const std::function<void(Fixture &)> &body) {
    smem_test::Options so;
    so.flash_path = opts.flash_path;
    smem_test::run(so, [&](smem_test::Chip &chip) {
        ulog_text::forget_all();    // the last chip's logs are gone with it
        npa_testing_forget_all();        // and its power votes
        clock_testing_local_clocks();                    // the clock resources they go to (no power processor here)
        SimNandController *nand = sim_chip_nand();
        if (opts.part) nand->reset(nand->array(), *opts.part);
        // The boot loader's copy of the partition table.
        std::vector<uint8_t> table;
        if (opts.item9) table = *opts.item9;
        else sim_nand::read_table(*nand->array(), &table);
        if (!table.empty()) {
            ASSERT_TRUE(chip.modem->load_partition_table(table));
        }
        // The timer services as start-up brings them up (the votes' timer).
        rcinit_test::TestTable startup;
        startup.task("timer", 0, 11, nullptr);
        startup.task("tmr_slave1", 0, 15, nullptr);
        startup.init("timer_init", 0, timer_init);
        startup.init("timer_slave1", 0, timer_slave1);
        startup.init("timer_task", 0, timer_task);
        rcinit_test::start_in_kernel(startup);
        smem_init();
        ASSERT_EQ(bam_drv_init(), BAM_SUCCESS);
        Fixture f{&chip, nand};
        body(f);
        bam_drv_deinit();
        rcinit_test::finish_in_kernel();
    });
}

// A client of the NAND device; detached when it goes.
class Client {
public:
    explicit Client(uint32_t id = FLASH_DEVICE_ID_NAND) { rc_ = dal_device_attach(id, &h_); }
    ~Client() {
        if (h_ != nullptr) {
            dal_device_close(h_);
            dal_device_detach(h_);
        }
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    dal_result attach_result() const { return rc_; }
    dal_device_handle handle() const { return h_; }
    dal_result open(const char *partition) {
        if (h_ == nullptr) return FLASH_FAIL;
        dal_device_open(h_, 0);
        return flash_open_partition(h_, partition);
    }
    flash_info info() {
        flash_info i{};
        EXPECT_EQ(flash_get_info(h_, 0, &i), FLASH_OK);
        return i;
    }
    // Pages [page, page + count) with main (and spare) bytes.
    dal_result write(uint32_t page, uint32_t count, const void *main, const void *spare = nullptr,
                     uint32_t kind = FLASH_MAIN_SPARE) {
        return io(true, page, count, const_cast<void *>(main), const_cast<void *>(spare), kind);
    }
    dal_result read(uint32_t page, uint32_t count, void *main, void *spare = nullptr, uint32_t kind = FLASH_MAIN_SPARE) {
        return io(false, page, count, main, spare, kind);
    }
    dal_result erase(uint32_t block, uint32_t count = 1) {
        std::vector<int32_t> results(count, 99);
        flash_erase_req r{block, count, results.data()};
        return flash_erase_blocks(h_, &r, 1);
    }
    uint32_t block_state(uint32_t block) {
        uint32_t s = 0;
        EXPECT_EQ(flash_block_get_state(h_, block, &s), FLASH_OK);
        return s;
    }

private:
    dal_result io(bool write, uint32_t page, uint32_t count, void *main, void *spare, uint32_t kind) {
        const flash_info i = info();
        const uint32_t spare_bytes = kind == FLASH_RAW ? i.total_page_size_bytes - i.page_size_bytes
                                                       : i.max_spare_udata_bytes;
        flash_buffers b{main, 0, main ? count * i.page_size_bytes : 0, 0, spare, 0,
                        spare ? count * spare_bytes : 0, 0};
        const flash_page_req p{page, count, i.page_size_bytes, spare_bytes};
        if (kind == FLASH_MAIN_SPARE && spare == nullptr) kind = FLASH_MAIN;
        return write ? flash_write_pages(h_, kind, &b, &p) : flash_read_pages(h_, kind, &b, &p);
    }

    dal_device_handle h_ = nullptr;
    dal_result rc_ = FLASH_FAIL;
};

// Bytes of a page that say which page they are.
inline std::vector<uint8_t> page_pattern(uint32_t page, uint32_t size, uint32_t seed = 0) {
    std::vector<uint8_t> v(size);
    for (uint32_t i = 0; i < size; ++i) v[i] = uint8_t(i * 31u + page * 7u + seed + (i >> 8));
    return v;
}

}  // namespace flash_testing
