// G-Link's link and channel handshakes against the modem's far side: both
// ends are real code over the same shared-memory items.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ulog_core.h"
#include "ulog_parsers.h"
#include "glink_internal.h"
#include "glink_test_chip.h"
#include "smsm.h"
#include "smsm_testing.h"
#include "xport_smem.h"
#include "zvrt_test_util.h"
#include "xport_smem_internal.h"

namespace {

using glink_test::Client;
using glink_test::Env;
using modem_glink::Received;

// Searches the error log's new lines for a piece of text anywhere in a line. It returns at the
// first match and keeps none of the other lines, so each call should follow the event it is meant
// to find.
bool logged(const char *what) {
    for (const std::string &l : ulog_testing::new_lines(glink::error_log()))
        if (l.find(what) != std::string::npos) return true;
    return false;
}

// Finds the item with the two FIFO descriptors, shared with host 1. As the tests use it, entry 0
// is the image's transmit FIFO and entry 1 its receive FIFO. A failed lookup is only recorded with
// EXPECT, because ASSERT cannot be used in a function that returns a value.
xport_smem::fifo_desc *descriptors() {
    smem_request req = {1, xport_smem::kDescriptorItem, 0, nullptr, SMEM_FLAG_DEFAULT};
    EXPECT_EQ(smem_get_addr_ex(&req), SMEM_OK);
    return static_cast<xport_smem::fifo_desc *>(req.addr);
}

// Opens name on both sides and waits until the client is connected.
int connect(Env &env, Client &client, const char *name, const modem_glink::ChannelOptions &opts = {}) {
    // The modem's side opens first and without handlers. The checks are EXPECTs because the
    // function returns the modem's channel id, so a failure does not stop the caller.
    const int ch = env.far.open(name, {}, opts);
    EXPECT_GT(ch, 0);
    EXPECT_EQ(client.open(name), GLINK_OK);
    EXPECT_TRUE(glink_test::wait_for([&] { return client.connected(); }));
    return ch;
}

TEST(GlinkLink, StaysDownUntilTheModemAllocatesItsFifoThenComesUpWithVersion1Features3) {
    glink_test::Options o;
    o.far.hold = true;
    // The link cannot come up while the modem holds back, so run() must not wait for it before it
    // starts the body.
    o.wait_for_link = false;
    glink_test::run(o, [](Env &env) {
        glink_test::sleep_ms(20);
        // The image made its items and rang; the modem holds back item 480.
        smem_request req = {1, xport_smem::kFifoHighHost, 0, nullptr, SMEM_FLAG_DEFAULT};
        EXPECT_EQ(smem_get_addr_ex(&req), SMEM_NOT_FOUND);
        EXPECT_FALSE(env.far.link_up());
        EXPECT_FALSE(glink_test::image_link_up());
        // The transport itself exists at this point; only its receive FIFO, which the modem
        // allocates, is absent.
        EXPECT_EQ(xport_smem::instance()->rx_fifo, nullptr);
        Client early;
        EXPECT_EQ(early.open("IPCRTR"), GLINK_E_NO_TRANSPORT);

        env.far.start();   // allocates 480, offers its version and rings
        ASSERT_TRUE(glink_test::wait_for([&] { return glink_test::image_link_up(); }));
        EXPECT_TRUE(env.far.link_up());
        EXPECT_EQ(env.far.version(), 1u);
        // 3 is bit 0, signals, plus bit 1, open priority. The tracer bit, 0x4, is not among the
        // features offered, so both ends must settle on exactly this value.
        EXPECT_EQ(env.far.features(), 3u);
        EXPECT_EQ(xport_smem::instance()->version, 1u);
        EXPECT_EQ(xport_smem::instance()->features, 3u);

        // A registration made later is told at once.
        struct Seen {
            int calls = 0;
            uint32_t state = 99;
            std::string xport, remote;
        } seen;
        // A null transport name is accepted here together with the remote "mpss". The callback is
        // a plain function pointer and can capture nothing, so it reaches seen through the priv
        // argument.
        glink_link_id id = {GLINK_LINK_ID_VERSION, nullptr, "mpss",
                            [](const glink_link_info *info, void *priv) {
                                auto *s = static_cast<Seen *>(priv);
                                ++s->calls;
                                s->state = info->link_state;
                                s->xport = info->transport;
                                s->remote = info->remote_ss;
                            },
                            nullptr};
        ASSERT_EQ(glink_register_link_state_cb(&id, &seen), GLINK_OK);
        // Checked without a wait: the callback has already run, once, inside the registration
        // call.
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.state, uint32_t(GLINK_LINK_UP));
        EXPECT_EQ(seen.xport, "SMEM");
        EXPECT_EQ(seen.remote, "mpss");
        // Registration filled in id.handle. Deregistering here also ends the use of seen, which
        // lives on this stack.
        EXPECT_EQ(glink_deregister_link_state_cb(id.handle), GLINK_OK);
        EXPECT_EQ(env.far.describe(), "link up version 1 features 3\n");
    });
}

