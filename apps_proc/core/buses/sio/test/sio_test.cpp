// The serial I/O layer against a test port driver that records what it is
// given: stream allocation, routing by major number, the null device, the
// start-up registration, and the misuses that are fatal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_test_util.h"
#include "sio.h"
#include "rdm.h"
#include "sio_internal.h"
#include "ulog_core.h"
#include "ulog_testing.h"
#include "zv_kernel_test.h"

namespace {

using strings = std::vector<std::string>;

// The tests read a port id as a major number in the bits from 8 up and a minor number below them:
// 0x601 is major 6, minor 1, and 0x640 is major 6 with minor 64, one past the highest minor
// allowed.
constexpr sio_port_id kPort = 0x601;       // the test driver's major 6
constexpr sio_port_id kPort2 = 0x602;
constexpr sio_port_id kDisabled = 0x205;   // as the USB layer registers it: absent, disabled

std::string hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "0x%x", v);
    return s;
}

// What the test driver was asked, one line per call.
struct Driver {
    // Kept in call order, because the tests compare whole lists and so also check that, for
    // instance, the open comes before the flow ioctl.
    strings calls;
    // Any other value makes the layer treat the open as refused; the tests use 5. with_layer puts
    // it back to SIO_OPEN_OK.
    int32_t open_result = SIO_OPEN_OK;
    // Taken during the call, since the layer has set the record's port id to 0 by the time
    // sio_open returns and the caller can no longer read it there.
    sio_port_id port_seen_by_open = 0;
};
Driver g_driver;

// The stream id is read from the record, so the logged line also proves that the layer writes the
// new stream there before it calls the driver: record_for leaves 77 in the field and the tests
// expect 0 or 1.
int32_t drv_open(sio_open_record *r) {
    g_driver.port_seen_by_open = r->port_id;
    g_driver.calls.push_back("open " + hex(r->port_id) + " stream " + std::to_string(r->stream_id));
    return g_driver.open_result;
}
int32_t drv_control_open(sio_open_record *r) {
    g_driver.calls.push_back("control open " + hex(r->port_id));
    return g_driver.open_result;
}
void drv_close(sio_stream_id s, sio_port_id p, sio_done_cb) {
    g_driver.calls.push_back("close " + std::to_string(s) + " " + hex(p));
}
// Other commands arrive from the tests with a null param, so param is read for
// SIO_IOCTL_SET_FLOW_CTL alone.
void drv_ioctl(sio_stream_id s, sio_port_id p, sio_ioctl_cmd cmd, sio_ioctl_param *param) {
    std::string line = "ioctl " + std::to_string(s) + " " + hex(p) + " " + std::to_string(cmd);
    if (cmd == SIO_IOCTL_SET_FLOW_CTL)
        line += " flow " + std::to_string(param->flow_ctl.tx_flow) + "," +
                std::to_string(param->flow_ctl.rx_flow);
    g_driver.calls.push_back(line);
}
// The chain is neither freed nor kept. The tests pass a dsm_item from the stack, so a free here
// would hand the pool memory that it does not own.
void drv_transmit(sio_stream_id s, sio_port_id p, dsm_item *) {
    g_driver.calls.push_back("transmit " + std::to_string(s) + " " + hex(p));
}

// Open, close, ioctl and transmit; the rest left to the layer's defaults.
constexpr sio_driver_ops kOps = {drv_open, drv_close, drv_ioctl, drv_transmit, nullptr, nullptr,
                                 drv_control_open};

// The arguments are not in the order of the structure: enabled comes before absent here but after
// it in sio_port_registration. Swapping them would still compile, since both are uint8_t. A result
// of 1 means the port was accepted.
void register_port(sio_port_id port, uint8_t enabled, const sio_driver_ops *ops = &kOps,
                   uint8_t absent = 0, uint16_t word = 0) {
    const sio_port_registration reg = {0xFFFFFFFFu, port, absent, enabled, word, ops};
    EXPECT_EQ(sio_register_port(&reg), 1u);
}

// With every entry null the start-up loop has nothing to call, so the ports of a test are just
// those registered by hand.
const sio_internal::registration_table kNoDrivers = {};

