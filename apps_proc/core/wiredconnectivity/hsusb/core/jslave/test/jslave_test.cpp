// The device core and chapter 9 under the simulated host: descriptors as
// tshark decodes them, standard requests, suspend and remote wake-up,
// registration and reconfiguration, and requests that must stall.
#include <gtest/gtest.h>

#include "hw_io.h"
#include "jslave_dcd.h"
#include "sim_usb.h"
#include "usb_stack_testing.h"

namespace {

using HostSetup = sim_usb_host::Setup;
using sim_usb_host::Status;
using usb_test::completions;
using usb_test::function;
using usb_test::get_descriptor;
using usb_test::Stack;

// Runs the device stack under a simulated USB host and checks what the host reads, how requests
// end and how often the functions are called back. Each test first calls functions(), which clears
// the shared slots and sets up two functions with three and two endpoints, and then usb_test::run,
// which registers them as the stack starts. Changes to a slot that affect its descriptors must
// therefore be made between the two calls. Test bodies run without the giant lock, so their calls
// into the core go through st.locked.
void functions(bool iad_on_second = false, const char *iface_string = nullptr) {
    function(0) = usb_test::Function{};
    function(0).spec = {{CORE_XFER_INTERRUPT, true, 4}, {CORE_XFER_BULK, true, 0}, {CORE_XFER_BULK, false, 0}};
    function(0).iface_string = iface_string;
    function(1) = usb_test::Function{};
    function(1).spec = {{CORE_XFER_BULK, true, 0}, {CORE_XFER_BULK, false, 0}};
    function(1).with_iad = iad_on_second;
}

// Taking ints lets the expected bytes be written as plain literals without narrowing errors.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// ---- descriptors ------------------------------------------------------------------------

TEST(CoreDescriptors, TheConfigurationAsAPcReadsItAndTsharkDecodesIt) {
    // The association is put on the second function, so the test can see both its place in the
    // descriptors and its interface number, which must follow the function and not stay at 0.
    functions(true, nullptr);
    usb_test::Params p(2, CORE_CONFIG_SELF_POWERED | CORE_CONFIG_REMOTE_WAKEUP);
    usb_test::run(p, [](Stack &st) {
        const sim_usb_host::Enumeration e = st.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        // A function with an association: the device class says so.
        EXPECT_EQ(std::vector<uint8_t>(e.device.begin() + 4, e.device.begin() + 7), bytes({0xEF, 0x02, 0x01}));
        // The 9-byte header carries the whole length.
        const sim_usb_host::Transfer head = st.host().control(get_descriptor(2, 0, 9));
        ASSERT_EQ(head.data.size(), 9u);
        // The total length is in bytes 2 and 3, low byte first. It must match the complete
        // configuration even though only 9 bytes were asked for.
        EXPECT_EQ(head.data[2] | head.data[3] << 8, int(e.config.size()));
        const std::vector<uint8_t> &c = e.config;
        EXPECT_EQ(c[4], 2);                 // interfaces
        EXPECT_EQ(c[5], 1);                 // bConfigurationValue
        // The value is 0x80 plus 0x40 for self-powered plus 0x20 for remote wake-up.
        EXPECT_EQ(c[7], 0xE0);              // bus powered bit, self-powered, remote wake-up
        EXPECT_EQ(c[8], 250);               // 500 mA
        // Interface 0 (3 endpoints), then the association before interface 1.
        std::vector<std::pair<int, int>> order;   // (type, first field)
        // The walk steps by each descriptor's own length byte. From 9 it visits 18, 25, 32, 39,
        // 47, 56 and 63 and stops at 70, which gives the eight pairs expected below.
        for (size_t at = 9; at < c.size(); at += c[at]) order.push_back({c[at + 1], c[at + 2]});
        EXPECT_EQ(order, (std::vector<std::pair<int, int>>{
                             {4, 0}, {5, 0x81}, {5, 0x82}, {5, 0x01}, {11, 1}, {4, 1}, {5, 0x83}, {5, 0x02}}));
        // String 0 and the strings.
        EXPECT_EQ(st.host().control(get_descriptor(3, 0, 255)).data, bytes({4, 3, 0x09, 0x04}));
        EXPECT_EQ(e.strings.at(c[6]), "Torvane Configuration");
        // The capture has to be closed before tshark reads it, so that the file is complete.
        st.close_capture();
        EXPECT_TRUE(usb_test::tshark(st.capture_path(), "_ws.malformed || _ws.expert.severity >= \"Error\"",
                                     {"frame.number"})
                        .empty());
        // The association names its function's first interface as numbered.
        EXPECT_EQ(usb_test::tshark(st.capture_path(), "usb.bFirstInterface", {"usb.bFirstInterface"}),
                  std::vector<std::string>{"1"});
    });
}

// A string descriptor's length is a single byte. Its 2 byte header and 126 characters of 2 bytes
// make 254, and one more character would need 256, so the last 4 of the 130 are cut.
TEST(CoreDescriptors, AStringOf130CharactersArrivesAs126) {
    functions(false, nullptr);
    static const std::string long_string(130, 'x');
    function(0).iface_string = long_string.c_str();
    usb_test::run(2, [](Stack &st) {
        const sim_usb_host::Enumeration e = st.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        // Interface 0 follows the 9 byte configuration header directly, and the string index is
        // byte 8 of the interface descriptor. An association ahead of it would move this place.
        const uint8_t index = e.config[9 + 8];
        ASSERT_NE(index, 0);
        const sim_usb_host::Transfer t = st.host().control(get_descriptor(3, index, 255, 0x0409));
        ASSERT_EQ(t.data.size(), 254u);
        EXPECT_EQ(t.data[0], 254);
        EXPECT_EQ(e.strings.at(index), std::string(126, 'x'));
    });
}

// ---- standard requests -------------------------------------------------------------------

TEST(CoreRequests, SetConfigurationWithTheCurrentValueChangesNothingAndStillCompletes) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        EXPECT_EQ(function(0).enables, 1);
        EXPECT_EQ(st.host().control({0x00, 9, 1, 0, 0}).status, Status::Ok);
        EXPECT_EQ(function(0).enables, 1);
        EXPECT_EQ(function(0).disables, 0);
        EXPECT_EQ(st.host().control({0x80, 8, 0, 0, 1}).data, bytes({1}));
    });
}

