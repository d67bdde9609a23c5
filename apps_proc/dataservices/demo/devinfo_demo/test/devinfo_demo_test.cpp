// The "devinfo" work on the device-information service over the modem's
// services in this process: each word family as a table of words, result
// and printed text, and an indication from the modem printed by the
// application's callback.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "devinfo_demo.h"
#include "iotapp_test_chip.h"
#include "iotapp_zvmi.h"
#include "modem_data.h"
#include "zvapi_device_info.h"
#include "zvcli.h"

// Runs the devinfo command in the test process against the modem's services and compares its
// result and printed text with expected ones. The work goes through devinfo, which builds the
// words, empties the captured text and runs the command, while check walks a table of such runs.
// with_service encloses each test: it resets the device-information service, captures console
// output, and releases handles that are still open afterwards. Rows of a table run in order
// against the same live state, so a row can depend on the ones before it.
extern "C" void zvapi_device_info_testing_reset(int ready);

namespace {

using zvmi_test::Env;

// Guards g_out, because the indication test polls the captured text while the callback's output is
// still arriving.
std::mutex g_lock;
std::string g_out;
// Console output arrives as text plus length, so it is copied byte by byte without relying on a
// terminator. Carriage returns are dropped, which lets the expected strings use plain newlines.
void observe(const char *text, uint32_t length, void *) {
    std::lock_guard<std::mutex> held(g_lock);
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
}
// Returns a copy made under the lock, so a caller can search it while more text is being appended.
std::string out() {
    std::lock_guard<std::mutex> held(g_lock);
    return g_out;
}
void clear_out() {
    std::lock_guard<std::mutex> held(g_lock);
    g_out.clear();
}

// Words as the console hands them over: heap texts the work function frees
// (each slot is nulled so the test can tell).
int32_t devinfo(const std::vector<std::string> &words, uint32_t app = 0) {
    std::vector<zvcli_parameter> p;
    for (const std::string &w : words) {
        // The text must come from the heap, since the work function frees it.
        zvcli_parameter q{strdup(w.c_str()), 0, 0};
        // The parse result becomes the valid flag, so the command can tell a number such as "5"
        // from a word such as "-v1".
        q.value_valid = zvcli_parse_integer(q.text, &q.value);
        p.push_back(q);
    }
    // Emptied right before the command, so out() afterwards does not start with an earlier
    // command's text.
    clear_out();
    // No words at all are passed as count 0 with a null pointer; the first row of the first table
    // relies on this and expects the usage result 2.
    const int32_t r = devinfo_command(uint32_t(p.size()), p.empty() ? nullptr : p.data(), app);
    // Holds for refused commands as well as successful ones: the array outlives the call, so a
    // slot that still has its text shows a path that did not release it.
    for (const zvcli_parameter &q : p) EXPECT_EQ(q.text, nullptr);
    return r;
}

// The order matters: the service is reset and the observer is set before the body runs, and open
// handles are released before both are undone.
void with_service(const std::function<void(Env &)> &body) {
    iotapp_test::run([&](Env &env) {
        zvapi_device_info_testing_reset(1);
        zvcli_output_observer_set(observe, nullptr);
        body(env);
        // A test may end with an application still initialised. A non-zero handle marks that, and
        // releasing it here keeps it from reaching the next test.
        for (uint32_t app = 0; app < 2; ++app)
            if (devinfo_demo_handle(app) != 0) devinfo({"release2"}, app);
        zvcli_output_observer_set(nullptr, nullptr);
        zvapi_device_info_testing_reset(0);
    });
}

// One command run: its words, the application it runs for, the expected return value and the whole
// printed text, which is compared exactly and not as a substring.
struct Case {
    std::vector<std::string> words;
    uint32_t app;
    int32_t result;
    std::string printed;
};

// Rows are not isolated from each other; nothing is reset between them. The words are joined only
// to name the failing row in the message.
void check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        std::string all;
        for (const std::string &w : c.words) all += w + " ";
        EXPECT_EQ(devinfo(c.words, c.app), c.result) << all;
        EXPECT_EQ(out(), c.printed) << all;
    }
}

