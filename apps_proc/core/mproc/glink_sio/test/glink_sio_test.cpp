// Serial ports over G-Link against the modem's G-Link side: streams opened
// through the serial I/O layer, aggregation, the modem's ready bit, the
// signal ioctls, the escape guard (virtual time), deferred intents, close
// and re-open, and bad input.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "glink_sio_internal.h"
#include "glink_sio_test_chip.h"

namespace {

using namespace glink_sio_test;
using modem_glink::GlinkFar;

// Runs the serial port driver in virtual time against an in-process modem end and checks what each
// side sees. Options::modem attaches the Modem before the driver starts, so a client's open
// reaches its listener, which opens the same channel and raises the signals that open_connected
// waits for. Received packets then land in g_modem.got by channel name. Driver callbacks here are
// plain functions without captures, so they report through globals or statics that each test must
// clear before use. The low byte of a port id is its table row's port: 0x401 is port 1 (DS), 0x40B
// is port 11 (DATA1).
constexpr sio_port_id kDs = 0x401, kData1 = 0x40B;

// The modem's end of the channels, driven by the test: opens each channel
// the image opens, raises bits 31 and 30 once connected and keeps what it
// receives, packet by packet.
struct Modem {
    // Borrowed: run() owns the far end on its stack, so this pointer is valid only while a test
    // body runs.
    GlinkFar *far = nullptr;
    // Holds the handle of the latest open only. A re-open overwrites it, so look it up again
    // instead of keeping a copy across a close.
    std::map<std::string, int> ch;
    std::map<std::string, std::vector<std::string>> got;
    std::map<std::string, int> opens;   // the image's opens of each channel
    bool raise_on_connect = true;
    // Read each time a channel is opened, as is may_receive below. A test that changes either must
    // do so before its client opens the port.
    modem_glink::ChannelOptions options;
    std::function<bool()> may_receive;