// Runs body with the layer started (no start-up drivers) and the test
// driver's ports 0x601, 0x602 and a disabled 0x205 registered.
template <typename F>
void with_layer(F body) {
    // The recorder is a global that outlives a kernel run, so calls and a changed open_result left
    // by an earlier test, or by an earlier with_layer in the same test, are cleared first.
    g_driver = Driver();
    zv_test::run_in_kernel([&] {
        sio_internal::start(kNoDrivers);
        register_port(kPort, 1);
        register_port(kPort2, 1);
        // Disabled but with the driver's table attached, so an open that wrongly got through would
        // show up in g_driver.calls.
        register_port(kDisabled, 0, &kOps, 1);
        body();
    });
}

dsm_watermark g_rx, g_tx;

// A record that opens in both directions. The values are chosen to be told apart: flows 3 and 4
// differ so that a swap shows in the ioctl line, and stream id 77 is a stale value that sio_open
// must overwrite. A record has to be built again for each open, because an open sets port_id to 0.
sio_open_record record_for(sio_port_id port) {
    sio_open_record r = {};
    r.port_id = port;
    r.rx_queue = &g_rx;
    r.tx_queue = &g_tx;
    r.rx_bitrate = r.tx_bitrate = SIO_RATE_FROM_PORT;
    r.tx_flow = 3;
    r.rx_flow = 4;
    r.stream_id = 77;
    return r;
}

// Swapping empties the recorder, so each check sees just the calls made since the previous take.
strings take_calls() {
    strings out;
    out.swap(g_driver.calls);
    return out;
}

// The layer's F3 messages since the capture began.
strings f3() {
    strings out;
    // Draining uses up the messages, so a second call returns newer ones only. The rfind with
    // position 0 tests for a prefix: messages from source files whose names do not start with
    // "sio" are dropped.
    for (const diag_decode::Message &m : diag_test::drain_messages())
        if (m.file.rfind("sio", 0) == 0) out.push_back(m.text);
    return out;
}

bool any_contains(const strings &lines, const std::string &what) {
    for (const std::string &l : lines)
        if (l.find(what) != std::string::npos) return true;
    return false;
}

TEST(SioOpen, OpensOnTheDriverThenSetsItsFlowWithIoctl14AndLeavesPortId0) {
    with_layer([] {
        sio_open_record r = record_for(kPort);
        const sio_stream_id s = sio_open(&r);
        EXPECT_EQ(s, 0);
        EXPECT_EQ(r.stream_id, 0);
        EXPECT_EQ(r.stream_type, SIO_STREAM_RX_TX);
        EXPECT_EQ(r.port_id, 0);
        EXPECT_EQ(g_driver.port_seen_by_open, kPort);
        // The ioctl line carries the record's tx_flow and rx_flow, 3 and 4, in that order, on the
        // stream that the open has just given out.
        EXPECT_EQ(take_calls(), (strings{"open 0x601 stream 0", "ioctl 0 0x601 14 flow 3,4"}));
        EXPECT_EQ(sio_stream_port(s), kPort);

        // A refused open: no ioctl, the stream goes back, port id 0 again.
        g_driver.open_result = 5;
        // Stream 0 is still open, so this attempt is given stream 1. The driver sees that number
        // before it refuses, and afterwards stream 1 has no port again.
        r = record_for(kPort2);
        EXPECT_EQ(sio_open(&r), SIO_NO_STREAM);
        EXPECT_EQ(r.port_id, 0);
        EXPECT_EQ(take_calls(), strings{"open 0x602 stream 1"});
        EXPECT_EQ(sio_stream_port(1), 0);
    });
}

// A receive queue or a receive callback makes the stream a receiver, and a transmit queue makes it
// a transmitter. The case with neither is fatal and is covered by the death test.
TEST(SioOpen, TheStreamTypeFollowsTheQueuesAndCallbackGiven) {
    struct Case {
        const char *what;
        bool rx_queue, rx_cb, tx_queue;
        uint8_t type;
    };
    const Case cases[] = {
        {"receive queue", true, false, false, SIO_STREAM_RX_ONLY},
        {"receive callback", false, true, false, SIO_STREAM_RX_ONLY},
        {"transmit queue", false, false, true, SIO_STREAM_TX_ONLY},
        {"receive callback and transmit queue", false, true, true, SIO_STREAM_RX_TX},
        {"both queues", true, false, true, SIO_STREAM_RX_TX},
    };
    with_layer([&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            sio_open_record r = record_for(kPort);
            r.rx_queue = c.rx_queue ? &g_rx : nullptr;
            r.rx_cb = c.rx_cb ? sio_rx_cb([](dsm_item **) {}) : nullptr;
            r.tx_queue = c.tx_queue ? &g_tx : nullptr;
            const sio_stream_id s = sio_open(&r);
            // A failed ASSERT returns from this lambda, not from the test, so the kernel run still
            // ends normally.
            ASSERT_NE(s, SIO_NO_STREAM);
            EXPECT_EQ(r.stream_type, c.type);
            sio_close(s, nullptr);
        }
    });
}

