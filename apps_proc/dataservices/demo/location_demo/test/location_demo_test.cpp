// The location demo over the location interface's stand-in: clients and
// their callback sets, requests that wait for their responses, the report
// lines, the "LocTestEx" rows with their keyword/value words and geofence
// buffers, and the control tests.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "location_demo.h"
#include "location_zvapi_testing.h"
#include "zvcli.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace {

namespace stand_in = location_zvapi_test;

// Text printed since the last clear. row() clears it before each handler, but code that calls
// loc_demo directly must clear it first or an exact comparison also sees older output.
std::string g_out;
void observe(const char *text, uint32_t length, void *) {
    // The text is taken by its length, not by a terminator, and carriage returns are dropped so
    // that the expected strings can be written with a plain "\n".
    for (uint32_t i = 0; i < length; ++i)
        if (text[i] != '\r') g_out += text[i];
}

// Owns a strdup copy of each word for as long as one handler call needs it. Pass it by reference
// only: a copy would share the pointers and both destructors would free them.
struct Words {
    std::vector<zvcli_parameter> p;
    explicit Words(const std::vector<std::string> &words) {
        for (const std::string &w : words) {
            zvcli_parameter q{strdup(w.c_str()), 0, 0};
            // A parameter carries its text and, when the text parses as an integer, the number
            // too, so a handler can read either form.
            q.value_valid = zvcli_parse_integer(q.text, &q.value);
            p.push_back(q);
        }
    }
    ~Words() {
        for (auto &q : p) free(q.text);
    }
};

// Runs the row as the interpreter would, the words after its name.
int32_t row(const std::string &name, const std::vector<std::string> &words) {
    // Rows are looked up by exact name, so upper and lower case count: "locEnableVorn" and
    // "locenablewpnwwan" must be spelled as the table has them.
    const zvcli_command_group *g = loctest_group();
    for (uint32_t i = 0; i < g->row_count; ++i) {
        if (name != g->rows[i].name) continue;
        Words w(words);
        // Cleared only once the row is found, so that g_out then holds the output of this one
        // command and can be compared as a whole.
        g_out.clear();
        return g->rows[i].handler(uint32_t(w.p.size()), w.p.empty() ? nullptr : w.p.data());
    }
    // An unknown name fails the test by itself; -9 lies outside the results 0, 1 and 2 that the
    // tests expect, so the caller's comparison fails as well.
    ADD_FAILURE() << "no row " << name;
    return -9;
}

bool has(const std::string &text) { return g_out.find(text) != std::string::npos; }

template <typename F>
void in_kernel(F &&body) {
    zvrt_test::in_os_kernel(
        [&] {
            stand_in::reset();
            zvcli_init();
            zvcli_output_observer_set(observe, nullptr);
            body();
            // A failed ASSERT inside body returns only from that lambda, so this clean-up still
            // runs and the next test finds every client place free.
            for (uint32_t i = 0; i < LOC_DEMO_CLIENTS; ++i)
                if (location_demo_inited(i)) loc_demo::location_deinit(i);
            // The geofence buffers outlive a command, so they are emptied here as well; otherwise
            // a later test would start with entries in them.
            row("resetgfbuf", {});
            zvcli_output_observer_set(nullptr, nullptr);
        },
        10);
}

