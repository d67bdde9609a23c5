// The modem's cell and SIM commands on its control socket, and what the
// cell's loss does to the data calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem_data.h"
#include "modem_device.h"
#include "sim_control.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using modem_svc::CellState;
using zvmi_test::Env;

TEST(ModemDeviceServices, CellWordsChangeTheCellAndLosingItDetachesTheCalls) {
    zvmi_test::run([](Env &env) {
        SimControlSocket ctl;
        modem_svc::add_commands(ctl, env.services);
        modem_svc::NasService &nas = env.services.nas();
        EXPECT_EQ(ctl.execute("cell"),
                  "radio lte m1 in service mcc 208 mnc 01 tac 10779 ci 1715004 rsrp -95 rsrq -10 roaming off\n"
                  "cell attached\nok\n");
        EXPECT_EQ(ctl.execute("cell set 310 410 4660 305419"), "ok\n");
        CellState c = nas.cell();
        EXPECT_EQ(c.mcc, modem_svc::plmn_digits("310"));
        EXPECT_EQ(c.mnc, modem_svc::plmn_digits("410"));
        EXPECT_EQ(c.area_code, 4660);
        EXPECT_EQ(c.cell_id, 305419u);
        EXPECT_EQ(ctl.execute("cell signal -110 -15"), "ok\n");
        EXPECT_EQ(ctl.execute("cell roam on"), "ok\n");
        EXPECT_EQ(ctl.execute("cell rat nb1"), "ok\n");
        c = nas.cell();
        EXPECT_EQ(c.rsrp, -110);
        EXPECT_EQ(c.rsrq, -15);
        EXPECT_TRUE(c.roaming);
        EXPECT_EQ(c.ciot_mode, ZVMI_NAS_CIOT_NB1);
        EXPECT_EQ(ctl.execute("cell lost"), "ok\n");
        EXPECT_FALSE(nas.cell().in_service);
        EXPECT_FALSE(env.services.data().attached());
        EXPECT_EQ(ctl.execute("cell found"), "ok\n");
        EXPECT_TRUE(nas.cell().in_service);
        EXPECT_TRUE(env.services.data().attached());
        // Malformed words change nothing.
        for (const char *bad : {"cell set 31 410 1 1", "cell set 310 4100 1 1", "cell set 310 41 70000 1",
                                "cell signal x 1", "cell roam maybe", "cell rat gsm", "cell lost now"}) {
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: cell", 0), 0u) << bad;
        }
        EXPECT_EQ(nas.cell().mcc, modem_svc::plmn_digits("310"));
    });
}

TEST(ModemDeviceServices, SimFilesAreStoredAsACardStoresThem) {
    zvmi_test::run([](Env &env) {
        SimControlSocket ctl;
        modem_svc::add_commands(ctl, env.services);
        modem_svc::UimService &uim = env.services.uim();
        EXPECT_EQ(ctl.execute("sim set iccid 890126012"), "ok\n");
        EXPECT_EQ(uim.file(ZVMI_UIM_FILE_ICCID), (std::vector<uint8_t>{0x98, 0x10, 0x62, 0x10, 0xF2}));
        EXPECT_EQ(ctl.execute("sim set imsi 20813012"), "ok\n");
        EXPECT_EQ(uim.file(ZVMI_UIM_FILE_IMSI), (std::vector<uint8_t>{0x05, 0x21, 0x80, 0x31, 0x10, 0xF2}));
        EXPECT_EQ(ctl.execute("sim"), "sim iccid 98 10 62 10 f2; imsi 05 21 80 31 10 f2\nok\n");
        for (const char *bad : {"sim set iccid 89x1", "sim set imsi 12345", "sim set imsi 1234567890123456",
                                "sim set pin 1234"})
            EXPECT_EQ(ctl.execute(bad).rfind("error: usage: sim", 0), 0u) << bad;
    });
}

}  // namespace
