// The controller driver's data path and control endpoint under the
// simulated host: zero-length packets, whole-packet reads, the time-out
// walk of bulk IN, control stalls and aborts, bus events and bad input.
#include <gtest/gtest.h>

#include "hsu_bus_mode.h"
#include "hw_io.h"
#include "sim_usb.h"
#include "usb_stack_testing.h"

namespace {

using sim_usb_host::Status;
using usb_test::completions;
using usb_test::function;
using usb_test::Stack;
using usb_test::test_chain;

// Ticks of the host's stamps in one millisecond, a 19.2 MHz clock: 10 * kMs is 192,000.
constexpr uint64_t kMs = 19200;

void xfer_two_functions() {
    // A fresh object sets counts such as suspends and disables back to their start, which the
    // tests compare with 1, and drops any on_request hook, whose captured Stack would be gone by
    // the next test.
    function(0) = usb_test::Function{};
    function(0).spec = {{CORE_XFER_INTERRUPT, true, 4}, {CORE_XFER_BULK, true, 0}, {CORE_XFER_BULK, false, 0}};
    function(1) = usb_test::Function{};
    function(1).spec = {{CORE_XFER_BULK, true, 0}, {CORE_XFER_BULK, false, 0}};
}

core_pipe *bulk_in() { return function(0).pipe(1); }    // 0x82
core_pipe *bulk_out() { return function(0).pipe(2); }   // 0x01

// A result of 0 means the chain was accepted, not that it went out; the completion shows up in
// completions() only after collect().
int send(Stack &st, core_pipe *pipe, core_request *chain) {
    return st.locked([&] { return core_send_data(st.core(), pipe, chain); });
}
int read(Stack &st, core_pipe *pipe, core_request *chain) {
    return st.locked([&] { return core_read_data(st.core(), pipe, chain); });
}
// Runs the walk over finished bulk IN requests by hand, because their completion raises no
// interrupt; the callbacks it makes fill completions().
void collect(Stack &st, core_pipe *pipe) {
    st.locked([&] {
        core_process_finished_in(st.core(), pipe);
        return 0;
    });
}
// A completion leaves the chain with the test, which may still read its buffer. Call this only
// once the driver has completed or cancelled the chain.
void free_chain(Stack &st, core_request *chain) {
    st.locked([&] {
        usb_test::free_test_request(chain);
        return 0;
    });
}
// Makes one request per size; a nonzero entry in ends marks the request that closes a transfer, so
// {512, 512, 100} with {0, 0, 1} is a single transfer of 1,124 bytes.
core_request *chain(Stack &st, const std::vector<uint32_t> &sizes, const std::vector<uint8_t> &ends = {}) {
    return st.locked([&] { return test_chain(sizes, ends); });
}

std::vector<uint32_t> capture_statuses(Stack &st, const std::string &filter) {
    st.close_capture();
    std::vector<uint32_t> out;
    // The status is printed signed, so a stall's -32 goes through stoi and becomes 4294967264,
    // which callers write as uint32_t(-32).
    for (const std::string &l : usb_test::tshark(st.capture_path(), filter, {"usb.urb_status"}))
        out.push_back(uint32_t(std::stoi(l)));
    return out;
}

// Looks through all the modes recorded so far, so a hit says that the mode was notified at some
// time, not that it is the current one.
bool has_mode(uint32_t mode) {
    for (const auto &m : hsu_os_test::fakes().modes)
        if (m.mode == mode) return true;
    return false;
}

// ---- presenting ----------------------------------------------------------------------

TEST(UdcPresenting, EnableBeforeAllowKeepsThePullUpOffUntilEnumerationIsAllowed) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        st.host().plug();
        // Five milliseconds give a pull-up raised too early the time to show before it is checked.
        st.host().idle_us(5000);
        EXPECT_FALSE(st.host().pullup());
        st.allow_enumeration();
        EXPECT_TRUE(st.host().wait_pullup(1000));
        EXPECT_TRUE(st.host().enumerate().ok);
    });
}

TEST(UdcPresenting, AllowBeforeEnableConnectsAtEnable) {
    xfer_two_functions();
    usb_test::Params p(2);
    p.params.core_type = 0;   // not enabled at start
    usb_test::run(p, [](Stack &st) {
        st.host().plug();
        st.allow_enumeration();
        st.host().idle_us(5000);
        EXPECT_FALSE(st.host().pullup());
        // Enabling is the second of two conditions here, after permission to enumerate; the
        // pull-up comes with whichever is met last, the previous test taking them in the other
        // order.
        EXPECT_EQ(st.locked([] { return jslave_enable(0); }), 0);
        EXPECT_TRUE(st.host().wait_pullup(1000));
        EXPECT_TRUE(st.host().enumerate().ok);
    });
}

