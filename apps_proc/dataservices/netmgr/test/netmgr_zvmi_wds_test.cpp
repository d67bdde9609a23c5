// The network manager's wireless-data client against the modem's service
// over the real router: binding, the start's completion, abort, rate
// control, statistics, and the modem's answers and indications turned into
// commands on "netmgr_cmdq".
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "modem_data.h"
#include "netmgr_platform.h"
#include "netmgr_test_util.h"
#include "netmgr_zvmi_wds.h"
#include "zvmi_test_chip.h"

namespace {

using modem_svc::DataServices;
using zvmi_test::Env;
using zvmi_test::wait_for;

// No link record lies behind this address. The tests pass the pointer in and compare it with the
// one a recorded command brings back, so test code must not read through it.
netmgr_link_info *const kLinkInfo = reinterpret_cast<netmgr_link_info *>(uintptr_t(0x1000));

// Unlike netmgr_test::run, this waits for the whole set of modem services and starts the command
// thread. A failed ASSERT inside body returns from body alone, so the closing reset still runs;
// one that fails in this lambda skips both body and that reset.
template <typename F>
void run(F &&body) {
    zvmi_test::run([&](Env &env) {
        netmgr_test::reset();
        // The tests open clients straight away, so the router must already know the services;
        // otherwise an init could fail on timing alone.
        for (modem_svc::Service *s : env.services.data().all())
            ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
        // Must follow the reset, which ends a running command thread and puts the recorders in
        // place of the machine's operations. Commands posted from here on are therefore recorded,
        // not acted on.
        ASSERT_EQ(netmgr_exec_init(), 0);
        body(env);
        netmgr_test::reset();
    });
}

// Waits for a total counted since the last reset, not for n more commands. The recorder raises its
// count last, so once this holds, the copies 0 to n - 1 can be read (the first 16 are kept). Extra
// commands also satisfy it; a test that expects none has to settle and compare the count exactly.
bool processed(uint32_t n) {
    return wait_for([&] { return netmgr_zvmi_recorded_processed() >= n; }, 2000);
}

// Follows one call from bind to release. The command count runs on through the test: 2 after the
// start, 4 after the stop.
TEST(NetmgrWds, TheClientBindsToItsDevicesMuxAndAStartBecomesCommands) {
    run([](Env &env) {
        DataServices &data = env.services.data();
        zvmi_client_type h = 0;
        ASSERT_EQ(netmgr_wds_init("rmnet_data0", &h, kLinkInfo, 1), 0);
        EXPECT_EQ(data.bound_mux_ids(), std::vector<uint8_t>{1});
        // A name that does not translate opens nothing; a mux id the modem
        // refuses leaves no client open.
        zvmi_client_type bad = 0;
        EXPECT_EQ(netmgr_wds_init("eth0", &bad, kLinkInfo, 1), -1);
        EXPECT_EQ(netmgr_wds_init("rmnet_data9", &bad, kLinkInfo, 1), -1);
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(data.bound_mux_ids(), std::vector<uint8_t>{1});

        // make_unique zeroes the request, so a valid flag not set below stays 0 and marks its
        // field as absent.
        auto req = std::make_unique<wds_start_req_v01>();
        req->apn_valid = 1;
        strcpy(req->apn, "iot");
        req->ip_family_valid = 1;
        req->ip_family = 4;
        int32_t txn = -1;
        ASSERT_EQ(netmgr_wds_start_nw_if(h, req.get(), kLinkInfo, &txn), 0);
        EXPECT_GT(txn, 0);
        // The test set none of these four fields: the start writes them into the caller's own
        // request before sending it.
        EXPECT_EQ(req->call_type_valid, 1);
        EXPECT_EQ(req->call_type, 1u);
        EXPECT_EQ(req->by_apn, 1);
        EXPECT_EQ(req->ep.ep_type, 5u);
        // The answer (kind 2) and the connected indication (kind 1).
        ASSERT_TRUE(processed(2));
        // Copies are kept in the order of processing, so the answer is at index 0 and the
        // connected indication at index 1.
        const netmgr_cmd *rsp = netmgr_zvmi_recorded_cmd(0);
        const netmgr_cmd *ind = netmgr_zvmi_recorded_cmd(1);
        ASSERT_NE(rsp, nullptr);
        EXPECT_EQ(rsp->msg_kind, NETMGR_MSG_WDS_ASYNC_RSP);
        EXPECT_EQ(rsp->msg_id, ZVMI_WDS_START_NET_REQ);
        EXPECT_EQ(rsp->link_info, kLinkInfo);
        wds_start_resp_v01 sr;
        // The message is raw bytes inside the command; copying it out avoids reading it through a
        // cast pointer. The packet handle in sr is needed again for the stop.
        memcpy(&sr, rsp->msg.bytes, sizeof sr);
        EXPECT_EQ(sr.resp.result, 0);
        EXPECT_EQ(sr.mux_id, 1);
        EXPECT_EQ(ind->msg_kind, NETMGR_MSG_WDS_IND);
        EXPECT_EQ(ind->msg_id, ZVMI_WDS_PKT_SRVC_STATUS_IND);
        EXPECT_EQ(ind->link, 0);
        EXPECT_EQ(ind->sm_instance, 0);
        wds_pkt_srvc_status_ind_v01 st;
        memcpy(&st, ind->msg.bytes, sizeof st);
        EXPECT_EQ(st.status.status, 2u);
        // The address is a number with its first part in the top byte: 0x0A, 0x00, 0x02, 0x0F is
        // 10.0.2.15.
        EXPECT_EQ(st.ipv4_addr, 0x0A00020Fu);

        // Answered already: abort reports success, nothing aborted.
        int aborted = 7;
        EXPECT_EQ(netmgr_wds_abort(h, txn, &aborted), 0);
        // The variable started as 7, so 0 shows that the call wrote its result even with nothing
        // to abort.
        EXPECT_EQ(aborted, 0);
        // Statistics of the call; rate control; no IPv6 address.
        wds_get_pkt_stats_resp_v01 stats{};
        EXPECT_EQ(netmgr_wds_get_pkt_stats(0, h, ZVMI_WDS_STATS_MASK, &stats), 0);
        EXPECT_EQ(stats.tx_pkts_valid, 1);
        uint32_t rates[2] = {};
        EXPECT_EQ(netmgr_wds_get_apn_rate(0, h, rates), -8);
        uint32_t splmn = 0;
        // Fails as long as the modem has no such rate; once set_splmn_rate gives it one, the same
        // client reads 77.
        EXPECT_EQ(netmgr_wds_get_splmn_rate(0, h, &splmn), -1);
        data.set_splmn_rate(77);
        EXPECT_EQ(netmgr_wds_get_splmn_rate(0, h, &splmn), 0);
        EXPECT_EQ(splmn, 77u);
        wds_get_ipv6_ext_resp_v01 ext{};
        // Having no address is not a failure here: the call returns 0 and the absence shows in
        // list_valid, so a caller must test that flag before using the list.
        EXPECT_EQ(netmgr_wds_get_ipv6_ext(0, h, &ext), 0);
        EXPECT_EQ(ext.list_valid, 0);
        EXPECT_EQ(netmgr_wds_set_xfer_status(0, h, -1), 0);
        EXPECT_EQ(netmgr_wds_register_bearer_reports(h), 0);

        // Stop, asynchronously: its answer and the disconnected indication.
        int32_t stop_txn = -1;
        ASSERT_EQ(netmgr_wds_stop_nw_if(0, h, sr.pkt_handle, 1, kLinkInfo, &stop_txn), 0);
        // Two commands from the start plus the stop's answer and its indication make 4; the answer
        // is at index 2.
        ASSERT_TRUE(processed(4));
        EXPECT_EQ(netmgr_zvmi_recorded_cmd(2)->msg_id, ZVMI_WDS_STOP_NET_REQ);
        EXPECT_EQ(netmgr_zvmi_recorded_cmd(2)->msg_kind, NETMGR_MSG_WDS_ASYNC_RSP);
        EXPECT_TRUE(data.calls().empty());
        // The call is already gone, so stopping the same packet handle again is refused. With 0 in
        // place of 1 and no transaction pointer, the refusal is the return value itself.
        EXPECT_EQ(netmgr_wds_stop_nw_if(0, h, sr.pkt_handle, 0, kLinkInfo, nullptr), -1);
        EXPECT_EQ(netmgr_wds_release(0, h), 0);
        // The first release gave the handle up, so a second one on it is an error and not a silent
        // success.
        EXPECT_EQ(netmgr_wds_release(0, h), -1);
    });
}

// Keeps the recorded count at 0 through an aborted start and a run of unusable messages, then
// shows that the same client still delivers good ones.
TEST(NetmgrWds, AStartNotAnsweredYetIsAbortedAndBadModemMessagesPostNothing) {
    run([](Env &env) {
        DataServices &data = env.services.data();
        zvmi_client_type h = 0;
        ASSERT_EQ(netmgr_wds_init("rmnet_data0", &h, kLinkInfo, 1), 0);
        // Set before the start, so that the modem takes the call in but withholds its answer and
        // the abort finds a transaction still open.
        data.hold_starts(true);
        auto req = std::make_unique<wds_start_req_v01>();
        int32_t txn = -1;
        ASSERT_EQ(netmgr_wds_start_nw_if(h, req.get(), kLinkInfo, &txn), 0);
        // Waits until the request has reached the modem, so the abort meets a start that is held
        // there and not one still on its way.
        ASSERT_TRUE(wait_for([&] { return data.calls().size() == 1; }, 2000));
        int aborted = 0;
        EXPECT_EQ(netmgr_wds_abort(h, txn, &aborted), 0);
        EXPECT_EQ(aborted, 1);
        // Nothing is left to release: the abort also removed the held start at the modem, so no
        // late answer can disturb the counts below.
        EXPECT_EQ(data.release_starts(), 0u);

        // Indications that do not decode, or that are not the manager's,
        // and answers without a link or with a transport error: nothing
        // posted; the next good one is.
        const uint8_t short_addr[] = {0x01, 5, 0, 2, 0, 0, 0, 0, 0x17, 3, 0, 1, 2, 3};
        // Each field is a tag byte, a two-byte length with the low byte first, then the value. Tag
        // 0x17 here has length 3 and three bytes, consistent in itself but one byte short of an
        // IPv4 address.
        netmgr_wds_ind_cb(h, ZVMI_WDS_PKT_SRVC_STATUS_IND, short_addr, sizeof short_addr, kLinkInfo);
        const uint8_t bad_status[] = {0x01, 4, 0, 2, 0, 0, 0};
        // The first field is 4 bytes long where the good message further down has 5.
        netmgr_wds_ind_cb(h, ZVMI_WDS_PKT_SRVC_STATUS_IND, bad_status, sizeof bad_status, kLinkInfo);
        const uint8_t past_end[] = {0x01, 5, 0, 2, 0, 0, 0, 0, 0x20, 4, 0, 1};
        // The last field announces 4 bytes but one is left in the message; the decoder has to stop
        // at the given size.
        netmgr_wds_ind_cb(h, ZVMI_WDS_PKT_SRVC_STATUS_IND, past_end, sizeof past_end, kLinkInfo);
        netmgr_wds_ind_cb(h, 0x55, short_addr, sizeof short_addr, kLinkInfo);
        // The block comes from NETMGR_MALLOC and is not freed here, since it is handed over with
        // the answer. Its bytes are not set: the error code alone must rule the answer out.
        netmgr_wds_async_cb(h, ZVMI_WDS_START_NET_REQ, NETMGR_MALLOC(sizeof(wds_start_resp_v01)),
                            sizeof(wds_start_resp_v01), kLinkInfo, ZVMI_TIMEOUT_ERR);
        netmgr_wds_async_cb(h, ZVMI_WDS_START_NET_REQ, NETMGR_MALLOC(sizeof(wds_start_resp_v01)),
                            sizeof(wds_start_resp_v01), nullptr, ZVMI_NO_ERR);
        // Link and error code are good this time, yet an answer to a statistics request is still
        // not turned into a command.
        netmgr_wds_async_cb(h, ZVMI_WDS_GET_PKT_STATS_REQ, NETMGR_MALLOC(8), 8, kLinkInfo, ZVMI_NO_ERR);
        // Sleeps 5 x 19200 = 96000 ticks of virtual time so that the lower-priority command thread
        // gets to run. Without this, a count of 0 would prove nothing.
        netmgr_test::settle();
        EXPECT_EQ(netmgr_zvmi_recorded_processed(), 0u);
        const uint8_t ok[] = {0x01, 5, 0, 1, 0, 0, 0, 0, 0x12, 1, 0, 6};
        // Well formed: a 5-byte status field starting with 1, then a one-byte field holding 6,
        // which come back below as status and ip_family.
        netmgr_wds_ind_cb(h, ZVMI_WDS_PKT_SRVC_STATUS_IND, ok, sizeof ok, kLinkInfo);
        ASSERT_TRUE(processed(1));
        wds_pkt_srvc_status_ind_v01 st;
        memcpy(&st, netmgr_zvmi_recorded_cmd(0)->msg.bytes, sizeof st);
        EXPECT_EQ(st.status.status, 1u);
        EXPECT_EQ(st.ip_family, 6);
        // An event report and the on-demand indications arrive as commands too.
        data.hold_starts(false);
        int32_t txn2 = -1;
        ASSERT_EQ(netmgr_wds_start_nw_if(h, req.get(), kLinkInfo, &txn2), 0);
        // One indication from above plus the new start's answer and connected indication make 3.
        ASSERT_TRUE(processed(3));
        EXPECT_EQ(data.event_report(0, {5, 6, 700, 800, 0, 1}), 1u);
        EXPECT_EQ(data.xfer_status(1), 1u);
        EXPECT_EQ(data.rate_change(100, 200), 1u);
        // Three indications on top of 3 commands: the event report is at index 3, the transfer
        // status at 4 and the rate change at 5.
        ASSERT_TRUE(processed(6));
        wds_event_report_ind_v01 ev;
        memcpy(&ev, netmgr_zvmi_recorded_cmd(3)->msg.bytes, sizeof ev);
        EXPECT_EQ(netmgr_zvmi_recorded_cmd(3)->msg_id, ZVMI_WDS_EVENT_REPORT_IND);
        EXPECT_EQ(ev.rx_bytes, 800u);
        EXPECT_EQ(ev.rx_dropped, 1u);
        EXPECT_EQ(netmgr_zvmi_recorded_cmd(5)->msg_id, ZVMI_WDS_RATE_CHANGE_IND);
        netmgr_wds_release(0, h);
    });
}

}  // namespace

