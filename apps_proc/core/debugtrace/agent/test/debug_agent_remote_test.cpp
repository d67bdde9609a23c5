// The debug agent and the remote trace control client against the modem
// stand-in's trace-control service, over the router and the message
// framework: the modem's tracing, tags and configuration, the power
// processor's relay, and a silent service.
#include "debug_agent_test_util.h"

#include "efs_pending_testing.h"
#include "sim_kernel.h"
#include "trace_ctl.h"
#include "zvdss_ctrl.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

using namespace agent_test;

namespace {

uint32_t remote_parser(uint32_t result) { return result << 8; }

template <typename F>
void with_modem(F body) {
    zvmi_test::run([&](zvmi_test::Env &env) {
        modem_trace::TraceCtlService trace(env.chip.far);
        const modem_router::Name name = trace.service().router_name();
        ASSERT_TRUE(zvmi_test::wait_for([&] { return ipc_router_test::image_knows(name); }, 500));
        efs_pending_reset();
        zvdss_zvmi_ctrl_client();
        debug_agent_testing_reset();
        body(trace);
    });
}

size_t requests_of(modem_trace::TraceCtlService &svc, uint16_t msg) {
    size_t n = 0;
    for (const auto &h : svc.service().requests()) n += h.msg == msg;
    return n;
}

TEST(DebugAgentModem, SoftwareTracingAndEntitiesOfTheModem) {
    with_modem([](modem_trace::TraceCtlService &modem) {
        AgentRun r = run_text("swt modem enable\nswt mpss enable diag\nswt modem enable tds\nswt modem disable tds\n"
                         "swt modem get state\nswt modem get diag\nswt modem get all\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(r.said("DA: SS2 SWT enabled"));
        EXPECT_TRUE(r.said("DA: MODEM  SW trace enabled"));
        EXPECT_TRUE(r.said("DA: SS2 SWT=1 TO DO"));
        EXPECT_TRUE(r.said("DA: SS2 SW entity0xD=1"));
        EXPECT_TRUE(r.said("DA: SS2 SW entity0xFF=1"));
        const modem_trace::State s = modem.state();
        EXPECT_TRUE(s.tracing);
        EXPECT_TRUE(modem.entity_on(13));
        EXPECT_FALSE(modem.entity_on(1));
        // trace-ctl shows it.
        EXPECT_NE(modem.describe().find("tracing on, entities on 1"), std::string::npos) << modem.describe();
        r = run_text("swt modem disable\nswt modem disable all\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_FALSE(modem.state().tracing);
        EXPECT_FALSE(modem.entity_on(13));
    });
}

TEST(DebugAgentModem, EventsNeedTheModemsTagCheckedInTheSameSource) {
    with_modem([](modem_trace::TraceCtlService &modem) {
        AgentRun r = run_text("swt modem enable event id 5\n");
        EXPECT_EQ(r.result, remote_parser(5));
        EXPECT_FALSE(modem.event_on(5));
        r = run_text("info check tag modem type event WRONG_TAG_00\nswt modem enable event id 5\n");
        EXPECT_EQ(r.result, remote_parser(5));
        EXPECT_TRUE(r.said("DA: Check SS2 swevt tag failed WRONG_TAG_00."));
        r = run_text(std::string("info check tag modem type event ") + modem_trace::TraceCtlService::kDefaultTag +
                     "\nswt modem enable event id 5\nswt modem get event id 5\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(modem.event_on(5));
        EXPECT_TRUE(r.said("DA: SS2 SW envent0x5=1 TO DO"));
        // A tag set at the modem (trace-ctl tag) is the one compared; the flag does not outlive its source.
        ASSERT_TRUE(modem.set_tag("NEWTAG"));
        r = run_text("info check tag modem type event NEWTAG\nswt modem disable event id 5\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_FALSE(modem.event_on(5));
        r = run_text("swt modem disable event id 6\n");
        EXPECT_EQ(r.result, remote_parser(5));
        // Every event needs no tag.
        r = run_text("swt modem enable event id 0xFFFFFFFF\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(modem.event_on(77));
    });
}

TEST(DebugAgentModem, EtmConfigurationAndRegistersOfTheModem) {
    with_modem([](modem_trace::TraceCtlService &modem) {
        AgentRun r = run_text("etm modem config \"mode cycle-accurate\"\netm modem get config mode\n"
                         "info check chipid RDXz7k\nhwe modem setreg addr 0x1000 value 0x2\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_EQ(modem.state().etm_config, "mode cycle-accurate");
        EXPECT_TRUE(r.said("DA: SS2 ETM config is mode cycle-accurate"));
        ASSERT_EQ(modem.state().hwe_writes.size(), 1u);
        EXPECT_EQ(modem.state().hwe_writes[0], std::make_pair(0x1000u, 0x2u));
        // An answer of 128 characters arrives whole; a caller's smaller buffer gets a cut, terminated copy.
        const std::string text128(128, 'c');
        modem.set_etm_config(text128);
        char text[129];
        EXPECT_EQ(zvdss_ctrl_etm_config_get(2, "x", text, sizeof text), 0);
        EXPECT_EQ(std::string(text), text128);
        char small[10];
        EXPECT_EQ(zvdss_ctrl_etm_config_get(2, "x", small, sizeof small), 0);
        EXPECT_EQ(std::string(small), std::string(9, 'c'));
        // A far side answering more than 128 characters is refused, not copied past the buffer.
        modem.set_etm_config(std::string(200, 'd'));
        EXPECT_EQ(zvdss_ctrl_etm_config_get(2, "x", text, sizeof text), 1);
        EXPECT_EQ(text[0], '\0');
        // The ETM of other subsystems than the modem and the ADSP has no configuration.
        r = run_text("etm wlan config x\n");
        EXPECT_EQ(r.result, remote_parser(4));
    });
}

TEST(DebugAgentPower, RequestsGoThroughTheModemUntilItRefusesThenThroughTheAdspForGood) {
    with_modem([](modem_trace::TraceCtlService &modem) {
        AgentRun r = run_text("swt rpm set event mask 0xFF00 destination 1 group 3\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(r.said("DA: RPM event configured"));
        modem_trace::State s = modem.state();
        EXPECT_TRUE(s.rpm_events_set);
        EXPECT_EQ(s.rpm_destination, 1u);
        EXPECT_EQ(s.rpm_group, 3u);
        EXPECT_EQ(s.rpm_mask, 0xFF00u);
        EXPECT_EQ(zvdss_ctrl_rpm_relay(), ZVDSS_CTRL_RELAY_MODEM);
        // Destination 2 is refused before sending.
        EXPECT_EQ(zvdss_ctrl_rpm_events(4, 2, 0, 0), ZVDSS_CTRL_FAILED);
        EXPECT_EQ(modem.state().rpm_requests, 1u);
        // Only the power processor with entity "event" takes the event settings.
        r = run_text("swt modem set event destination 0 group 0 mask 0\n");
        EXPECT_EQ(r.result, remote_parser(2));
    });
}

TEST(DebugAgentPower, AModemThatRefusesSendsTheRelayToTheAdsp) {
    with_modem([](modem_trace::TraceCtlService &modem) {
        modem.set_refuse_power(true);
        AgentRun r = run_text("swt rpm set event destination 0 group 1 mask 1\n");
        EXPECT_EQ(r.result, remote_parser(5));   // the ADSP has no service here
        EXPECT_EQ(zvdss_ctrl_rpm_relay(), ZVDSS_CTRL_RELAY_ADSP);
        EXPECT_EQ(modem.state().rpm_requests, 1u);
        // The next request goes to the ADSP without trying the modem.
        modem.set_refuse_power(false);
        EXPECT_EQ(zvdss_ctrl_rpm_etm_set(4, 1), 1);
        EXPECT_EQ(modem.state().rpm_requests, 1u);
        EXPECT_EQ(requests_of(modem, ZVMI_ZVDSS_CTRL_SET_RPM_ETM), 0u);
    });
}

TEST(DebugAgentRemote, SilenceMissingServicesAndBadInstances) {
    with_modem([](modem_trace::TraceCtlService &modem) {
        modem.set_silent(true);
        AgentRun r = run_text("swt modem enable\n");
        EXPECT_EQ(r.result, remote_parser(5));
        EXPECT_TRUE(r.said("DA: SS2 SWT enable failed"));
        EXPECT_FALSE(modem.state().tracing);
        uint8_t state = 9;
        const uint64_t before = sim_clock_now();
        EXPECT_EQ(zvdss_ctrl_swt_get(2, &state), ZVDSS_CTRL_FAILED);
        EXPECT_GE(sim_clock_now() - before, 10u * 19200u);   // the 10 ms of the request's time-out
        EXPECT_EQ(zvdss_ctrl_etm_get(2, &state), 1);
        EXPECT_EQ(requests_of(modem, ZVMI_ZVDSS_CTRL_SET_SWT), 1u);
        modem.set_silent(false);
        EXPECT_EQ(zvdss_ctrl_swt_set(2, 1), 0);
        EXPECT_TRUE(modem.state().tracing);
        // Instances: 11 and beyond have no slot; 3 (the wireless core) serves nothing here.
        uint32_t handle = 0;
        EXPECT_EQ(zvdss_ctrl_get_client(11, 2, &handle), -1);
        EXPECT_EQ(zvdss_ctrl_get_client(0xFFFFFFFFu, 2, &handle), -1);
        EXPECT_NE(zvdss_ctrl_get_client(3, 2, &handle), 0);
        EXPECT_EQ(zvdss_ctrl_instance(11), 0u);
        EXPECT_EQ(zvdss_ctrl_instance(255), 0u);
        EXPECT_EQ(zvdss_ctrl_instance(10), 10u);
        r = run_text("swt wlan enable\n");
        EXPECT_EQ(r.result, remote_parser(5));
        // The modem's client is kept: the same handle every time.
        uint32_t a = 0, b = 0;
        EXPECT_EQ(zvdss_ctrl_get_client(2, 2, &a), 0);
        EXPECT_EQ(zvdss_ctrl_get_client(2, 2, &b), 0);
        EXPECT_EQ(a, b);
    });
}

}  // namespace