TEST(GlinkLink, LinkStateRegistrationsCheckTheirRecord) {
    glink_test::run([](Env &) {
        auto cb = [](const glink_link_info *, void *) {};
        // 32 characters need 33 bytes with the terminator. The string is declared outside the
        // table because the rows keep only its c_str() pointer.
        const std::string long_name(32, 'x');
        struct Row {
            uint32_t version;
            const char *xport, *remote;
            glink_link_state_notif_fn fn;
        } rows[] = {{2, nullptr, nullptr, cb},      {1, nullptr, nullptr, nullptr},
                    {1, nullptr, "venus", cb},      {1, long_name.c_str(), nullptr, cb},
                    {1, nullptr, long_name.c_str(), cb}};
        for (const Row &r : rows) {
            glink_link_id id = {r.version, r.xport, r.remote, r.fn, nullptr};
            EXPECT_EQ(glink_register_link_state_cb(&id, nullptr), GLINK_E_INVALID);
        }
        EXPECT_EQ(glink_register_link_state_cb(nullptr, nullptr), GLINK_E_INVALID);
    });
}

TEST(GlinkOpen, TheSameNameTwiceIsRefusedUntilTheCloseCompletesThenOpensAndConnectsAgain) {
    glink_test::run([](Env &env) {
        Client a, b;
        connect(env, a, "IPCRTR");
        EXPECT_EQ(b.open("IPCRTR"), GLINK_E_IN_USE);
        ASSERT_EQ(glink_close(a.handle), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return a.states.back() == GLINK_CH_LOCAL_CLOSED; }));
        // The exact list also shows that the closing client is not told of a remote close on the
        // way.
        EXPECT_EQ(a.states, (std::vector<uint32_t>{GLINK_CH_CONNECTED, GLINK_CH_LOCAL_CLOSED}));
        // The modem closed and opened its side again: the next open connects.
        ASSERT_EQ(b.open("IPCRTR"), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return b.connected(); }));
    });
}

TEST(GlinkOpen, AChannelTheModemOpenedFirstIsTakenOverAndConnectsOnTheOpenAck) {
    glink_test::run([](Env &env) {
        bool far_connected = false;
        modem_glink::ChannelHandlers h;
        h.on_state = [&](bool up) { far_connected = up; };
        ASSERT_GT(env.far.open("DATA1", h), 0);
        glink_test::sleep_ms(1);
        // Drops what was recorded so far, so that the count of open commands below covers only
        // what the client's open causes.
        env.far.take_received();
        Client c;
        ASSERT_EQ(c.open("DATA1"), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return c.connected(); }));
        EXPECT_EQ(c.states, std::vector<uint32_t>{GLINK_CH_CONNECTED});
        EXPECT_TRUE(far_connected);
        // One open reached the modem, for the existing context's channel id.
        std::vector<Received> r = env.far.take_received();
        ASSERT_EQ(std::count_if(r.begin(), r.end(), [](const Received &x) { return x.cmd == modem_glink::kOpen; }), 1);
        EXPECT_EQ(env.far.describe(),
                  "link up version 1 features 3\nchannel \"DATA1\" local open remote open\n");
    });
}