TEST(UdcPresenting, APipeOfATypeNoFreeEndpointCarriesFailsWithMinus30AtRegistration) {
    // Eight endpoints each way, the first for control only: a function with
    // eight bulk pipes of one direction finds no endpoint for the eighth.
    for (const auto &spec : {std::vector<usb_test::PipeSpec>(8, {CORE_XFER_BULK, true, 0}),
                             std::vector<usb_test::PipeSpec>(8, {CORE_XFER_INTERRUPT, false, 1})}) {
        // Reset on each pass, or the init_result of the bulk pass could satisfy the check of the
        // interrupt pass.
        function(0) = usb_test::Function{};
        function(0).spec = spec;
        usb_test::Params p(1);
        usb_test::run_expecting_start(p, CORE_ENOENDPOINT);
        EXPECT_EQ(function(0).init_result, CORE_ENOENDPOINT);
    }
}

// ---- transfers ------------------------------------------------------------------------

TEST(UdcTransfers, AWriteOfWholePacketsEndsWithAZeroLengthPacketOthersDoNot) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        struct Case {
            uint32_t size;
            std::vector<uint32_t> packets;
            uint8_t zlp;
        };
        // 1,024 is exactly two packets, so the host needs an empty third one to see the end. 1,000
        // ends with a short packet of 488, and a write of 0 is itself the empty packet, so neither
        // gets an extra one.
        for (const Case &c : {Case{1024, {512, 512, 0}, 1}, Case{0, {0}, 0}, Case{1000, {512, 488}, 0}}) {
            core_request *r = chain(st, {c.size});
            ASSERT_EQ(send(st, bulk_in(), r), 0);
            EXPECT_EQ(r->zlp_added, c.zlp) << c.size;
            // Asking for 4,096 bytes, more than any case sends, leaves it to a short or empty
            // packet to end the transfer.
            const sim_usb_host::Transfer t = st.host().bulk_in(2, 4096);
            EXPECT_EQ(t.status, Status::Ok);
            EXPECT_EQ(t.data.size(), c.size);
            EXPECT_EQ(t.packets, c.packets) << c.size;
            collect(st, bulk_in());
            ASSERT_EQ(completions().size(), 1u);
            EXPECT_EQ(completions()[0].bytes, c.size);
            EXPECT_EQ(completions()[0].status, CORE_REQ_COMPLETED);
            // The next case again expects exactly one completion, so this one has to go first.
            completions().clear();
            free_chain(st, r);
        }
    });
}

TEST(UdcTransfers, AShortReadAsksForAWholePacketAndReportsWhatCame) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // The controller is asked for whole packets, so the driver adds 512 - 100 = 412 bytes of
        // filler; the completion must report the 100 that came, not the 512 asked for.
        core_request *r = chain(st, {100});
        ASSERT_EQ(read(st, bulk_out(), r), 0);
        EXPECT_EQ(r->filler, 412u);   // the TRB asks for 512
        std::vector<uint8_t> data(100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
        EXPECT_EQ(st.host().bulk_out(1, data).status, Status::Ok);
        // No collect() is needed here: unlike bulk IN, a finished bulk OUT read is reported by
        // itself while the bus runs.
        st.host().idle_us(1000);
        ASSERT_EQ(completions().size(), 1u);
        EXPECT_EQ(completions()[0].bytes, 100u);
        EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(r->buffer), static_cast<uint8_t *>(r->buffer) + 100),
                  data);
        free_chain(st, r);
    });
}