    // The listener captures this object's address, so it must outlive the link. g_modem meets
    // that: with_modem assigns a new value to it but leaves it in place.
    void attach(GlinkFar &f) {
        far = &f;
        f.set_open_listener([this](const std::string &name) {
            modem_glink::ChannelHandlers h;
            // The handle is known only once far->open returns, so the state handler captures the
            // name and looks the handle up when it runs.
            h.on_state = [this, name](bool up) {
                if (up && raise_on_connect) far->set_signals(ch[name], 0xC0000000u);
            };
            h.on_rx = [this, name](const uint8_t *d, size_t n) {
                got[name].emplace_back(reinterpret_cast<const char *>(d), n);
            };
            // A copy goes into the handlers, so a later change to the member does not reach a
            // channel that is already open.
            h.may_receive = may_receive;
            // Counts a re-open by the driver as well, which is how a test can tell a second
            // connection from the first.
            ++opens[name];
            ch[name] = far->open(name, h, options);
        });
    }
    // The count test comes first because ch[name] on an unknown name would insert a handle of 0.
    bool connected(const std::string &name) { return ch.count(name) != 0 && far->connected(ch[name]); }
};

Modem g_modem;

// Clears the state of the previous test at once, before run() starts. Settings on g_modem
// therefore belong inside the test body: made before this call, they would be lost.
Options with_modem() {
    g_modem = Modem();
    Options o;
    o.modem = [](GlinkFar &f) { g_modem.attach(f); };
    return o;
}

// Opens port on the data side and waits until the channel is connected and
// the modem's ready bit reached the image.
void open_connected(Client &c, sio_port_id port, const std::string &name, uint8_t mode = 0) {
    // A failing ASSERT in here returns from this helper only; the calling test body goes on to its
    // next statement.
    ASSERT_NE(c.open(port, mode), SIO_NO_STREAM);
    ASSERT_TRUE(wait_until([&] { return g_modem.connected(name) && view(port).open != 0; }));
    // Connection and signals arrive separately. Without this wait a test could send while bit 30
    // is still clear, and its packet would be held.
    ASSERT_TRUE(wait_until([&] { return (view(port).remote_sigs & 0x40000000u) != 0; }));
}

// Keeps the packet boundaries visible: two packets of 1500 bytes give {1500, 1500}, where a total
// would hide whether they were joined.
std::vector<size_t> sizes(const std::vector<std::string> &packets) {
    std::vector<size_t> out;
    for (const auto &p : packets) out.push_back(p.size());
    return out;
}

TEST(GlinkSio, PortTableHasFortyNineRowsWithTheModemsChannelNames) {
    uint32_t n = 0;
    const glink_sio::port_row *rows = glink_sio::port_rows(&n);
    ASSERT_EQ(n, 49u);
    std::map<uint32_t, std::pair<std::string, std::string>> by_port;
    // A repeated port would overwrite its earlier entry and leave the map smaller than n, which
    // the size check below relies on.
    for (uint32_t i = 0; i < n; ++i) by_port[rows[i].port] = {rows[i].channel, rows[i].control};
    EXPECT_EQ(by_port.size(), 49u);   // no port twice
    EXPECT_EQ(by_port[1], std::make_pair(std::string("DS"), std::string("DS_CNTL")));
    for (uint32_t p : {2u, 3u, 4u}) EXPECT_EQ(by_port[p].first, "DIAG");
    EXPECT_EQ(by_port[52], std::make_pair(std::string("DIAG_2"), std::string("DIAG_CNTL_2")));
    EXPECT_EQ(by_port[8].first, "BT");
    EXPECT_EQ(by_port[9].second, "CONTROL_CNTL");
    EXPECT_EQ(by_port[10].first, "MCPY_RVD");
    EXPECT_EQ(by_port[51].first, "GPSNMEA");
    EXPECT_EQ(by_port[11], std::make_pair(std::string("DATA1"), std::string("DATA1_CNTL")));
    EXPECT_EQ(by_port[21].first, "DATA11");
    EXPECT_EQ(by_port[50], std::make_pair(std::string("DATA40"), std::string("DATA40_CNTL")));
    // Uses count, because operator[] would insert an empty row for a missing port instead of
    // showing its absence.
    for (uint32_t p : {5u, 6u, 7u}) EXPECT_EQ(by_port.count(p), 0u);
    // Rows in the table's order: DS, the DIAG rows, DIAG_2, ..., DATA ascending.
    EXPECT_EQ(rows[4].port, 52);
    EXPECT_EQ(rows[8].port, 51);
    // Rows 9 to 48 hold ports 11 to 50, that is DATA1 to DATA40: row 9 gives 2 + 9 = 11 and row 48
    // gives 2 + 48 = 50.
    for (uint32_t i = 9; i < n; ++i) EXPECT_EQ(rows[i].port, 2 + i);
}

TEST(GlinkSio, DsAggregatesThreePacketsIntoThreeThousandAndFifteenHundredBytesAndData1SendsThree) {
    run(with_modem(), [](Env &) {
        // The same traffic goes through both ports in turn, so the difference in packet sizes
        // comes from the port alone.
        for (auto [port, name] : {std::pair{kDs, "DS"}, std::pair{kData1, "DATA1"}}) {
            Client c;
            open_connected(c, port, name);
            // Queue the three before the pump can run: flow held, then let go.
            bool stop = true;
            sio_ioctl_param p = {};
            p.on_flag = &stop;
            sio_ioctl(c.id, GLINK_SIO_IOCTL_SET_FLOW_STOPPED, &p);
            // Each packet has its own letter, so the contents show which packets were joined and
            // in which order.
            for (char ch : {'a', 'b', 'c'}) c.send(std::string(1500, ch));
            stop = false;
            // Same parameter block as before, with stop now false: the second ioctl is what lets
            // the three queued packets go.
            sio_ioctl(c.id, GLINK_SIO_IOCTL_SET_FLOW_STOPPED, &p);
            // Waits on the byte total, since the number of packets differs by port: two on DS,
            // three on DATA1. The name = name capture is needed because a lambda cannot portably
            // capture a structured binding before C++20.
            ASSERT_TRUE(wait_until([name = name] {
                size_t total = 0;
                for (auto &s : g_modem.got[name]) total += s.size();
                return total == 4500;
            }));
            const auto &got = g_modem.got[name];
            if (port == kDs) {
                // The first two packets travel as one of 1500 + 1500 = 3000 bytes; the third would
                // make 4500 and goes by itself.
                EXPECT_EQ(sizes(got), (std::vector<size_t>{3000, 1500}));
                EXPECT_EQ(got[0], std::string(1500, 'a') + std::string(1500, 'b'));
                EXPECT_EQ(got[1], std::string(1500, 'c'));
            } else {
                EXPECT_EQ(sizes(got), (std::vector<size_t>{1500, 1500, 1500}));
            }
            // Everything done: a flush completes at once.
            static bool flushed;
            // Static, so that the captureless callback can reach it. It keeps its value from the
            // DS round and must be cleared for the DATA1 round.
            flushed = false;
            sio_flush_tx(c.id, [] { flushed = true; });
            EXPECT_TRUE(wait_until([] { return flushed; }));
            EXPECT_EQ(view(port).pending, 0u);
        }
    });
}

TEST(GlinkSio, ModemClearingBit30HoldsTheNextPacketAndSettingItSendsIt) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        // Clears bit 30 and leaves bit 31 set, so only the ready bit can be what holds the packet.
        env.far.set_signals(g_modem.ch["DATA1"], 0x80000000u);
        // The image must have seen the change before the send, or the packet could still go out
        // under the old signals.
        ASSERT_TRUE(wait_until([] { return (view(kData1).remote_sigs & 0x40000000u) == 0; }));
        c.send("held");
        wait_ms(200);
        EXPECT_TRUE(g_modem.got["DATA1"].empty());
        // The packet is held by the driver and not lost: it still counts as pending until the
        // modem sets bit 30 again.
        EXPECT_EQ(view(kData1).pending, 1u);
        env.far.set_signals(g_modem.ch["DATA1"], 0xC0000000u);
        ASSERT_TRUE(wait_until([] { return !g_modem.got["DATA1"].empty(); }));
        EXPECT_EQ(g_modem.got["DATA1"], std::vector<std::string>{"held"});
    });
}

