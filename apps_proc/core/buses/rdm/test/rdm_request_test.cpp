// The device mapper's requests against two test services: DIAG as the
// diagnostic service registers (one device, plain open and close) and DUN as
// the tethering bridge registers (several devices, operations with data).
#include <gtest/gtest.h>

#include "rdm_test_util.h"
#include "sim_kernel.h"

namespace {

using namespace rdm_test;
using strings = std::vector<std::string>;

// Holding back the services' answers shows two things: start-up sends its opens without waiting
// between them, and it stays busy until the last one is answered.
TEST(RdmStartUp, OpensEveryMappedDeviceOnItsRegisteredServiceThenIsIdle) {
    // g_services outlives a single test, so each test that does not go through with_mapper starts
    // by replacing it, before the kernel runs.
    g_services = Services();
    zv_test::run_in_kernel([] {
        // With no file rdm_persistence falls back on the default map. The expected opens would
        // otherwise depend on whatever map an earlier test left.
        efs_unlink(RDM_CONFIG_FILE);
        rdm_init();
        EXPECT_EQ(rdm_is_busy(), 1u);   // busy from its tables until the opens end
        register_test_services();
        // From here a service records the call but answers only when answer() is called. This has
        // to be set before rdm_opens sends anything.
        g_services.hold = true;
        rdm_persistence();
        rdm_opens();
        // The opens go in order of device: 4 (0x201), 5 (0x21b), 7 (0x202). All three are out
        // before the first answer, unlike the steps of an assignment, which wait for one another.
        EXPECT_EQ(g_services.take(), (strings{"open DUN 0x201", "open DUN 0x21b", "open DIAG 0x202"}));
        EXPECT_EQ(g_services.dun_data_seen, &g_services.dun_data);
        uint32_t answer = 0;
        // A request made during the opens is refused at once through its callback and is not
        // queued: the three answers below are enough to make the mapper idle.
        rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_RDX_DEV, record_outcome);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_BUSY);
        // Busy is checked before each of the three answers, so neither the first nor the second
        // may end the start-up.
        for (; answer < 3; ++answer) {
            EXPECT_EQ(rdm_is_busy(), 1u);
            g_services.answer();
        }
        EXPECT_EQ(rdm_is_busy(), 0u);
        EXPECT_EQ(rdm_get_device(RDM_DIAG_SRVC), RDM_USB_SER1_DEV);
        // Bit n stands for device n, so devices 4 and 5 give 0x30.
        EXPECT_EQ(rdm_get_multi_dev(RDM_DUN_SRVC), (1u << 4) | (1u << 5));
    });
}

// With no service registered there is no open to send or wait for. What remains is decided by the
// tables alone, and a default row can lose its current service for different reasons, noted on
// each line.
TEST(RdmStartUp, WithoutServicesLeavesTheDefaultsThatCanStandAndIsIdle) {
    with_mapper({.services = false}, [] {
        EXPECT_EQ(rdm_is_busy(), 0u);
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_DIAG_SRVC);      // compatible
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_SRVC_NONE);       // DUN: not yet
        EXPECT_EQ(rdm_get_service(RDM_SMD_DS_DEV), RDM_DATA_SRVC);        // forced
        EXPECT_EQ(rdm_get_service(RDM_MUX_PHYSICAL_DEV), RDM_SRVC_NONE);  // not available
        EXPECT_EQ(rdm_get_service(138), RDM_SRVC_NONE);                   // DATA not compatible
        rdm_device_info info = {};
        // Dropping the current service leaves the default in place, so the two differ here: none
        // now, DUN by default. The port id is the one an open of device 4 is given.
        ASSERT_EQ(rdm_get_device_info(RDM_USB_RDX_DEV, &info), 1u);
        EXPECT_EQ(info.default_service, RDM_DUN_SRVC);
        EXPECT_EQ(info.port_id, 0x201);
    });
}

