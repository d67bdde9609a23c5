// The IP stack on the booted module: its interfaces and pools as apps.ctl
// "net" shows them, and the console port that "/datatx/zvcli_config" opens
// on UART1 (seeded into the flash with the factory image tool).
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "chip_runner.h"
#include "factory_image.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

// Boots a run directory whose flash holds /datatx/zvcli_config (when
// content is given).
bool boot_with(ChipRunner &r, TempDir &tmp, const char *content) {
    const std::string seed = tmp.path() + "/seed", run = tmp.path() + "/run";
    if (mkdir(seed.c_str(), 0755) != 0 || mkdir((seed + "/datatx").c_str(), 0755) != 0 ||
        mkdir(run.c_str(), 0755) != 0)
        return false;
    if (content != nullptr) std::ofstream(seed + "/datatx/zvcli_config") << content;
    return system_test::seed_flash(seed, run) && r.start_in(run) &&
           r.wait_for(system_test::kStartUpEnd, kBootBoundMs);
}

// What the host end of a line reads within ms.
std::string read_line_for(const std::string &path, int ms) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string got;
    const int64_t end = system_test::now_ms() + ms;
    while (system_test::now_ms() < end && got.find("QUILLSTACKINIT done\r\n") == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, size_t(n));
        }
    }
    close(fd);
    return got;
}

TEST(SystemIpStack, NetShowsTheInterfacesAndPoolsOfStartUp) {
    TempDir tmp("zv_ip_stack");
    ChipRunner r;
    ASSERT_TRUE(boot_with(r, tmp, "0")) << r.output();
    const std::string net = r.control("net\n");
    for (const char *want : {
             "lo0: flags 0x0088 type 209 inet 127.0.0.1/255.0.0.0 mtu 1500 up/up",
             "ecm5: flags 0x00a1 type 6 inet 192.168.225.1/255.255.255.0 mtu 1500 up/up",
             "rmnet_data0: flags 0x0088 type 209 inet 0.0.0.0/255.0.0.0 mtu 1500 down/down",
             "rmnet_data3: flags 0x0088 type 209", "Total packets:78 ",
             "0: Q0128: size:128,", "len:16,", "1: Q0512: size:512,", "len:30,", "2: Q2020: size:2020,",
             "len:32,", "rcvdq: head:", "socket queues: receive buffs: 0 send buffs: 0", "mfreeq: "}) {
        EXPECT_NE(net.find(want), std::string::npos) << want << "\n" << net;
    }
    EXPECT_EQ(system_test::count(net, "rmnet_data"), 4u) << net;
    // with the console set to "0", the completion line reaches no port
    EXPECT_EQ(read_line_for(r.dir() + "/tty/uart1", 500).find("QUILLSTACKINIT"), std::string::npos);
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

TEST(SystemIpStack, TheConsoleConfigurationOpensUart1ForTheStartUpLine) {
    TempDir tmp("zv_ip_console");
    ChipRunner r;
    ASSERT_TRUE(boot_with(r, tmp, "1")) << r.output();
    EXPECT_NE(read_line_for(r.dir() + "/tty/uart1", 5000).find("QUILLSTACKINIT done\r\n"), std::string::npos)
        << r.output();
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