// A bare counter, because this form of DTR callback is given no argument that could identify the
// call.
int g_dtr_calls;
// A modem that cannot take more holds the image off (its intent requests
// refused, the rx dones of what it got held back); the image keeps its
// packets, in order, and sends them all once the modem resumes.
std::atomic<bool> g_modem_full;
TEST(GlinkSio, AModemThatHoldsTheImageOffGetsEveryPacketInOrderOnceItResumes) {
    run(with_modem(), [](Env &env) {
        g_modem_full = true;
        // Installed before the client opens the port, since the listener copies it into the
        // channel's handlers at that moment.
        g_modem.may_receive = [] { return !g_modem_full.load(); };
        Client c;
        open_connected(c, kData1, "DATA1");
        const int ch = g_modem.ch["DATA1"];
        std::vector<std::string> sent;
        auto send = [&](int n) {
            for (int i = 0; i < n; ++i) {
                // The running index leads each packet ("0ppp...", "1ppp..."), so comparing got
                // with sent at the end also proves the order.
                sent.push_back(std::to_string(sent.size()) + std::string(100, 'p'));
                c.send(sent.back());
            }
        };
        auto all_came = [&] {
            // Compares with everything sent so far, so the same check serves for 10 packets in the
            // first round and 30 in the second.
            return wait_until([&] { return g_modem.got["DATA1"].size() == sent.size(); });
        };
        send(10);
        wait_ms(200);
        EXPECT_TRUE(g_modem.got["DATA1"].empty());
        // The modem refuses intents from the start here, so not one packet can leave and all 10
        // stay pending.
        EXPECT_EQ(view(kData1).pending, 10u);
        g_modem_full = false;
        EXPECT_EQ(env.far.resume_receiving(ch), 0);
        ASSERT_TRUE(all_came());
        // Full again with intents in the image's hands: it sends into them,
        // then waits for their rx dones.
        g_modem_full = true;
        send(20);
        wait_ms(200);
        // Only an upper bound is checked: how many of the second 20 go out depends on how many
        // intents the image still holds.
        EXPECT_LT(g_modem.got["DATA1"].size(), sent.size());
        EXPECT_NE(view(kData1).pending, 0u);
        EXPECT_EQ(env.far.resume_receiving(ch), -1);   // still full
        g_modem_full = false;
        // Clearing the flag is not enough by itself. The far end has to be told to resume, and
        // answers 0 only once may_receive allows it.
        EXPECT_EQ(env.far.resume_receiving(ch), 0);
        ASSERT_TRUE(all_came());
        EXPECT_EQ(g_modem.got["DATA1"], sent);
        EXPECT_TRUE(wait_until([] { return view(kData1).pending == 0; }));
        EXPECT_EQ(env.far.refused_packets(), 0u);
        EXPECT_EQ(env.far.protocol_errors(), 0u);
    });
}

TEST(GlinkSio, Ioctl12ReadsTheModemsBit31AndTheDtrCallbackRunsWhenItChanges) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        g_dtr_calls = 0;
        sio_ioctl_param p = {};
        p.event_cb = [] { ++g_dtr_calls; };
        sio_ioctl(c.id, SIO_IOCTL_ENABLE_DTR_EVENT, &p);
        ASSERT_TRUE(wait_until([] { return g_dtr_calls == 1; }));   // the one call on registering
        bool dtr = false;
        sio_ioctl_param get = {};
        get.on_flag = &dtr;
        sio_ioctl(c.id, SIO_IOCTL_DTE_READY_ASSERTED, &get);
        EXPECT_TRUE(dtr);
        // The signal word goes 0xC0000000, 0x40000000, 0, 0x80000000 over the rest of the test.
        // Bit 31 changes in the first and last steps only, so the count ends at 3 and not 4.
        env.far.set_signals(g_modem.ch["DATA1"], 0x40000000u);
        ASSERT_TRUE(wait_until([] { return g_dtr_calls == 2; }));
        sio_ioctl(c.id, SIO_IOCTL_DTE_READY_ASSERTED, &get);
        EXPECT_FALSE(dtr);
        // Bit 30 alone changing is no DTR event.
        env.far.set_signals(g_modem.ch["DATA1"], 0x00000000u);
        // Proving that no call comes needs time to pass; checking at once would succeed even if a
        // call were still on its way.
        wait_ms(100);
        EXPECT_EQ(g_dtr_calls, 2);
        env.far.set_signals(g_modem.ch["DATA1"], 0x80000000u);
        ASSERT_TRUE(wait_until([] { return g_dtr_calls == 3; }));
        sio_ioctl(c.id, SIO_IOCTL_DTE_READY_ASSERTED, &get);
        EXPECT_TRUE(dtr);
    });
}

