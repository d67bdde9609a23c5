// The modem's AT command line on its own: echo, editing, line ends, result
// codes, several commands in a line, the buffer's limit and the command
// table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modem_at.h"

namespace {

using modem_at::AtProcessor;
using modem_at::CommandTable;

// Drives one processor through a private command table. Echo, verbosity and a half-typed line
// carry over from call to call, so the steps of a test depend on their order.
struct Line {
    CommandTable table;
    std::string out;
    size_t sends = 0;
    // Declared after the table and the output it refers to, so it is built after them and
    // destroyed before them. The callback captures this: a copied Line would still write into the
    // original's out.
    AtProcessor at{table, [this](const std::string &b) {
                       out += b;
                       ++sends;
                   }};
    // Clears the output and the send count first, so the result and sends cover this input alone.
    std::string operator()(const std::string &in) {
        out.clear();
        sends = 0;
        at.feed(reinterpret_cast<const uint8_t *>(in.data()), in.size());
        return out;
    }
};

const std::string kOk = "\r\nOK\r\n", kError = "\r\nERROR\r\n";

TEST(AtProcessor, AnswersEachCommandOfTheTable) {
    Line l;
    l("ATE0\r");
    // The rows run in order on one processor: AT+CFUN=0 is what makes the next AT+CFUN? answer 0.
    // The row with \x1a is split into two literals because a hex escape would otherwise take the A
    // of AT as another digit.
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
        {"AT+CFUN=0\r", kOk},
        {"AT+CFUN?\r", "\r\n+CFUN: 0\r\n" + kOk},
        {"AT+CFUN=1,0\r", kOk},
        {"AT+CFUN=2\r", kError},
        {"AT+CFUN=1,2\r", kError},
        {"AT+CFUN\r", kError},
        {"AT+CFUN=?\r", "\r\n+CFUN: (0,1,4),(0,1)\r\n" + kOk},
        {"AT&S0\r", kOk},
        {"AT&S2\r", kError},
        {"\x1a" "AT\r", kOk},        // what precedes the prefix is not a command
        {"xyzat+cgmi\r", "\r\nZV\r\n" + kOk},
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
    // Echo is still on while this line is read, so the command that turns it off is itself echoed;
    // ATE1 below is not, for the same reason.
    EXPECT_EQ(l("ATE0\r"), "ATE0\r" + kOk);
    EXPECT_EQ(l("AT\r"), kOk);
    EXPECT_EQ(l("ATE1\r"), kOk);
    EXPECT_EQ(l("AT\r"), "AT\r" + kOk);
}

// The echo and the answer of a line read at once leave in one send (one
// packet for the image), lines read together too.
TEST(AtProcessor, EchoAndAnswerOfWhatCameAtOnceGoInOneSend) {
    Line l;
    EXPECT_EQ(l("AT\r"), "AT\r" + kOk);
    EXPECT_EQ(l.sends, 1u);
    // Each line's echo stands directly before its own answer, although both lines came in one
    // feed.
    EXPECT_EQ(l("AT+CGMI\rAT\r"), "AT+CGMI\r\r\nZV\r\n" + kOk + "AT\r" + kOk);
    EXPECT_EQ(l.sends, 1u);
    l("ATE0\r");
    EXPECT_EQ(l("AT\r"), kOk);
    EXPECT_EQ(l.sends, 1u);
}

TEST(AtProcessor, ATZBringsEchoAndVerboseResultsBack) {
    Line l;
    l("ATE0\r");
    l("ATV0\r");
    EXPECT_EQ(l("ATZ\r"), kOk);   // typed with echo off
    EXPECT_EQ(l("AT\r"), "AT\r" + kOk);
    EXPECT_EQ(l("ATZ5\r"), "ATZ5\r" + kError);
}

TEST(AtProcessor, NumericResultsUnderATV0) {
    Line l;
    l("ATE0\r");
    // The new format already applies to the command that sets it: ATV0 answers "0\r" and ATV1
    // below answers with the verbose OK.
    EXPECT_EQ(l("ATV0\r"), "0\r");
    EXPECT_EQ(l("ATX\r"), "4\r");
    // Under V0 the information text loses its leading CR LF but keeps the trailing one.
    EXPECT_EQ(l("AT+CGMI\r"), "ZV\r\n0\r");
    EXPECT_EQ(l("ATV1\r"), kOk);
}

TEST(AtProcessor, LineFeedAfterCarriageReturnIsIgnoredAndLinesMayArriveInPieces) {
    Line l;
    l("ATE0\r\n");
    EXPECT_EQ(l("AT\r\nAT\r\n"), kOk + kOk);
    // With echo off, nothing comes out until the carriage return completes the line; the pieces
    // are joined across feeds.
    EXPECT_EQ(l("A"), "");
    EXPECT_EQ(l("T+CG"), "");
    EXPECT_EQ(l("MI\r"), "\r\nZV\r\n" + kOk);
}

TEST(AtProcessor, BackspaceEditsTheLine) {
    Line l;
    // The echo repeats the X and the backspace as typed, while the command that runs is ATI.
    EXPECT_EQ(l("ATX\bI\r"), "ATX\bI\r\r\nManufacturer: ZV\r\nModel: ZV-MODEM-SIM\r\nRevision: ZV.MPSS.HOST\r\n" + kOk);
    l("ATE0\r");
    // 0x7f deletes like \b, leaving a bare AT. Had a Z survived and run, echo would be back on and
    // the next expectation would fail.
    EXPECT_EQ(l("ATZZ\x7f\x7f\r"), kOk);
    EXPECT_EQ(l("\b\b\bAT\r"), kOk);   // nothing to take back
}

TEST(AtProcessor, SeveralCommandsInOneLineRunInOrderAndTheFirstFailureEndsIt) {
    Line l;
    EXPECT_EQ(l("ATE0V1\r"), "ATE0V1\r" + kOk);
    // The two answers share one leading CR LF and one final OK: the separators belong to the line,
    // not to each command.
    EXPECT_EQ(l("AT+CGMI;+CGMM\r"), "\r\nZV\r\nZV-MODEM-SIM\r\n" + kOk);
    EXPECT_EQ(l("AT E1 V0\r"), "0\r");
    EXPECT_TRUE(l.at.echo());
    EXPECT_FALSE(l.at.verbose());
    // V1 runs, X fails: E0 after it never runs.
    l("ATV1X E0\r");
    // A failure does not undo what ran before it: V1 stays in force. Echo was on from the E1
    // above, so a false here would mean that E0 had run.
    EXPECT_TRUE(l.at.verbose());
    EXPECT_TRUE(l.at.echo());
}

TEST(AtProcessor, LineLongerThanTheBufferIsErrorAndTheNextLineWorks) {
    Line l;
    l("ATE0\r");
    // The whole overlong line earns a single ERROR, and its tail is not read as a further command.
    EXPECT_EQ(l("AT" + std::string(modem_at::kCommandBuffer + 10, 'E') + "\r"), kError);
    EXPECT_EQ(l("AT\r"), kOk);
    // A line just within the buffer is read whole.
    std::string fits = "AT";
    while (fits.size() + 2 <= modem_at::kCommandBuffer) fits += "E0";
    // The loop ends at kCommandBuffer characters counting the AT, or one fewer if that size is
    // odd. Every added E0 is a valid command, so the line as a whole answers OK.
    EXPECT_EQ(l(fits + "\r"), kOk);
}

TEST(AtProcessor, CommandsAddedToTheTableAreServed) {
    Line l;
    l("ATE0\r");
    // Added after the processor was built, so the processor has to consult the table when a
    // command runs. The handler receives its arguments with the "=" still in front, and true
    // becomes OK.
    l.table.add("$ZVTEST", [](AtProcessor &, const std::string &args, std::vector<std::string> *info) {
        info->push_back("got " + args);
        return true;
    });
    EXPECT_EQ(l("AT$zvtest=1,2\r"), "\r\ngot =1,2\r\n" + kOk);
}

TEST(AtProcessor, ChannelNamesOfTheSerialPorts) {
    for (const char *n : {"DS", "DATA1", "DATA40", "DATA11"}) EXPECT_TRUE(modem_at::is_at_channel(n)) << n;
    // DATA01 fails on its leading zero and DATA41 on the limit of 40. DS_CNTL is a serial channel
    // but has no AT processor.
    for (const char *n : {"DATA0", "DATA41", "DATA01", "DIAG", "DS_CNTL", "IPCRTR", "DATA"})
        EXPECT_FALSE(modem_at::is_at_channel(n)) << n;
    for (const char *n : {"DS", "DS_CNTL", "DIAG", "DIAG_CNTL", "DIAG_2", "DIAG_CNTL_2", "BT_CNTL", "CONTROL",
                          "MCPY_RVD", "GPSNMEA_CNTL", "DATA1_CNTL", "DATA40"})
        EXPECT_TRUE(modem_at::is_serial_channel(n)) << n;
    // DIAG_2_CNTL is refused because the control twin of DIAG_2 is spelled DIAG_CNTL_2.
    for (const char *n : {"IPCRTR", "DIAG_2_CNTL", "DATA41_CNTL", "RPCCALL", "sys_mon"})
        EXPECT_FALSE(modem_at::is_serial_channel(n)) << n;
}

}  // namespace

