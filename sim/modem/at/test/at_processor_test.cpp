// The modem's AT command line on its own: echo, editing, line ends, result
// codes, several commands in a line, the buffer's limit and the command
// table.
#include <gtest/gtest.h>

#include <string>

#include "modem_at.h"

namespace {

using modem_at::AtProcessor;
using modem_at::CommandTable;

struct Line {
    CommandTable table;
    std::string out;
    AtProcessor at{table, [this](const std::string &b) { out += b; }};
    std::string operator()(const std::string &in) {
        out.clear();
        at.feed(reinterpret_cast<const uint8_t *>(in.data()), in.size());
        return out;
    }
};

const std::string kOk = "\r\nOK\r\n", kError = "\r\nERROR\r\n";

TEST(AtProcessor, AnswersEachCommandOfTheTable) {
    Line l;
    l("ATE0\r");
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"AT\r", kOk},
        {"at\r", kOk},
        {"ATI\r", "\r\nManufacturer: ZV\r\nModel: ZV-MODEM-SIM\r\nRevision: ZV.MPSS.HOST\r\n" + kOk},
        {"ati\r", "\r\nManufacturer: ZV\r\nModel: ZV-MODEM-SIM\r\nRevision: ZV.MPSS.HOST\r\n" + kOk},
        {"AT+CGMI\r", "\r\nZV\r\n" + kOk},
        {"AT+CGMM\r", "\r\nZV-MODEM-SIM\r\n" + kOk},
        {"AT+CGMR\r", "\r\nZV.MPSS.HOST\r\n" + kOk},
        {"at+cgmr\r", "\r\nZV.MPSS.HOST\r\n" + kOk},
        {"AT+CFUN?\r", "\r\n+CFUN: 1\r\n" + kOk},
        {"AT+CFUN=1\r", kError},
        {"AT+CGMI=5\r", kError},
        {"ATX\r", kError},
        {"AT+NOPE\r", kError},
        {"ATE2\r", kError},
        {"ATI9\r", kError},
        {"At\r", kError},     // the prefix is "AT" or "at"
        {"HELLO\r", kError},
        {"AT#\r", kError},
        {"\r", ""},            // an empty line is no command
    };
    for (const Case &c : cases) EXPECT_EQ(l(c.in), c.out) << c.in;
}

TEST(AtProcessor, EchoesWhatItReadsUntilATE0) {
    Line l;
    EXPECT_EQ(l("AT\r"), "AT\r" + kOk);
    EXPECT_EQ(l("ATE0\r"), "ATE0\r" + kOk);
    EXPECT_EQ(l("AT\r"), kOk);
    EXPECT_EQ(l("ATE1\r"), kOk);
    EXPECT_EQ(l("AT\r"), "AT\r" + kOk);
}

TEST(AtProcessor, NumericResultsUnderATV0) {
    Line l;
    l("ATE0\r");
    EXPECT_EQ(l("ATV0\r"), "0\r");
    EXPECT_EQ(l("ATX\r"), "4\r");
    EXPECT_EQ(l("AT+CGMI\r"), "ZV\r\n0\r");
    EXPECT_EQ(l("ATV1\r"), kOk);
}

TEST(AtProcessor, LineFeedAfterCarriageReturnIsIgnoredAndLinesMayArriveInPieces) {
    Line l;
    l("ATE0\r\n");
    EXPECT_EQ(l("AT\r\nAT\r\n"), kOk + kOk);
    EXPECT_EQ(l("A"), "");
    EXPECT_EQ(l("T+CG"), "");
    EXPECT_EQ(l("MI\r"), "\r\nZV\r\n" + kOk);
}

TEST(AtProcessor, BackspaceEditsTheLine) {
    Line l;
    EXPECT_EQ(l("ATX\bI\r"), "ATX\bI\r\r\nManufacturer: ZV\r\nModel: ZV-MODEM-SIM\r\nRevision: ZV.MPSS.HOST\r\n" + kOk);
    l("ATE0\r");
    EXPECT_EQ(l("ATZZ\x7f\x7f\r"), kOk);
    EXPECT_EQ(l("\b\b\bAT\r"), kOk);   // nothing to take back
}

TEST(AtProcessor, SeveralCommandsInOneLineRunInOrderAndTheFirstFailureEndsIt) {
    Line l;
    EXPECT_EQ(l("ATE0V1\r"), "ATE0V1\r" + kOk);
    EXPECT_EQ(l("AT+CGMI;+CGMM\r"), "\r\nZV\r\nZV-MODEM-SIM\r\n" + kOk);
    EXPECT_EQ(l("AT E1 V0\r"), "0\r");
    EXPECT_TRUE(l.at.echo());
    EXPECT_FALSE(l.at.verbose());
    // V1 runs, X fails: E0 after it never runs.
    l("ATV1X E0\r");
    EXPECT_TRUE(l.at.verbose());
    EXPECT_TRUE(l.at.echo());
}

TEST(AtProcessor, LineLongerThanTheBufferIsErrorAndTheNextLineWorks) {
    Line l;
    l("ATE0\r");
    EXPECT_EQ(l("AT" + std::string(modem_at::kCommandBuffer + 10, 'E') + "\r"), kError);
    EXPECT_EQ(l("AT\r"), kOk);
    // A line just within the buffer is read whole.
    std::string fits = "AT";
    while (fits.size() + 2 <= modem_at::kCommandBuffer) fits += "E0";
    EXPECT_EQ(l(fits + "\r"), kOk);
}

TEST(AtProcessor, CommandsAddedToTheTableAreServed) {
    Line l;
    l("ATE0\r");
    l.table.add("$ZVTEST", [](AtProcessor &, const std::string &args, std::vector<std::string> *info) {
        info->push_back("got " + args);
        return true;
    });
    EXPECT_EQ(l("AT$zvtest=1,2\r"), "\r\ngot =1,2\r\n" + kOk);
}

TEST(AtProcessor, ChannelNamesOfTheSerialPorts) {
    for (const char *n : {"DS", "DATA1", "DATA40", "DATA11"}) EXPECT_TRUE(modem_at::is_at_channel(n)) << n;
    for (const char *n : {"DATA0", "DATA41", "DATA01", "DIAG", "DS_CNTL", "IPCRTR", "DATA"})
        EXPECT_FALSE(modem_at::is_at_channel(n)) << n;
    for (const char *n : {"DS", "DS_CNTL", "DIAG", "DIAG_CNTL", "DIAG_2", "DIAG_CNTL_2", "BT_CNTL", "CONTROL",
                          "MCPY_RVD", "GPSNMEA_CNTL", "DATA1_CNTL", "DATA40"})
        EXPECT_TRUE(modem_at::is_serial_channel(n)) << n;
    for (const char *n : {"IPCRTR", "DIAG_2_CNTL", "DATA41_CNTL", "RPCCALL", "sys_mon"})
        EXPECT_FALSE(modem_at::is_serial_channel(n)) << n;
}

}  // namespace