// The file adds device 1 to DIAG, while device 7 keeps DIAG from the table because the file has no
// row for it. DIAG can hold one device, so start-up must choose between them before it sends an
// open.
TEST(RdmStartUp, ASingleDeviceServiceKeepsItsLowestDeviceAndAFailedOpenUnmapsItsDevice) {
    g_services = Services();
    zv_test::run_in_kernel([] {
        // DIAG on devices 1 and 7 (the table's), DUN on 4 and 5.
        put_map(std::string(kHeader) + "1,RDM_UART1_DEV,RDM_DIAG_SRVC, ,\n");
        rdm_init();
        register_test_services();
        rdm_persistence();
        // Nothing has been sent yet, but the mapper counts as busy from rdm_init on, so a request
        // cannot change the map between its reading and the opens.
        rdm_assign_port(RDM_DIAG_SRVC, RDM_UART2_DEV, record_outcome);   // still starting
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_BUSY);
        // This is the status DUN answers with. It is one value for the whole service, so both of
        // its opens fail; dun_failing_port is the way to fail just one.
        g_services.status[RDM_DUN_SRVC] = -1;
        rdm_opens();
        // Device 7 gets no open at all: it is dropped from the map and DIAG is never asked to
        // refuse it.
        EXPECT_EQ(g_services.take(), (strings{"open DIAG 0x101", "open DUN 0x201", "open DUN 0x21b"}));
        EXPECT_EQ(rdm_get_service(RDM_UART1_DEV), RDM_DIAG_SRVC);
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_is_busy(), 0u);
        // The end of the start-up opens wrote the map.
        EXPECT_EQ(row_of(RDM_USB_SER1_DEV), "7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,");
        // The third field, the current service, is blank after the failed open, while the fourth
        // still holds the default.
        EXPECT_EQ(row_of(RDM_USB_RDX_DEV), "4,RDM_USB_RDX_DEV, ,RDM_DUN_SRVC,");
    });
}

// A service that opens several devices at start-up answers each open: the
// one that fails loses its device, the others keep theirs.
TEST(RdmStartUp, AMultiDeviceServiceLosesOnlyTheDeviceWhoseOpenFailed) {
    // The reset must come before dun_failing_port is set, or it would wipe the setting. Port 0x21b
    // belongs to device 5.
    g_services = Services();
    g_services.dun_failing_port = 0x21b;
    zv_test::run_in_kernel([] {
        efs_unlink(RDM_CONFIG_FILE);
        rdm_init();
        register_test_services();
        rdm_persistence();
        rdm_opens();
        // All three opens are sent, so a failure on device 5 does not keep device 7 from being
        // opened.
        EXPECT_EQ(g_services.take(), (strings{"open DUN 0x201", "open DUN 0x21b", "open DIAG 0x202"}));
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DUN_SRVC);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_DIAG_SRVC);
        EXPECT_EQ(rdm_is_busy(), 0u);
    });
}

// The whole road: DIAG leaves device 7, DUN leaves device 4, DIAG opens on
// 4, each step only after the service answered the one before.
TEST(RdmAssign, MovingDiagTo4ClosesItOn7ThenClosesDunOn4ThenOpensDiagOn4) {
    // The held answers let the test look at the map between the steps. Each answer() releases one
    // step, and take() then shows exactly the one command that followed.
    with_mapper([] {
        EXPECT_EQ(row_of(4), "4,RDM_USB_RDX_DEV,RDM_DUN_SRVC,RDM_DUN_SRVC,");
        EXPECT_EQ(row_of(7), "7,RDM_USB_SER1_DEV,RDM_DIAG_SRVC,RDM_DIAG_SRVC,");
        g_services.hold = true;
        // The return of 1 means only that the request was accepted. Its result comes later through
        // the callback.
        EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_RDX_DEV, record_outcome), 1u);
        EXPECT_EQ(g_services.take(), strings{"close DIAG"});
        g_services.answer();
        EXPECT_EQ(g_services.take(), strings{"close DUN 0x201"});
        // Device 7 is unmapped as soon as its close is answered, so for two steps DIAG holds no
        // device at all.
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_SRVC_NONE);
        g_services.answer();
        EXPECT_EQ(g_services.take(), strings{"open DIAG 0x201"});
        // The callback has to wait for the answer to the open, even though both closes are already
        // done.
        EXPECT_EQ(g_outcome.calls, 0);
        g_services.answer();
        const Outcome o = take_outcome();
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.status, RDM_ASSIGN_DONE);
        EXPECT_EQ(o.service, RDM_DIAG_SRVC);
        EXPECT_EQ(o.device, RDM_USB_RDX_DEV);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DIAG_SRVC);
        // DUN loses only the device that was taken from it and keeps device 5.
        EXPECT_EQ(rdm_get_multi_dev(RDM_DUN_SRVC), 1u << 5);
        // An assignment rewrites the current service and leaves the default, so device 4 now reads
        // DIAG with DUN as its default.
        EXPECT_EQ(row_of(4), "4,RDM_USB_RDX_DEV,RDM_DIAG_SRVC,RDM_DUN_SRVC,");
        EXPECT_EQ(row_of(7), "7,RDM_USB_SER1_DEV, ,RDM_DIAG_SRVC,");
        EXPECT_EQ(rdm_is_busy(), 0u);
    });
}

