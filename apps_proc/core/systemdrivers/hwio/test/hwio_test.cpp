// Register mapping against the system's region table.
#include "hwio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dalsys_test_chip.h"

namespace {

// Runs the mapping calls on an attached device and checks results, addresses and log texts. Each
// test passes its body to with_hwio, which empties g_log, installs a hook that appends to it,
// attaches the device and detaches it afterwards. The log is a global because the hook is a plain
// function pointer and cannot capture.
std::vector<std::string> g_log;

void with_hwio(const std::function<void(dal_device_handle)> &body) {
    g_log.clear();
    hwio_log_hook_set([](const char *t) { g_log.emplace_back(t); });
    dalsys_test::run([&] {
        dal_device_handle h = nullptr;
        // A failed assertion leaves only this lambda, so the hook is still removed below.
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_HWIO, &h), DAL_SUCCESS);
        body(h);
        dal_device_detach(h);
    });
    hwio_log_hook_set(nullptr);
}

TEST(Hwio, MapByName) {
    with_hwio([](dal_device_handle h) {
        struct row {
            const char *name;
            int result;
            uint32_t address;
        };
        const row rows[] = {
            {"+TCSR_TCSR_MUTEX", 0, 0x01905000},
            {"CORE_TOP_CSR", 0, 0x01900000},
            {"+PDM_WEB_PWM", 0, 0x000C4000},
            {"A7SS", 0, 0x0B000000},
            {"TCSR_TCSR_MUTEX", -1, 0},   // a sub-region needs its "+"
            {"+NO_SUCH_REGION", -1, 0},
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.name);
            // A value no row expects, so the failing rows prove that *out is set to 0.
            uint32_t a = 0xDEAD;
            EXPECT_EQ(hwio_map_named_region(h, r.name, &a), r.result);
            EXPECT_EQ(a, r.address);
        }
        // The last row fails, which makes its message the newest record.
        EXPECT_EQ(g_log.back(), "HWIO: Unable to find \"+NO_SUCH_REGION\"");
    });
}

TEST(Hwio, MapAndUnmapByAddress) {
    with_hwio([](dal_device_handle h) {
        uint32_t a = 0;
        EXPECT_EQ(hwio_map_region_by_address(h, 0x01900000, &a), 0);
        EXPECT_EQ(a, 0x01900000u);
        EXPECT_EQ(hwio_map_region_by_address(h, 0x01937000, &a), 0);   // a sub-region's offset
        EXPECT_EQ(a, 0x01937000u);
        // Drops the records of the two mappings so that the comparison below sees the failure's
        // text alone.
        g_log.clear();
        // Offset 4 is inside the region but starts no sub-region.
        EXPECT_EQ(hwio_map_region_by_address(h, 0x01900004, &a), -1);
        EXPECT_EQ(a, 0u);
        EXPECT_EQ(g_log, std::vector<std::string>{"HWIO: Unable to find address \"0x01900004\""});

        EXPECT_EQ(hwio_unmap_region(h, 0x01937000), 0);   // the second sub-region finds its region
        EXPECT_EQ(hwio_unmap_region(h, 0x01900004), -1);
        EXPECT_EQ(hwio_unmap_region(h, 0), -1);
        EXPECT_EQ(hwio_map_all_regions(h), 0);
    });
}

}  // namespace
