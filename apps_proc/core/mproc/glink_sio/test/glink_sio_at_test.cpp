// The serial ports over G-Link end to end with the modem's AT processors:
// commands typed on a stream opened through the serial I/O layer and the
// modem's answers on its receive queue.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "glink_sio_test_chip.h"
#include "modem_at.h"

namespace {

using namespace glink_sio_test;

constexpr sio_port_id kAtDs = 0x401, kAtData1 = 0x40B;
const std::string kOk = "\r\nOK\r\n", kError = "\r\nERROR\r\n";
const std::string kIdentification =
    "\r\nManufacturer: ZV\r\nModel: ZV-MODEM-SIM\r\nRevision: ZV.MPSS.HOST\r\n";

std::unique_ptr<modem_at::AtModem> g_at;

Options with_at_modem() {
    Options o;
    o.modem = [](modem_glink::GlinkFar &far) { g_at = std::make_unique<modem_at::AtModem>(far); };
    return o;
}

// A terminal on a port: what it typed and what came back.
struct Terminal : Client {
    std::string got;
    // Types line and waits until the answer ends with the result code.
    std::string type(const std::string &line, const std::string &until = "\r\n") {
        got.clear();
        send(line);
        wait_until([&] {
            got += take();
            return got.size() >= until.size() && got.compare(got.size() - until.size(), until.size(), until) == 0 &&
                   (got.find("OK") != std::string::npos || got.find("ERROR") != std::string::npos);
        });
        return got;
    }
};

void open_terminal(Terminal &t, sio_port_id port) {
    ASSERT_NE(t.open(port), SIO_NO_STREAM);
    ASSERT_TRUE(wait_until([&] { return view(port).open != 0 && (view(port).remote_sigs & 0xC0000000u) == 0xC0000000u; }));
}

// The modem's view of a channel: the image's signal bits it holds ("image 0x...").
uint32_t image_sigs_at_modem(const std::string &channel) {
    const std::string d = g_at->describe(), key = "channel \"" + channel + "\" image 0x";
    const size_t at = d.find(key);
    return at == std::string::npos ? 0xFFFFFFFFu : uint32_t(strtoul(d.c_str() + at + key.size(), nullptr, 16));
}

std::atomic<int> g_at_closed{0};
void count_close() { ++g_at_closed; }

void run_with_at(const std::function<void(Env &)> &body) {
    run(with_at_modem(), [&](Env &env) {
        body(env);
        g_at.reset();
    });
}

TEST(GlinkSioAt, AtiOnData1GivesTheEchoTheIdentificationAndOk) {
    run_with_at([](Env &) {
        Terminal t;
        open_terminal(t, kAtData1);
        EXPECT_EQ(t.type("ATI\r"), "ATI\r" + kIdentification + kOk);
    });
}

// The modem asks for its next receive buffer as soon as an answer used the
// last one that fits it: each character's echo (and each answer as long as
// the last) finds an intent of the image waiting and goes at once, without a
// request and its answer before it.
TEST(GlinkSioAt, EachEchoLeavesAnIntentOfTheImageWaitingForTheNext) {
    run_with_at([](Env &env) {
        Terminal t;
        open_terminal(t, kAtData1);
        const int ch = env.far.find("DATA1");
        ASSERT_GT(ch, 0);
        std::string echoed;
        for (const char c : std::string("AT")) {
            t.send(std::string(1, c));
            ASSERT_TRUE(wait_until([&] {
                echoed += t.take();
                return echoed.size() == 1u + size_t(c == 'T');
            })) << echoed;
            EXPECT_TRUE(wait_until([&] { return !env.far.image_intents(ch).empty(); })) << "after " << c;
        }
        EXPECT_EQ(echoed, "AT");
        const std::string answer = "\r" + kOk;
        EXPECT_EQ(t.type("\r"), answer);
        // The answer did not fit the one-character intent left waiting: one
        // of its size is asked for after it all the same.
        EXPECT_TRUE(wait_until([&] {
            for (const auto &[id, size] : env.far.image_intents(ch))
                if (size >= answer.size()) return true;
            return false;
        }));
    });
}

TEST(GlinkSioAt, AfterAte0ThereIsNoEchoAndAtxIsError) {
    run_with_at([](Env &) {
        Terminal t;
        open_terminal(t, kAtData1);
        EXPECT_EQ(t.type("ATE0\r"), "ATE0\r" + kOk);
        EXPECT_EQ(t.type("ATI\r"), kIdentification + kOk);
        EXPECT_EQ(t.type("ATX\r"), kError);
        EXPECT_EQ(t.type("AT+CFUN?\r"), "\r\n+CFUN: 1\r\n" + kOk);
    });
}

TEST(GlinkSioAt, LineLongerThanTheModemsBufferIsErrorAndTheNextAtIsOk) {
    run_with_at([](Env &) {
        Terminal t;
        open_terminal(t, kAtData1);
        t.type("ATE0\r");
        EXPECT_EQ(t.type("AT" + std::string(modem_at::kCommandBuffer + 100, 'E') + "\r"), kError);
        EXPECT_EQ(t.type("AT\r"), kOk);
    });
}

TEST(GlinkSioAt, EachChannelHasItsOwnProcessor) {
    run_with_at([](Env &) {
        Terminal ds, data1;
        open_terminal(ds, kAtDs);
        open_terminal(data1, kAtData1);
        EXPECT_EQ(ds.type("ATE0\r"), "ATE0\r" + kOk);
        EXPECT_EQ(data1.type("AT\r"), "AT\r" + kOk);   // still echoing
        EXPECT_EQ(ds.type("AT\r"), kOk);
    });
}

TEST(GlinkSioAt, ModemOpensTheControlTwinAndItsSignalsReachTheImage) {
    run_with_at([](Env &) {
        Client c;
        ASSERT_NE(c.open(kAtData1, 0, true), SIO_NO_STREAM);
        EXPECT_TRUE(wait_until([] {
            glink_sio_testing_view v = {};
            return glink_sio_testing_stream(kAtData1, 1, &v) == 1 && v.open != 0 &&
                   (v.remote_sigs & 0xC0000000u) == 0xC0000000u;
        }));
    });
}

TEST(GlinkSioAt, ModemNotReadyHoldsTheImagesCommandUntilItIsReadyAgain) {
    run_with_at([](Env &) {
        Terminal t;
        open_terminal(t, kAtData1);
        ASSERT_TRUE(g_at->set_ready("DATA1", false));
        ASSERT_TRUE(wait_until([] { return (view(kAtData1).remote_sigs & 0x40000000u) == 0; }));
        t.send("AT\r");
        wait_ms(200);
        EXPECT_EQ(t.take(), "");
        EXPECT_EQ(view(kAtData1).pending, 1u);
        ASSERT_TRUE(g_at->set_ready("DATA1", true));
        std::string got;
        EXPECT_TRUE(wait_until([&] {
            got += t.take();
            return got == "AT\r" + kOk;
        }));
    });
}

TEST(GlinkSioAt, BytesTheModemSendsOfItsOwnArrive) {
    run_with_at([](Env &) {
        Terminal t;
        open_terminal(t, kAtData1);
        ASSERT_TRUE(g_at->send("DATA1", "\r\nRING\r\n"));
        std::string got;
        EXPECT_TRUE(wait_until([&] {
            got += t.take();
            return got == "\r\nRING\r\n";
        }));
        EXPECT_FALSE(g_at->send("DATA7", "x"));   // not open
    });
}

// A port the image closes and opens again reaches the modem again: the
// modem's AT processor answers and sees the signals the image raises.
TEST(GlinkSioAt, PortClosedAndOpenedAgainAnswersAtAndCarriesSignals) {
    struct Case {
        sio_port_id port;
        const char *channel;
    };
    for (const Case &c : {Case{kAtDs, "DS"}, Case{kAtData1, "DATA1"}}) {
        SCOPED_TRACE(c.channel);
        run_with_at([&](Env &) {
            Terminal t;
            open_terminal(t, c.port);
            EXPECT_EQ(t.type("AT\r"), "AT\r" + kOk);
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(round);
                g_at_closed = 0;
                sio_close(t.id, count_close);
                ASSERT_TRUE(wait_until([] { return g_at_closed == 1; }));
                open_terminal(t, c.port);
                EXPECT_EQ(t.type("AT\r"), "AT\r" + kOk);
                // The image's bits reach the modem: those it holds after the
                // close, then terminal ready dropped and raised again.
                const uint32_t idle = view(c.port).local_sigs;
                EXPECT_NE(idle, 0u);
                EXPECT_TRUE(wait_until([&] { return image_sigs_at_modem(c.channel) == idle; }));
                sio_ioctl(t.id, SIO_IOCTL_DSR_DEASSERT, nullptr);
                EXPECT_TRUE(wait_until([&] { return image_sigs_at_modem(c.channel) == (idle & ~0x80000000u); }));
                sio_ioctl(t.id, SIO_IOCTL_DSR_ASSERT, nullptr);
                EXPECT_TRUE(wait_until([&] { return image_sigs_at_modem(c.channel) == idle; }));
                EXPECT_TRUE(g_at->send(c.channel, "\r\nRING\r\n"));
                std::string got;
                EXPECT_TRUE(wait_until([&] {
                    got += t.take();
                    return got == "\r\nRING\r\n";
                }));
            }
        });
    }
}

// The serial layer's close with callback data reaches this driver: the
// port closes, the callback gets its data once, and the port opens again.
TEST(GlinkSioAt, CloseWithDataCallsBackWithItsDataOnceClosed) {
    run_with_at([](Env &) {
        Terminal t;
        open_terminal(t, kAtDs);
        static std::atomic<int> calls{0};
        static std::atomic<void *> got{nullptr};
        calls = 0;
        got = nullptr;
        static int token;
        sio_smd_close_ext(
            t.id,
            [](void *data) {
                got = data;
                ++calls;
            },
            &token);
        EXPECT_EQ(sio_stream_port(t.id), 0);
        ASSERT_TRUE(wait_until([] { return calls == 1; }));
        EXPECT_EQ(got.load(), &token);
        EXPECT_EQ(view(kAtDs).open, 0);
        wait_ms(100);
        EXPECT_EQ(calls, 1);
        open_terminal(t, kAtDs);
        EXPECT_EQ(t.type("AT\r"), "AT\r" + kOk);
    });
}

}  // namespace