// In the status word, bit 1 is remote wake-up and bit 0 is self-powered. SET_FEATURE and
// CLEAR_FEATURE with value 1 switch only bit 1, so the answer goes from 0 to 2 and back to 0.
TEST(CoreRequests, GetStatusAnswersZeroThenTwoAfterSetFeatureRemoteWakeup) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        EXPECT_EQ(st.host().control({0x80, 0, 0, 0, 2}).data, bytes({0, 0}));
        EXPECT_EQ(st.host().control({0x00, 3, 1, 0, 0}).status, Status::Ok);
        EXPECT_EQ(st.host().control({0x80, 0, 0, 0, 2}).data, bytes({2, 0}));
        EXPECT_EQ(st.host().control({0x00, 1, 1, 0, 0}).status, Status::Ok);
        EXPECT_EQ(st.host().control({0x80, 0, 0, 0, 2}).data, bytes({0, 0}));
    });
}

TEST(CoreRequests, SetSelReadsItsSixBytesAndSetsTheExitLatencyAnythingElseStalls) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // These are two single bytes followed by two 16-bit values, low byte first: 10, 0, 20 and
        // 30.
        const uint8_t sel[6] = {10, 0, 20, 0, 30, 0};
        EXPECT_EQ(st.host().control({0x00, 48, 0, 0, 6}, sel).status, Status::Ok);
        // The low four bits of the register hold the last command given to the controller, so this
        // shows that the data had an effect beyond being acknowledged.
        EXPECT_EQ(in_dword(SIM_USB_BASE + SIM_USB_DGCMD) & 0xFu, 2u);   // set periodic parameters
        EXPECT_EQ(st.host().control({0x00, 48, 0, 0, 5}, sel).status, Status::Stall);
        // An ordinary request after the stall shows that the control endpoint has recovered.
        EXPECT_EQ(st.host().control(get_descriptor(1, 0, 18)).status, Status::Ok);
    });
}