TEST(LocationDemo, ClientsTheirIndexesAndCallbackSets) {
    in_kernel([] {
        g_out.clear();
        // Index 4 is the first one past the valid range 0 to 3.
        EXPECT_EQ(loc_demo::location_init(4, 1), -1);
        EXPECT_EQ(g_out, "Invalid Client Index, should be between 0 and 3\n");
        g_out.clear();
        EXPECT_EQ(loc_demo::location_init(0, 0), -1);
        EXPECT_EQ(g_out, "cbmask can't be 0\n");
        // Mask 128: only the three fixed callbacks.
        ASSERT_EQ(loc_demo::location_init(1, 128), 0);
        const zvapi_Loc_Callbacks_t *cb = stand_in::callbacks_of(location_demo_client_id(1));
        ASSERT_NE(cb, nullptr);
        EXPECT_NE(cb->capabilitiesCb, nullptr);
        EXPECT_NE(cb->responseCb, nullptr);
        EXPECT_NE(cb->collectiveResponseCb, nullptr);
        EXPECT_EQ(cb->trackingCb, nullptr);
        EXPECT_EQ(cb->singleShotCb, nullptr);
        EXPECT_EQ(cb->gnssMetaDataCb, nullptr);
        EXPECT_EQ(cb->gnssNmeaCb, nullptr);
        g_out.clear();
        // A second init of the same index is refused even though its mask differs; the client must
        // be de-inited first.
        EXPECT_EQ(loc_demo::location_init(1, 1), -1);
        EXPECT_EQ(g_out, "Client at idx 1 already inited\n");
        // A row's client word: 9 reaches location_init, which refuses it; x is 0.
        EXPECT_EQ(row("locinit", {"client", "9", "cbmask", "1"}), 0);
        EXPECT_TRUE(has("Invalid Client Index, should be between 0 and 3\nLocation Init Failure !\n")) << g_out;
        // Keywords may come in any order. The word "x" is no number and reads as 0, so client 0 is
        // the one inited, which the check of location_demo_inited(0) confirms.
        EXPECT_EQ(row("locinit", {"cbmask", "9", "client", "x"}), 0);
        EXPECT_TRUE(has("Location Init Success\n")) << g_out;
        EXPECT_EQ(location_demo_inited(0), 1);
        // A missing keyword gives 2, whereas a well-formed command whose request fails gives 0 and
        // reports the failure only as text.
        EXPECT_EQ(row("locinit", {"client", "0"}), 2);
        EXPECT_EQ(g_out, "cbmask arg missing\n");
        EXPECT_EQ(row("setactiveclientidx", {"client", "2"}), 0);
        EXPECT_EQ(g_out, "Client at idx 2 is not inited, first invoke Loc Init\n");
        EXPECT_EQ(row("locdeinit", {"client", "1"}), 0);
        EXPECT_TRUE(has("Location Deinit Success\n"));
        // The second de-init finds the place already free: it prints the failure, yet the row
        // still returns 0.
        EXPECT_EQ(row("locdeinit", {"client", "1"}), 0);
        EXPECT_TRUE(has("Client at idx 1 already de-inited\nLocation Deinit Failure !\n")) << g_out;
    });
}

TEST(LocationDemo, SingleShotPrintsTheDefaultsWaitsAndPrintsThePosition) {
    in_kernel([] {
        ASSERT_EQ(row("locinit", {"client", "0", "cbmask", "9"}), 0);
        stand_in::script().give_fix = true;
        zvapi_Location_t fix{};
        fix.size = sizeof fix;
        fix.flags = 0x1f;
        // 3723000 ms are 3723 s, which is 3600 + 120 + 3, hence the hour, minute and second
        // expected in the printed time.
        fix.timestamp = 3723000;   // 01:02:03
        // A value between -1 and 0 checks that the minus sign survives when the whole part is
        // zero; the report prints five decimals, so 13.408333 becomes 13.40833.
        fix.latitude = -0.5;
        fix.longitude = 13.408333;
        fix.accuracy = 4.25f;
        stand_in::script().fix = fix;
        // Only the mandatory "lpl" is given, so each of the other settings has to announce its
        // default before the request goes out.
        EXPECT_EQ(row("locgetsingleshot", {"lpl", "0"}), 0);
        EXPECT_TRUE(has("assume accuracy (acc) = 0 (unknown)\n"
                        "assume timeout = 0 (use system default)\n"
                        "cnt arg missing, using default count of sessions 1\n"
                        "int arg missing, using default interval 60 seconds\n"
                        "LOCATION GET SINGLE SHOT\n"))
            << g_out;
        EXPECT_TRUE(has("REQUEST SUCCESS\n"));
        EXPECT_TRUE(has("\nlocation_single_shot_callback_clnt_0\nLOC API CALLBACK : SINGLE SHOT\n"
                        "Time(HH:MM:SS): 01:02:03\n"
                        "LAT: -0.50000 LON: 13.40833 ACC: 4.25\n"))
            << g_out;
        EXPECT_TRUE(has("Single shot session started, ID = 1\n")) << g_out;
        EXPECT_EQ(stand_in::script().single_shots, 1u);
        EXPECT_EQ(stand_in::script().last_single_shot.accuracyLevel, 0u);
        EXPECT_EQ(stand_in::script().last_single_shot.timeout, 0u);
        // A withheld fix: the time-out line only.
        stand_in::script().give_fix = false;
        // Even with "cnt" 0 a session is run, since its time-out line is expected below.
        EXPECT_EQ(row("locgetsingleshot", {"lpl", "1", "acc", "2", "timeout", "500", "cnt", "0"}), 0);
        EXPECT_TRUE(has("\nlocation_single_shot_callback_clnt_0\nTimeout occurred, location is invalid\n"
                        "Returned success"))
            << g_out;
        EXPECT_FALSE(has("SINGLE SHOT\nTime"));
        EXPECT_EQ(row("locgetsingleshot", {"acc", "1"}), 2);
        EXPECT_EQ(g_out, "lpl arg missing\n");
    });
}