TEST(GlinkOpen, ConfigurationsAreChecked) {
    glink_test::run([](Env &env) {
        Client c;
        glink_handle h = nullptr;
        glink_open_config cfg = c.config("X");
        EXPECT_EQ(glink_open(nullptr, &h), GLINK_E_INVALID);
        EXPECT_EQ(glink_open(&cfg, nullptr), GLINK_E_INVALID);
        // Each row damages one thing in an otherwise valid configuration. The function pointers
        // accept these lambdas because they capture nothing. An unknown remote such as "venus" is
        // an invalid argument, while "lpass", or a transport that is not up, is valid but has no
        // transport to use.
        struct Row {
            const char *what;
            void (*spoil)(glink_open_config &);
            glink_err rc;
        } rows[] = {
            {"no remote", [](glink_open_config &x) { x.remote_ss = nullptr; }, GLINK_E_INVALID},
            {"unknown remote", [](glink_open_config &x) { x.remote_ss = "venus"; }, GLINK_E_INVALID},
            {"no name", [](glink_open_config &x) { x.name = nullptr; }, GLINK_E_INVALID},
            {"no state callback", [](glink_open_config &x) { x.notify_state = nullptr; }, GLINK_E_INVALID},
            {"no receive callback", [](glink_open_config &x) { x.notify_rx = nullptr; }, GLINK_E_INVALID},
            {"no tx-done callback", [](glink_open_config &x) { x.notify_tx_done = nullptr; }, GLINK_E_INVALID},
            {"one extra callback",
             [](glink_open_config &x) {
                 // The option announces the extra callbacks, but only the first is set, and an
                 // incomplete set is refused.
                 x.options = GLINK_OPEN_OPT_EXTRA_CBS;
                 x.extra_cb_1 = [](glink_handle, const void *) {};
             },
             GLINK_E_INVALID},
            {"transport not up", [](glink_open_config &x) { x.transport = "RPM"; }, GLINK_E_NO_TRANSPORT},
            {"remote without transport", [](glink_open_config &x) { x.remote_ss = "lpass"; }, GLINK_E_NO_TRANSPORT},
        };
        for (const Row &r : rows) {
            // A fresh configuration for each row, so the damage done by one does not carry over to
            // the next.
            glink_open_config x = c.config("X");
            r.spoil(x);
            EXPECT_EQ(glink_open(&x, &h), r.rc) << r.what;
        }
        // A 40-character name is cut to 31.
        const std::string forty(40, 'n');
        glink_open_config x = c.config(forty.c_str());
        x.transport = nullptr;   // the best transport
        ASSERT_EQ(glink_open(&x, &h), GLINK_OK);
        // 31 characters and the terminator make 32 bytes. A longer name is cut without an error,
        // so two names that differ only after the 31st character would end up the same.
        EXPECT_EQ(std::string(h->name), forty.substr(0, 31));
        EXPECT_EQ(glink_rx_poll(h), GLINK_E_UNSUPPORTED);
        EXPECT_EQ(glink_rx_irq_mask(h, 1), GLINK_E_UNSUPPORTED);
        // The null handle is reported as invalid and not as unsupported, so the handle is checked
        // first.
        EXPECT_EQ(glink_rx_poll(nullptr), GLINK_E_INVALID);
        // A zeroed context that glink_open never returned; the close must recognise that it is not
        // one of its channels.
        glink_channel_ctx bogus{};
        EXPECT_EQ(glink_close(&bogus), GLINK_E_INVALID);
        EXPECT_EQ(glink_close(nullptr), GLINK_E_INVALID);
        // Closing twice: the second finds it closing (the modem is not
        // reading, so the close is not acknowledged yet).
        env.far.set_reading(false);
        EXPECT_EQ(glink_close(h), GLINK_OK);
        EXPECT_EQ(glink_close(h), GLINK_E_STATE);
        EXPECT_EQ(c.states, std::vector<uint32_t>{});
        env.far.set_reading(true);
        EXPECT_TRUE(glink_test::wait_for([&] { return !c.states.empty(); }));
        // The modem never opened this name, so the client sees no CONNECTED before the close.
        EXPECT_EQ(c.states, std::vector<uint32_t>{GLINK_CH_LOCAL_CLOSED});
    });
}