TEST(UdcTransfers, BulkInCompletionsRaiseNoInterruptAndTheTimeOutWalkGivesOneCallbackPerChain) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // Only the third request closes the transfer, so the two full packets before it get no
        // empty packet after them, and the host reads 512 + 512 + 100 = 1,124 bytes in one go.
        core_request *a = chain(st, {512, 512, 100}, {0, 0, 1});
        core_request *b = chain(st, {300});
        ASSERT_EQ(send(st, bulk_in(), a), 0);
        ASSERT_EQ(send(st, bulk_in(), b), 0);
        EXPECT_EQ(st.host().bulk_in(2, 4096).data.size(), 1124u);
        EXPECT_EQ(st.host().bulk_in(2, 4096).data.size(), 300u);
        st.host().idle_us(10000);
        EXPECT_TRUE(completions().empty());   // nothing raised an interrupt
        // A single walk covers both chains in the order they were sent. Each callback names the
        // first request of its chain and counts the requests in it, 3 and 1.
        collect(st, bulk_in());
        ASSERT_EQ(completions().size(), 2u);
        EXPECT_EQ(completions()[0].req, a);
        EXPECT_EQ(completions()[0].count, 3u);
        EXPECT_EQ(completions()[1].req, b);
        EXPECT_EQ(completions()[1].count, 1u);
        free_chain(st, a);
        free_chain(st, b);
        // The capture keeps 1,024 bytes of a bulk transfer and its whole length.
        st.close_capture();
        EXPECT_EQ(usb_test::tshark(st.capture_path(), "usb.transfer_type == 3 && usb.urb_type == 'C'",
                                   {"usb.urb_len", "usb.data_len"}),
                  (std::vector<std::string>{"1124,1024", "300,300"}));
    });
}

// ---- control endpoint --------------------------------------------------------------------

TEST(UdcControl, AControlReadWhoseDataStageDeliversLessThanAskedStallsAndTheNextSetupIsAnswered) {
    xfer_two_functions();
    usb_test::Params p(2);
    // The string is kept in p because the pointer from c_str() is valid only while p.serial lives
    // unchanged, and p outlives the run.
    p.serial = std::string(100, '7');
    p.info.serial_number = p.serial.c_str();
    usb_test::run(p, [](Stack &st) {
        const sim_usb_host::Enumeration e = st.plug_and_enumerate();
        ASSERT_TRUE(e.ok);
        // The serial number's string is 202 bytes: the host ends after one packet.
        const uint8_t serial = e.device[16];
        // The host takes 64 of the 202 bytes and goes on to the status stage while data is still
        // waiting, which the device has to answer with a stall.
        const sim_usb_host::Transfer cut =
            st.host().control_read_cut(usb_test::get_descriptor(3, serial, 255, 0x0409), 1);
        EXPECT_EQ(cut.status, Status::Stall);
        EXPECT_EQ(cut.data.size(), 64u);
        // A stall of the control endpoint lasts only until the next setup packet, so this request
        // needs no clearing first.
        const sim_usb_host::Transfer next = st.host().control(usb_test::get_descriptor(1, 0, 18));
        EXPECT_EQ(next.status, Status::Ok);
        EXPECT_EQ(next.data.size(), 18u);
        // A stall is recorded as -32 (EPIPE on Linux). The single entry also shows that no other
        // transfer in the capture failed, enumeration included.
        EXPECT_EQ(capture_statuses(st, "usb.urb_type == 'C' && usb.urb_status != 0"),
                  std::vector<uint32_t>{uint32_t(-32)});
    });
}

TEST(UdcControl, ASetupTrbInProgressSurvivesAnAbort) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        hsu_os_test::log_lines(HSU_LOG_UDC_CTRL);
        // A null pipe selects the control endpoint. With no control transfer running, its TRB is
        // the one waiting for the next setup; if the abort took it away, the request below would
        // find nothing to receive it.
        EXPECT_EQ(st.locked([&] { return core_abort_pipe(st.core(), nullptr); }), 0);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_UDC_CTRL, "abort_ep_with_contrl_setup_trb"));
        EXPECT_EQ(st.host().control(usb_test::get_descriptor(1, 0, 18)).status, Status::Ok);
    });
}

TEST(UdcControl, AnAbortWithNothingInFlightCompletesTheQueuedReplyAsCancelled) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // The interface queues a reply; the abort comes before the host asks
        // for the data stage, so nothing of it is in the hardware yet.
        function(0).on_request = [&](const uint8_t *setup) {
            core_ctx *core = st.core();
            core_ep0_buffer(core)[0] = 0x5A;
            // Setup bytes 6 and 7 are wLength, low byte first, here 1.
            const int rc = post_command_reply(core, 1, uint16_t(setup[6] | setup[7] << 8), core_ep0_seq(core));
            core_abort_pipe(core, nullptr);
            return rc;
        };
        hsu_os_test::log_lines(HSU_LOG_ENG);
        const sim_usb_host::Transfer t = st.host().control({0xC1, 0x01, 0, 0, 1}, {}, 20000);
        // The cancelled reply leaves the data stage unanswered, so the host runs into its time-out
        // instead of seeing a stall.
        EXPECT_EQ(t.status, Status::Timeout);
        EXPECT_TRUE(hsu_os_test::logged(HSU_LOG_ENG, "cmd_reply_incorrect 2 [0:1]"));
        // The control pipe goes on.
        function(0).on_request = nullptr;
        EXPECT_EQ(st.host().control(usb_test::get_descriptor(1, 0, 18)).status, Status::Ok);
    });
}

