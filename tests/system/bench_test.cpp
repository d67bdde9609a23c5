// The Net group's throughput benchmark on the whole chip, typed on debug
// UART 1 as a developer would: TCP and UDP transmit tests into socat sinks
// on the host's loopback (the bytes compared with the message layout), the
// refusal until "benchquit", 1.4 MB into a sink that stops reading for a
// while (byte for byte, the modem's drop counters at zero), and a UDP
// receive test fed by the host's sequence sender through a forwarded host
// port; TLS to openssl's s_server
// and from its s_client; DTLS to s_server -dtls1_2 and TCP over IPv6 to a
// socat sink on the host's ::1.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"
#include "temp_dir.h"
#include "zv_build_file.h"
#include "zv_test_ports.h"

namespace {

using system_test::ChipRunner;
using system_test::run;

TEST(SystemBench, TcpAndUdpAgainstSocatAndAUdpReceiveFedByTheSender) {
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed (scripts/setup installs it)";
    TempDir dir("zv_bench");
    ASSERT_FALSE(dir.path().empty());
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_bench", {"--env", "profile_certification=1"}));
    const system_test::Ran ran = run(chip, std::string("python3 ") + BENCH_SESSION + " " + chip.dir() + " " +
                                               BENCH_UDP_SENDER + " " + dir.path() + " " +
                                               std::to_string(zv_test_port_base()) + " " + DIAG_CLIENT_BIN);
    EXPECT_EQ(ran.status, 0) << ran.out;
    if (getenv("BENCH_SESSION_TRACE") != nullptr) fprintf(stderr, "%s", ran.out.c_str());
    for (const char *pass :
         {"PASS a call up", "PASS benchtx without words prints its usage", "PASS benchtx tcp for 5 s to a socat sink",
          "PASS the sent line counts whole messages", "PASS a second benchtx is refused", "PASS benchquit tx",
          "PASS the sink got every message byte for byte", "PASS the paused sink got every message byte for byte",
          "PASS the modem dropped nothing on the way", "PASS the UDP sink got the 20 messages",
          "PASS benchrx udp prints the sequence statistics", "PASS received at most what was sent, the drops as a ratio",
          "PASS benchtx ssl to s_server", "PASS s_server got every decrypted byte",
          "PASS benchrx ssl counts only the decrypted bytes", "PASS benchquit rx ends the ssl receive test"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
}

TEST(SystemBench, DtlsToOpensslAndTcpOverIpv6ToSocat) {
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed (scripts/setup installs it)";
    TempDir dir("zv_bench_peers");
    ASSERT_FALSE(dir.path().empty());
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_bench_peers", {"--env", "profile_certification=1"}));
    const system_test::Ran ran = run(chip, std::string("python3 ") + BENCH_PEERS_SESSION + " " + chip.dir() + " " +
                                               dir.path() + " " + std::to_string(zv_test_port_base()) + " " +
                                               DIAG_CLIENT_BIN);
    EXPECT_EQ(ran.status, 0) << ran.out;
    if (getenv("BENCH_SESSION_TRACE") != nullptr) fprintf(stderr, "%s", ran.out.c_str());
    for (const char *pass :
         {"PASS a call up", "PASS benchtx tcp over IPv6 to fec0::2",
          "PASS the IPv6 sink got every message byte for byte", "PASS benchtx ssl over DTLS to s_server",
          "PASS s_server got every decrypted datagram"})
        EXPECT_NE(ran.out.find(pass), std::string::npos) << pass << "\n" << ran.out;
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
}

}  // namespace