// Application 0 goes through init and release, then init2, while application 1 is never
// initialised here. Its words therefore print the "not initialized" line and still return 0.
TEST(DevinfoDemo, WordsBeforeAndAfterInit) {
    with_service([](Env &env) {
        // Expected texts are built from the identity the modem service holds, so the test does not
        // depend on particular values.
        const modem_svc::Identity id = env.services.dms().identity();
        // The row order is part of the test: "get1" fails with 1 before "init" and succeeds after
        // it, and the "get" words for application 0 need the "init2" row above them.
        check({
            {{}, 0, 2, ""},
            {{"get"}, 0, 2, ""},
            {{"set"}, 0, 2, ""},
            {{"bogus"}, 0, 2, ""},
            {{"get", "bogus"}, 0, 2, ""},
            // Application 1 before its init2: reported, and the task sees success.
            {{"get", "mode"}, 1, 0, "get_device_info2 : Device info not initialized, Please do init first \n"},
            {{"get", "app_priority"}, 1, 0,
             "get_device_info_app_priority : Device info not initialized, Please do init first \n"},
            {{"set", "mode", "-l", "1", "-v1", "2"}, 1, 0,
             "set_device_info : Device info not initialized, Please do init first \n"},
            {{"release2"}, 1, 0, "release_device_info2 : Device info not initialized, Please do init first \n"},
            {{"reset2"}, 1, 0, "reset_device_info2 : Device info not initialized, Please do init first  \n"},
            {{"get2"}, 1, 0, "get_device_info2 : Device info not initialized, Please do init first \n"},
            {{"get1"}, 0, 1, "get_device_info : zvapi_Device_Info_Get returned error -1\n"},
            {{"init", "x"}, 0, 2, "init_device_info : Usage: [-app <app_id>] init , Device Info CLI INIT command\n"},
            {{"init"}, 0, 0, "init_device_info : INIT successfull\n"},
            {{"get1"}, 0, 0, "get_device_info: " + id.modem_build + " \n"},
            {{"release"}, 0, 0, "release_device_info : RELEASED Successfully\n"},
            {{"init2"}, 0, 0, "init_device_info2 : INIT successfull\n"},
            {{"get", "imei"}, 0, 0, "get_device_info_imei: " + id.imei + " \n"},
            {{"get", "imei", "x"}, 0, 2,
             "get_device_info2 : Usage: [-app <app_id>] get imei , Device Info CLI GET2 command\n"},
            {{"get", "model", "x"}, 0, 2,
             "get_device_info2 : Usage: [-app <app_id>] get model, Device Info CLI GET2 command\n"},
            {{"get", "manu"}, 0, 0, "get_device_info_manufacturer:" + id.manufacturer + " \n"},
            {{"get", "build"}, 0, 0, "get_device_info_build_id: " + id.modem_build + " \n"},
            {{"get", "roam"}, 0, 0, "get_device_info_roaming: 0 \n"},
            {{"get", "net"}, 0, 0, "get_device_info_net_ind: 1 \n"},
            {{"get", "lac"}, 0, 1, "get_device_info_lac : returned error -1\n"},
            {{"get", "power"}, 0, 1, "get_device_info2 : zvapi_Device_Info_Get2 returned error -1\n"},
            {{"get", "app_priority"}, 0, 0,
             "get_device_info_app_priority: success \n"
             "get_device_info_app_priority: GNSS clients application prioritized on the modem\n"},
            {{"get", "loaded_tech"}, 0, 0, "get_device_info_loaded_tech: WWAN technology in pending state\n\n"},
            {{"get2"}, 0, 0, "get_device_info2: " + id.modem_build + " \n"},
        });
    });
}

// Checks the set words from both ends: the printed text, and the values that arrive in the modem's
// services.
TEST(DevinfoDemo, SetWordsAndTheirLengths) {
    with_service([](Env &env) {
        ASSERT_EQ(devinfo({"init2"}), 0);
        check({
            // Too few words: the usage (mode needs five, acq four).
            {{"set", "mode", "-l", "1", "-v1"}, 0, 2,
             "set_device_info : Usage: [-app <app_id>] set mode [-l <len>] [-v1 <val[0]>] , Device Info CLI SET "
             "command\n"},
            {{"set", "acq", "-l", "1", "-v1"}, 0, 2, "value1 is required\n"},
            {{"set", "acq", "-v1", "1", "-l"}, 0, 2, "size is required\n"},
            {{"set", "acq", "-l", "1", "-v2"}, 0, 2, "value is required\n"},
            {{"set", "acq", "-l", "5", "-v1", "1", "-v3", "3"}, 0, 0, "set_device_info_acq_order: SET successfull\n"},
        });
        // The length counts values, so 5 sends all five places. Only -v1 and -v3 were given, which
        // leaves places two, four and five at 0.
        EXPECT_EQ(env.services.nas().selection().rat_order, (std::vector<uint32_t>{1, 0, 3, 0, 0}));
        // A length past the five values kept is cut to the values given.
        check({{{"set", "acq", "-l", "9", "-v1", "7", "-v2", "8"}, 0, 0,
                "set_device_info_acq_order: SET successfull\n"}});
        // Length 9 with two values given sends just those two. The earlier five-entry order is
        // replaced, not overwritten in part.
        EXPECT_EQ(env.services.nas().selection().rat_order, (std::vector<uint32_t>{7, 8}));
        // The first row reads back the order 7, 8 set just above, so it has to stay after that
        // set.
        check({
            {{"get", "acq"}, 0, 0, "get_device_info_acq_order[0]: 7 \nget_device_info_acq_order[1]: 8 \n"},
            // "-v1" taken as the length word (no number: 0), 5 passed over.
            {{"set", "mode", "-l", "-v1", "5", "x"}, 0, 1, "Set_device_info : zvapi_Device_Info_Set returned error -1\n"},
            {{"set", "m1", "-l", "1", "-v1", "4"}, 0, 0, "set_device_info_m1band : SET successfull\n"},
            {{"set", "psm", "-l", "1", "-v1", "86400"}, 0, 0, "set_device_info_psm_timer: SET successfull\n"},
            {{"set", "app_priority"}, 0, 2,
             "set_device_info_app_priority : Usage: [-app <app_id>] set app_priority -g <0/1> , Device Info CLI GET2 "
             "command\n"},
            {{"set", "app_priority", "x", "-g"}, 0, 2, "set_device_info_app_priority: Client group is required\n"},
            {{"set", "app_priority", "-g", "1"}, 0, 0, "set_device_info_app_priority: success \n"},
            {{"set", "app_priority", "-g", "2"}, 0, 1, "set_device_info_app_priority: returned error -1\n"},
        });
        // These reads go to the modem's services directly, which shows that the sets got through
        // the device-information service and did not merely print success.
        EXPECT_EQ(env.services.nas().selection().m1_bands, 4u);
        EXPECT_EQ(env.services.dms().config().periodic_timer, 86400u);
        // The later set to 2 was refused with -1, so the priority is still the 1 set before it.
        EXPECT_EQ(env.services.dms().identity().priority, 1);
    });
}