TEST(GlinkLink, LinkDownWithAPacketQueuedAbortsItAndALaterCloseCompletesLocally) {
    glink_test::run([](Env &env) {
        Client c;
        modem_glink::ChannelOptions o;
        // 512 bytes are enough for the 64-byte packet, so glink_tx accepts it and it waits for the
        // scheduler, not for an intent.
        o.intents = {512};
        connect(env, c, "IPCRTR", o);
        glink_test::sleep_ms(1);   // the modem's intent arrived
        static const char kPacket[64] = "queued";
        int tag = 7;
        // The scheduler (priority 46) has not run when the link goes down.
        ASSERT_EQ(glink_tx(c.handle, &tag, kPacket, sizeof kPacket, 0), GLINK_OK);
        xport_smem::ctx *x = xport_smem::instance();
        // The test takes the link down by hand, first in the core and then in the transport, since
        // nothing here watches the modem's state bits.
        x->xport.glink_core_if_ptr->link_down(&x->xport);
        x->xport.ssr(&x->xport);
        EXPECT_EQ(c.states, (std::vector<uint32_t>{GLINK_CH_CONNECTED, GLINK_CH_REMOTE_CLOSED}));
        // The state change above is checked at once, but the abort needs a wait because it is
        // reported later.
        ASSERT_TRUE(glink_test::wait_for([&] { return !c.tx_aborted.empty(); }));
        EXPECT_EQ(c.tx_aborted, std::vector<const void *>{&tag});
        EXPECT_TRUE(c.tx_done.empty());
        EXPECT_FALSE(glink_test::image_link_up());

        env.far.take_received();
        ASSERT_EQ(glink_close(c.handle), GLINK_OK);
        // No wait: with the link down there is no acknowledgement to come, so the close has to
        // complete inside the call.
        EXPECT_EQ(c.states.back(), uint32_t(GLINK_CH_LOCAL_CLOSED));
        // Still one: the close must not abort the same packet a second time.
        EXPECT_EQ(c.tx_aborted.size(), 1u);
        EXPECT_TRUE(env.far.take_received().empty());   // no message went out
    });
}

TEST(GlinkSignals, TravelBothWaysAndAreKept) {
    glink_test::run([](Env &env) {
        Client c;
        std::vector<std::pair<uint32_t, uint32_t>> far_seen;
        modem_glink::ChannelHandlers h;
        h.on_sigs = [&](uint32_t o, uint32_t n) { far_seen.emplace_back(o, n); };
        const int ch = env.far.open("DS", h);
        ASSERT_EQ(c.open("DS"), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return c.connected(); }));
        ASSERT_EQ(glink_sigs_set(c.handle, 0xE0000000u), GLINK_OK);
        // The pairs hold the old value and the new one. This is checked straight after the call,
        // so the command must have been handled on the modem's side by then. The other direction
        // below needs a wait.
        EXPECT_EQ(far_seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0xE0000000u}}));
        uint32_t v = 0;
        EXPECT_EQ(glink_sigs_local_get(c.handle, &v), GLINK_OK);
        EXPECT_EQ(v, 0xE0000000u);
        // Differs from the local value, so a mix-up of local and remote signals would show in the
        // getters.
        ASSERT_EQ(env.far.set_signals(ch, 0xC0000000u), 0);
        ASSERT_TRUE(glink_test::wait_for([&] { return !c.sigs.empty(); }));
        EXPECT_EQ(c.sigs, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0xC0000000u}}));
        EXPECT_EQ(glink_sigs_remote_get(c.handle, &v), GLINK_OK);
        EXPECT_EQ(v, 0xC0000000u);
        EXPECT_EQ(glink_sigs_remote_get(c.handle, nullptr), GLINK_E_INVALID);
    });
}