// ---- bus events ----------------------------------------------------------------------------

TEST(UdcBusEvents, AResetNotifiesEvent8AndDisconnectsTheCore) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        EXPECT_EQ(core_get_curr_configuration(0), 1);
        st.host().reset();
        st.host().idle_us(1000);
        EXPECT_TRUE(has_mode(HSU_BUS_MODE_RESET));
        EXPECT_EQ(core_get_curr_configuration(0), 0);
        // The one disable matches the one enable of the enumeration above; a second would mean the
        // reset was handled twice.
        EXPECT_EQ(function(0).disables, 1);
        // And it enumerates again.
        EXPECT_TRUE(st.host().enumerate().ok);
    });
}

TEST(UdcBusEvents, SuspendReachesTheCoreAndADisconnectClearsRunStop) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        st.host().suspend();
        st.host().idle_us(1000);
        EXPECT_EQ(function(0).suspends, 1);
        EXPECT_TRUE(has_mode(HSU_BUS_MODE_SUSPENDED));
        EXPECT_EQ(jslave_device_state(0), JSLAVE_DEVICE_SUSPENDED);
        st.host().resume();
        st.host().idle_us(1000);
        EXPECT_EQ(function(0).resumes, 1);
        // Run/stop has to be seen set before the unplug, or finding it clear afterwards would
        // prove nothing.
        EXPECT_NE(in_dword(SIM_USB_BASE + SIM_USB_DCTL) & SIM_USB_DCTL_RUN_STOP, 0u);
        st.host().unplug();
        st.host().idle_us(1000);
        EXPECT_EQ(in_dword(SIM_USB_BASE + SIM_USB_DCTL) & SIM_USB_DCTL_RUN_STOP, 0u);
        EXPECT_FALSE(st.host().pullup());
    });
}

TEST(UdcBusEvents, ARemoteWakeupAsked3MsAfterSuspendReachesTheHost10MsAfterIt) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // A device may signal remote wakeup only after the host has armed it with SET_FEATURE, so
        // this must come before the suspend.
        ASSERT_EQ(st.host().control({0x00, 3, 1, 0, 0}).status, Status::Ok);   // DEVICE_REMOTE_WAKEUP
        st.host().suspend();
        const uint64_t suspended = st.host().last_stamp("suspend");
        st.host().idle_us(3000);
        core_request *r = chain(st, {64});
        // Sending on the suspended bus is what asks for the wakeup; it returns 0 although the data
        // can't go out yet.
        ASSERT_EQ(send(st, bulk_in(), r), 0);
        st.host().idle_us(40000);
        const uint64_t wake = st.host().last_stamp("remote_wakeup");
        // Must stop the test here: with a stamp of 0 the unsigned difference below would wrap to a
        // huge value and pass the lower bound.
        ASSERT_NE(wake, 0u);
        // The 10 ms count from the suspend, not from the write: asked at about 3 ms, the wakeup
        // waits some 7 ms more and has to fall between 192,000 and 211,199 ticks.
        EXPECT_GE(wake - suspended, 10 * kMs);
        EXPECT_LT(wake - suspended, 11 * kMs);
        EXPECT_GT(st.host().last_stamp("resume"), wake);
        // The write went out after the resume.
        EXPECT_EQ(st.host().bulk_in(2, 512).data.size(), 64u);
        collect(st, bulk_in());
        free_chain(st, r);
    });
}

