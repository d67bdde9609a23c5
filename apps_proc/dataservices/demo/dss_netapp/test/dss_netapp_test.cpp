// The dss_netapp rows' work over the network manager, which runs against
// the modem's data services over the real router: a call taken, set,
// started, queried and stopped by hand, the table's limits, non-IP data
// against the call's limit and exception filters.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "dss_netapp.h"
#include "memheap.h"
#include "modem_data.h"
#include "netmgr.h"
#include "netmgr_testing.h"
#include "zvapi_dss.h"
#include "zvcli.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;

// Held for every touch of g_out, because call events print their text while the test thread is
// polling for it with wait_for.
std::mutex g_out_lock;
std::string g_out;

// Appends exactly length characters and doesn't rely on a terminator. Carriage returns are
// dropped, so the expected texts below need only "\n".
void observe(const char *text, uint32_t length, void *) {
    std::lock_guard<std::mutex> held(g_out_lock);
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
}
// Hands back a copy made under the lock, so a caller can search or stream it while more output
// arrives.
std::string out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    return g_out;
}
void clear_out() {
    std::lock_guard<std::mutex> held(g_out_lock);
    g_out.clear();
}
// Looks for the text anywhere in what was captured since the last clear_out, so other lines around
// it don't matter. An empty text would match any output, which is why run_cases treats ""
// separately.
bool printed(const std::string &text) { return out().find(text) != std::string::npos; }

using work_fn = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);

// Runs the work function on words as the console hands them over (heap
// texts with their integer values) and checks that it released them.
int32_t call(work_fn fn, const std::vector<std::string> &words, uint32_t app = 0) {
    // The function under test gets a pointer into this vector and must free each word and set its
    // text to null, on its failure paths as well as on success.
    std::vector<zvcli_parameter> p;
    for (const std::string &w : words) {
        zvcli_parameter q{strdup(w.c_str()), 0, 0};
        q.value_valid = zvcli_parse_integer(q.text, &q.value);
        p.push_back(q);
    }
    // An empty list is passed as a null pointer with count 0, because data() of an empty vector
    // has no guaranteed value.
    const int32_t rc = fn(uint32_t(p.size()), p.empty() ? nullptr : p.data(), app);
    // Iterates by reference over the same entries the function worked on, so its changes show
    // here. A released word is null and free does nothing. A word left behind fails the check and
    // is then freed here, so a failing case doesn't leak as well. A function that frees a word
    // must therefore also null it.
    for (auto &q : p) {
        EXPECT_EQ(q.text, nullptr) << "a word was not released";
        free(q.text);
    }
    return rc;
}

// One console command with its expected outcome. The two text pointers are not owned, so what they
// point to has to live until run_cases returns.
struct Case {
    const char *what;
    work_fn fn;
    std::vector<std::string> words;
    int32_t result;
    const char *printed;   // "" : nothing at all
};

// Runs the cases in order against the same call table, so a later case may depend on what an
// earlier one set up. Output is cleared before each case, not after the last one, so once this
// returns g_out still holds the last command's text plus any event that followed it. The waits
// after StartCall and StopCall rely on that.
void run_cases(const std::vector<Case> &cases, uint32_t app) {
    for (const Case &c : cases) {
        clear_out();
        // A mismatch is recorded without stopping, so the remaining cases still run and the
        // captured output is shown with the case's label.
        EXPECT_EQ(call(c.fn, c.words, app), c.result) << c.what << "\n" << out();
        if (c.printed[0] == 0) EXPECT_EQ(out(), "") << c.what;
        else EXPECT_TRUE(printed(c.printed)) << c.what << "\n" << out();
    }
}

void start_chip(Env &env) {
    // Waits until the router knows each data service by name before the network manager is set up
    // below.
    for (modem_svc::Service *s : env.services.data().all())
        ASSERT_TRUE(wait_for([&] { return ipc_router_test::image_knows(s->router_name()); }, 2000));
    netmgr_set_iface_ops(netmgr_testing_accepting_iface_ops(0x7000));
    netmgr_dss(0);
    // Installed last, so capture begins only after the setup calls above have returned.
    zvcli_output_observer_set(observe, nullptr);
}