// The first request is kept open by the held answers while an assignment and a close are tried.
// Both return 0 and report BUSY through their own callback straight away.
TEST(RdmAssign, ASecondRequestWhileOneIsUnderWayIsBusyAndChangesNothing) {
    with_mapper([] {
        g_services.hold = true;
        rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_RDX_DEV, record_outcome);
        EXPECT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_UART2_DEV, record_outcome), 0u);
        // The requests share one recorded outcome, so the refusal is taken before the first
        // request can finish. Device 2 in it tells it from the first request, which is for device
        // 4.
        const Outcome busy = take_outcome();
        EXPECT_EQ(busy.status, RDM_ASSIGN_BUSY);
        EXPECT_EQ(busy.device, RDM_UART2_DEV);
        EXPECT_EQ(rdm_close_device(RDM_DUN_SRVC, RDM_USB_RDX2_DEV, record_outcome), 0u);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_BUSY);
        EXPECT_EQ(g_services.take(), strings{"close DIAG"});   // only the first request's
        // The three answers are for the close of DIAG on 7, the close of DUN on 4 and the open of
        // DIAG on 4.
        for (int i = 0; i < 3; ++i) g_services.answer();
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        // The refused request was dropped, not kept for later: device 2 is still free after the
        // first one ends.
        EXPECT_EQ(rdm_get_service(RDM_UART2_DEV), RDM_SRVC_NONE);
    });
}

// Refused before anything is sent: the callback gets -1 and the map stays.
TEST(RdmAssign, UnusableServicesAndDevicesFailAndSendNothing) {
    struct Case {
        const char *what;
        int service, device;
    };
    // Numbers outside the tables must be refused before they are used as an index: the port map is
    // an array by device, and -1 would reach in front of it.
    const Case cases[] = {
        {"device 3 is not available", RDM_DIAG_SRVC, RDM_UART3_DEV},
        {"DIAG is not compatible with device 5", RDM_DIAG_SRVC, RDM_USB_RDX2_DEV},
        {"device 140", RDM_DIAG_SRVC, 140},
        {"device 200", RDM_DIAG_SRVC, 200},
        {"device -1", RDM_DIAG_SRVC, -1},
        {"service 20", 20, RDM_UART1_DEV},
        {"service -1", -1, RDM_UART1_DEV},
        {"NMEA has no registration", RDM_NMEA_SRVC, RDM_UART1_DEV},
    };
    with_mapper([&] {
        // Makes device 1 compatible with NMEA, so that the missing registration is the only thing
        // left to refuse the last case.
        rdm_set_srv_compat(RDM_NMEA_SRVC, RDM_UART1_DEV);
        const std::string before = read_map();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(rdm_assign_port(c.service, c.device, record_outcome), 0u);
            const Outcome o = take_outcome();
            // A refused request returns 0 and still calls back, exactly once, so a caller may rely
            // on the callback alone.
            EXPECT_EQ(o.calls, 1);
            EXPECT_EQ(o.status, RDM_ASSIGN_FAILED);
            EXPECT_TRUE(g_services.take().empty());
            EXPECT_EQ(rdm_is_busy(), 0u);
        }
        EXPECT_EQ(read_map(), before);
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_DIAG_SRVC);
    });
}

TEST(RdmAssign, AServiceWithoutTheOperationItNeedsIsNotSentTheCommand) {
    with_mapper([] {
        rdm_register_close_func(RDM_DIAG_SRVC, nullptr);   // DIAG can open, not close
        // DIAG holds device 7, so moving it to device 1 needs a close first. The missing close
        // fails the request before anything is sent, and DIAG stays where it was.
        EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_UART1_DEV, record_outcome), 0u);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_FAILED);
        EXPECT_TRUE(g_services.take().empty());
        EXPECT_EQ(rdm_is_busy(), 0u);   // the mapper is free for the next request
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_DIAG_SRVC);
        // A request that needs only an open still works.
        rdm_assign_port(RDM_DUN_SRVC, RDM_UART2_DEV, record_outcome);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        EXPECT_EQ(g_services.take(), strings{"open DUN 0x102"});
    });
}

