// A file pushed with tools/uart_xfer over debug UART 1 (tty/uart3, the
// host's side through python3-serial) while the image transfer runs on the
// chip: it lands in the file system byte for byte (its md5 from the
// diagnostic port against md5sum's of the file sent), the debug prints are
// on the same line, and a name of another form is refused.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>

#include "chip_runner.h"
#include "diag_files.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

std::string xfer(const ChipRunner &r, const std::string &file, const std::string &name) {
    const system_test::Ran ran =
        system_test::run(std::string(UART_XFER) + " " + r.dir() + "/tty/uart3 " + file + " '" + name + "' --timeout 60");
    return std::to_string(ran.status) + ": " + ran.out;
}

TEST(SystemUartXfer, AFilePushedOverDebugUart1ArrivesWhole) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_uart_xfer"));
    ASSERT_TRUE(r.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << r.output();
    const std::string file = r.dir() + "/../sent.bin";
    {
        std::ofstream f(file, std::ios::binary);
        for (int i = 0; i < 100000; ++i) f.put(char(i * 131 + i / 7));
    }
    // The chip listens; the tool greets until it is heard.
    auto receive = std::async(std::launch::async, [&] { return r.control("uart1-receive 20000\n"); });
    const std::string tool = xfer(r, file, "sent.bin");
    EXPECT_EQ(tool.substr(0, 3), "0: ") << tool;
    EXPECT_EQ(receive.get(), "done: received 100000 bytes\nok\n");

    ASSERT_TRUE(system_test::files_answering(r)) << r.output();
    const system_test::Ran md5 = system_test::run(system_test::diag_client(r, "md5 /sent.bin"));
    const system_test::Ran sum = system_test::run("md5sum " + file);
    ASSERT_EQ(md5.status, 0) << md5.out;
    EXPECT_NE(md5.out.find(sum.out.substr(0, 32)), std::string::npos) << md5.out << " vs " << sum.out;

    // A path is not a name the device takes.
    auto refused = std::async(std::launch::async, [&] { return r.control("uart1-receive 2000\n"); });
    const std::string tool2 = xfer(r, file, "../sent.bin");
    EXPECT_NE(tool2.find("refused the name"), std::string::npos) << tool2;
    const std::string answer = refused.get();
    EXPECT_NE(answer.find("refused: received"), std::string::npos) << answer;
    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