TEST(GlinkSio, LocalSignalIoctlsReachTheModem) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        for (sio_ioctl_cmd cmd : {SIO_IOCTL_CD_ASSERT, SIO_IOCTL_RI_ASSERT, SIO_IOCTL_INBOUND_FLOW_ENABLE,
                                  SIO_IOCTL_DSR_ASSERT})
            sio_ioctl(c.id, cmd, nullptr);
        // All four local signals are up: bits 31 to 28. Taking CD and RI away again must leave
        // 0xC0000000, so those two account for bits 29 and 28.
        EXPECT_TRUE(wait_until([&] { return env.far.remote_signals(g_modem.ch["DATA1"]) == 0xF0000000u; }));
        sio_ioctl(c.id, SIO_IOCTL_CD_DEASSERT, nullptr);
        sio_ioctl(c.id, SIO_IOCTL_RI_DEASSERT, nullptr);
        EXPECT_TRUE(wait_until([&] { return env.far.remote_signals(g_modem.ch["DATA1"]) == 0xC0000000u; }));
    });
}

int g_escapes;
TEST(GlinkSio, PlusPlusPlusBetweenTwoGuardTimesCallsTheEscapeCallbackOnceAndFourPlusesDoNot) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1", 1);
        g_escapes = 0;
        sio_ioctl_param p = {};
        p.event_cb = [] { ++g_escapes; };
        sio_ioctl(c.id, GLINK_SIO_IOCTL_ESCAPE_CB, &p);
        const int ch = g_modem.ch["DATA1"];
        // Returns only when the bytes have reached the client, so each wait that follows measures
        // silence from their arrival. total_bytes is a running count, which suits a queue that is
        // not emptied until the end.
        auto modem_sends = [&](const std::string &s) {
            const size_t before = c.rx.total_bytes;
            env.far.send(ch, s.data(), s.size());
            ASSERT_TRUE(wait_until([&] { return c.rx.total_bytes == before + s.size(); }, 100));
        };
        // Silence, "+++", silence: one escape.
        modem_sends("data");
        wait_ms(1000);
        modem_sends("+++");
        // The escape needs silence on both sides. 1000 ms is long enough for the guard time, while
        // the 300 ms used further down is too short.
        wait_ms(1000);
        EXPECT_EQ(g_escapes, 1);
        // Continued silence after an escape must not report it a second time.
        wait_ms(2000);
        EXPECT_EQ(g_escapes, 1);
        // Silence, "++++", silence: none.
        modem_sends("++++");
        // This silence does two jobs: it shows that four pluses give no escape, and it is the
        // leading guard time for the next sequence.
        wait_ms(2000);
        EXPECT_EQ(g_escapes, 1);
        // In pieces: "+" "++".
        modem_sends("+");
        // Follows the single plus with no wait between them, so the detector has to count pluses
        // across packets.
        modem_sends("++");
        wait_ms(1000);
        EXPECT_EQ(g_escapes, 2);
        // "+++" followed within the guard time by data: none.
        wait_ms(1000);
        modem_sends("+++");
        wait_ms(300);
        modem_sends("x");
        wait_ms(2000);
        EXPECT_EQ(g_escapes, 2);
        // "+++" too soon after data: none.
        modem_sends("y");
        wait_ms(300);
        modem_sends("+++");
        wait_ms(2000);
        EXPECT_EQ(g_escapes, 2);
        // Escape sequences are delivered as data too. The 13 pluses before the x are 3 + 4 + 1 + 2
        // + 3 from the sends above.
        EXPECT_EQ(c.take(), "data+++++++++++++x" "y+++");
    });
}

TEST(GlinkSio, ShortageDuringTheModemsIntentRequestIsGrantedAndTheIntentQueuedWhenTheQueueGoesEmpty) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        const int ch = env.far.find("DATA1");
        const std::string first(100, 'f');
        env.far.send(ch, first.data(), first.size());
        // The packet is left in the queue on purpose: the owed intent is tied to the queue going
        // empty, so it must not be empty yet.
        ASSERT_TRUE(wait_until([&] { return dsm_wm_byte_count(&c.rx) == 100; }));
        // Every large item taken: the next intent cannot be allocated.
        std::vector<dsm_item *> hoard;
        while (dsm_item *i = DSM_NEW_BUFFER(&dsm_large_item_pool)) hoard.push_back(i);
        const std::string second(2000, 's');
        env.far.send(ch, second.data(), second.size());
        // The driver records the size it owes, 2000 bytes, instead of refusing the modem's
        // request.
        ASSERT_TRUE(wait_until([] { return view(kData1).deferred_intent == 2000; }));
        wait_ms(100);
        EXPECT_EQ(dsm_wm_byte_count(&c.rx), 100u);
        // The items go back before the queue is emptied, because the owed intent is allocated at
        // that point and needs them.
        for (dsm_item *i : hoard) DSM_FREE_BUFFER(i);
        wait_ms(100);
        EXPECT_EQ(dsm_wm_byte_count(&c.rx), 100u);   // still owed until the queue empties
        // Taking the packet empties the queue: the intent follows, and the
        // modem's packet with it.
        std::string got;
        // The first take returns the 100 waiting bytes and empties the queue; later polls collect
        // the 2000 that follow, hence 2100 in all.
        ASSERT_TRUE(wait_until([&] {
            got += c.take();
            return got.size() == 2100;
        }));
        EXPECT_EQ(got, first + second);
        EXPECT_EQ(view(kData1).deferred_intent, 0u);
        EXPECT_EQ(env.far.refused_packets(), 0u);
    });
}