TEST(SioOpen, The129thOpenFailsAndAfterACloseTheNextStreamFollowsTheLastAllocated) {
    with_layer([] {
        for (int i = 0; i < SIO_STREAM_COUNT; ++i) {
            sio_open_record r = record_for(kPort);
            // Streams are given out in rising order from 0, so the loop index is also the expected
            // id, up to 127.
            ASSERT_EQ(sio_open(&r), i);
        }
        g_driver.calls.clear();
        sio_open_record r = record_for(kPort);
        EXPECT_EQ(sio_open(&r), SIO_NO_STREAM);
        EXPECT_EQ(r.port_id, 0);
        EXPECT_TRUE(take_calls().empty());   // the driver never saw it
        for (int i = 0; i < SIO_STREAM_COUNT; ++i) sio_close(sio_stream_id(i), nullptr);
    });
    // A second start of the layer begins again with stream 0, so the ids here are 0, 1 and 2
    // whatever the first part did.
    with_layer([] {
        sio_stream_id s[3];
        for (sio_stream_id &id : s) {
            sio_open_record r = record_for(kPort);
            id = sio_open(&r);
        }
        EXPECT_EQ(s[2], 2);
        sio_close(s[0], nullptr);
        sio_open_record r = record_for(kPort);
        EXPECT_EQ(sio_open(&r), 3);   // not 0, the lowest free one
    });
}

TEST(SioOpen, ADisabledOrUnregisteredPortReachesTheNullDeviceAndItsStreamIsReleased) {
    diag_test::capture_f3();
    with_layer([] {
        // Three ways to miss the driver: a registered but disabled port, a minor that was not
        // registered under a major that has a driver, and a major with no driver at all. 0x0F3F is
        // major 15, minor 63, the highest id that is still accepted rather than fatal.
        for (sio_port_id port : {kDisabled, sio_port_id(0x604), sio_port_id(0x0F3F)}) {
            SCOPED_TRACE(hex(port));
            sio_open_record r = record_for(port);
            EXPECT_EQ(sio_open(&r), SIO_NO_STREAM);
            EXPECT_EQ(r.port_id, 0);
            EXPECT_TRUE(take_calls().empty());
            const strings logged = f3();
            EXPECT_TRUE(any_contains(logged, "open of port " + hex(port) + " reaches the null device"));
            // Both sides are booleans: the "no driver" message must appear for the two
            // unregistered ports and must be missing for the disabled one.
            EXPECT_EQ(any_contains(logged, "port " + hex(port) + " has no driver"), port != kDisabled);
        }
        // Every stream is still free.
        for (int i = 0; i < SIO_STREAM_COUNT; ++i) EXPECT_EQ(sio_stream_port(sio_stream_id(i)), 0);
        sio_open_record r = record_for(kPort);
        // The three refused opens took streams 0, 1 and 2 in turn and gave them back, yet the
        // search goes on from where it stopped.
        EXPECT_EQ(sio_open(&r), 3);   // round robin goes on after the failed ones
    });
}

TEST(SioStream, CallsOnAStreamReachItsPortsDriverAndATransmitWithoutAChainOnlyLogs) {
    diag_test::capture_f3();
    with_layer([] {
        sio_open_record r = record_for(kPort2);
        const sio_stream_id s = sio_open(&r);
        // Discards the open and its flow ioctl, so that the comparison below covers the stream
        // calls alone.
        take_calls();
        dsm_item chain = {};
        sio_transmit(s, &chain);
        sio_transmit(s, nullptr);
        sio_ioctl(s, SIO_IOCTL_CD_ASSERT, nullptr);
        sio_flush_tx(s, nullptr);                // the default: logged only
        // One transmit line for two calls: the null chain stops in the layer. The last 0 of the
        // ioctl line is the command number. The flush leaves no line because its entry in kOps is
        // null.
        EXPECT_EQ(take_calls(), (strings{"transmit 0 0x602", "ioctl 0 0x602 0"}));
        const strings logged = f3();
        EXPECT_TRUE(any_contains(logged, "transmit without a chain on stream 0"));
        EXPECT_TRUE(any_contains(logged, "flush of stream 0 reaches the null device, port 0x602"));
    });
}