// The application's slot holds one handle. A second "init2" replaces it without closing the first,
// which then can be reached only by a caller that kept its value.
TEST(DevinfoDemo, Init2TwiceOpensTwoHandlesAndReleaseEmptiesTheSlot) {
    with_service([](Env &) {
        ASSERT_EQ(devinfo({"init2"}), 0);
        // Saved before the second "init2", because the slot will no longer hold it.
        const zvapi_Device_Info_Hndl_t first = devinfo_demo_handle(0);
        ASSERT_EQ(devinfo({"init2"}), 0);
        const zvapi_Device_Info_Hndl_t second = devinfo_demo_handle(0);
        EXPECT_NE(first, second);
        // The first stays open in the service.
        zvapi_Device_Info_t info{};
        EXPECT_EQ(zvapi_Device_Info_Get2(first, 1, &info), 0);
        // Released by direct call: the "release2" word reaches only the handle in the slot, which
        // is now the second.
        EXPECT_EQ(zvapi_Device_Info_Release2(first), 0);
        check({{{"release2"}, 0, 0, "release_device_info2 : RELEASED Successfully\n"}});
        // Zero means an empty slot, the same test with_service uses to decide whether a release is
        // due.
        EXPECT_EQ(devinfo_demo_handle(0), 0u);
    });
}

TEST(DevinfoDemo, AnIndicationFromTheModemPrintsTheApplicationsCallback) {
    with_service([](Env &env) {
        // Installed before the handle is opened, and removed again at the end of the wait so that
        // it does not outlast this test.
        iotapp_zvmi_set_info_post(device_info_post_text);
        ASSERT_EQ(devinfo({"init2"}, 1), 0);
        // Drops the text of "init2", so the wait below sees only what follows the modem command.
        clear_out();
        ASSERT_TRUE(modem_svc::nas_cell_command(env.services.nas(), env.services.data(), "lost"));
        // The indication is not printed within the modem command's own call as far as the test
        // assumes, so the text is polled up to a limit; on a timeout the captured text is shown.
        ASSERT_TRUE(zvmi_test::wait_for(
            [] { return out().find("zvcli_device_info_cb2_app2: ZVAPI_DEVICE_INFO_TYPE_BUFFER_E buf: 0\n\n") !=
                        std::string::npos; },
            2000))
            << out();
        // Needs no wait of its own: the line with the id is printed ahead of the value line that
        // was just found.
        EXPECT_NE(out().find("device_info->id:29 -ZVAPI_DEVICE_INFO_NETWORK_IND_E \n"), std::string::npos);
        iotapp_zvmi_set_info_post(nullptr);
        // Null records name the callback.
        clear_out();
        zvcli_device_info_cb_app1(nullptr);
        zvcli_device_info_cb2_app2(1, nullptr);
        zvapi_Device_Info_t rec{};
        rec.id = 10;
        rec.type = 1;
        // Only the low word is filled: -90 is stored as 4294967206 with a high word of 0. The
        // expected "-90" shows that the callback prints the low word as a signed 32-bit number.
        rec.u.valueint.low = uint32_t(-90);
        zvcli_device_info_cb_app2(&rec);
        // The output of the three direct calls is compared as one text, so their order counts too.
        EXPECT_EQ(out(),
                  "zvcli_device_info_cb_app1: NULL == device_info\n"
                  "zvcli_device_info_cb2_app2: NULL == device_info || hndl == NULL\n"
                  "device_info->id:10 - ZVAPI_DEVICE_INFO_4G_SIG_STRENGTH_E \n"
                  "zvcli_device_info_cb_app2: ZVAPI_DEVICE_INFO_TYPE_INTEGER_E Val: -90\n\n");
    });
}

}  // namespace