TEST(GlinkTransport, ACommandThatDoesNotFitWaitsBehindAReadNotifyAndGoesOutOnceTheModemRead) {
    glink_test::run([](Env &env) {
        Client c;
        connect(env, c, "DS");
        env.far.set_reading(false);
        xport_smem::fifo_desc *d = descriptors();
        const uint32_t size = xport_smem::instance()->tx_fifo_size;
        // Free space in the ring from the shared indices, where equal indices mean empty. With
        // read 64 and write 16 it is 48. With read 16 and write 64 the unsigned difference wraps,
        // and adding 16384 brings it to 16336.
        auto free_bytes = [&] {
            const uint32_t r = d[0].read_index, w = d[0].write_index;
            return r - w + (w >= r ? size : 0);
        };
        // Fill the image's FIFO with signal commands until 40 bytes are free.
        while (free_bytes() > 40) ASSERT_EQ(glink_sigs_set(c.handle, 1), GLINK_OK);
        // Each signal command takes 8 bytes and the indices move in steps of 8, so the loop lands
        // on 40 exactly. It also depends on setting the same signals again still sending a
        // command.
        ASSERT_EQ(free_bytes(), 40u);
        env.far.take_received();
        // An open with a 19-character name: 8 + 24 bytes, plus 24 to spare.
        const char *name = "ABCDEFGHIJKLMNOPQRS";
        Client late;
        // The name takes 19 + 1 = 20 bytes, padded to 24. With the 8-byte command and the 24 to
        // spare that makes 56, more than the 40 free. The open still succeeds, as its command is
        // kept in the pending list.
        ASSERT_EQ(late.open(name), GLINK_OK);
        // 40 - 8 = 32: a read-notify is a single command word.
        EXPECT_EQ(free_bytes(), 32u);   // only the read-notify went in
        EXPECT_EQ(xport_smem::instance()->pending.count, 1u);

        env.far.set_reading(true);   // reads, answers the read-notify
        ASSERT_TRUE(glink_test::wait_for([] { return xport_smem::instance()->pending.count == 0; }));
        std::vector<Received> r = env.far.take_received();
        ASSERT_GE(r.size(), 2u);
        const auto notify = std::find_if(r.begin(), r.end(), [](const Received &x) { return x.cmd == modem_glink::kReadNotify; });
        ASSERT_NE(notify, r.end());
        const auto open = std::find_if(r.begin(), r.end(), [](const Received &x) { return x.cmd == modem_glink::kOpen; });
        ASSERT_NE(open, r.end());
        // The iterators point into one vector in order of arrival, so this shows that the waiting
        // open went out after the read-notify.
        EXPECT_GT(open, notify);
        EXPECT_EQ(open->name, name);
        // The low 16 bits hold the name's length with its terminator, 19 + 1. The mask leaves out
        // the upper half, which is not checked here.
        EXPECT_EQ(open->param & 0xFFFFu, 20u);
    });
}