TEST(SioStream, CloseHandsTheDriverStreamPortAndCallbackThenFreesTheStream) {
    with_layer([] {
        sio_open_record r = record_for(kPort);
        const sio_stream_id s = sio_open(&r);
        take_calls();
        sio_close(s, nullptr);
        EXPECT_EQ(take_calls(), strings{"close 0 0x601"});
        EXPECT_EQ(sio_stream_port(s), 0);
        // The stream's port is gone: a later call reaches the null device.
        sio_ioctl(s, SIO_IOCTL_CD_ASSERT, nullptr);
        EXPECT_TRUE(take_calls().empty());
    });
}

TEST(SioStream, TheControlPathUsesTheControlOperationsWithoutIoctl14) {
    with_layer([] {
        sio_open_record r = record_for(kPort);
        const sio_stream_id s = sio_control_open(&r);
        EXPECT_EQ(s, 0);
        EXPECT_EQ(r.port_id, 0);
        EXPECT_EQ(take_calls(), strings{"control open 0x601"});
        sio_control_ioctl(s, SIO_IOCTL_CD_ASSERT, nullptr);   // default: nothing reaches the driver
        sio_control_close(s, nullptr);
        // The control ioctl and control close entries of kOps are null, so the layer's defaults
        // run. The close still frees the stream, as the next check shows.
        EXPECT_TRUE(take_calls().empty());
        EXPECT_EQ(sio_stream_port(s), 0);
    });
}

TEST(SioRegistration, TheFirstTableOfAMajorServesAllItsPortsAndTheFlagsReadBack) {
    with_layer([] {
        static int other_opens = 0;
        static const sio_driver_ops other = {[](sio_open_record *) {
            ++other_opens;
            return int32_t(SIO_OPEN_OK);
        }};
        // The call succeeds and stores the flag and word of this port, 0x610, but the major
        // already has kOps from port 0x601, so the table given here is not used. The port is
        // marked absent as well as enabled, and it opens all the same.
        register_port(0x610, 1, &other, 1, 0xBEEF);
        sio_open_record r = record_for(0x610);
        EXPECT_EQ(sio_open(&r), 0);
        EXPECT_EQ(other_opens, 0);
        EXPECT_EQ(take_calls().front(), "open 0x610 stream 0");
        EXPECT_EQ(sio_get_port_flag(0x610), 1);
        EXPECT_EQ(sio_get_port_word(0x610), 0xBEEF);
        EXPECT_EQ(sio_get_port_flag(0x611), 0);
        EXPECT_EQ(sio_get_port_word(0x611), 0);
    });
}

// The start-up: each entry in order with the registration callback; the
// first that fails stops the loop and is logged with its index.
TEST(SioRegistration, AnEntryThatFailsStopsTheStartUpLoopWithItsIndexLogged) {
    // Static because the entries are plain function pointers, so their lambdas cannot capture. It
    // therefore outlives the test body and is cleared before use.
    static strings called;
    called.clear();
    sio_internal::registration_table table = {};
    table[0] = [](sio_register_port_fn reg) {
        called.push_back("0");
        const sio_port_registration p = {0, 0x701, 0, 1, 0, &kOps};
        return reg(&p);
    };
    // Entry 1 stays null and must be skipped without counting as a failure. Entry 2 returns 0, the
    // failure value, so entry 3 must not run.
    table[2] = [](sio_register_port_fn) -> uint32_t {
        called.push_back("2");
        return 0;
    };
    table[3] = [](sio_register_port_fn) -> uint32_t {
        called.push_back("3");
        return 1;
    };
    diag_test::capture_f3();
    zv_test::run_in_kernel([&] {
        sio_internal::start(table);
        EXPECT_EQ(called, (strings{"0", "2"}));
        EXPECT_TRUE(any_contains(f3(), "port registration entry 2 failed"));
        sio_open_record r = record_for(0x701);
        EXPECT_NE(sio_open(&r), SIO_NO_STREAM);   // what entry 0 registered stands
    });
}

TEST(SioRegistration, TheStartUpRegistersTheOtherOsPortAbsentAndDisabled) {
    zv_test::run_in_kernel([] {
        sio_init();
        // The flag reads back the absent field, not the enabled one: this port is registered with
        // absent 1 and enabled 0.
        EXPECT_EQ(sio_get_port_flag(SIO_PORT_OTHER_OS), 1);
        sio_open_record r = record_for(SIO_PORT_OTHER_OS);
        EXPECT_EQ(sio_open(&r), SIO_NO_STREAM);
        // The device mapper's tables came up with the layer.
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_DIAG_SRVC);
    });
}