// The index here counts from 0 while the console words count from 1: the call named "2" on the
// console is index 1 here.
bool status_is(uint32_t app, uint32_t index, const char *status) {
    return strcmp(dss_netapp_call_status(app, index), status) == 0;
}

// Every call of this test's tables; both applications in one process.
TEST(DssNetapp, CallsByHandTableLimitsNonIpAndFilters) {
    // The whole lambda is one sequence over shared tables. On application 0, index 1 carries the
    // IPv4 call and index 2 later the non-IP one; on application 1, index 1 carries the v4v6 call.
    // Moving a step changes which indexes are free for those after it.
    zvmi_test::run([](Env &env) {
        start_chip(env);
        // One word over-long for the APN check. Its case also passes profile 1500 and expects
        // "3GPP2 profile to 500", that is 1500 - 1000, while profile 1 is reported unchanged as a
        // 3GPP profile.
        const std::string apn151(151, 'a');
        // The refusals come before the good SetParams, which shows that a rejected technology,
        // family or APN leaves handle 1 usable. ReleaseHandle is tried with 0 and 21, the values
        // just outside 1 to 20. MTUSize wants its family word in capitals, unlike SetParams, so
        // "v4" is refused here and "V4" accepted later.
        run_cases({
                      {"before InitTest", dss_get_handle, {}, 1, "dss lib not initialized!! \n"},
                      {"list before InitTest", dss_list_handles, {}, 1, "dss lib not initialized!! \n"},
                      {"InitTest", dss_init_test, {}, 0, ""},
                      {"second InitTest", dss_init_test, {}, 1, "dss lib already initialized!! \n"},
                      {"no handles", dss_list_handles, {}, 0, "No handles !!\n"},
                      {"GetHandle with a word", dss_get_handle, {"1"}, 2, ""},
                      {"GetHandle", dss_get_handle, {}, 0,
                       "Call handle is created at index 1!!\nSet parameter for this handle!!\n"},
                      {"ReleaseHandle 0", dss_release_handle, {"0"}, 1, "Call handle is not released!!\n"},
                      {"ReleaseHandle 21", dss_release_handle, {"21"}, 1, "Call handle is not released!!\n"},
                      {"SetParams index word", dss_set_params, {"x", "umts", "v4", "1", "internet"}, 1,
                       "Call index not valid!! \n"},
                      {"SetParams free entry", dss_set_params, {"2", "umts", "v4", "1", "internet"}, 1,
                       "Call index is invalid or call handle is invalid\n"},
                      {"SetParams bad tech", dss_set_params, {"1", "lte", "v4", "1", "internet"}, 1,
                       "Invalid call technology requested, failed to set the call technology!"},
                      {"SetParams bad family", dss_set_params, {"1", "umts", "v5", "1", "internet"}, 1,
                       "Invalid family type requested, failed to set the family!"},
                      {"SetParams 151-character APN", dss_set_params, {"1", "umts", "v4", "1500", apn151}, 1,
                       "Setting 3GPP2 profile to 500!!\nAPN length should be less than 150 !!"},
                      {"SetParams", dss_set_params, {"1", "umts", "v4", "1", "internet"}, 0,
                       "Setting tech to UMTS!!\nSetting family to IPV4!!\nSetting 3GPP profile to 1!!\nSetting apn "
                       "to internet!!\n"},
                      {"MTUSize lower-case family", dss_mtu_size, {"1", "v4"}, 1, "Invalid IP family!"},
                      {"CallEndReason unknown family", dss_call_end_reason, {"1", "v5"}, 2,
                       "Not a valid family type \n"},
                      {"Set_transfer_status 3", dss_set_transfer_status, {"1", "3"}, 1, "Invalid Status \n 3 "},
                      {"StartCall", dss_start_call, {"1"}, 0, "DSS_TEST_MAIN !!\nCall Created !!\n"},
                  },
                  0);
        // StartCall returns before the connection is up. The event text and the status are waited
        // for separately, as seeing one doesn't prove that the other is already there.
        ASSERT_TRUE(wait_for([] { return printed("dss_test_cb NET_IS_CONN evt!!\n"); }, 3000)) << out();
        ASSERT_TRUE(wait_for([] { return status_is(0, 0, "connected"); }, 3000));
        // Only the first entry of application 0 is taken. The neighbouring entry and the other
        // application's table must still give 0, the value for no handle.
        EXPECT_NE(dss_netapp_get_handle(0, 0), 0u);
        EXPECT_EQ(dss_netapp_get_handle(0, 1), 0u);
        EXPECT_EQ(dss_netapp_get_handle(1, 0), 0u);
        // A mistyped option such as "-upd" gives 2, while a bad address or filter index gives 1.
        // Index 255 is one past the last slot, and index 1 is in range but was never filled. The
        // final delete empties slot 0 again, which the fill loop below needs.
        run_cases({
                      {"ListHandles", dss_list_handles, {}, 0,
                       " 1 Tech: UMTS   Family: IPV4 Profile: 1 APN internet Call status [connected]\n"},
                      {"GetIPAddress", dss_get_ip_address, {"1"}, 0, "V4 ip address is 10.0.2.15 \n"},
                      {"IPAddressCnt", dss_ip_address_count, {"1"}, 0, "IP address count is 1\n"},
                      {"MTUSize", dss_mtu_size, {"1"}, 0, "MTU is 1500 \n"},
                      {"MTUSize V4", dss_mtu_size, {"1", "V4"}, 0, "MTU is 1500 \n"},
                      {"MTUSize V6 of a v4 call", dss_mtu_size, {"1", "V6"}, 1,
                       "Failed to obtain the MTU information!!"},
                      {"GetPktStats", dss_get_pkt_stats, {"1"}, 0, " Packet stats for bytes_rx = "},
                      {"ResetPktStats", dss_reset_pkt_stats, {"1"}, 0, " Packet stats reset successfully\n"},
                      {"DeviceName", dss_device_name, {"1"}, 0, "Device name is "},
                      {"Set_transfer_status", dss_set_transfer_status, {"1", "1"}, 0,
                       "\n Successfully set the status \n"},
                      {"AddEXIPFilters -upd", dss_add_ex_ip_filters,
                       {"1", "-v4", "0", "0", "0", "0", "-upd", "0", "0", "5683", "0"}, 2,
                       "Invalid option - not supported!!\n"},
                      {"AddEXIPFilters bad address", dss_add_ex_ip_filters,
                       {"1", "-v4", "10.0.x", "255.0.0.0", "0", "0", "-udp", "0", "0", "5683", "0"}, 1,
                       "Incorrect IPv4 source address 10.0.x\n"},
                      {"AddEXIPFilters", dss_add_ex_ip_filters,
                       {"1", "-v4", "0", "0", "10.0.2.2", "255.255.255.255", "-udp", "0", "0", "5683", "0"}, 0,
                       "Added filters for MO exception IP filters\nAdded MO exception IP filter rule at index(0x0)!!\n"},
                      {"DelEXIPFilters 255", dss_del_ex_ip_filters, {"1", "255"}, 1,
                       "Invalid filter index passed to remove filter rule(255)!!\n"},
                      {"DelEXIPFilters never filled", dss_del_ex_ip_filters, {"1", "1"}, 1,
                       "Invalid filter index passed to remove filter rule(1)!!\n"},
                      {"DelEXIPFilters", dss_del_ex_ip_filters, {"1", "0"}, 0,
                       "Removed filters for MO exception IP filters at index (0)\n"},
                  },
                  0);
        // The call's filter table holds 255: the 256th add is refused before
        // the modem is asked.
        for (int i = 0; i < 255; ++i) {
            // The ports run from 1000 to 1254, so no two rules are the same. All 255 adds fit only
            // because the earlier rule was deleted; with it still in place the last one would be
            // refused.
            ASSERT_EQ(call(dss_add_ex_ip_filters,
                           {"1", "-v4", "0", "0", "10.0.2.2", "255.255.255.255", "-tcp", "0", "0",
                            std::to_string(1000 + i), "0"}),
                      0)
                << i << "\n"
                << out();
        }
        // Deleting index 254 proves that the fill reached the last slot. StopCall comes last so
        // that the text of its disconnect event stays captured for the check after the wait.
        run_cases({
                      {"256th AddEXIPFilters", dss_add_ex_ip_filters,
                       {"1", "-v4", "0", "0", "0", "0", "-udp", "0", "0", "9", "0"}, 1,
                       "Adding filter rule not allowed - maximum limit reached\n"},
                      {"DelEXIPFilters last slot", dss_del_ex_ip_filters, {"1", "254"}, 0,
                       "Removed filters for MO exception IP filters at index (254)\n"},
                      {"SendNIPData on a free entry", dss_send_nip_data, {"3", "1", "10", "nonip"}, 1,
                       "Call index is invalid or call handle is invalid!\n"},
                      {"StopCall", dss_stop_call, {"1"}, 0, "Call Stopped !!\n"},
                  },
                  0);
        ASSERT_TRUE(wait_for([] { return status_is(0, 0, "idle"); }, 3000)) << out();
        // Checked without a wait of its own, so the event text has to be out by the time the
        // status reads idle.
        EXPECT_TRUE(printed("dss_test_cb NET_NO_NET evt!!\n"));

        // The table's limit: 20 calls, the 21st refused without a failure.
        for (int i = 2; i <= 20; ++i) ASSERT_EQ(call(dss_get_handle, {}), 0) << i;
        // Index 1 still belongs to the stopped call, so the 19 handles taken above bring the table
        // to 20. The refusal prints its message but returns 0.
        run_cases({{"21st GetHandle", dss_get_handle, {}, 0, "Max call handle already allocated."}}, 0);
        for (int i = 2; i <= 20; ++i) ASSERT_EQ(call(dss_release_handle, {std::to_string(i)}), 0) << i;
        // Index 2 is the lowest free entry after the releases. Its listing shows no technology,
        // family or APN and profile 0, so nothing remains from an earlier use. The non-IP call
        // below uses this handle.
        run_cases({{"taken again", dss_get_handle, {}, 0, "Call handle is created at index 2!!\n"},
                   {"empty after release", dss_list_handles, {}, 0,
                    " 2 Tech:    Family:  Profile: 0 APN  Call status [idle]\n"}},
                  0);

        // A v4v6 call on the other application: both blocks, the IPv6 one
        // from the second record.
        run_cases({
                      {"InitTest app 1", dss_init_test, {}, 0, ""},
                      {"GetHandle app 1", dss_get_handle, {}, 0, "Call handle is created at index 1!!\n"},
                      {"SetParams v4v6", dss_set_params, {"1", "umts", "v4v6", "1", "internet"}, 0,
                       "Setting family to IPV4V6!!\n"},
                      {"StartCall with a bad family", dss_start_call, {"1", "v5"}, 1,
                       "Invalid family type requested, failed to set the family!"},
                  },
                  1);
        // The start refused for its family word has still moved the status to connecting, and the
        // StartCall that follows must be accepted from that state.
        EXPECT_TRUE(status_is(1, 0, "connecting"));
        run_cases({{"StartCall v4v6", dss_start_call, {"1", "v4v6"}, 0, "Call Created !!\n"}}, 1);
        ASSERT_TRUE(wait_for([] { return status_is(1, 0, "connected"); }, 3000)) << out();
        run_cases({{"GetIPAddress v4v6", dss_get_ip_address, {"1"}, 0, "V4 ip address is "}}, 1);
        // Reads the output of the same GetIPAddress command, as nothing has cleared it since.
        EXPECT_TRUE(printed("V6 address is ")) << out();
        // "V4V6" in capitals asks the IPv4 family only, "v4v6" both
        for (const char *word : {"V4V6", "v4v6"}) {
            // Without this the second pass would also count the first one's line and find 3
            // instead of 2.
            clear_out();
            EXPECT_EQ(call(dss_call_end_reason, {"1", word}, 1), 0);
            const std::string o = out();
            // Counts how often the marker text occurs. Each search resumes one character after the
            // previous match, so the same match isn't found again, and npos ends the loop.
            size_t lines = 0;
            for (size_t at = o.find("Call end reason type"); at != std::string::npos;
                 at = o.find("Call end reason type", at + 1))
                ++lines;
            EXPECT_EQ(lines, strcmp(word, "v4v6") == 0 ? 2u : 1u) << o;
        }
        run_cases({{"StopCall app 1", dss_stop_call, {"1"}, 0, "Call Stopped !!\n"}}, 1);
        ASSERT_TRUE(wait_for([] { return status_is(1, 0, "idle"); }, 3000)) << out();

        // A non-IP call: the call's limit accepted, one byte more refused
        // before anything is sent.
        run_cases({{"SetParams nonip", dss_set_params, {"2", "umts", "nonip", "x", "nidd"}, 0,
                    "Setting family to NONIP!!\nSetting apn to nidd!!\n"},
                   {"StartCall nonip", dss_start_call, {"2"}, 0, "Call Created !!\n"}},
                  0);
        ASSERT_TRUE(wait_for([] { return status_is(0, 1, "connected"); }, 3000)) << out();
        // The limit is read from the connected link and not fixed in the test. For an MTU of 1500
        // the words would be "1500", which must be accepted, and "1501", which must be refused.
        uint32_t mtu = 0;
        ASSERT_EQ(zvapi_DSS_Get_Link_Mtu(dss_netapp_get_handle(0, 1), &mtu), 0);
        const std::string limit = std::to_string(mtu), over = std::to_string(mtu + 1);
        // The words after the index are the packet count, the length and the type. Two packets
        // must print the success line twice, while a count of 0 succeeds and reports the
        // capability. The first case's expected text points into a temporary string that lives
        // until this whole call ends; building the list in a variable beforehand would leave that
        // pointer dangling.
        run_cases({
                      {"SendNIPData over the limit", dss_send_nip_data, {"2", "1", over, "nonip"}, 1,
                       ("Input data length greater than maximum allowed limit of " + limit + " bytes\n").c_str()},
                      {"SendNIPData bad type", dss_send_nip_data, {"2", "1", limit, "ip"}, 1,
                       "Invalid option for non-ip exception type!!\n"},
                      {"SendNIPData 0 packets", dss_send_nip_data, {"2", "0", limit, "nonip"}, 0,
                       "Maximum non-ip data capability is "},
                      {"SendNIPData at the limit", dss_send_nip_data, {"2", "2", limit, "nonip"}, 0,
                       "Non-ip UL data sent successfully!\nNon-ip UL data sent successfully!\n"},
                  },
                  0);
        // the modem echoes non-IP data: the downlink reaches the call's
        // callback, which frees it
        const std::string dl = "dss_test_cb received NIPD DL DATA of length " + limit + " bytes\n";
        // The output was last cleared before the send at the limit, so an echo that arrives before
        // this wait begins is still found.
        ASSERT_TRUE(wait_for([&] { return printed(dl); }, 3000)) << out();
        EXPECT_TRUE(printed("dss_test_cb NET_NIPD_DL_DATA evt!!\n"));
        run_cases({
                      // no IP stack on this chip: the socket is refused and nothing is left
                      {"nipdtx without a stack", dss_nipd_tx, {"2", "1", "10", "nonip", "no_sec"}, 1,
                       "Failed to create socket\n"},
                      {"nipdtx over the limit", dss_nipd_tx, {"2", "1", over, "nonip", "no_sec"}, 1,
                       "Input data length greater than maximum allowed limit of "},
                      {"nipdtx bad security word", dss_nipd_tx, {"2", "1", "10", "nonip", "tls"}, 1,
                       "Invalid option for security type!!\n"},
                      {"StopCall nonip", dss_stop_call, {"2"}, 0, "Call Stopped !!\n"},
                  },
                  0);
        // The call has to be down before the loop below releases its handle.
        ASSERT_TRUE(wait_for([] { return status_is(0, 1, "idle"); }, 3000)) << out();
        for (uint32_t app = 0; app < 2; ++app)
            for (uint32_t i = 0; i < DSS_NETAPP_CALLS; ++i) {
                // Three entries are still taken here: the first two of application 0 and the first
                // of application 1. The release word is i + 1 because the console counts from 1.
                if (dss_netapp_get_handle(app, i) != 0) {
                    EXPECT_EQ(call(dss_release_handle, {std::to_string(i + 1)}, app), 0);
                }
            }
        zvcli_output_observer_set(nullptr, nullptr);
    });
}

}  // namespace