// ---- forwarding ----------------------------------------------------------------------

namespace fwd {

struct Forwarded {
    uint32_t handle, op;
    std::string name, params;
    modem_at::Forwarder::Done done;
};

// Records each forwarded command with its completion callback instead of answering, so that a test
// decides when the waiting line goes on.
struct FakeForwarder : modem_at::Forwarder {
    // Kept in upper case, because claims() raises the typed name before comparing.
    std::vector<std::string> names = {"+ZVTEST", "$ZVPWR"};
    std::vector<Forwarded> got;
    bool refuse = false;
    bool claims(const std::string &name) override {
        std::string up;
        // The cast keeps a negative char out of toupper, whose behaviour is undefined for such
        // values.
        for (char c : name) up += char(toupper(static_cast<unsigned char>(c)));
        for (const std::string &n : names)
            if (n == up) return true;
        return false;
    }
    bool forward(uint32_t handle, uint32_t op, const std::string &name, const std::string &params,
                 Done done) override {
        // A refusal keeps no callback, so no answer can follow; the processor must end the command
        // itself.
        if (refuse) return false;
        got.push_back({handle, op, name, params, std::move(done)});
        return true;
    }
};

struct FwdLine {
    FakeForwarder f;
    CommandTable table;
    std::string out;
    // A pointer, so that the processor can be made in the constructor body once the table has its
    // forwarder.
    std::unique_ptr<AtProcessor> at;
    FwdLine() {
        table.set_forwarder(&f);
        at = std::make_unique<AtProcessor>(table, [this](const std::string &b) { out += b; }, 7);
        (*this)("ATE0\r");
    }
    std::string operator()(const std::string &in) {
        out.clear();
        at->feed(reinterpret_cast<const uint8_t *>(in.data()), in.size());
        return out;
    }
    // Completes the i-th forwarded command and returns everything that this releases, including
    // output of the commands and lines queued behind it.
    std::string answer(size_t i, const std::string &text, bool ok) {
        out.clear();
        f.got.at(i).done(text, ok);
        return out;
    }
};

}  // namespace fwd