// The other-speed configuration describes the device as it would be at full speed, where a bulk
// endpoint carries at most 64 bytes, although the same pipes have 512 at high speed.
TEST(CoreRequests, BosStallsAndTheOtherSpeedConfigurationIsTheFullSpeedForm) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        EXPECT_EQ(st.host().control(get_descriptor(15, 0, 5)).status, Status::Stall);
        const sim_usb_host::Transfer q = st.host().control(get_descriptor(6, 0, 10));
        ASSERT_EQ(q.data.size(), 10u);
        EXPECT_EQ(q.data[1], 6);
        const sim_usb_host::Transfer o = st.host().control(get_descriptor(7, 0, 255));
        ASSERT_EQ(o.status, Status::Ok);
        EXPECT_EQ(o.data[1], 7);
        for (size_t at = 0; at < o.data.size(); at += o.data[at]) {
            const uint8_t *d = &o.data[at];
            // Type 5 is an endpoint, and the low two bits of its attributes are 2 for bulk, so the
            // interrupt endpoint is passed over. The packet size is in bytes 4 and 5, low byte
            // first.
            if (d[1] == 5 && (d[3] & 3) == 2) {
                EXPECT_EQ(d[4] | d[5] << 8, 64) << int(d[2]);
            }
        }
    });
}

// The host offers high speed and the device still comes up at full speed. With no second speed to
// describe, both the qualifier and the other-speed configuration stall, while the device
// descriptor is still answered.
TEST(CoreRequests, TheQualifierOfAFullSpeedOnlyDeviceStalls) {
    functions();
    usb_test::Params p(2);
    p.params.full_speed_only = 1;
    usb_test::run(p, [](Stack &st) {
        st.host().plug();
        st.allow_enumeration();
        const sim_usb_host::Enumeration e = st.host().enumerate(sim_usb::Speed::High);
        ASSERT_TRUE(e.ok);
        EXPECT_EQ(st.host().speed(), sim_usb::Speed::Full);
        EXPECT_EQ(st.host().control(get_descriptor(6, 0, 10)).status, Status::Stall);
        EXPECT_EQ(st.host().control(get_descriptor(7, 0, 255)).status, Status::Stall);
        EXPECT_EQ(st.host().control(get_descriptor(1, 0, 18)).status, Status::Ok);
    });
}

// ---- suspend and remote wake-up ----------------------------------------------------------

int send(Stack &st, core_pipe *pipe, core_request *chain) {
    return st.locked([&] { return core_send_data(st.core(), pipe, chain); });
}

// Remote wake-up has to be enabled by the host first, or the write would be refused with
// CORE_ESUSPENDED. The write returns 0 at once, while its data moves only after the host has
// resumed the bus.
TEST(CoreSuspend, AWriteWhileSuspendedWakesTheHostAndGoesOutOnResume) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        ASSERT_EQ(st.host().control({0x00, 3, 1, 0, 0}).status, Status::Ok);
        st.host().suspend();
        st.host().idle_us(20000);
        core_request *r = st.locked([] { return usb_test::test_chain({200}); });
        ASSERT_EQ(send(st, function(1).pipe(0), r), 0);
        st.host().idle_us(50000);
        EXPECT_NE(st.host().last_stamp("resume"), 0u);
        EXPECT_EQ(function(1).resumes, 1);
        // Endpoint 3 is the first pipe of function 1, as function 0 takes IN endpoints 1 and 2.
        EXPECT_EQ(st.host().bulk_in(3, 512).data.size(), 200u);
        st.locked([&] {
            // The finished write is collected here, before its request is freed and the
            // completions are counted.
            core_process_finished_in(st.core(), function(1).pipe(0));
            usb_test::free_test_request(r);
            return 0;
        });
        ASSERT_EQ(completions().size(), 1u);
        EXPECT_EQ(completions()[0].status, CORE_REQ_COMPLETED);
    });
}