TEST(LocationDemo, RequestRowsKeywordsAndFailures) {
    in_kernel([] {
        // Before any client: the active place is not inited.
        EXPECT_EQ(row("locstarttracking", {"tbf", "1000", "dbt", "0"}), 0);
        EXPECT_TRUE(has("Client at idx 0 is not inited\n"));
        // 4294967295 is 0xFFFFFFFF, the largest 32-bit value; it comes back as the ID when the
        // active client is not inited.
        EXPECT_TRUE(has("returned suspicious ID (4294967295)")) << g_out;
        ASSERT_EQ(row("locinit", {"client", "0", "cbmask", "31"}), 0);
        // Both "tbf" and "dbt" are mandatory. Each of the two commands leaves one out, and the
        // message names the one that is missing.
        EXPECT_EQ(row("locstartbatching", {"tbf", "1000"}), 2);
        EXPECT_EQ(g_out, "dbt arg missing, specify dbt 0 if you want time based tracking\n");
        EXPECT_EQ(row("locstartbatching", {"dbt", "1"}), 2);
        EXPECT_EQ(g_out, "tbf arg missing, specify tbf 0 if you want only distance based tracking\n");
        // tbf 1.5 is 1, -3 is 0, a letter makes 0.
        EXPECT_EQ(row("locstarttracking", {"tbf", "1.5", "dbt", "0"}), 0);
        EXPECT_TRUE(has("mininterval: 1\n")) << g_out;
        EXPECT_TRUE(has("Tracking started, ID = ")) << g_out;
        EXPECT_EQ(row("locstarttracking", {"tbf", "-3", "dbt", "0"}), 0);
        EXPECT_TRUE(has("mininterval: 0\n")) << g_out;
        EXPECT_EQ(row("locstarttracking", {"tbf", "1x", "dbt", "0"}), 0);
        EXPECT_TRUE(has("mininterval: 0\n")) << g_out;
        EXPECT_EQ(row("locstoptracking", {}), 2);
        EXPECT_EQ(g_out, "id arg missing\n");
        EXPECT_EQ(row("locstoptracking", {"id", "1"}), 0);
        EXPECT_TRUE(has("location_stop_tracking() returned success\n")) << g_out;
        // Pause, resume and modify: the engine has none of them.
        for (const char *r : {"locpausegf", "locresumegf"}) {
            EXPECT_EQ(row(r, {"1", "2"}), 0);
            EXPECT_TRUE(has("Returned failure ! (ret 9)\n")) << r << g_out;
            EXPECT_FALSE(has("REQUEST SUCCESS"));
        }
        EXPECT_EQ(row("addtogfmodifybuf", {"id", "1", "mask", "3", "res", "10", "dwell", "5"}), 0);
        // Unlike the pause and resume rows, which return 0 when the engine refuses, this row
        // returns 1.
        EXPECT_EQ(row("locmodifygf", {}), 1);
        EXPECT_TRUE(has("Returned failure ! (ret 9)\nFailed to modify geofences !\n")) << g_out;
        EXPECT_EQ(loctest_gf_buffers()->count, 1u);   // kept
        // Remove: five ids pass, six are refused, a word is no id.
        EXPECT_EQ(row("locremovegf", {"1", "2", "3", "4", "5"}), 0);
        EXPECT_TRUE(has("Invoked location_remove_geofences() with specified IDs\n")) << g_out;
        EXPECT_EQ(stand_in::script().last_id_count, 5u);
        // Too many ids is answered with a message and 0, while a word that is no id, a negative id
        // or an empty list gives 2.
        EXPECT_EQ(row("locremovegf", {"1", "2", "3", "4", "5", "6"}), 0);
        EXPECT_EQ(g_out, "Only up to 5 IDs supported.\n");
        EXPECT_EQ(row("locremovegf", {"1", "x"}), 2);
        EXPECT_EQ(g_out, "Invalid args.\n");
        EXPECT_EQ(row("locremovegf", {"-1"}), 2);
        EXPECT_EQ(row("locremovegf", {}), 2);
        EXPECT_EQ(g_out, "Enter at least one ID to remove.\n");
    });
}