TEST(AtProcessorForwarding, ARegisteredNameInAnyCaseIsForwardedWithItsOpAndParametersAndTheLineWaits) {
    struct Case {
        const char *in;
        uint32_t op;
        // Needs an explicit length because of the embedded NULs: 1, NUL, five characters of "a,b"
        // with its quotes, NUL, 3 and two NULs make 11. The literal is split before the 3 because
        // \03 would be read as one octal escape.
        std::string params;
    } cases[] = {
        {"AT+ZVTEST\r", 1, ""},
        {"AT+zvtest?\r", 5, ""},
        {"AT+zvtest=?\r", 7, ""},
        {"AT+ZVTEST=1,\"a,b\",3\r", 11, std::string("1\0\"a,b\"\0" "3\0\0", 11)},
        {"at$zvpwr\r", 1, ""},
    };
    for (const Case &c : cases) {
        fwd::FwdLine l;
        EXPECT_EQ(l(c.in), "") << c.in;
        ASSERT_EQ(l.f.got.size(), 1u) << c.in;
        EXPECT_EQ(l.f.got[0].handle, 7u);
        // The expected values add up from the form typed: 1 for the name, 2 for "=", 4 for "?" and
        // 8 for arguments. So "=?" gives 1+2+4 = 7 and "=1,..." gives 1+2+8 = 11.
        EXPECT_EQ(l.f.got[0].op, c.op) << c.in;
        EXPECT_EQ(l.f.got[0].params, c.params) << c.in;
        EXPECT_TRUE(l.at->waiting());
        EXPECT_EQ(l.answer(0, "\r\n+ZVTEST: 1", true), "\r\n+ZVTEST: 1\r\nOK\r\n") << c.in;
        EXPECT_FALSE(l.at->waiting());
    }
    // "=" alone is op 3 (no arguments); a name not registered runs here.
    fwd::FwdLine l;
    l("AT+ZVTEST=\r");
    ASSERT_EQ(l.f.got.size(), 1u);
    EXPECT_EQ(l.f.got[0].op, 3u);
    EXPECT_EQ(l("AT+CGMI\r"), "");   // waits behind the forwarded one
    EXPECT_EQ(l.answer(0, "\r\n\r\nlong text\r\n", false), "\r\n\r\nlong text\r\n\r\nERROR\r\n\r\nZV\r\n\r\nOK\r\n");
}

