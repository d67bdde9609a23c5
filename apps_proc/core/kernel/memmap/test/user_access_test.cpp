// Module-memory checks and the copies in and out of module memory.
#include <cstring>

#include "memmap_test_util.h"
#include "memory_map_testing.h"

using namespace memmap_test;

namespace {

// A module of 64 KB at 0x70000000 (16 KB code, then data), backed by the
// start of the module pool, plus one extra shared page.
constexpr uint32_t kModVa = 0x70000000, kModPa = 0x81B42000, kModSize = 0x10000;
// Both ends are inclusive: the data area runs from 0x70004000 to 0x7000FFFF, so kDataEnd + 1 is
// the first address outside the module.
constexpr uint32_t kData = kModVa + 0x4000, kDataEnd = kModVa + kModSize - 1;
constexpr uint32_t kSharedVa = 0x70100000, kSharedPa = 0x81B52000;

// The resolver gets no context argument, so what it answers from sits at file scope. Tests change
// these two after set_up_module() to alter the caller's identity or its regions.
TX_THREAD *g_module_thread;
zvrt_user_space g_space;

// Returns 1 and fills *out for the module's thread only. For any other thread it returns 0 and
// leaves *out untouched, which is how a kernel caller appears to the checks.
int resolve(TX_THREAD *thread, zvrt_user_space *out) {
    if (thread != g_module_thread) return 0;
    *out = g_space;
    return 1;
}

// Reaches memory by physical address, so the tests can prepare and inspect bytes without going
// through the mapping under test.
uint8_t *host(uint32_t pa) { return static_cast<uint8_t *>(sim_phys_to_virt(pa)); }

// The address space must exist and hold the kernel's entries before the module is mapped into it.
// The allocation has to return 1 because the mappings below and g_space use that number directly.
void set_up_module() {
    kernel_boot_test::memory_map_up(0x81900000);
    ASSERT_EQ(zvrt_asid_alloc(), 1);
    ASSERT_EQ(zvrt_pgtable_copy_kernel(1), 0);
    ASSERT_EQ(zvrt_mapping_create_with_asid(kModVa, kModPa, kModSize, 14, 7, 1), 0);
    // The module's range is also mapped without an address space id, while the shared page below
    // is mapped in address space 1 only.
    ASSERT_EQ(zvrt_mapping_create(kModVa, kModPa, kModSize, 14, 7), 0);
    ASSERT_EQ(zvrt_mapping_create_with_asid(kSharedVa, kSharedPa, 0x1000, 14, 7, 1), 0);
    // Code and data are given as first and last address, the shared region as base and size.
    g_space = {kModVa, kData - 1, kData, kDataEnd, kSharedVa, 0x1000, 1};
    g_module_thread = tx_thread_identify();
    zvrt_user_space_resolver_set(resolve);
}

// The running thread never equals null, so resolve() returns 0 from here on.
void as_kernel_thread() { g_module_thread = nullptr; }

class UserAccessTest : public ChipTest {};

TEST_F(UserAccessTest, CopyToUserWritesThroughTheModuleMapping) {
    in_kernel([] {
        set_up_module();
        const char msg[] = "hello, module";
        EXPECT_EQ(zvrt_copy_to_user(kData + 0x10, sizeof msg, msg, sizeof msg), 0);
        EXPECT_EQ(std::memcmp(host(kModPa + 0x4010), msg, sizeof msg), 0);

        // Only min(destination, source) bytes move; a range may cross pages.
        std::memset(host(kModPa + 0x4FF8), 0xEE, 16);
        const uint8_t ones[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        // The 12 bytes start at 0x70004FF8: 8 fill the end of one page and 4 go to the next. Byte
        // 12 must keep its 0xEE although the source holds 16.
        EXPECT_EQ(zvrt_copy_to_user(kData + 0xFF8, 12, ones, sizeof ones), 0);
        EXPECT_EQ(host(kModPa + 0x4FF8)[11], 1);
        EXPECT_EQ(host(kModPa + 0x4FF8)[12], 0xEE);

        EXPECT_EQ(zvrt_copy_to_user(kSharedVa, 4, "abcd", 4), 0);
        EXPECT_EQ(std::memcmp(host(kSharedPa), "abcd", 4), 0);
    });
}

TEST_F(UserAccessTest, CopyToUserOutsideTheModuleCopiesNothing) {
    in_kernel([] {
        set_up_module();
        // The first two cases start at these last 8 bytes. The source is all zeros, so even a
        // partial copy before the refusal would show.
        std::memset(host(kModPa + kModSize - 8), 0x5A, 8);
        const uint8_t src[16] = {};
        const struct {
            uint32_t dst, dst_size;
            const void *src;
            uint32_t src_size;
            int rc;
        } cases[] = {
            {kDataEnd - 7, 16, src, 16, ZVRT_EMODADDR},   // last byte past the data area
            {kDataEnd - 7, 9, src, 8, ZVRT_EMODADDR},     // the destination size counts
            {kModVa, 16, src, 16, ZVRT_EMODADDR},         // code area
            {0xFFFFFFF0, 0x20, src, 16, ZVRT_EMODADDR},   // wraps
            {kSharedVa + 0xFF8, 16, src, 16, ZVRT_EMODADDR},
            {0, 16, src, 16, ZVRT_EINVALID},
            {kData, 16, nullptr, 16, ZVRT_EINVALID},
            {kData, 0, src, 16, ZVRT_EINVALID},
            {kData, 16, src, 0, ZVRT_EINVALID},
        };
        for (const auto &c : cases)
            EXPECT_EQ(zvrt_copy_to_user(c.dst, c.dst_size, c.src, c.src_size), c.rc) << std::hex << c.dst;
        for (int i = 0; i < 8; ++i) EXPECT_EQ(host(kModPa + kModSize - 8)[i], 0x5A);

        // An extra region that covers kernel-only memory does not open it.
        g_space.shared_base = 0x0B000000;
        g_space.shared_size = 0x1000;
        // The range lies inside the declared region, so bounds alone would accept it; the refusal
        // has to come from how the memory is mapped.
        EXPECT_EQ(zvrt_copy_to_user(0x0B000000, 4, src, 4), ZVRT_EMODADDR);

        as_kernel_thread();
        EXPECT_EQ(zvrt_copy_to_user(kData, 4, src, 4), ZVRT_EINVALID);
    });
}

TEST_F(UserAccessTest, CopyFromUserReadsTheModuleOnly) {
    in_kernel([] {
        set_up_module();
        std::memcpy(host(kModPa + 0x4100), "module data", 12);
        char buf[32] = {};
        EXPECT_EQ(zvrt_copy_from_user(buf, sizeof buf, kData + 0x100, 12), 0);
        EXPECT_STREQ(buf, "module data");

        std::memset(buf, 0, sizeof buf);
        // A null pointer, a single zero size and a wrapping range give ZVRT_ENOTFOUND_MEM here,
        // unlike the copy to the module; two zero sizes succeed. The source size counts in full: 8
        // bytes from kDataEnd - 3 are refused although only 4 would fit. In the overlap case both
        // ranges hold the bytes at kModPa + 0x4104 to 0x4107.
        const struct {
            void *dst;
            uint32_t dst_size, src, src_size;
            int rc;
        } cases[] = {
            {buf, 4, kDataEnd - 3, 8, ZVRT_EMODADDR},          // runs past the data area
            {buf, 4, 0x8160B000, 4, ZVRT_EMODADDR},            // kernel memory
            {buf, 4, kModVa, 4, ZVRT_EMODADDR},                // code area
            {nullptr, 4, kData, 4, ZVRT_ENOTFOUND_MEM},
            {buf, 4, 0, 4, ZVRT_ENOTFOUND_MEM},
            {buf, 0, kData, 4, ZVRT_ENOTFOUND_MEM},
            {buf, 4, kData, 0, ZVRT_ENOTFOUND_MEM},
            {buf, 4, 0xFFFFFFF0, 0x20, ZVRT_ENOTFOUND_MEM},    // wraps
            {host(kModPa + 0x4100), 8, kData + 0x104, 8, ZVRT_ENOTFOUND_MEM},   // overlap
            {buf, 0, kData, 0, 0},
        };
        for (const auto &c : cases)
            EXPECT_EQ(zvrt_copy_from_user(c.dst, c.dst_size, c.src, c.src_size), c.rc) << std::hex << c.src;
        EXPECT_EQ(buf[0], 0);
        EXPECT_STREQ(reinterpret_cast<char *>(host(kModPa + 0x4100)), "module data");

        // With neither a data area nor a shared region the result is ZVRT_EINVALID, not the
        // ZVRT_EMODADDR of an address outside existing regions.
        g_space.data_start = g_space.data_end = 0;
        g_space.shared_size = 0;
        EXPECT_EQ(zvrt_copy_from_user(buf, 4, kData, 4), ZVRT_EINVALID);
    });
}

TEST_F(UserAccessTest, KernelCallersCopyFromKernelMemoryOnly) {
    in_kernel([] {
        set_up_module();
        as_kernel_thread();
        std::memcpy(host(0x8160B000), "kernel", 7);
        char buf[8] = {};
        EXPECT_EQ(zvrt_copy_from_user(buf, sizeof buf, 0x8160B000, 7), 0);
        EXPECT_STREQ(buf, "kernel");
        // Refused even though set_up_module() also mapped this range without an address space id,
        // so a mapping alone does not admit a kernel caller.
        EXPECT_EQ(zvrt_copy_from_user(buf, sizeof buf, kData, 4), ZVRT_EMODADDR);
        EXPECT_EQ(zvrt_copy_from_user(buf, sizeof buf, 0x8160AFFC, 8), 0);   // code, then data
        // The image's end is the default heap region's start, which start-up
        // maps; past the heap region's end nothing is mapped.
        EXPECT_EQ(zvrt_copy_from_user(buf, sizeof buf, 0x818FFFFC, 8), 0);
        EXPECT_EQ(zvrt_copy_from_user(buf, sizeof buf, ZVRT_MEM_DEFAULT_POOL_BASE - 4, 8), ZVRT_EMODADDR);
    });
}

TEST_F(UserAccessTest, AddressChecks) {
    in_kernel([] {
        set_up_module();
        const struct {
            uint32_t addr;
            int user, code, kernel_only;
        } cases[] = {
            {kData, 1, 0, 0},
            {kDataEnd, 1, 0, 0},
            {kModVa, 0, 1, 0},
            {kData - 1, 0, 1, 0},
            {kDataEnd + 1, 0, 0, 0},       // nothing mapped there
            {0x0B000000, 0, 0, 1},         // a device: kernel only
            {0x8160B000, 0, 0, 1},         // kernel data
            {0, 0, 0, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.addr);
            EXPECT_EQ(zvrt_is_user_address(c.addr), c.user);
            EXPECT_EQ(zvrt_is_user_code_address(c.addr), c.code);
            // Despite its name this gives 0 for mapped module memory such as kData; among these
            // addresses only the kernel-only ones give 1.
            EXPECT_EQ(zvrt_addr_is_mapped(c.addr), c.kernel_only);
        }
        // The same two addresses answered 1 above: the result depends on the calling thread as
        // well as the address.
        as_kernel_thread();
        EXPECT_EQ(zvrt_is_user_address(kData), 0);
        EXPECT_EQ(zvrt_is_user_code_address(kModVa), 0);
    });
}

// The child process reports through its exit code, 0 when the call returned TX_THREAD_ERROR.
// Nothing is set up first, so the missing thread has to be noticed without a resolver or a module
// mapping.
TEST(UserAccessNoThreadTest, CopyFromUserWithoutACallingThread) {
    // Its own process, where no kernel thread has ever run.
    EXPECT_EXIT(
        {
            uint8_t buf[4];
            std::exit(zvrt_copy_from_user(buf, 4, 0x70004000, 4) == TX_THREAD_ERROR ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