TEST(LocationDemo, GeofenceBuffersFillUpToFiveAndEmptyOnAdd) {
    in_kernel([] {
        ASSERT_EQ(row("locinit", {"client", "0", "cbmask", "4"}), 0);
        // 259 is 0x103; the report below shows 0x3, so the bit above the low byte is gone.
        EXPECT_EQ(row("addtogfbuf", {"lat", "-0.5", "long", "2.25", "rad", "100", "mask", "259", "res", "1000",
                                     "dwell", "7"}),
                  0);
        EXPECT_TRUE(has("Latitude: -0.5000000 Longitude: 2.2500000 Radius: 100.0 metres\n"
                        "BreachTypeMask: 0x3 Responsiveness: 1000 ms Dwell Time 7 sec\n"))
            << g_out;
        EXPECT_EQ(row("addtogfmodifybuf", {"id", "4", "mask", "1", "res", "2", "dwell", "3"}), 0);
        EXPECT_EQ(row("printgfbuf", {}), 0);
        // An entry made for modifying lands in the same buffer, at index 1, and its position and
        // radius print as zero because that command takes none.
        EXPECT_TRUE(has("GF[1]: Latitude: 0.0 Longitude: 0.0 Radius: 0.0 metres BreachTypeMask: 0x1")) << g_out;
        // "res" is the last word and so has no value, which counts as missing. The entry must not
        // be stored.
        EXPECT_EQ(row("addtogfbuf", {"lat", "1", "long", "2", "rad", "3", "mask", "1", "res"}), 2);
        EXPECT_EQ(g_out, "Parsing arguments..\nres arg missing !\n");
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(row("addtogfbuf", {"lat", "1", "long", "2", "rad", "3", "mask", "1", "res", "1", "dwell", "1"}),
                      0);
        const loc_gf_buffers before = *loctest_gf_buffers();
        // One add, one modify entry and three more adds make 5, so the refused add above took no
        // place.
        EXPECT_EQ(before.count, 5u);
        EXPECT_EQ(row("addtogfbuf", {"lat", "9", "long", "9", "rad", "9", "mask", "9", "res", "9", "dwell", "9"}), 0);
        EXPECT_EQ(g_out, "No space to store more GF, Add now\n");
        // The snapshot is compared byte for byte, so a sixth add must neither raise the count nor
        // touch a stored entry.
        EXPECT_EQ(memcmp(&before, loctest_gf_buffers(), sizeof before), 0);
        EXPECT_EQ(row("locaddgf", {}), 0);
        EXPECT_TRUE(has("There are 5 GF in buffer"));
        EXPECT_TRUE(has("LOC API CALLBACK : COLLECTIVE RESPONSE (count 5)\n")) << g_out;
        EXPECT_TRUE(has("REQUEST SUCCESS\nAdded Geofences successfully.\nClearing all GF Buffers !\n")) << g_out;
        // A successful add empties the buffer, in contrast to the failed modify in the test above,
        // which keeps its entry.
        EXPECT_EQ(loctest_gf_buffers()->count, 0u);
        EXPECT_EQ(row("locaddgf", {}), 0);
        EXPECT_EQ(g_out, "No Geofence added to Add GF buffer\n");
    });
}