TEST(CoreSuspend, WithoutAResumeWithin2000MsTheQueuedInPipesAreAborted) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        ASSERT_EQ(st.host().control({0x00, 3, 1, 0, 0}).status, Status::Ok);
        // The host ignores the wake-up signal, so only the timeout can end the write.
        st.host().answer_wakeups(false);
        st.host().suspend();
        st.host().idle_us(20000);
        core_request *r = st.locked([] { return usb_test::test_chain({200}); });
        ASSERT_EQ(send(st, function(1).pipe(0), r), 0);
        // The timeout counts from the write. After 1900 ms nothing may have completed, and 200 ms
        // more make 2100 ms, past the limit of 2000, so the write has then come back cancelled
        // exactly once.
        st.host().idle_us(1900000);
        EXPECT_TRUE(completions().empty());
        st.host().idle_us(200000);
        ASSERT_EQ(completions().size(), 1u);
        EXPECT_EQ(completions()[0].status, CORE_REQ_CANCELLED);
        st.locked([&] {
            usb_test::free_test_request(r);
            return 0;
        });
    });
}

// The refusal comes before the request is marked or queued, so it is still ready and can be freed
// without an abort.
TEST(CoreSuspend, AReadWhileSuspendedGivesMinus200AndQueuesNothing) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        ASSERT_EQ(st.host().control({0x00, 3, 1, 0, 0}).status, Status::Ok);
        st.host().suspend();
        st.host().idle_us(1000);
        core_pipe *out = function(1).pipe(1);
        core_request *r = st.locked([] { return usb_test::test_chain({512}); });
        EXPECT_EQ(st.locked([&] { return core_read_data(st.core(), out, r); }), CORE_ESUSPENDED);
        EXPECT_EQ(out->queue.head, nullptr);
        EXPECT_EQ(r->status, CORE_REQ_READY);
        st.locked([&] {
            usb_test::free_test_request(r);
            return 0;
        });
    });
}

// ---- registration and reconfiguration ------------------------------------------------------

TEST(CoreRegistration, LateRegistrationAndOversizedControlRequestsAreRefused) {
    functions();
    usb_test::run(2, [](Stack &st) {
        static const core_fd_ops ops = {};
        EXPECT_EQ(st.locked([&] { return core_register_fd(st.core(), &ops, nullptr); }), -1);
        EXPECT_EQ(st.locked([&] { return core_request_alloc_for_ep0(8193, st.core()); }), nullptr);
        core_request *ok = st.locked([&] { return core_request_alloc_for_ep0(8192, st.core()); });
        ASSERT_NE(ok, nullptr);
        st.locked([&] {
            core_request_free(ok);
            return 0;
        });
    });
}