// A client that takes each packet through its receive callback (as the
// tethering bridge does) keeps them here.
q_head g_cb_head;
// Global because the receive callback is handed only the packet chain and has no way to reach a
// test's locals.
dsm_watermark g_cb_rx;
void cb_rx(dsm_item **chain) { DSM_ENQUEUE(&g_cb_rx, chain); }

// Joins all waiting packets into one string, so packet boundaries are lost. Returns an empty
// string when nothing has come.
std::string cb_take() {
    std::string out;
    while (dsm_item *p = DSM_DEQUEUE(&g_cb_rx)) {
        // The length is taken first, because the pull-up below removes the bytes from the packet
        // as it copies them.
        std::string part(dsm_length_packet(p), '\0');
        DSM_PULLUP(&p, part.data(), uint32_t(part.size()));
        DSM_FREE_PACKET(&p);
        out += part;
    }
    return out;
}

// No receive queue to go empty: an intent the pool cannot give now is still
// granted, and follows once the pool has items again; a client that holds
// its inbound flow off holds the modem's packets back until it lets go.
TEST(GlinkSio, ACallbackStreamGetsItsIntentWhenThePoolRecoversAndWhenInboundFlowReturns) {
    run(with_modem(), [](Env &env) {
        dsm_queue_init(&g_cb_rx, 1u << 20, &g_cb_head);
        Client c;
        // The record is filled by hand so that rx_queue stays null and rx_cb is the only way in;
        // that makes this a callback stream.
        c.rec = {};
        c.rec.port_id = kData1;
        c.rec.rx_cb = cb_rx;
        c.rec.tx_queue = &c.tx;
        c.rec.rx_bitrate = c.rec.tx_bitrate = SIO_RATE_FROM_PORT;
        c.id = sio_open(&c.rec);
        ASSERT_NE(c.id, SIO_NO_STREAM);
        ASSERT_TRUE(wait_until([&] { return g_modem.connected("DATA1") && view(kData1).open != 0; }));
        const int ch = env.far.find("DATA1");
        std::vector<dsm_item *> hoard;
        while (dsm_item *i = DSM_NEW_BUFFER(&dsm_large_item_pool)) hoard.push_back(i);
        const std::string first(2000, 'f');
        env.far.send(ch, first.data(), first.size());
        ASSERT_TRUE(wait_until([] { return view(kData1).deferred_intent == 2000; }));
        wait_ms(100);
        EXPECT_EQ(cb_take(), "");
        // Returning the items is enough here. A stream with a receive queue would also wait for
        // that queue to go empty, as the test above shows.
        for (dsm_item *i : hoard) DSM_FREE_BUFFER(i);
        std::string got;
        ASSERT_TRUE(wait_until([&] {
            got += cb_take();
            return got.size() == first.size();
        }));
        EXPECT_EQ(got, first);

        sio_ioctl(c.id, SIO_IOCTL_INBOUND_FLOW_DISABLE, nullptr);
        const std::string second(300, 's');
        env.far.send(ch, second.data(), second.size());
        // The pool has items again, so this time it is the disabled inbound flow alone that makes
        // the driver owe the intent.
        ASSERT_TRUE(wait_until([] { return view(kData1).deferred_intent == 300; }));
        wait_ms(100);
        EXPECT_EQ(cb_take(), "");
        sio_ioctl(c.id, SIO_IOCTL_INBOUND_FLOW_ENABLE, nullptr);
        got.clear();
        ASSERT_TRUE(wait_until([&] {
            got += cb_take();
            return got.size() == second.size();
        }));
        EXPECT_EQ(got, second);
        EXPECT_EQ(env.far.refused_packets(), 0u);
        sio_close(c.id, nullptr);
        // No close callback is given, so the test waits instead. The queue must outlive the
        // stream, as a late cb_rx would enqueue into it.
        wait_ms(50);
        DSM_QUEUE_DESTROY(&g_cb_rx);
    });
}

bool g_closed;
// Taken inside the close callback, so it shows the stream at that very moment and not whatever
// state it reaches afterwards.
glink_sio_testing_view g_at_close;
TEST(GlinkSio, CloseCallsItsCallbackAfterTheLocalCloseAndTheLocalSignalsAreIdleAgain) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        // Moves the signals away from idle first; otherwise the idle value checked after the close
        // would prove nothing.
        sio_ioctl(c.id, SIO_IOCTL_CD_ASSERT, nullptr);
        g_closed = false;
        sio_close(c.id, [] {
            g_at_close = {};
            // The view is zeroed beforehand, so if no stream record existed the local_sigs check
            // below would fail on 0.
            glink_sio_testing_stream(kData1, 0, &g_at_close);
            // Set last, so that the waiting test reads the snapshot only after it is complete.
            g_closed = true;
        });
        ASSERT_TRUE(wait_until([] { return g_closed; }));
        EXPECT_EQ(g_at_close.open, 0);
        EXPECT_EQ(g_at_close.local_sigs, 0xE0000000u);
        EXPECT_EQ(view(kData1).local_sigs, 0xE0000000u);
        wait_ms(100);
        EXPECT_FALSE(env.far.connected(g_modem.ch["DATA1"]));   // not re-opened
    });
}