// A bulk IN endpoint's transfer never ends by itself (its TRBs carry no
// LST): once all its writes went out it still holds the controller's
// transfer. An unplug or a bus reset disables the pipe; after the next
// enumeration the first write must start again.
TEST(UdcBusEvents, AfterAnUnplugOrAResetTheFirstWriteOfABulkInEndpointWhoseWritesAllWentOutStarts) {
    for (const bool unplug : {true, false}) {
        xfer_two_functions();
        usb_test::run(2, [unplug](Stack &st) {
            ASSERT_TRUE(st.plug_and_enumerate().ok);
            core_request *r = chain(st, {64});
            ASSERT_EQ(send(st, bulk_in(), r), 0);
            EXPECT_EQ(st.host().bulk_in(2, 512).data.size(), 64u);
            // The write has to be finished and collected before the bus event, so that nothing is
            // queued and only the endpoint's open transfer is left.
            collect(st, bulk_in());
            ASSERT_EQ(completions().size(), 1u);
            completions().clear();
            if (unplug) {
                st.host().unplug();
                st.host().idle_us(2000);
                ASSERT_TRUE(st.plug_and_enumerate().ok) << "unplug";
            } else {
                // A reset keeps the cable in, so enumerate() is enough here, where the unplug has
                // to plug in again first.
                st.host().reset();
                st.host().idle_us(2000);
                ASSERT_TRUE(st.host().enumerate().ok) << "reset";
            }
            free_chain(st, r);
            // A size other than the first write's 64 bytes makes sure the host sees this write and
            // not the old one.
            core_request *next = chain(st, {100});
            EXPECT_EQ(send(st, bulk_in(), next), 0) << (unplug ? "unplug" : "reset");
            const sim_usb_host::Transfer t = st.host().bulk_in(2, 512);
            EXPECT_EQ(t.status, Status::Ok);
            EXPECT_EQ(t.data.size(), 100u);
            collect(st, bulk_in());
            free_chain(st, next);
        });
    }
}

// ---- bad input -------------------------------------------------------------------------------

TEST(UdcBadInput, UnpluggingInTheMiddleOfABulkOutTransferCancelsWhatIsQueuedAndTheNextPlugEnumerates) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        core_request *reads[4];
        for (core_request *&r : reads) {
            // Four reads of 16,384 bytes take exactly the 65,536 bytes of the host's transfer.
            r = chain(st, {16384});
            ASSERT_EQ(read(st, bulk_out(), r), 0);
        }
        std::vector<uint8_t> data(65536, 0xA5);
        // 40 packets are 20,480 bytes: 32 of them fill the first read, and the other 8 put 4,096
        // bytes into the second before the cable goes.
        const sim_usb_host::Transfer t = st.host().bulk_out_unplugged_after(1, data, 40);
        EXPECT_EQ(t.data.size(), 40u * 512u);
        st.host().idle_us(2000);
        ASSERT_EQ(completions().size(), 4u);
        EXPECT_EQ(completions()[0].req, reads[0]);
        EXPECT_EQ(completions()[0].status, CORE_REQ_COMPLETED);
        EXPECT_EQ(completions()[0].bytes, 16384u);
        // The second read counts as cancelled even though part of its data came, and the callbacks
        // keep the order in which the reads were queued.
        for (size_t i = 1; i < 4; ++i) {
            EXPECT_EQ(completions()[i].req, reads[i]);
            EXPECT_EQ(completions()[i].status, CORE_REQ_CANCELLED) << i;
        }
        for (core_request *r : reads) free_chain(st, r);
        const sim_usb_host::Enumeration again = st.plug_and_enumerate();
        EXPECT_TRUE(again.ok);
        // The host hands out a new address on each enumeration, so 2 shows that this is a second
        // one.
        EXPECT_EQ(again.address, 2);
    });
}

TEST(UdcBadInput, ASetupArrivingWhileADataStageIsPendingIsItselfAnswered) {
    xfer_two_functions();
    usb_test::run(2, [](Stack &st) {
        ASSERT_TRUE(st.plug_and_enumerate().ok);
        // The host sends this setup and then drops it, leaving the device with a configuration
        // reply that nobody reads.
        EXPECT_EQ(st.host().control_abandoned(usb_test::get_descriptor(2, 0, 255)).status, Status::Timeout);
        const sim_usb_host::Transfer t = st.host().control(usb_test::get_descriptor(1, 0, 18));
        EXPECT_EQ(t.status, Status::Ok);
        EXPECT_EQ(t.data.size(), 18u);
        // And with the host already in the data stage of the first one.
        const sim_usb_host::Transfer cut = st.host().control_read_cut(usb_test::get_descriptor(2, 0, 255), 0);
        (void)cut;
        // The outcome of the cut read is left open; what counts is that the setup after it gets
        // its own 18-byte device descriptor.
        EXPECT_EQ(st.host().control(usb_test::get_descriptor(1, 0, 18)).data.size(), 18u);
    });
}

}  // namespace