TEST(LocationDemo, ReportsVerboseAndTheControlTests) {
    in_kernel([] {
        ASSERT_EQ(loc_demo::location_init(2, LOC_CB_TRACKING), 0);
        zvapi_Location_t l{};
        l.latitude = 48.5;
        l.longitude = -0.25;
        l.altitude = -1.5;
        g_out.clear();
        ASSERT_TRUE(stand_in::tracking(l));
        // The callback's name ends in the index of the client it was registered for, here 2.
        EXPECT_TRUE(has("\nlocation_tracking_callback_clnt_2\nLOC API CALLBACK : TRACKING\n")) << g_out;
        EXPECT_TRUE(has("LAT: 48.50000 LON: -0.25000 ACC: 0.00\nALT: -1.50 ALT_MSL: 0.00\n")) << g_out;
        EXPECT_EQ(row("disableverboselogging", {}), 0);
        g_out.clear();
        ASSERT_TRUE(stand_in::tracking(l));
        EXPECT_EQ(g_out, "");
        EXPECT_EQ(row("enableverboselogging", {}), 0);
        // Vorn first: the instance without the test signal, no wait.
        EXPECT_EQ(row("locEnableVorn", {}), 0);
        // The whole output is compared, so a callback line or a wait line here would fail the
        // test.
        EXPECT_EQ(g_out,
                  "LocTest_location_enable_vorn()\nCreating Location controll API\nEnabling VORN download\n"
                  "LocTest_location_enable_vorn() returned success\n");
        EXPECT_EQ(row("locdelaidingdatacold", {}), 0);
        EXPECT_EQ(g_out,
                  "LOC CONTROL API CALLBACK : RESPONSE\nWaiting on Callback..\ngnssDeleteAidingDataAll SUCCESS\n"
                  "loctest_locapi_deleteAidingData_cold() returned success\n");
        EXPECT_EQ(row("locenablewpnwwan", {}), 0);
        EXPECT_TRUE(has("enableWpnWwan!\n")) << g_out;
        EXPECT_TRUE(has("enableWpnWwan SUCCESS\nlocation_enable_wpn_wwan() returned success\n")) << g_out;
        EXPECT_EQ(row("locDisableVorn", {}), 0);
        // The control instance made by the first control command is kept, so later ones don't
        // create it again.
        EXPECT_FALSE(has("Creating Location controll API"));
        EXPECT_EQ(row("locgetgnssenergyconsumed", {}), 0);
        EXPECT_TRUE(has("LOC API CALLBACK : METADATA\n")) << g_out;
        EXPECT_TRUE(has("request successful, ID = ")) << g_out;
        EXPECT_EQ(row("lochelp", {}), 0);
        // The size is the number of rows in the command group, so adding or removing a row means
        // changing 38 here.
        EXPECT_TRUE(has("Loc Cmd List size: 38\n\nCommand: enableverboselogging\n")) << g_out;
    });
}

TEST(LocationDemo, KeywordValueWords) {
    struct D {
        const char *text;
        double want;
    };
    // An optional minus, digits and one dot are accepted. Anything else makes the whole word 0 and
    // not its valid beginning: "1.2.3" gives 0, not 1.2.
    for (const D &d : {D{"1.5", 1.5}, D{"-3", -3}, D{"12", 12}, D{"-0.25", -0.25}, D{"", 0}, D{"-", 0},
                       D{"1.2.3", 0}, D{"1e3", 0}, D{" 1", 0}})
        EXPECT_DOUBLE_EQ(loc_parse_double(d.text), d.want) << d.text;
    EXPECT_EQ(loc_parse_double(nullptr), 0);
    EXPECT_EQ(loc_parse_u64("9999999999999999999"), 9999999999999999999ull);
    // The limit is on the number of digits: 19 pass, and this 20-digit value gives 0 although it
    // would still fit in 64 bits.
    EXPECT_EQ(loc_parse_u64("12345678901234567890"), 0u);
    EXPECT_EQ(loc_parse_u64("3x"), 0u);
    EXPECT_EQ(loc_parse_u64(""), 0u);
    Words w({"client", "3", "cbmask"});
    loc_args a;
    loc_args_init(&a, w.p.data(), 3);
    EXPECT_STREQ(loc_args_value_of(&a, "client"), "3");
    EXPECT_EQ(loc_args_value_of(&a, "cbmask"), nullptr);   // the last word
    EXPECT_EQ(loc_args_value_of(&a, "lpl"), nullptr);
    EXPECT_EQ(loc_args_next_int(&a), -1);                  // "client" is no number
    EXPECT_EQ(loc_args_has_more(&a), 1);
}

}  // namespace