TEST(GlinkSio, ModemClosingItsSideReopensTheStream) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        ASSERT_EQ(g_modem.opens["DATA1"], 1);
        // Here the modem closes, not the client. The driver answers that by opening the channel
        // again, whereas a sio_close leaves it closed.
        ASSERT_EQ(env.far.close(g_modem.ch["DATA1"]), 0);
        // The image opened again by itself: the modem's listener sees it.
        ASSERT_TRUE(wait_until([] { return g_modem.opens["DATA1"] == 2; }));
        // Checks the new handle, which the listener stored in ch over the one just closed.
        ASSERT_TRUE(wait_until([] { return g_modem.connected("DATA1") && view(kData1).open != 0; }));
        ASSERT_TRUE(wait_until([] { return (view(kData1).remote_sigs & 0x40000000u) != 0; }));
        c.send("again");
        ASSERT_TRUE(wait_until([] { return !g_modem.got["DATA1"].empty(); }));
        EXPECT_EQ(g_modem.got["DATA1"].back(), "again");
    });
}

// The modem's end of DATA1 opened by the test, not by a listener.
int open_modem_side(GlinkFar &far, std::vector<std::string> *got) {
    modem_glink::ChannelHandlers h;
    h.on_rx = [got](const uint8_t *d, size_t n) { got->emplace_back(reinterpret_cast<const char *>(d), n); };
    const int ch = far.open("DATA1", h);
    EXPECT_GT(ch, 0);
    return ch;
}

TEST(GlinkSio, PacketsSentBeforeTheModemOpensWaitAndGoOnceItDoes) {
    // Run without a modem hook, so nothing answers the image's open and the stream stays
    // unconnected until the test acts.
    run([](Env &env) {
        Client c;
        ASSERT_NE(c.open(kData1), SIO_NO_STREAM);
        c.send("one");
        c.send("two");
        wait_ms(200);
        EXPECT_EQ(view(kData1).pending, 2u);
        EXPECT_EQ(view(kData1).open, 0);
        std::vector<std::string> got;
        const int ch = open_modem_side(env.far, &got);
        ASSERT_TRUE(wait_until([&] { return env.far.connected(ch); }));
        // Connecting alone is not enough: the modem's ready bit must be up before the two packets
        // go.
        env.far.set_signals(ch, 0xC0000000u);
        ASSERT_TRUE(wait_until([&] { return got.size() == 2; }));
        EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
        EXPECT_TRUE(wait_until([] { return view(kData1).pending == 0; }));
    });
}

bool g_flushed;
TEST(GlinkSio, DropWhileClosedFreesWhatIsQueuedAndTheFlushCompletes) {
    run([](Env &) {
        Client c;
        ASSERT_NE(c.open(kData1), SIO_NO_STREAM);
        bool on = true;
        sio_ioctl_param p = {};
        p.on_flag = &on;
        sio_ioctl(c.id, GLINK_SIO_IOCTL_SET_DROP_CLOSED, &p);
        bool read = false;
        // The same parameter block now points at a flag that starts false, so a true result can
        // only have come from the driver.
        p.on_flag = &read;
        sio_ioctl(c.id, GLINK_SIO_IOCTL_GET_DROP_CLOSED, &p);
        EXPECT_TRUE(read);
        c.send("lost");
        c.send("too");
        g_flushed = false;
        sio_flush_tx(c.id, [] { g_flushed = true; });
        // Nothing drives the pump while the channel is closed: the next
        // transmit's pump or the flush finds the packets dropped.
        sio_ioctl_param f = {};
        bool stop = false;
        f.on_flag = &stop;
        sio_ioctl(c.id, GLINK_SIO_IOCTL_SET_FLOW_STOPPED, &f);
        EXPECT_TRUE(wait_until([] { return g_flushed; }));
        EXPECT_EQ(view(kData1).pending, 0u);
        // Looks at the transmit queue as well as the pending count: the dropped packets must have
        // left both.
        EXPECT_EQ(dsm_wm_byte_count(&c.tx), 0u);
    });
}

std::vector<void *> g_ext_calls;
TEST(GlinkSio, ExtendedDtrCallbackGetsItsDataOnceOnRegisteringAndOnEachChange) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        g_ext_calls.clear();
        // Only its address matters: it is the value the callback is expected to get back.
        static int tag;
        sio_ioctl_param p = {};
        p.event_data.cb = [](void *data) { g_ext_calls.push_back(data); };
        p.event_data.data = &tag;
        sio_ioctl(c.id, SIO_IOCTL_ENABLE_DTR_EVENT_EXT, &p);
        ASSERT_TRUE(wait_until([] { return g_ext_calls.size() == 1; }));
        env.far.set_signals(g_modem.ch["DATA1"], 0x40000000u);
        ASSERT_TRUE(wait_until([] { return g_ext_calls.size() == 2; }));
        EXPECT_EQ(g_ext_calls[1], &tag);
        sio_ioctl(c.id, SIO_IOCTL_DISABLE_DTR_EVENT_EXT, nullptr);
        // Bit 31 rises again here, which would have been a third call if the callback were still
        // registered.
        env.far.set_signals(g_modem.ch["DATA1"], 0xC0000000u);
        wait_ms(100);
        EXPECT_EQ(g_ext_calls.size(), 2u);
    });
}