#include "netmgr_zvmi_nipd.h"

namespace {

// The modem's service sends uplink data back as a downlink, so one uplink of the largest size
// tests both directions.
TEST(NetmgrNipd, SixteenKilobytesComeBackAsOneCommandAndSuspensionGivesMinus2) {
    run([](Env &env) {
        DataServices &data = env.services.data();
        zvmi_client_type h = 0;
        ASSERT_EQ(netmgr_nipd_init("rmnet_data0", &h, kLinkInfo, 1), 0);
        EXPECT_EQ(netmgr_nipd_register_ind(h), 0);
        EXPECT_EQ(netmgr_nipd_bind(1, h), 0);
        EXPECT_EQ(netmgr_nipd_bind(9, h), -1);
        uint32_t interconnect = 0;
        EXPECT_EQ(netmgr_nipd_get_capability(h, &interconnect), 0);
        EXPECT_EQ(interconnect, DataServices::kInterconnect);
        auto ul = std::make_unique<nipd_uplink_req_v01>();
        ul->data_len = ZVMI_NIPD_DATA_MAX;
        // Since 31 is odd, the pattern repeats after 256 bytes and not sooner: byte 0 is 7, byte 8
        // is 255, byte 9 wraps to 30. A lost or shifted piece therefore shows in the comparison,
        // unless it is a multiple of 256 bytes.
        for (uint32_t i = 0; i < ul->data_len; ++i) ul->data[i] = uint8_t(i * 31 + 7);
        ASSERT_EQ(netmgr_nipd_send_uplink(h, ul.get()), 0);
        ASSERT_TRUE(processed(1));
        EXPECT_EQ(netmgr_zvmi_recorded_cmd(0)->msg_kind, NETMGR_MSG_NIPD_IND);
        EXPECT_EQ(netmgr_zvmi_recorded_cmd(0)->nipd_msg_id, ZVMI_NIPD_DOWNLINK_IND);
        const uint8_t *dl = nullptr;
        // The bytes must be fetched this way: the recorder frees the indication after copying its
        // data and clears the pointer in the kept command.
        ASSERT_EQ(netmgr_zvmi_recorded_dl(&dl), ZVMI_NIPD_DATA_MAX);
        EXPECT_EQ(memcmp(dl, ul->data, ZVMI_NIPD_DATA_MAX), 0);
        nipd_get_stats_resp_v01 stats{};
        EXPECT_EQ(netmgr_nipd_get_stats(h, &stats), 0);
        EXPECT_EQ(stats.tx_pkts, 1u);
        data.set_nipd_suspended(true);
        // Suspension has its own code, so a caller can tell it from the general failure -1.
        EXPECT_EQ(netmgr_nipd_send_uplink(h, ul.get()), -2);
        ul->data_len = ZVMI_NIPD_DATA_MAX + 1;   // never leaves this side
        // The service is still suspended, yet the result is -1 and not -2: the length is checked
        // before anything is sent.
        EXPECT_EQ(netmgr_nipd_send_uplink(h, ul.get()), -1);
        // A downlink that does not decode, or another message: nothing posted.
        const uint8_t too_long[] = {0x01, 4, 0, 0xFF, 0xFF, 1, 2};
        // The field is 4 bytes long, but the data length inside it says 0xFFFF = 65535 with two
        // bytes behind it. Trusting that number would read far past the message.
        netmgr_nipd_ind_cb(h, ZVMI_NIPD_DOWNLINK_IND, too_long, sizeof too_long, kLinkInfo);
        netmgr_nipd_ind_cb(h, 0x99, too_long, sizeof too_long, kLinkInfo);
        netmgr_test::settle();
        // Still the one command from the echoed uplink.
        EXPECT_EQ(netmgr_zvmi_recorded_processed(), 1u);
        EXPECT_EQ(netmgr_nipd_release(0, h), 0);

        zvmi_client_type dins = 0;
        ASSERT_EQ(netmgr_dins_init("rmnet_data0", &dins), 0);
        uint8_t addr[16] = {};
        // The 2 asked for comes back in byte 14 of the address; 0 is refused below.
        EXPECT_EQ(netmgr_dins_get_ipv6(dins, 2, addr), 0);
        EXPECT_EQ(addr[0], 0xFE);
        EXPECT_EQ(addr[14], 2);
        EXPECT_EQ(netmgr_dins_get_ipv6(dins, 0, addr), -1);
        EXPECT_EQ(netmgr_dins_release(0, dins), 0);
    });
}

}  // namespace

