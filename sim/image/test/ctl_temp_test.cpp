// apps.ctl "temp": the sensors follow the ambient temperature unless one is
// held, the codes follow the fuses' line, and bad arguments change nothing.
#include "ctl_temp.h"

#include <gtest/gtest.h>

#include "sim_chip.h"
#include "sim_tsens.h"

namespace {

TEST(TempCommand, AmbientHeldAndFreeSensors) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    SimControlSocket ctl;
    add_temp_commands(ctl);
    for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) sim_tsens_free(s);
    std::string out = ctl.execute("temp ambient 30");
    // Sensor 0 reads 480 at 30 degrees, sensor 4 496 (its first-point offset).
    EXPECT_NE(out.find("ambient 30.000 C\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sensor 0 30.000 C code 480\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sensor 4 30.000 C code 496\n"), std::string::npos) << out;
    out = ctl.execute("temp sensor 2 -0.5");
    EXPECT_NE(out.find("sensor 2 -0.500 C code"), std::string::npos) << out;
    EXPECT_NE(out.find(" held\n"), std::string::npos) << out;
    out = ctl.execute("temp ambient 120");
    EXPECT_NE(out.find("sensor 2 -0.500 C"), std::string::npos) << "held: " << out;
    EXPECT_NE(out.find("sensor 0 120.000 C code 712\n"), std::string::npos) << out;
    out = ctl.execute("temp sensor 2 free");
    EXPECT_NE(out.find("sensor 2 120.000 C"), std::string::npos) << out;
    for (const char *bad : {"temp ambient", "temp ambient hot", "temp ambient 300", "temp sensor 5 40",
                            "temp sensor 1", "temp sensor x 40", "temp sensor 1 40 more", "temp cool"}) {
        EXPECT_EQ(ctl.execute(bad).rfind("error: usage: temp", 0), 0u) << bad;
    }
    EXPECT_EQ(sim_tsens_ambient_get(), 120000);
    sim_tsens_ambient(25000);
}

}  // namespace