TEST(SioStream, ACloseWithDataGoesToTheSharedMemoryPortLayerOnMajor4Only) {
    static strings handed;
    handed.clear();
    with_layer([] {
        // Major 4, minor 11, registered with the test driver so that an ordinary close would be
        // recorded and the check on take_calls can catch it.
        register_port(0x40B, 1);
        sio_register_close_ext([](sio_stream_id s, sio_port_id p, sio_event_data_cb, void *data) {
            handed.push_back(std::to_string(s) + " " + hex(p) + " " + static_cast<const char *>(data));
        });
        sio_open_record r = record_for(0x40B);
        const sio_stream_id smd = sio_open(&r);
        r = record_for(kPort);
        const sio_stream_id other = sio_open(&r);
        take_calls();
        static char data[] = "data";
        sio_smd_close_ext(smd, nullptr, data);
        sio_smd_close_ext(other, nullptr, data);
        // The stream on major 6 is not handed over, but both streams lose their port.
        EXPECT_EQ(handed, strings{"0 0x40b data"});
        EXPECT_TRUE(take_calls().empty());   // the ordinary close is not called
        EXPECT_EQ(sio_stream_port(smd), 0);
        EXPECT_EQ(sio_stream_port(other), 0);
    });
}

TEST(SioLog, OpensAndClosesAreTracedInTheSioLog) {
    with_layer([] {
        ulog_handle log = ulog_core_find("SIO Log");
        ASSERT_NE(log, nullptr);
        ulog_testing::new_lines(log);
        sio_open_record r = record_for(kPort);
        const sio_stream_id s = sio_open(&r);
        sio_close(s, nullptr);
        // Each line is "<time stamp>: <text>\n".
        strings texts;
        // Cuts off the time stamp and the newline. For "5: ab\n" the separator is at 1 and the
        // size is 6, so the text starts at 3 and has 6 - 1 - 3 = 2 characters.
        for (const std::string &l : ulog_testing::new_lines(log))
            texts.push_back(l.substr(l.find(": ") + 2, l.size() - l.find(": ") - 3));
        EXPECT_EQ(texts,
                  (strings{"+sio_open () - Port ID : 0x00000601",
                           "-sio_open () - Port ID : 0x00000601, Stream ID : 0x00000000",
                           "+sio_close () - Port ID : 0x00000601, Stream ID : 0x00000000",
                           "-sio_close () - Port ID : 0x00000601, close fn: 0x00000000"}));
    });
}

// EXPECT_DEATH runs each case in a child process, so a fatal error leaves the next case untouched.
// The whole of with_layer runs there, and the death must print "Error Fatal".
TEST(SioDeathTest, BadPortsModesAndRecordsAreFatal) {
    using Misuse = std::pair<const char *, void (*)()>;
    const Misuse cases[] = {
        {"major above 15",
         [] {
             sio_open_record r = record_for(0x1001);
             sio_open(&r);
         }},
        {"minor above 63",
         [] {
             sio_open_record r = record_for(0x640);
             sio_open(&r);
         }},
        {"stream mode 5",
         [] {
             sio_open_record r = record_for(kPort);
             r.stream_mode = 5;
             sio_open(&r);
         }},
        {"no queue and no callback",
         [] {
             sio_open_record r = record_for(kPort);
             r.rx_queue = r.tx_queue = nullptr;
             sio_open(&r);
         }},
        {"a control open without a transmit queue",
         [] {
             sio_open_record r = record_for(kPort);
             r.tx_queue = nullptr;
             sio_control_open(&r);
         }},
        {"a null record", [] { sio_open(nullptr); }},
        {"registering port 0x1000", [] { register_port(0x1000, 1); }},
        {"registering minor 64", [] { register_port(0x140, 1); }},
        {"stream 128", [] { sio_close(128, nullptr); }},
        {"stream -1", [] { sio_ioctl(-1, 0, nullptr); }},
        {"a chain to the null device", [] {
             // Stream 5 was never opened, so its calls go to the null device, where a real chain
             // is fatal.
             dsm_item chain = {};
             sio_transmit(5, &chain);
         }},
    };
    for (const auto &[what, misuse] : cases) {
        SCOPED_TRACE(what);
        EXPECT_DEATH(with_layer(misuse), "Error Fatal");
    }
}

}  // namespace
