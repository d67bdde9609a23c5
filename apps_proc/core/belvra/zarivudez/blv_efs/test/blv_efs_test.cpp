// Modem files and NV items against the modem's remote file service in this
// process, over the real router; the modem's side read through its control
// commands.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "blv_efs.h"
#include "blv_uart_testing.h"
#include "modem_efs.h"
#include "sim_control.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;

// The chip with the modem's file service known to the image, and its
// control commands.
void run_efs(const std::function<void(Env &, SimControlSocket &)> &body) {
    zvmi_test::run([&](Env &env) {
        const modem_router::Name name = env.services.efs().service().router_name();
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(name); }, 500));
        SimControlSocket ctl;
        modem_svc::add_efs_commands(ctl, env.services.efs());
        blv_uart_pending_clear();
        body(env, ctl);
    });
}

std::string printed() { return blv_uart_pending_text(); }

TEST(BlvEfs, TheImeiGoesIntoItem550InItsMobileIdentityForm) {
    run_efs([](Env &, SimControlSocket &ctl) {
        ASSERT_EQ(blv_nv_imei_write("123456789012345"), 0) << printed();
        EXPECT_EQ(ctl.execute("efs get /nvm/num/550"), "08 1A 32 54 76 98 10 32 54\nok\n");
        uint8_t back[16] = {};
        EXPECT_EQ(blv_nv_item_get(550, back, sizeof back), 9);
        EXPECT_EQ(back[0], 0x08);
        EXPECT_EQ(back[1], 0x1A);
        // Not 15 digits: nothing is written.
        for (const char *bad : {"12345678901234", "1234567890123456", "12345678901234x", ""})
            EXPECT_EQ(blv_nv_imei_write(bad), -1) << bad;
        EXPECT_EQ(ctl.execute("efs get /nvm/num/550"), "08 1A 32 54 76 98 10 32 54\nok\n");
    });
}

TEST(BlvEfs, AnOverlongReadOrPathIsRefusedWithoutARequest) {
    run_efs([](Env &env, SimControlSocket &) {
        const uint32_t before = env.services.efs().requests();
        std::vector<uint8_t> buf(4096, 0xEE);
        EXPECT_EQ(blv_efs_get("/nvm/num/550", buf.data(), 3073), -1);
        EXPECT_EQ(blv_efs_put("/nvm/num/550", buf.data(), 3073), -1);
        const std::string long_path = "/" + std::string(1023, 'a');
        ASSERT_EQ(long_path.size(), 1024u);
        EXPECT_EQ(blv_efs_get(long_path.c_str(), buf.data(), 1), -1);
        EXPECT_EQ(blv_efs_put(long_path.c_str(), buf.data(), 1), -1);
        EXPECT_EQ(blv_efs_get("", buf.data(), 1), -1);
        EXPECT_EQ(blv_efs_get(nullptr, buf.data(), 1), -1);
        EXPECT_EQ(env.services.efs().requests(), before);
        EXPECT_EQ(buf[0], 0xEE);
        // The largest of both goes through.
        const std::string longest = "/" + std::string(1022, 'b');
        EXPECT_EQ(blv_efs_put(longest.c_str(), buf.data(), 3072), 0) << printed();
        std::vector<uint8_t> back(3072);
        EXPECT_EQ(blv_efs_get(longest.c_str(), back.data(), 3072), 3072);
        EXPECT_EQ(back, std::vector<uint8_t>(3072, 0xEE));
        EXPECT_EQ(env.services.efs().requests(), before + 2);
    });
}

TEST(BlvEfs, APutTheModemRefusesPrintsTheErrnoName) {
    run_efs([](Env &, SimControlSocket &ctl) {
        const uint8_t b = 1;
        EXPECT_EQ(blv_efs_put("/no/such/dir/file", &b, 1), -1);
        EXPECT_NE(printed().find("efs error[2]: ENOENT\n"), std::string::npos) << printed();
        EXPECT_EQ(ctl.execute("efs get /no/such/dir/file"), "error: no such file\n");
        blv_uart_pending_clear();
        EXPECT_EQ(ctl.execute("efs fail 28"), "ok\n");
        EXPECT_EQ(blv_nv_item_put(5153, &b, 1), -1);
        EXPECT_NE(printed().find("efs error[28]: EEOF\n"), std::string::npos) << printed();
        uint8_t v = 0xEE;
        EXPECT_EQ(blv_nv_item_get(5153, &v, 1), -1);
        EXPECT_EQ(v, 0xEE);
        EXPECT_EQ(ctl.execute("efs fail off"), "ok\n");
        EXPECT_EQ(blv_nv_item_get(5153, &v, 1), 1);
        EXPECT_EQ(v, 0);
    });
}