TEST(RdmAssign, FromAnInterruptHandlerIsRefusedWith3) {
    // Static, so that the lambdas reach it without a capture and the outcomes can be checked after
    // the kernel run has ended.
    static Outcome in_irq[2];
    with_mapper([] {
        sim_cpu_set_irq_entry([] {
            // The handler lowers its own line first; left raised, the interrupt would still be
            // pending when the handler returns.
            sim_cpu_set_irq_line(0);
            rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_RDX_DEV, record_outcome);
            // Taken before the next call, since both requests record into the same outcome.
            in_irq[0] = take_outcome();
            rdm_close_device(RDM_DIAG_SRVC, RDM_USB_SER1_DEV, record_outcome);
            in_irq[1] = take_outcome();
        });
        sim_cpu_set_irq_line(1);
        // Gives the simulated kernel a point at which to take the interrupt raised above.
        sim_kernel_preempt_point();
        EXPECT_TRUE(g_services.take().empty());
    });
    for (const Outcome &o : in_irq) {
        // A count of 1 also proves that the handler ran, since an untouched entry has a count of
        // 0.
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.status, RDM_ASSIGN_IN_INTERRUPT);
    }
}

// DUN can take device 2 beside its own devices, so its open is the first and only step. DIAG must
// first leave device 7, so its first step is a close. Together they cover a failure at either kind
// of step.
TEST(RdmAssign, AFailedOpenLeavesTheMappingAndPassesItsStatusOn) {
    with_mapper([] {
        // A value other than the -1 used elsewhere, to show that the service's own status reaches
        // the callback unchanged.
        g_services.status[RDM_DUN_SRVC] = 7;
        const std::string before = read_map();
        EXPECT_EQ(rdm_assign_port(RDM_DUN_SRVC, RDM_UART2_DEV, record_outcome), 1u);
        EXPECT_EQ(g_services.take(), strings{"open DUN 0x102"});
        const Outcome o = take_outcome();
        EXPECT_EQ(o.status, 7);
        EXPECT_EQ(o.device, RDM_UART2_DEV);
        EXPECT_EQ(rdm_get_service(RDM_UART2_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(read_map(), before);
        // A failed close ends the request there: DIAG keeps device 7.
        g_services.status[RDM_DIAG_SRVC] = -1;
        rdm_assign_port(RDM_DIAG_SRVC, RDM_UART1_DEV, record_outcome);
        // No open on 0x101 follows the failed close. Going on would leave DIAG on two devices.
        EXPECT_EQ(g_services.take(), strings{"close DIAG"});
        EXPECT_EQ(take_outcome().status, -1);
        EXPECT_EQ(rdm_get_service(RDM_USB_SER1_DEV), RDM_DIAG_SRVC);
    });
}

// The parts build on one another: DIAG starts on device 7, moves to device 1 for the time being,
// and is then taken off it, which leaves it with none for the last request.
TEST(RdmAssign, TheDeviceAServiceHoldsAndDevice0AndTemporaryMovesEachDoWhatTheySay) {
    with_mapper([] {
        // Already there: done at once, nothing sent.
        EXPECT_EQ(rdm_assign_port(RDM_DIAG_SRVC, RDM_USB_SER1_DEV, record_outcome), 1u);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        EXPECT_TRUE(g_services.take().empty());

        // Temporary: the map moves, the file does not.
        const std::string before = read_map();
        rdm_assign_port_tmp(RDM_DIAG_SRVC, RDM_UART1_DEV, record_outcome);
        EXPECT_EQ(g_services.take(), (strings{"close DIAG", "open DIAG 0x101"}));
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        EXPECT_EQ(rdm_get_service(RDM_UART1_DEV), RDM_DIAG_SRVC);
        // The file still has DIAG on device 7, so the temporary move lasts only until the map is
        // next read from it.
        EXPECT_EQ(read_map(), before);

        // Device 0 takes the service off its device.
        rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, record_outcome);
        EXPECT_EQ(g_services.take(), strings{"close DIAG"});
        const Outcome o = take_outcome();
        EXPECT_EQ(o.status, RDM_ASSIGN_DONE);
        EXPECT_EQ(o.device, RDM_DEVICE_NONE);
        // A service without a device is reported as device 0.
        EXPECT_EQ(rdm_get_device(RDM_DIAG_SRVC), 0);
        // ... and with none held it is done at once.
        rdm_assign_port(RDM_DIAG_SRVC, RDM_NULL_DEV, record_outcome);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        EXPECT_TRUE(g_services.take().empty());
    });
}

TEST(RdmAssign, AMultiDeviceServiceTakesADeviceBesideTheOnesItHolds) {
    with_mapper([] {
        rdm_assign_port(RDM_DUN_SRVC, RDM_UART2_DEV, record_outcome);
        EXPECT_EQ(g_services.take(), strings{"open DUN 0x102"});
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        // Device 2 joins 4 and 5, giving 0x34, and no close was sent to make room for it.
        EXPECT_EQ(rdm_get_multi_dev(RDM_DUN_SRVC), (1u << 2) | (1u << 4) | (1u << 5));
        // The default field stays blank, because the assignment sets only the current service.
        EXPECT_EQ(row_of(2), "2,RDM_UART2_DEV,RDM_DUN_SRVC, ,");
    });
}

// A close unmaps the device in memory but does not write the file. The file still gives device 5
// to DUN, so the next start reads that mapping again.
TEST(RdmCloseDevice, ClosesOnlyTheServicesOwnDeviceAndLeavesThePortMapAlone) {
    with_mapper([] {
        const std::string before = read_map();
        EXPECT_EQ(rdm_close_device(RDM_DIAG_SRVC, RDM_USB_RDX_DEV, record_outcome), 0u);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_FAILED);   // DUN holds it
        // Device 0 is refused here, whereas in rdm_assign_port it means taking the service off its
        // device.
        EXPECT_EQ(rdm_close_device(RDM_DUN_SRVC, 0, record_outcome), 0u);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_FAILED);
        EXPECT_TRUE(g_services.take().empty());

        EXPECT_EQ(rdm_close_device(RDM_DUN_SRVC, RDM_USB_RDX2_DEV, record_outcome), 1u);
        EXPECT_EQ(g_services.take(), strings{"close DUN 0x21b"});
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX2_DEV), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(RDM_USB_RDX_DEV), RDM_DUN_SRVC);
        EXPECT_EQ(read_map(), before);
    });
}

