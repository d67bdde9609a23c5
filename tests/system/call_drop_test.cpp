// A TCP connection does not outlive its data call: the Net group's
// "benchrx tcp" on debug UART 1 waits on a connection from a host client
// (through a host port the packet network forwards) when the modem drops
// the call; the receive returns at once, no socket is left, and a new
// listener accepts once the call is back.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "chip_runner.h"
#include "zv_build_file.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::run;

TEST(SystemCallDrop, ABlockedReceiveEndsWithTheCallAndANewListenerAcceptsAfterIt) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_call_drop", {"--env", "profile_certification=1"}));
    const system_test::Ran ran = run(chip, std::string("python3 ") + CALL_DROP_SESSION + " " + chip.dir() + " " +
                                               std::to_string(zv_test_port_base()));
    EXPECT_EQ(ran.status, 0) << ran.out;
    if (getenv("CALL_DROP_SESSION_TRACE") != nullptr) fprintf(stderr, "%s", ran.out.c_str());
    for (const char *pass :
         {"PASS a call up", "PASS benchrx tcp waits", "PASS the connection is established",
          "PASS the receive returns when the call drops", "PASS at once", "PASS only the listener is left",
          "PASS no stream socket is left after the drop", "PASS a new listener accepts after the call is up again",
          "PASS no stream socket is left at the end"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
}

}  // namespace