#include "netmgr_zvmi_dpm.h"

namespace {

// Counts attempts as the modem received them, including those it failed, whereas ports_opened
// counts successes.
size_t port_open_requests(DataServices &data) {
    size_t n = 0;
    for (const modem_svc::Header &h : data.dpm().requests()) n += h.msg == ZVMI_DPM_OPEN_PORT_REQ;
    return n;
}

// Two failed opens and one that succeeds give 3 requests but one opened port, all before
// netmgr_dpm_init returns.
TEST(NetmgrDpm, WithThePortMapperPresentThePortOpensAtOnceAndFailuresAreRetried) {
    run([](Env &env) {
        DataServices &data = env.services.data();
        data.fail_port_opens(2);
        ASSERT_EQ(netmgr_dpm_init(), 0);
        EXPECT_EQ(netmgr_dpm_ports_open(), 1);
        EXPECT_EQ(data.ports_opened(), 1u);
        EXPECT_EQ(port_open_requests(data), 3u);
        // Opening again first "closes" (only logged) and opens once more.
        EXPECT_EQ(netmgr_dpm_port_open(), 0);
        EXPECT_EQ(data.ports_opened(), 2u);
    });
}

TEST(NetmgrDpm, StartUpWaitsForThePortMapperToArrive) {
    run([](Env &env) {
        DataServices &data = env.services.data();
        data.dpm().withdraw();
        // The withdrawal takes time to reach this side; starting earlier could still find the old
        // service and open the port at once.
        ASSERT_TRUE(wait_for([&] { return !ipc_router_test::image_knows(data.dpm().router_name()); }, 2000));
        // The start-up on a thread of its own; it waits.
        static volatile int result;
        // The thread's function is a lambda without captures, so that it converts to a plain
        // function pointer; the result must be static for it to be reached. It is set on every run
        // because a static keeps its value, and 99 means the start-up has not returned.
        result = 99;
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "dpm_start");
        zvrt_thread_attr_set_priority(&attr, 149);
        zvrt_thread_attr_set_stack_size(&attr, 8192);
        zvrt_thread t{};
        ASSERT_EQ(zvrt_thread_create(&t, &attr, [](void *) { result = netmgr_dpm_init(); }, nullptr), 0);
        netmgr_test::settle();
        zvmi_test::sleep_ms(100);
        EXPECT_EQ(result, 99);
        // No request went out while the service was away, so the start-up is waiting and not
        // trying and failing.
        EXPECT_EQ(port_open_requests(data), 0u);
        data.dpm().publish();
        ASSERT_TRUE(wait_for([&] { return result == 0; }, 2000));
        EXPECT_EQ(data.ports_opened(), 1u);
        EXPECT_EQ(port_open_requests(data), 1u);
    });
}

}  // namespace