TEST(RdmRegistration, EachFormSetsTheOperationsTheMapperCallsAndBadOnesAreIgnored) {
    // Static because the operations are plain function pointers, whose lambdas cannot capture. It
    // is cleared below since it outlives one run of the test.
    static std::vector<std::string> seen;
    seen.clear();
    with_mapper({.services = false}, [] {
        rdm_register_func_multi_dev(RDM_NMEA_SRVC, nullptr, dun_close, nullptr);   // needs both
        rdm_register_open_func(RDM_SRVC_MAX, diag_open);                           // logged
        // Without this the request below would fail for compatibility and would say nothing about
        // the ignored registration.
        rdm_set_srv_compat(RDM_NMEA_SRVC, RDM_UART1_DEV);
        rdm_assign_port(RDM_NMEA_SRVC, RDM_UART1_DEV, record_outcome);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_FAILED);

        // The plain pair wins over the pair with data.
        rdm_service_ops ops = {[](uint16_t, void *) { seen.push_back("open with data"); }, nullptr,
                               [](uint16_t) {
                                   seen.push_back("open");
                                   // The service answers from inside its own open. Without an
                                   // answer the request would stay under way and the next one
                                   // would be refused as busy.
                                   rdm_notify(RDM_NMEA_SRVC, 0);
                               },
                               nullptr};
        // Neither close is given, and none is needed: NMEA holds no device yet, so the request
        // goes straight to the open.
        rdm_register_ops(RDM_NMEA_SRVC, &ops);
        rdm_assign_port(RDM_NMEA_SRVC, RDM_UART1_DEV, record_outcome);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_DONE);
        EXPECT_EQ(seen, strings{"open"});

        // A late service waits for a start-up round of its own.
        rdm_register_ops_late(RDM_NMEA_SRVC, &ops);
        // NMEA already holds device 1, so this request would otherwise be done at once. BUSY can
        // therefore come only from the late registration.
        rdm_assign_port(RDM_NMEA_SRVC, RDM_UART1_DEV, record_outcome);
        EXPECT_EQ(take_outcome().status, RDM_ASSIGN_BUSY);
    });
}