TEST(GlinkSio, ChangeModeMovesReceivingToTheNewQueue) {
    run(with_modem(), [](Env &env) {
        // The second client is not opened; it only lends its two queues to the stream of the
        // first.
        Client c, other;
        open_connected(c, kData1, "DATA1");
        sio_open_record r = {};
        r.stream_mode = 2;
        r.rx_queue = &other.rx;
        r.tx_queue = &other.tx;
        sio_ioctl_param p = {};
        p.open_record = &r;
        sio_ioctl(c.id, SIO_IOCTL_CHANGE_MODE, &p);
        env.far.send(g_modem.ch["DATA1"], "moved", 5);
        ASSERT_TRUE(wait_until([&] { return dsm_wm_byte_count(&other.rx) == 5; }));
        EXPECT_EQ(other.take(), "moved");
        EXPECT_EQ(c.take(), "");
        // Transmission goes through the new transmit queue.
        dsm_item *pkt = DSM_BYTES_TO_PACKET("back", 4);
        // Still the id of the first client: changing the mode swaps the queues under the same
        // stream.
        sio_transmit(c.id, pkt);
        ASSERT_TRUE(wait_until([] { return !g_modem.got["DATA1"].empty(); }));
        EXPECT_EQ(g_modem.got["DATA1"].back(), "back");
    });
}

bool g_unanswered_closed;
TEST(GlinkSio, CloseOfAStreamTheModemNeverOpenedCompletesAndTheStreamOpensAgain) {
    run([](Env &env) {
        Client c;
        ASSERT_NE(c.open(kData1), SIO_NO_STREAM);
        c.send("never sent");
        wait_ms(50);
        g_unanswered_closed = false;
        sio_close(c.id, [] { g_unanswered_closed = true; });
        // The modem has not opened its side, so the close must complete without an answer from it.
        ASSERT_TRUE(wait_until([] { return g_unanswered_closed; }));
        EXPECT_EQ(view(kData1).pending, 0u);   // the held packet was freed
        EXPECT_EQ(view(kData1).local_sigs, 0xE0000000u);
        // The port opens again and connects once the modem opens its side.
        Client again;
        ASSERT_NE(again.open(kData1), SIO_NO_STREAM);
        std::vector<std::string> got;
        const int ch = open_modem_side(env.far, &got);
        ASSERT_TRUE(wait_until([&] { return env.far.connected(ch) && view(kData1).open != 0; }));
    });
}

TEST(GlinkSio, ModemDroppingBit31RearmsTheEscapeDetector) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1", 2);
        env.far.send(g_modem.ch["DATA1"], "busy", 4);
        ASSERT_TRUE(wait_until([&] { return dsm_wm_byte_count(&c.rx) == 4; }));
        // Data has just arrived, so the detector is at 0; the change to 1 below then has to come
        // from bit 31 dropping.
        EXPECT_EQ(view(kData1).escape_state, 0);
        env.far.set_signals(g_modem.ch["DATA1"], 0x40000000u);
        // Keep this bound short: with a long wait, the effect of the signal could no longer be
        // told from that of plain silence.
        EXPECT_TRUE(wait_until([] { return view(kData1).escape_state == 1; }, 300));
    });
}

TEST(GlinkSio, ZeroLengthPacketFromTheModemIsReleasedAndTheNextArrives) {
    run(with_modem(), [](Env &env) {
        Client c;
        open_connected(c, kData1, "DATA1");
        const int ch = env.far.find("DATA1");
        static std::vector<uint64_t> done;
        done.clear();
        env.far.send(ch, "", 0);
        env.far.send(ch, "next", 4);
        // Waits for the second packet only, as the empty one adds no bytes to wait for. If it
        // blocked the channel, this would time out.
        ASSERT_TRUE(wait_until([&] { return dsm_wm_byte_count(&c.rx) == 4; }));
        EXPECT_EQ(c.take(), "next");
        EXPECT_EQ(c.rx.total_bytes, 4u);
        EXPECT_EQ(env.far.protocol_errors(), 0u);
        EXPECT_EQ(env.far.refused_packets(), 0u);
    });
}