TEST(CoreRegistration, ASecondReconfigurationWhileOneRunsIsRefusedAndTheFirstEndsWithTheNewDevice) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // The parameters are static because the reconfiguration goes on after core_reconfig has
        // returned. The result is static too, as a callback passed as a plain function pointer
        // cannot capture a local.
        static usb_test::Params next(1);
        next.product = "Tarn Halv";
        // The constructor stored a pointer to the old text, and assigning the string may move its
        // storage, so the pointer is taken again.
        next.info.product = next.product.c_str();
        next.info.product_id = 0x7E58;
        // The start value is one that the test does not expect from the core, so a callback that
        // never ran is not mistaken for success.
        static int result = -99;
        const core_reconfig_cb cb = [](void *, int rc) { result = rc; };
        EXPECT_EQ(st.locked([&] { return core_reconfig(0, &next.params, cb, nullptr); }), 0);
        EXPECT_EQ(st.locked([&] { return core_reconfig(0, &next.params, cb, nullptr); }), HSU_OS_EINVAL);
        st.host().idle_us(150000);
        EXPECT_EQ(result, 0);
        const sim_usb_host::Enumeration e = st.host().enumerate();
        ASSERT_TRUE(e.ok);
        // The product number is in bytes 10 and 11 of the device descriptor and the index of the
        // product string is in byte 15. The single interface shows that the new function list is
        // in use as well.
        EXPECT_EQ(e.device[10] | e.device[11] << 8, 0x7E58);
        EXPECT_EQ(e.config[4], 1);
        EXPECT_EQ(e.strings.at(e.device[15]), "Tarn Halv");
    });
}

// ---- bad input ----------------------------------------------------------------------------------

TEST(CoreBadInput, RequestsNamingNothingOrNotServedStallAndTheNextIsAnswered) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // The device has interfaces 0 and 1 and IN endpoints 0x81 to 0x83, so the interfaces and
        // endpoints named here as missing really do not exist.
        const HostSetup bad[] = {
            {0x81, 0, 0, 5, 2},          // GET_STATUS of interface 5
            {0x82, 0, 0, 0x85, 2},       // GET_STATUS of endpoint 0x85
            {0x02, 1, 0, 0x87, 0},       // CLEAR_FEATURE(ENDPOINT_HALT) of 0x87
            {0x21, 0x20, 0, 9, 0},       // a class request to interface 9
            {0x80, 6, 0x1100, 0, 18},    // GET_DESCRIPTOR above 0x10FF
            {0x80, 6, 0x0900, 0, 18},    // an unknown descriptor type
            {0x00, 7, 0x0100, 0, 0},     // SET_DESCRIPTOR
            {0x82, 12, 0, 0x81, 2},      // SYNCH_FRAME
            {0x01, 11, 1, 0, 0},         // SET_INTERFACE to an alternate it lacks
        };
        for (const HostSetup &s : bad) {
            EXPECT_EQ(st.host().control(s).status, Status::Stall) << int(s.bmRequestType) << "/" << int(s.bRequest);
            // The full 18 byte answer after each stall shows that a bad request leaves nothing
            // behind that would spoil the next one.
            EXPECT_EQ(st.host().control(get_descriptor(1, 0, 18)).data.size(), 18u);
        }
    });
}

// Each setup packet has its own sequence number, and a reply must carry the number of the packet
// it answers. Otherwise a late reply could be sent as the data of a newer request.
TEST(CoreBadInput, AReplyToASetupPacketANewerOneReplacedIsDroppedSilently) {
    functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        static uint32_t held = 0;
        function(0).on_request = [&](const uint8_t *) {
            // The number is saved while the request is current, as a function that answers later
            // has to do.
            held = core_ep0_seq(st.core());
            return 0;   // answered later
        };
        // The request type 0xC1 is a vendor read aimed at an interface, and index 0 brings it to
        // function 0. The host gives up without getting any data.
        EXPECT_EQ(st.host().control_abandoned({0xC1, 1, 0, 0, 4}).status, Status::Timeout);
        function(0).on_request = nullptr;
        EXPECT_EQ(st.host().control(get_descriptor(1, 0, 18)).status, Status::Ok);
        hsu_os_test::log_lines(HSU_LOG_ENG);
        // The outdated reply still returns 0, so its sender sees no error. Only the log line tells
        // that it was dropped.
        EXPECT_EQ(st.locked([&] { return post_command_reply(st.core(), 4, 4, held); }), 0);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "attempt_answer_expired_ep0_req"));
        EXPECT_EQ(st.host().control(get_descriptor(1, 0, 18)).data.size(), 18u);
    });
}

}  // namespace