TEST(AtProcessorForwarding, TheRestOfTheLineRunsAfterTheAnswerAndARefusalIsError) {
    fwd::FwdLine l;
    // Even the finished +CGMI says nothing yet: its text is held and comes out together with the
    // forwarded answer.
    EXPECT_EQ(l("AT+CGMI;+ZVTEST?;+CGMM\r"), "");
    ASSERT_EQ(l.f.got.size(), 1u);
    EXPECT_EQ(l.answer(0, "\r\n+ZVTEST: 2", true), "\r\nZV\r\n\r\n+ZVTEST: 2\r\nZV-MODEM-SIM\r\n\r\nOK\r\n");
    // An ERROR answer ends the line.
    l("AT+ZVTEST?;+CGMM\r");
    // Only the ERROR appears: +CGMM behind the failed command is not run.
    EXPECT_EQ(l.answer(1, "", false), "\r\nERROR\r\n");
    // The forwarder refuses (the parameters do not fit): ERROR at once.
    l.f.refuse = true;
    EXPECT_EQ(l("AT+ZVTEST=1\r"), "\r\nERROR\r\n");
    EXPECT_FALSE(l.at->waiting());
    l.f.refuse = false;
    // A line of hundreds of parameters past the command buffer: ERROR from
    // the modem, nothing forwarded.
    std::string many = "AT+ZVTEST=1";
    while (many.size() < modem_at::kCommandBuffer + 100) many += ",1";
    const size_t before = l.f.got.size();
    EXPECT_EQ(l(many + "\r"), "\r\nERROR\r\n");
    EXPECT_EQ(l.f.got.size(), before);
    // A second answer to a line that is done says nothing.
    EXPECT_EQ(l.answer(1, "late", true), "");
    // A line that fills the buffer is forwarded whole: a quoted text of
    // hundreds of characters in one command.
    const std::string text(modem_at::kCommandBuffer - 10, 't');
    // Before the carriage return the line has 11 characters up to the opening quote,
    // kCommandBuffer - 10 of text and a closing quote, that is kCommandBuffer + 2. It fits only
    // because the AT prefix does not count towards the limit.
    EXPECT_EQ(l("AT+ZVTEST=\"" + text + "\"\r"), "");
    ASSERT_EQ(l.f.got.size(), before + 1);
    EXPECT_EQ(l.f.got.back().params, "\"" + text + "\"" + std::string(2, '\0'));
    EXPECT_EQ(l.answer(before, "", true), "\r\nOK\r\n");
}