// A short packet in a large intent (one the modem asked for ahead, of the
// size it sent last) fills only the first items of the intent's chain: the
// others go back to the pool, and every item the client gets holds bytes.
TEST(GlinkSio, AShortPacketInALargeIntentComesWithoutEmptyItems) {
    run(with_modem(), [](Env &env) {
        // Set before the port is opened, because the listener hands the options to the far end at
        // that point.
        g_modem.options.ask_ahead = true;
        Client c;
        open_connected(c, kData1, "DATA1");
        const int ch = env.far.find("DATA1");
        size_t total = 0;
        // The order matters: the 3000-byte packet sets the size of the intents asked for ahead,
        // which the 9-byte and 1-byte packets then barely fill.
        for (const std::string &p : {std::string(3000, 'b'), std::string("+M2M: 1\r\n"), std::string("x")}) {
            env.far.send(ch, p.data(), p.size());
            total += p.size();
            // The queue is not emptied between sends, so the expected counts add up: 3000, 3009,
            // 3010.
            ASSERT_TRUE(wait_until([&] { return dsm_wm_byte_count(&c.rx) == total; }));
        }
        std::vector<std::vector<uint32_t>> items;
        while (dsm_item *p = DSM_DEQUEUE(&c.rx)) {
            items.emplace_back();
            // Follows pkt_ptr through the items of one packet and notes how many bytes each holds.
            for (const dsm_item *i = p; i != nullptr; i = i->pkt_ptr) items.back().push_back(i->used);
            DSM_FREE_PACKET(&p);
        }
        ASSERT_EQ(items.size(), 3u);
        // One item of 9 bytes and nothing after it: a leftover item of the large intent would
        // appear here as a further 0.
        EXPECT_EQ(items[1], std::vector<uint32_t>{9});
        EXPECT_EQ(items[2], std::vector<uint32_t>{1});
        for (const auto &packet : items)
            for (uint32_t used : packet) EXPECT_NE(used, 0u);
        EXPECT_EQ(env.far.refused_packets(), 0u);
    });
}

TEST(GlinkSio, OpenOfAPortOutsideTheTableAnswersOneAndCreatesNoStream) {
    run(with_modem(), [](Env &) {
        const sio_driver_ops *ops = glink_sio_testing_ops();
        q_head h{};
        dsm_watermark q{};
        dsm_queue_init(&q, 1000, &h);
        // 0x435 is minor 53, one past the last port 52; 0x400 is minor 0; 0x501 has a valid minor
        // under another major; 0x635 is wrong in both.
        for (sio_port_id port : {sio_port_id(0x435), sio_port_id(0x400), sio_port_id(0x501), sio_port_id(0x635)}) {
            sio_open_record r = {};
            r.port_id = port;
            r.rx_queue = &q;
            r.tx_queue = &q;
            EXPECT_EQ(ops->open(&r), 1) << port;
            EXPECT_EQ(ops->control_open(&r), 1) << port;
        }
        glink_sio_testing_view v;
        // Calls the accessor directly, since view() expects the record to exist and would fail the
        // test.
        EXPECT_EQ(glink_sio_testing_stream(0x435, 0, &v), 0);
        // Through the serial layer the unregistered 0x435 reaches the null device.
        Client c;
        EXPECT_EQ(c.open(0x435), SIO_NO_STREAM);
        DSM_QUEUE_DESTROY(&q);
    });
}

TEST(GlinkSio, PortsOfMajorFourOneToFiftyTwoAnd0x702AreRegistered) {
    run(with_modem(), [](Env &) {
        // Covers both ends of the range, 0x401 (port 1) and 0x434 (port 52), one port between
        // them, and 0x702 from outside major 4.
        for (sio_port_id port : {sio_port_id(0x401), sio_port_id(0x40B), sio_port_id(0x434), sio_port_id(0x702)}) {
            Client c;
            EXPECT_NE(c.open(port), SIO_NO_STREAM) << port;
            static bool closed;
            // The static flag outlives each round, so without this reset the second wait would
            // pass before its close had finished.
            closed = false;
            sio_close(c.id, [] { closed = true; });
            EXPECT_TRUE(wait_until([] { return closed; })) << port;
        }
    });
}

TEST(GlinkSio, ControlTwinOpensTheCntlChannelWithIdleSignals) {
    run(with_modem(), [](Env &env) {
        Client c;
        // The last argument selects the control side, which has its own stream record; view()
        // needs the same flag to find it.
        ASSERT_NE(c.open(kData1, 0, true), SIO_NO_STREAM);
        ASSERT_TRUE(wait_until([] { return g_modem.connected("DATA1_CNTL") && view(kData1, true).open != 0; }));
        EXPECT_TRUE(wait_until([&] { return env.far.remote_signals(g_modem.ch["DATA1_CNTL"]) == 0xE0000000u; }));
        ASSERT_TRUE(wait_until([] { return (view(kData1, true).remote_sigs & 0x40000000u) != 0; }));
        dsm_item *pkt = DSM_BYTES_TO_PACKET("ctl", 3);
        // Control streams have their own transmit call; the packet must come out on DATA1_CNTL and
        // not on DATA1.
        sio_control_transmit(c.id, pkt);
        ASSERT_TRUE(wait_until([] { return !g_modem.got["DATA1_CNTL"].empty(); }));
        EXPECT_EQ(g_modem.got["DATA1_CNTL"][0], "ctl");
    });
}

}  // namespace
