// Remote request records.
#include "npa_remote.h"

#include <gtest/gtest.h>

#include "rpm_testing.h"
#include "zv_kernel_test.h"

namespace {

// Attaches records to resources with differing type names and flags, and compares the fields with
// values worked out by hand; the death test covers a null resource.
TEST(NpaRemote, ARequestCarriesTheResourcesWordsTypeAndA24ByteBuffer) {
    zv_test::run_in_kernel([] {
        npa_remote_init();
        const struct {
            const char *name;
            uint32_t type;
        } cases[] = {
            {"clk1", 0x316B6C63},   // 'c' 'l' 'k' '1', first in the low byte
            {"smpa", 0x61706D73},
            {"ldoa_extra", 0x616F646C},   // four characters at most
            {"bus", 0x00737562},
            {"", 0},
            {nullptr, 0},
        };
        for (const auto &c : cases) {
            // The resource lasts for one pass of the loop while its record stays allocated, so the
            // pool keeps filling.
            npa_remote_resource res = {{0x11, 0x22}, c.name, 0, nullptr};
            npa_remote_request *r = npa_remote_request_attach(&res);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(res.request, r);
            EXPECT_EQ(r->words[0], 0x11u);
            EXPECT_EQ(r->words[1], 0x22u);
            EXPECT_EQ(r->resource_type, c.type) << (c.name ? c.name : "null");
            ASSERT_NE(r->kvp, nullptr);
            EXPECT_EQ(rpm_testing_kvp_capacity(r->kvp), 24u);
        }
        // Flag 4: no buffer.
        npa_remote_resource bare = {{1, 2}, "vreg", NPA_REMOTE_NO_KVP, nullptr};
        EXPECT_EQ(npa_remote_request_attach(&bare)->kvp, nullptr);
        // More records than the pool's first block.
        for (int i = 0; i < 20; ++i) {
            // With the six table cases and the bare one this makes 27 records, none of them given
            // back, so the pool has to grow.
            npa_remote_resource more = {{uint32_t(i), 0}, "clk0", 0, nullptr};
            ASSERT_NE(npa_remote_request_attach(&more), nullptr);
        }
    });
}

TEST(NpaRemoteDeathTest, ANullResourceIsFatal) {
    EXPECT_DEATH(zv_test::run_in_kernel([] {
                     // An attach before this call is fatal as well, so without it the test would
                     // not show that the null resource is the cause.
                     npa_remote_init();
                     npa_remote_request_attach(nullptr);
                 }),
                 "Error Fatal");
}

}  // namespace