TEST(GlinkTransport, BadInputFromTheModemIsLoggedAndCrashesNothing) {
    glink_test::run([](Env &env) {
        Client c;
        connect(env, c, "DS");
        xport_smem::fifo_desc *d = descriptors();
        // A write index that is not a multiple of 8: logged, nothing moves.
        const uint32_t read_before = d[1].read_index, write = env.far.write_index();
        env.far.publish_write_index(write + 4);
        glink_test::sleep_ms(1);
        EXPECT_TRUE(logged("Invalid RX indices"));
        EXPECT_EQ(d[1].read_index, read_before);
        // Puts the true index back; the raw writes that follow build on it.
        env.far.publish_write_index(write);

        // A data command for an intent never queued, on a known channel, is
        // skipped whole; the signals behind it arrive.
        uint32_t rcid = 0;
        {
            glink::channel *ch = c.handle;
            rcid = ch->rcid;
        }
        // 16 bytes of header, 24 for a 20-byte payload padded to a multiple of 8, and 8 for the
        // signal command behind it.
        uint8_t data[16 + 24 + 8] = {};
        // The first word packs the command id in its low half and the channel id in its high half,
        // as cmd_word lies in little-endian memory. Then come intent 4242, fragment size 20 and
        // nothing left.
        const uint32_t hdr[4] = {xport_smem::kCmdTxData | rcid << 16, 4242, 20, 0};
        std::memcpy(data, hdr, sizeof hdr);
        const uint32_t sig[2] = {xport_smem::kCmdSignals | rcid << 16, 0x5};
        // 40 is 16 + 24. The signals are found only if the receive path skips the padded payload;
        // skipping just the 20 bytes would leave it at 36, in the middle of the padding.
        std::memcpy(data + 40, sig, sizeof sig);
        env.far.write_raw(data, sizeof data);
        ASSERT_TRUE(glink_test::wait_for([&] { return !c.sigs.empty(); }));
        EXPECT_EQ(c.sigs.back().second, 0x5u);
        EXPECT_TRUE(logged("Dropping RX packet as intent was not queued or channel might be closed."));
        EXPECT_TRUE(c.received.empty());

        // An open whose name length is 33 stops processing on it.
        const uint32_t at = env.far.write_index();
        // The name's 33 bytes are padded to 40, which keeps the write index a multiple of 8. 33 is
        // one more than a 31-character name with its terminator could need in 32 bytes.
        uint8_t open[8 + 40] = {};
        const uint32_t cmd[2] = {xport_smem::kCmdOpen | 9u << 16, 33};
        std::memcpy(open, cmd, sizeof cmd);
        std::memset(open + 8, 'a', 33);
        env.far.write_raw(open, sizeof open);
        glink_test::sleep_ms(1);
        EXPECT_TRUE(logged("Invalid channel name length."));
        EXPECT_EQ(d[1].read_index, at);
        // Neither the shared read index nor the local copy moves past the bad open. The receive
        // path stays at it, so this step has to be the last one in the test.
        EXPECT_EQ(xport_smem::instance()->rx_read, at);
    });
}

}  // namespace