#include "netmgr_zvmi_dp.h"

namespace {

TEST(NetmgrDataPath, TheDataFormatIsSetOnceAndAnotherDownlinkAggregationFailsIt) {
    run([](Env &env) {
        DataServices &data = env.services.data();
        // The modem answers 9 where the manager asks for 5. The configured flag must stay 0, or
        // the next call would skip the setup.
        data.answer_dl_agg(9);
        EXPECT_EQ(netmgr_call_config_data_format(), -1);
        EXPECT_EQ(netmgr_g.data_format_configured, 0);
        data.answer_dl_agg(std::nullopt);
        EXPECT_EQ(netmgr_call_config_data_format(), 0);
        EXPECT_EQ(netmgr_g.data_format_configured, 1);
        const auto fmt = data.data_format().values;
        EXPECT_EQ(fmt.size(), 3u);   // QoS 0, uplink and downlink aggregation 5, nothing else
        EXPECT_EQ(fmt.at(ZVMI_WDA_TLV_QOS), 0u);
        EXPECT_EQ(fmt.at(ZVMI_WDA_TLV_UL_AGG), 5u);
        EXPECT_EQ(fmt.at(ZVMI_WDA_TLV_DL_AGG), 5u);
        // Once per boot: no further request.
        const size_t before = data.wda().requests().size();
        EXPECT_EQ(netmgr_call_config_data_format(), 0);
        // The second success came from the flag alone; the modem saw no new request.
        EXPECT_EQ(data.wda().requests().size(), before);
        uint32_t dgrams = 0, size = 0;
        EXPECT_EQ(netmgr_wda_get_ul_agg_params("rmnet_data0", &dgrams, &size), 0);
        EXPECT_EQ(dgrams, ZVMI_WDA_UL_MAX_DGRAMS);
        EXPECT_EQ(size, ZVMI_WDA_UL_MAX_SIZE);
        wda_set_zvmap_req_v01 map{1, 1, 0, {}};
        wda_set_zvmap_resp_v01 mresp{};
        EXPECT_EQ(netmgr_wda_set_zvmap_settings("rmnet_data0", &map, &mresp), 0);
        netmgr_g.data_format_configured = 0;
    });
}

TEST(NetmgrDataPath, PdnSharingRulesAreTcpAndUdpToTheReservedPorts) {
    run([](Env &env) {
        DataServices &data = env.services.data();
        zvmi_client_type h = 0;
        ASSERT_EQ(netmgr_dfs_init("rmnet_data0", &h, kLinkInfo, 1), 0);
        EXPECT_EQ(netmgr_dfs_bind(1, h, 4), 0);
        // The last argument is the IP version, and 5 is refused.
        EXPECT_EQ(netmgr_dfs_bind(1, h, 5), -1);
        netmgr_pdn_filter_result out{};
        ASSERT_EQ(netmgr_iface_add_shared_pdn_filter_util(0, h, 4, 50000, 999, &out), 0);
        EXPECT_EQ(out.count, 2u);
        const std::vector<DataServices::Rule> rules = data.rules();
        ASSERT_EQ(rules.size(), 2u);
        // 6 is TCP and 17 is UDP, the protocol numbers of the IP header. The rules are added in
        // that order.
        EXPECT_EQ(rules[0].protocol, 6u);
        EXPECT_EQ(rules[1].protocol, 17u);
        for (const DataServices::Rule &r : rules) {
            EXPECT_EQ(r.ip_version, 4);
            EXPECT_EQ(r.mask, 2u);
            EXPECT_EQ(r.dst_port, 50000);
            EXPECT_EQ(r.dst_range, 999);
            EXPECT_FALSE(r.exception);
        }
        // The result keeps the handles twice, in handles and in entries, both in the order of the
        // modem's rules. They are what a later removal needs.
        EXPECT_EQ(out.handles[0], rules[0].handle);
        EXPECT_EQ(out.entries[1].handle, rules[1].handle);
        EXPECT_EQ(netmgr_iface_add_shared_pdn_filter_util(0, h, 5, 50000, 999, &out), -1);
        dfs_remove_filters_req_v01 rm{};
        rm.handles_len = 2;
        rm.handles[0] = out.handles[0];
        rm.handles[1] = out.handles[1];
        EXPECT_EQ(netmgr_dfs_remove_filters(0, h, &rm), 0);
        // An empty list also shows that the refused request for version 5 left no rule behind.
        EXPECT_TRUE(data.rules().empty());
        // The handles are used up: removing them again is an error.
        EXPECT_EQ(netmgr_dfs_remove_filters(0, h, &rm), -1);
        EXPECT_EQ(netmgr_dfs_release(0, h), 0);
    });
}

}  // namespace