TEST(AtProcessorForwarding, LinesTypedWhileOneWaitsAreReadInOrderByteExact) {
    fwd::FwdLine l;
    std::string in, want;
    constexpr int kLines = 400;
    for (int i = 0; i < kLines; ++i) in += "AT+ZVTEST=" + std::to_string(i) + "\r\n";
    EXPECT_EQ(l(in), "");
    std::string got;
    for (int i = 0; i < kLines; ++i) {
        // One command is outstanding at a time: each answer lets exactly one more line be
        // forwarded, so i answers give i + 1 entries.
        ASSERT_EQ(l.f.got.size(), size_t(i + 1));
        EXPECT_EQ(l.f.got[i].params, std::to_string(i) + std::string(2, '\0'));
        got += l.answer(i, "\r\n+ZVTEST: " + std::to_string(i), true);
        want += "\r\n+ZVTEST: " + std::to_string(i) + "\r\nOK\r\n";
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(l.at->dropped(), 0u);
}

// 200 KB typed while a command waits are all kept (the channel holds the
// host off by their count); the answer takes them up and says so once.
TEST(AtProcessorForwarding, EverythingTypedWhileOneWaitsIsKeptAndItsTakingUpIsReported) {
    fwd::FwdLine l;
    int taken = 0;
    l.at->set_input_taken([&taken] { ++taken; });
    EXPECT_EQ(l("AT+ZVTEST=0\r"), "");
    std::string typed;
    for (int i = 1; typed.size() < 200 * 1024; ++i) typed += "AT+ZVTEST=" + std::to_string(i) + "\r";
    EXPECT_EQ(l(typed), "");
    // The count is in bytes and includes the carriage returns; the command already forwarded is
    // not part of it.
    EXPECT_EQ(l.at->input_waiting(), typed.size());
    EXPECT_EQ(taken, 0);
    l.answer(0, "", true);
    EXPECT_EQ(taken, 1);
    // The answer takes up just the first waiting line, "AT+ZVTEST=1" and its carriage return: 12
    // bytes, as find gives 11 and the return adds one. That line then waits in turn and stops the
    // reading.
    EXPECT_EQ(l.at->input_waiting(), typed.size() - typed.find('\r') - 1);
    EXPECT_EQ(l.f.got.size(), 2u);
    EXPECT_EQ(l.f.got[1].params, "1" + std::string(2, '\0'));
    EXPECT_EQ(l.at->dropped(), 0u);
}

TEST(AtProcessorForwarding, ParametersSplitAtCommasOutsideQuotes) {
    struct Case {
        const char *args;
        // Each parameter ends in a NUL and one more closes the list, so no arguments at all give a
        // single NUL. In "1,,2" the empty parameter is only its NUL, so two NULs in a row also
        // occur inside a list. Quotes are kept, and an unclosed one runs to the end.
        std::string want;
    } cases[] = {
        {"", std::string(1, '\0')},
        {"1", std::string("1\0\0", 3)},
        {"1,,2", std::string("1\0\0" "2\0\0", 6)},
        {"\"a,b\",c", std::string("\"a,b\"\0c\0\0", 9)},
        {"\"open", std::string("\"open\0\0", 7)},
    };
    for (const Case &c : cases) EXPECT_EQ(modem_at::forward_params(c.args), c.want) << c.args;
}