namespace {

// The modem restarts as its stand-in does: its G-Link side goes, its state
// bits drop, and later it boots again on the same shared memory.
void modem_goes_down(Env &env) {
    // The G-Link side stops before the state bits drop, so nothing answers any more when the image
    // notices the change.
    env.far.go_down();
    env.chip.modem->go_down();
}

void modem_comes_back(Env &env) {
    // The reverse order of going down: the modem boots first, then its G-Link side starts and
    // offers its version again.
    env.chip.modem->boot();
    env.far.start();
}

// The same search as logged(), but in the main log, where link events are written.
bool logged_event(const char *what) {
    for (const std::string &l : ulog_testing::new_lines(glink::main_log()))
        if (l.find(what) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(GlinkLink, TheModemsStartedBitDroppingTakesTheLinkDownAndItComesBackWithTheModem) {
    glink_test::run([](Env &env) {
        smsm_test::reset();
        // The order matters: watching the remote needs SMSM to be up, and the watch must be in
        // place before the modem goes down.
        smsm_init();
        xport_smem_watch_remote();
        Client c;
        modem_glink::ChannelOptions o;
        o.intents = {512};
        connect(env, c, "IPCRTR", o);
        // Called only to use up the lines logged so far, so that the search for the link-down
        // event cannot match an older one.
        ulog_testing::new_lines(glink::main_log());

        modem_goes_down(env);
        ASSERT_TRUE(glink_test::wait_for([&] { return !glink_test::image_link_up(); }));
        EXPECT_TRUE(glink_test::wait_for([&] { return c.states.back() == GLINK_CH_REMOTE_CLOSED; }));
        EXPECT_TRUE(logged_event("GLINK_EVENT_LINK_DOWN"));
        // Interrupts while the modem is down find no link.
        glink_test::sleep_ms(100);
        EXPECT_FALSE(glink_test::image_link_up());
        ASSERT_EQ(glink_close(c.handle), GLINK_OK);
        // Checked without a wait, as in the test that takes the link down by hand: a close with no
        // link completes locally.
        EXPECT_EQ(c.states.back(), uint32_t(GLINK_CH_LOCAL_CLOSED));

        modem_comes_back(env);
        // Both ends are checked because each finishes the version handshake on its own, and the
        // client's open needs the image's side to be up.
        ASSERT_TRUE(glink_test::wait_for([&] { return glink_test::image_link_up() && env.far.link_up(); }));
        // The modem's side of the channel opens again by itself; the
        // client's new open connects and data flows both ways.
        Client again;
        ASSERT_EQ(again.open("IPCRTR"), GLINK_OK);
        ASSERT_TRUE(glink_test::wait_for([&] { return again.connected(); }));
        // Looked up by name because the id from the first connect() was not kept and belongs to
        // the time before the restart.
        const int ch = env.far.find("IPCRTR");
        ASSERT_GT(ch, 0);
        // The send below passes flags 0 and does not ask for an intent, so it would fail if the
        // modem's 512-byte intent had not arrived yet.
        glink_test::sleep_ms(10);   // the modem's intent
        static const char kUp[] = "after the restart";
        ASSERT_EQ(glink_tx(again.handle, nullptr, kUp, sizeof kUp, 0), GLINK_OK);
        EXPECT_TRUE(glink_test::wait_for([&] { return !again.tx_done.empty(); }));
        EXPECT_EQ(env.far.protocol_errors(), 0u);
        ASSERT_EQ(glink_close(again.handle), GLINK_OK);
    });
}

TEST(GlinkTransport, AResetWaitsForTheReceiveLockBeforeItTakesTheTransmitLock) {
    glink_test::run([](Env &) {
        xport_smem::ctx *x = xport_smem::instance();
        // Static because the thread functions are captureless lambdas: they get the context
        // through p and can reach these flags only if they are not locals of the stack.
        static std::atomic<bool> ssr_done{false}, sent{false};
        // Statics keep their values between runs in one process, so they are cleared each time.
        ssr_done = sent = false;
        // The receive path holds its lock and is about to send.
        zvrt_mutex_lock(&x->rx_mu);
        // The reset blocks on the receive lock held above. If it had taken the transmit lock
        // first, a receive path that holds its lock and wants to send would wait for the reset
        // while the reset waits for it, and neither could go on.
        ASSERT_NE(zvrt_test::spawn("ssr", 1, [](void *p) {
                      auto *c = static_cast<xport_smem::ctx *>(p);
                      c->xport.ssr(&c->xport);
                      ssr_done = true;
                  }, x), nullptr);
        // Plays the send of the receive path from a second thread; it needs the transmit side
        // while the receive lock is still held.
        ASSERT_NE(zvrt_test::spawn("sender", 2, [](void *p) {
                      auto *c = static_cast<xport_smem::ctx *>(p);
                      (void)c->xport.tx_cmd_ch_close(&c->xport, 5);
                      sent = true;
                  }, x), nullptr);
        glink_test::sleep_ms(50);
        EXPECT_TRUE(sent.load());        // the reset holds no transmit lock while it waits
        // Proves that the reset was really waiting during the send; had it finished already, the
        // check above would say nothing about lock order.
        EXPECT_FALSE(ssr_done.load());
        zvrt_mutex_unlock(&x->rx_mu);
        // Waits for both threads, so that neither is still using the context when the test body
        // ends.
        EXPECT_TRUE(glink_test::wait_for([] { return ssr_done.load() && sent.load(); }));
    });
}