TEST(BlvEfs, AnAnswerWithoutItsDataFailsAndLeavesTheBufferAlone) {
    run_efs([](Env &, SimControlSocket &ctl) {
        EXPECT_EQ(ctl.execute("efs fail nodata"), "ok\n");
        uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(blv_nv_item_get(550, buf, sizeof buf), -1);
        for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
    });
}

TEST(BlvEfs, AShorterFileGivesOnlyTheBytesItHolds) {
    run_efs([](Env &, SimControlSocket &ctl) {
        ASSERT_EQ(ctl.execute("efs put /nvm/num/7 0102"), "ok\n");
        uint8_t buf[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(blv_nv_item_get(7, buf, sizeof buf), 2);
        EXPECT_EQ(buf[0], 1);
        EXPECT_EQ(buf[1], 2);
        EXPECT_EQ(buf[2], 0xEE);
    });
}

TEST(BlvEfs, WithoutTheServiceEveryCallFails) {
    run_efs([](Env &, SimControlSocket &ctl) {
        ASSERT_EQ(ctl.execute("efs fail unavailable"), "ok\n");
        ASSERT_TRUE(zvmi_test::wait_for([] {
            uint8_t v;
            return blv_nv_item_get(5153, &v, 1) == -1;
        }, 500));
        blv_uart_pending_clear();
        const uint8_t b = 1;
        EXPECT_EQ(blv_nv_item_put(5153, &b, 1), -1);
        EXPECT_NE(printed().find("zv_init_service failed: svc[ZVMI_EFS_GET_PUT]\n"), std::string::npos) << printed();
    });
}

TEST(BlvEfs, TheFeatureControlIsWrittenWithoutItsLeadingSlashAndReadWithIt) {
    run_efs([](Env &, SimControlSocket &ctl) {
        const uint8_t on = 1;
        ASSERT_EQ(blv_vorn_feature_control_put(&on), 0) << printed();
        uint8_t v = 0;
        EXPECT_EQ(blv_vorn_feature_control_get(&v), 1);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(ctl.execute("efs get /nv/item_files/gps/cgps/ulp/tle/gnss_vornt_feature_control"), "01\nok\n");
        EXPECT_EQ(blv_nv_5153_write("200"), 0);
        EXPECT_EQ(ctl.execute("efs get /nvm/num/5153"), "C8\nok\n");
        for (const char *bad : {"256", "-1", "", "1x", "1000"}) EXPECT_EQ(blv_nv_5153_write(bad), -1) << bad;
    });
}

TEST(BlvEfs, TheStartThreadSelectsTheConfigurationByTheCard) {
    run_efs([](Env &env, SimControlSocket &) {
        ASSERT_EQ(blv_efs_init(), 0);
        const std::string item = "/nv/item_files/mcfg/mcfg_autoselect_by_uim";
        EXPECT_EQ(*env.services.efs().file(item), std::vector<uint8_t>{0});
        EXPECT_TRUE(zvmi_test::wait_for([&] { return *env.services.efs().file(item) == std::vector<uint8_t>{5}; }, 2000))
            << printed();
    });
}

TEST(BlvEfs, ErrnoNames) {
    const struct {
        int err;
        const char *name;
    } cases[] = {{0, "ENOERR"}, {2, "ENOENT"}, {17, "ENAMETOOLONG"}, {27, "FS_ERANGE"},
                 {30, "EUNKNOWN_HFAT"}, {31, "EUNKNOWN"}, {-1, "EUNKNOWN"}};
    for (const auto &c : cases) EXPECT_STREQ(blv_efs_errno_str(c.err), c.name) << c.err;
}

}  // namespace