TEST(RdmQueries, AnswerFromTheMapAndTheTables) {
    with_mapper([] {
        char name[RDM_DEVICE_NAME_SIZE];
        rdm_get_device_name(RDM_USB_RDX_DEV, name);
        EXPECT_STREQ(name, "USB CDC");
        rdm_get_device_name(92, name);
        // The longest case needs 17 bytes with its terminator, which RDM_DEVICE_NAME_SIZE must
        // leave room for.
        EXPECT_STREQ(name, "A2 SDIO REV_CH_8");   // 16 characters
        rdm_get_device_name(200, name);
        // The buffer still held the previous name, so an unknown device must write an empty string
        // and not just return.
        EXPECT_STREQ(name, "");
        EXPECT_EQ(rdm_get_service(0), RDM_SRVC_NONE);
        EXPECT_EQ(rdm_get_service(140), RDM_SRVC_NONE);
        EXPECT_STREQ(rdm_get_service_name(RDM_KIVA_EXTENDED_SRVC), "RDM_KIVA_EXTENDED_SRVC");
        EXPECT_STREQ(rdm_get_service_name(18), "");
        EXPECT_STREQ(rdm_get_service_name(20), "");

        // The caller supplies one entry for each device number, and entry n describes device n.
        rdm_port_entry ports[RDM_DEV_MAX];
        rdm_get_valid_ports(RDM_DIAG_SRVC, ports);
        EXPECT_EQ(ports[RDM_UART3_DEV].device, RDM_UART3_DEV);   // compatible,
        EXPECT_EQ(ports[RDM_UART3_DEV].valid, 0);                // not available
        EXPECT_EQ(ports[RDM_USB_SER1_DEV].in_use, 1);
        // A device of -1 marks an entry the service is not compatible with, which is why the count
        // below tests for 0 and up.
        EXPECT_EQ(ports[RDM_USB_RDX2_DEV].device, -1);
        int compatible = 0;
        for (const rdm_port_entry &p : ports) compatible += p.device >= 0;
        EXPECT_EQ(compatible, 6);   // 0, 1, 2, 3, 4, 7

        // Bit n of the word allows device n: 0x6 is binary 110, so devices 1 and 2 are allowed and
        // device 0 is not.
        rdm_set_compat_word(RDM_STRIDE_SRVC, 0x6);
        rdm_get_valid_ports(RDM_STRIDE_SRVC, ports);
        EXPECT_EQ(ports[0].device, -1);
        EXPECT_EQ(ports[1].device, 1);
        EXPECT_EQ(ports[2].device, 2);
        rdm_set_compat_word(RDM_DIAG_SRVC, 0);   // below 11: ignored
        // Device 11 is made compatible first, so that the clearing has something to remove.
        rdm_set_srv_compat(RDM_DIAG_SRVC, RDM_USB_NET_WWAN_DEV);
        rdm_clear_wwan_compat();
        rdm_get_valid_ports(RDM_DIAG_SRVC, ports);
        EXPECT_EQ(ports[RDM_USB_NET_WWAN_DEV].device, -1);
        // Device 1 is still there, so the zero word for DIAG had no effect and the clearing took
        // no more than it should.
        EXPECT_EQ(ports[RDM_UART1_DEV].device, RDM_UART1_DEV);
    });
}

TEST(RdmDeathTest, BadCompatibilityArgumentsAndAnAnswerNobodyAskedForAreFatal) {
    using Misuse = std::pair<const char *, void (*)()>;
    const Misuse cases[] = {
        {"service 20", [] { rdm_set_srv_compat(20, 1); }},
        {"service -1", [] { rdm_set_srv_compat(-1, 1); }},
        {"device 140", [] { rdm_clear_srv_compat(RDM_DIAG_SRVC, 140); }},
        {"an answer while idle", [] { rdm_notify(RDM_DIAG_SRVC, 0); }},
        {"an answer from the wrong service",
         [] {
             // The held answer keeps DIAG's close outstanding, so the notify from DUN arrives
             // while another service's is awaited. Without the hold the request would already be
             // over, and this would repeat the idle case.
             g_services.hold = true;
             rdm_assign_port(RDM_DIAG_SRVC, RDM_UART1_DEV, nullptr);
             rdm_notify(RDM_DUN_SRVC, 0);
         }},
    };
    for (const auto &[what, misuse] : cases) {
        SCOPED_TRACE(what);
        // The death test runs the statement in a child process, so each misuse gets its own mapper
        // and the parent goes on to the next case. The text is matched against what the child
        // wrote to stderr.
        EXPECT_DEATH(with_mapper(misuse), "Error Fatal");
    }
}

}  // namespace
