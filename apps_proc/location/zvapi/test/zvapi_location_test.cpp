// The location interface over the location API, the position and geofence
// adapters, the engine interface and the modem's location service in
// process: client ids, the checks of each operation, the user buffer and
// its write offset, and reports reaching in-image and module clients.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "efs.h"
#include "flp_location_adapter.h"
#include "gpx_track.h"
#include "loc_cfg.h"
#include "loc_eng_service_testing.h"
#include "location_api_internal.h"
#include "location_control_api.h"
#include "modem_loc.h"
#include "zvapi_location.h"
#include "zvapi_location_internal.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;
namespace zi = zvapi_location_internal;

// Guards the four recorders gSeen, gModuleCalls, gControlResponses and gBreaches, which callbacks
// fill while a test polls them through wait_for. A std::mutex is not recursive, so a block that
// holds it must not call fixCount, moduleCalls, controlResponseCount or breachCount, which lock it
// themselves.
std::mutex gLock;

// What the in-image clients' callbacks saw.
struct Seen {
    // singleShotCb pushes to fixes and errors under one lock, so the same index in both vectors
    // describes the same report.
    std::vector<zvapi_Location_t> fixes;
    std::vector<uint32_t> errors;
    std::vector<zvapi_Location_t> tracked;
    std::vector<std::pair<uint32_t, uint32_t>> responses;
    std::vector<std::string> nmea;
    size_t collective = 0;
};
Seen gSeen;

// Takes the lock for the count alone, so it can serve as a wait_for condition. A test locks again
// before it reads the elements.
size_t fixCount() {
    std::lock_guard<std::mutex> g(gLock);
    return gSeen.fixes.size();
}

// The value-initialised struct leaves each optional callback null. The tests rely on that to get
// the missing-callback answer from operations that need one of them.
zvapi_Loc_Callbacks_t mandatory() {
    zvapi_Loc_Callbacks_t c{};
    c.size = sizeof c;
    // These lambdas capture nothing, which is what lets them convert to plain function pointers.
    // That is also why the results go into globals rather than into a test's locals.
    c.capabilitiesCb = [](uint32_t) {};
    c.responseCb = [](uint32_t err, uint32_t id) {
        std::lock_guard<std::mutex> g(gLock);
        gSeen.responses.push_back({err, id});
    };
    c.collectiveResponseCb = [](size_t, uint32_t *, uint32_t *) {
        std::lock_guard<std::mutex> g(gLock);
        gSeen.collective++;
    };
    return c;
}

// Adds the optional callbacks to the mandatory three, so an operation called with this set cannot
// be refused for a missing callback before the check under test is reached.
zvapi_Loc_Callbacks_t full() {
    zvapi_Loc_Callbacks_t c = mandatory();
    c.singleShotCb = [](zvapi_Location_t l, uint32_t err) {
        std::lock_guard<std::mutex> g(gLock);
        gSeen.fixes.push_back(l);
        gSeen.errors.push_back(err);
    };
    c.trackingCb = [](zvapi_Location_t l) {
        std::lock_guard<std::mutex> g(gLock);
        gSeen.tracked.push_back(l);
    };
    // An empty body is enough here and in the next three: the pointer has to be set, but no test
    // looks at what these callbacks receive.
    c.geofenceBreachCb = [](zvapi_Geofence_Breach_Notification_t) {};
    c.batchingCb = [](size_t, zvapi_Location_t *) {};
    c.gnssDataCb = [](zvapi_Gnss_Data_t) {};
    c.gnssMetaDataCb = [](zvapi_Meta_Data_t) {};
    c.gnssNmeaCb = [](zvapi_Gnss_Nmea_t n) {
        std::lock_guard<std::mutex> g(gLock);
        // Copies exactly length bytes, so the string does not depend on a terminator and stays
        // valid after the callback returns.
        gSeen.nmea.emplace_back(n.nmea, n.length);
    };
    return c;
}

// A module client's callbacks: the words each trampoline got.
struct ModuleCall {
    // The index in ModuleCallbacks::cb of the trampoline that was called.
    uint32_t slot;
    // The first three of the eight words a trampoline receives; the other five are dropped.
    uint32_t a1, a2, a3;
};
std::vector<ModuleCall> gModuleCalls;

// A plain function pointer cannot carry a slot number, so each slot gets its own instantiation and
// S is compiled into the record it writes.
template <uint32_t S>
void trampoline(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> g(gLock);
    gModuleCalls.push_back({S, a1, a2, a3});
}

// Fills seven slots and leaves 4, 7 and 8 as the value-initialisation set them. The slot number
// and the template argument must agree, or moduleCalls would file a report under the wrong slot.
zi::ModuleCallbacks moduleCallbacks() {
    zi::ModuleCallbacks m{};
    m.cb[0] = trampoline<0>;
    m.cb[1] = trampoline<1>;
    m.cb[2] = trampoline<2>;
    m.cb[3] = trampoline<3>;
    m.cb[5] = trampoline<5>;
    m.cb[6] = trampoline<6>;
    m.cb[9] = trampoline<9>;
    return m;
}

// Returns a copy made under the lock, in order of arrival, so a caller may index the result while
// further reports come in.
std::vector<ModuleCall> moduleCalls(uint32_t slot) {
    std::lock_guard<std::mutex> g(gLock);
    std::vector<ModuleCall> out;
    for (const auto &c : gModuleCalls)
        if (c.slot == slot) out.push_back(c);
    return out;
}

// Three points a second apart. The single-shot tests compare against the first one, -33.512345 and
// 151.276543, so changing it means changing their expectations too.
const char *kGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg><trkpt lat=\"-33.512345\" lon=\"151.276543\"><ele>40</ele><time>2026-12-15T01:00:00Z</time></trkpt>"
    "<trkpt lat=\"-33.513\" lon=\"151.277\"><ele>41</ele><time>2026-12-15T01:00:01Z</time></trkpt>"
    "<trkpt lat=\"-33.514\" lon=\"151.278\"><ele>42</ele><time>2026-12-15T01:00:02Z</time></trkpt>"
    "</trkseg></trk></gpx>\n";

// The directory's result is ignored, so one that already exists does no harm. EFS_O_TRUNC keeps
// the tail of a longer earlier file from surviving. A failed ASSERT here leaves this helper only,
// and the calling test goes on.
void writeConf(const std::string &text) {
    efs_mkdir("/location", 0755);
    ASSERT_EQ(efs_put("/location/location.conf", text.data(), uint32_t(text.size()), EFS_O_CREAT | EFS_O_TRUNC, 0644),
              0);
}

// Clears the single-shot and module recorders, starts the location service, loads the kGpx track
// and then hands the service to the test body. gControlResponses and gBreaches are not cleared
// here, so the tests that use them do it themselves.
template <typename F>
void run(F body) {
    {
        // The inner block gives the lock back before the service starts. Held any longer, it would
        // block the callbacks and the counting helpers.
        std::lock_guard<std::mutex> g(gLock);
        gSeen = Seen{};
        gModuleCalls.clear();
    }
    loc_eng_testing::with_loc_service([&](Env &, modem_loc::LocService &loc) {
        std::vector<gpx_track::Point> track;
        std::string why;
        // An ASSERT returns from this lambda, so the body does not run on a track that failed to
        // parse.
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
        // Set before the body runs, so a body that wants another path simply calls set_track
        // again, as the geofence test does.
        loc.set_track(track);
        body(loc);
    });
}

// Builds a request with its size field filled in. The tests pass power level 0 for a request that
// should be accepted and 3 for one that should be refused.
zvapi_Single_Shot_Request_t shot(uint8_t power, uint32_t timeout) {
    zvapi_Single_Shot_Request_t r{};
    r.size = sizeof r;
    r.powerLevel = power;
    r.timeout = timeout;
    return r;
}

// Switched off in the configuration: no location data, so init answers 9
// and the other operations 12 (also before any client).
TEST(LocationInterface, SwitchedOffInTheConfigurationRefusesEveryClient) {
    run([](modem_loc::LocService &) {
        // Written before the first zvapi_Loc_Init of this run, since the switch has to be in place
        // when the client asks to be created.
        writeConf("LOCATION_ENABLED = 0\n");
        zvapi_Loc_Client_Id id = 0;
        const zvapi_Loc_Callbacks_t cb = full();
        EXPECT_EQ(zvapi_Loc_Init(&id, &cb), ZVAPI_LOCATION_ERROR_NOT_SUPPORTED);
        // A refused init leaves the caller's id as it was.
        EXPECT_EQ(id, 0u);
        uint32_t session = 0;
        const zvapi_Single_Shot_Request_t r = shot(0, 0);
        // Client 1 was not created, yet the answer is "not enabled" and not "id unknown": the
        // enabled check comes ahead of the id lookup.
        EXPECT_EQ(zvapi_Loc_Get_Single_Shot_V2(1, &r, &session), ZVAPI_LOCATION_ERROR_NOT_ENABLED);
        EXPECT_EQ(zvapi_Loc_Stop_Tracking(1, 1), ZVAPI_LOCATION_ERROR_NOT_ENABLED);
        EXPECT_EQ(zvapi_Loc_Cancel_Single_Shot(1, 1), ZVAPI_LOCATION_ERROR_NOT_ENABLED);
        // Takes the switch away again so that it does not outlast this test in the file system.
        ASSERT_EQ(efs_unlink("/location/location.conf"), 0);
    });
}

TEST(LocationInterface, ClientIdsAndTheChecksOfEachOperation) {
    run([](modem_loc::LocService &) {
        const zvapi_Loc_Callbacks_t cb = full();
        zvapi_Loc_Client_Id a = 0, b = 0, c = 0;
        ASSERT_EQ(zvapi_Loc_Init(&a, &cb), 0);
        ASSERT_EQ(zvapi_Loc_Init(&b, &cb), 0);
        ASSERT_EQ(zvapi_Loc_Init(&c, &cb), 0);
        EXPECT_EQ(a, 1u);
        EXPECT_EQ(b, 2u);
        EXPECT_EQ(c, 3u);
        // The order of these two calls matters to the ids expected below: 2 is freed first and 3
        // last.
        ASSERT_EQ(zvapi_Loc_Deinit(2), 0);
        ASSERT_EQ(zvapi_Loc_Deinit(3), 0);
        zvapi_Loc_Client_Id n1 = 0, n2 = 0, n3 = 0;
        ASSERT_EQ(zvapi_Loc_Init(&n1, &cb), 0);
        ASSERT_EQ(zvapi_Loc_Init(&n2, &cb), 0);
        ASSERT_EQ(zvapi_Loc_Init(&n3, &cb), 0);
        // Freed ids come back last in, first out: 3 was freed after 2, so it is reused first, then
        // 2. With none left over, the third client gets the next new id, 4.
        EXPECT_EQ(n1, 3u);
        EXPECT_EQ(n2, 2u);
        EXPECT_EQ(n3, 4u);

        // Without the mandatory callbacks: 2, and no client.
        zvapi_Loc_Callbacks_t partial = cb;
        // One missing callback of the mandatory three is enough for a refusal; the other two and
        // all the optional ones are still set.
        partial.collectiveResponseCb = nullptr;
        zvapi_Loc_Client_Id none = 0;
        EXPECT_EQ(zvapi_Loc_Init(&none, &partial), ZVAPI_LOCATION_ERROR_CALLBACK_MISSING);

        uint32_t session = 0;
        const zvapi_Loc_Options_t options{sizeof(zvapi_Loc_Options_t), 1000, 0, 0};
        const zvapi_Single_Shot_Request_t r = shot(0, 0);
        const zvapi_Geofence_Option_t gopt{sizeof(zvapi_Geofence_Option_t), 3, 1000, 0};
        const zvapi_Geofence_Info_t ginfo{sizeof(zvapi_Geofence_Info_t), 1.0, 2.0, 100.0};
        uint32_t *gids = nullptr;
        const uint32_t ids[1] = {1};
        struct Row {
            // Printed when a row fails, since the loop gives each row the same line number.
            const char *what;
            // Hides the differing argument lists, so one loop can put the same two ids through
            // each operation. The lambdas capture locals by reference and must not outlive this
            // test body.
            std::function<int(zvapi_Loc_Client_Id)> call;
        };
        const std::vector<Row> rows = {
            {"start tracking", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Start_Tracking(id, &options, &session); }},
            {"stop tracking", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Stop_Tracking(id, 1); }},
            {"update tracking", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Update_Tracking_Options(id, 1, &options); }},
            {"start batching", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Start_Batching(id, &options, &session); }},
            {"stop batching", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Stop_Batching(id, 1); }},
            {"update batching", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Update_Batching_Options(id, 1, &options); }},
            {"batched", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Get_Batched_Locations(id, 1, 1); }},
            {"add geofences", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Add_Geofences(id, 1, &gopt, &ginfo, &gids); }},
            {"remove geofences", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Remove_Geofences(id, 1, ids); }},
            {"single shot", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Get_Single_Shot(id, 0, &session); }},
            {"single shot v2", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Get_Single_Shot_V2(id, &r, &session); }},
            {"cancel", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Cancel_Single_Shot(id, 1); }},
            {"gnss data", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Start_Get_Gnss_Data(id, &session); }},
            {"stop gnss data", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Stop_Get_Gnss_Data(id, 1); }},
            {"backoff", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Get_Backoff_Time(id, &session); }},
            {"best available", [&](zvapi_Loc_Client_Id id) { return zvapi_Loc_Get_Best_Available_Position(id, &session); }},
        };
        // An id not in the table: 5; a client without a user buffer: 7,
        // though it lives inside the image.
        for (const Row &row : rows) {
            // Ids 1 to 4 are in use at this point, so 9 names no client. It has no buffer either,
            // so the answer shows that the id is checked before the buffer.
            EXPECT_EQ(row.call(9), ZVAPI_LOCATION_ERROR_ID_UNKNOWN) << row.what;
            // Client a has the full callback set and the arguments are filled in, which leaves the
            // absent buffer as the one thing to refuse.
            EXPECT_EQ(row.call(a), ZVAPI_LOCATION_ERROR_NO_USER_BUFFER) << row.what;
        }
        EXPECT_EQ(zvapi_Loc_Deinit(9), ZVAPI_LOCATION_ERROR_ID_UNKNOWN);
        alignas(4) uint8_t buf[4];   // aligned: no step is taken off its one byte
        // Buffer and size are valid here, so the id alone causes the refusal. The next two lines
        // turn this round: a known client with a null buffer, then with a size of 0.
        EXPECT_EQ(zvapi_Loc_Set_User_Buffer(9, buf, 1), ZVAPI_LOCATION_ERROR_ID_UNKNOWN);
        EXPECT_EQ(zvapi_Loc_Set_User_Buffer(a, nullptr, 1), ZVAPI_LOCATION_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(zvapi_Loc_Set_User_Buffer(a, buf, 0), ZVAPI_LOCATION_ERROR_INVALID_PARAMETER);

        // Not supported, whoever asks.
        EXPECT_EQ(zvapi_Loc_Modify_Geofences(a, 1, ids, &gopt), ZVAPI_LOCATION_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(zvapi_Loc_Pause_Geofences(a, 1, ids), ZVAPI_LOCATION_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(zvapi_Loc_Resume_Geofences(a, 1, ids), ZVAPI_LOCATION_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(zvapi_Loc_Start_Motion_Tracking(a), ZVAPI_LOCATION_ERROR_NOT_SUPPORTED);
        EXPECT_EQ(zvapi_Loc_Stop_Motion_Tracking(a), ZVAPI_LOCATION_ERROR_NOT_SUPPORTED);

        // Power level 3, null arguments, missing callbacks.
        alignas(4) uint8_t buffer[256];
        // Without this buffer the calls below would stop at the missing-buffer answer and not
        // reach their parameter checks.
        ASSERT_EQ(zvapi_Loc_Set_User_Buffer(a, buffer, sizeof buffer), 0);
        const zvapi_Single_Shot_Request_t bad = shot(3, 0);
        EXPECT_EQ(zvapi_Loc_Get_Single_Shot_V2(a, &bad, &session), ZVAPI_LOCATION_ERROR_INVALID_PARAMETER);
        // The older call takes the power level as a plain argument and refuses 3 just as the
        // request form does.
        EXPECT_EQ(zvapi_Loc_Get_Single_Shot(a, 3, &session), ZVAPI_LOCATION_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(zvapi_Loc_Get_Single_Shot_V2(a, nullptr, &session), ZVAPI_LOCATION_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(zvapi_Loc_Get_Single_Shot_V2(a, &r, nullptr), ZVAPI_LOCATION_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(zvapi_Loc_Start_Tracking(a, nullptr, &session), ZVAPI_LOCATION_ERROR_INVALID_PARAMETER);
        // This client has a known id, a buffer and valid arguments, so the only thing its calls
        // can fail on is the optional callback each of them needs.
        const zvapi_Loc_Callbacks_t bare = mandatory();
        zvapi_Loc_Client_Id m = 0;
        ASSERT_EQ(zvapi_Loc_Init(&m, &bare), 0);
        ASSERT_EQ(zvapi_Loc_Set_User_Buffer(m, buffer, sizeof buffer), 0);
        EXPECT_EQ(zvapi_Loc_Start_Tracking(m, &options, &session), ZVAPI_LOCATION_ERROR_CALLBACK_MISSING);
        EXPECT_EQ(zvapi_Loc_Get_Single_Shot_V2(m, &r, &session), ZVAPI_LOCATION_ERROR_CALLBACK_MISSING);
        EXPECT_EQ(zvapi_Loc_Get_Backoff_Time(m, &session), ZVAPI_LOCATION_ERROR_CALLBACK_MISSING);
        EXPECT_EQ(zvapi_Loc_Add_Geofences(m, 1, &gopt, &ginfo, &gids), ZVAPI_LOCATION_ERROR_CALLBACK_MISSING);

        // Closes the five clients still open; b and c were closed earlier and their ids now belong
        // to n2 and n1.
        for (zvapi_Loc_Client_Id id : {a, n1, n2, n3, m}) EXPECT_EQ(zvapi_Loc_Deinit(id), 0);
        // The position adapter goes away with the last client, so a client left open above would
        // show up here.
        EXPECT_FALSE(location_api_internal::adapters().flp);
    });
}

TEST(LocationInterface, AnInImageSingleShotReachesItsCallbackWithTheTrackPosition) {
    run([](modem_loc::LocService &loc) {
        const zvapi_Loc_Callbacks_t cb = full();
        zvapi_Loc_Client_Id a = 0;
        ASSERT_EQ(zvapi_Loc_Init(&a, &cb), 0);
        alignas(4) uint8_t buffer[256];
        // Needed for an in-image client too, although its callback receives the position by value.
        ASSERT_EQ(zvapi_Loc_Set_User_Buffer(a, buffer, sizeof buffer), 0);
        uint32_t session = 0;
        const zvapi_Single_Shot_Request_t r = shot(0, 0);
        ASSERT_EQ(zvapi_Loc_Get_Single_Shot_V2(a, &r, &session), 0);
        EXPECT_NE(session, 0u);
        // A time-out of 0 asks the engine for the configured one.
        ASSERT_TRUE(wait_for([&] { return loc.session().running; }, 5000));
        // (the engine adds its own margin to the request's time-out)
        EXPECT_EQ(gLocCoreConf.singleshot_timeout, 60000u);
        // The two bounds pin the engine's margin to less than one second on top of the 60000 ms
        // default.
        EXPECT_GE(loc.session().timeout_ms, 60000u);
        EXPECT_LT(loc.session().timeout_ms, 61000u);
        loc.step();
        ASSERT_TRUE(wait_for([] { return fixCount() >= 1; }, 5000));
        {
            std::lock_guard<std::mutex> g(gLock);
            // One millionth of a degree of latitude is about 0.1 m and matches the six decimals in
            // kGpx, so the position must come through without visible rounding.
            EXPECT_NEAR(gSeen.fixes[0].latitude, -33.512345, 1e-6);
            EXPECT_NEAR(gSeen.fixes[0].longitude, 151.276543, 1e-6);
            EXPECT_EQ(gSeen.errors[0], 0u);
        }
        EXPECT_EQ(zvapi_Loc_Deinit(a), 0);
    });
}

// A module client: reports are copied into its buffer at the write
// offset, and the module gets addresses inside the buffer only.
TEST(LocationInterface, AModuleClientsReportsFollowTheWriteOffsetInItsBuffer) {
    run([](modem_loc::LocService &loc) {
        zvapi_Loc_Client_Id id = 0;
        ASSERT_EQ(zi::initModule(&id, moduleCallbacks()), 0);
        // Zeroed and larger than the registered buffer, so a write past its end shows up as a byte
        // that is no longer 0.
        alignas(4) uint8_t memory[128] = {};
        // A start of 0x1002 is kept as 0x1004, with the size shrunk by 2.
        ASSERT_EQ(zi::setModuleBuffer(id, memory + 2, 0x1002, 102), 0);
        zi::BufferView v{};
        ASSERT_TRUE(zi::bufferOf(id, &v));
        EXPECT_EQ(v.va, 0x1004u);
        EXPECT_EQ(v.size, 100u);
        EXPECT_EQ(v.offset, 0u);

        uint32_t session = 0;
        const zvapi_Single_Shot_Request_t r = shot(0, 0);
        ASSERT_EQ(zvapi_Loc_Get_Single_Shot_V2(id, &r, &session), 0);
        ASSERT_TRUE(wait_for([&] { return loc.session().running; }, 5000));
        loc.step();
        ASSERT_TRUE(wait_for([] { return !moduleCalls(6).empty(); }, 5000));
        {
            const ModuleCall c = moduleCalls(6)[0];
            // The module receives its own address for the record and not the host pointer behind
            // it.
            EXPECT_EQ(c.a1, 0x1004u);   // offset 0
            EXPECT_EQ(c.a2, 0u);
            zvapi_Location_t l;
            // Reads the record through the host view of 0x1004. Copying it out avoids treating the
            // byte array as a zvapi_Location_t.
            std::memcpy(&l, memory + 4, sizeof l);
            EXPECT_EQ(l.size, 72u);
            EXPECT_NEAR(l.latitude, -33.512345, 1e-6);
        }
        ASSERT_TRUE(zi::bufferOf(id, &v));
        // The 72-byte record moves the offset by 76, four bytes more than its size. That leaves
        // 100 - 76 = 24 bytes, too few for another record.
        EXPECT_EQ(v.offset, 76u);

        // The next fix does not fit at 76: back to the start.
        ASSERT_EQ(zvapi_Loc_Get_Single_Shot_V2(id, &r, &session), 0);
        ASSERT_TRUE(wait_for([&] { return loc.session().running; }, 5000));
        loc.step();
        ASSERT_TRUE(wait_for([] { return moduleCalls(6).size() >= 2; }, 5000));
        // The second record overwrites the first, so a module has to be done with one report
        // before a later one wraps onto it.
        EXPECT_EQ(moduleCalls(6)[1].a1, 0x1004u);
        ASSERT_TRUE(zi::bufferOf(id, &v));
        // After the wrap the offset counts from the start again: 0 + 76, not 76 + 76.
        EXPECT_EQ(v.offset, 76u);
        // Nothing beyond the buffer was written.
        EXPECT_EQ(memory[0], 0);
        EXPECT_EQ(memory[1], 0);
        // The usable part begins at byte 4 and holds 100 bytes, so 104 is the first byte past it.
        for (size_t i = 104; i < sizeof memory; ++i) EXPECT_EQ(memory[i], 0) << i;
        EXPECT_EQ(zvapi_Loc_Deinit(id), 0);
    });
}

TEST(LocationInterface, GeofenceIdsNeedFiveBytesAGeofenceAndOneMore) {
    run([](modem_loc::LocService &) {
        zvapi_Loc_Client_Id id = 0;
        ASSERT_EQ(zi::initModule(&id, moduleCallbacks()), 0);
        alignas(4) uint8_t memory[20] = {};
        const zvapi_Geofence_Option_t o{sizeof(zvapi_Geofence_Option_t), 3, 1000, 0};
        const zvapi_Geofence_Info_t i{sizeof(zvapi_Geofence_Info_t), 1.0, 2.0, 100.0};
        // The same circle three times: equal geofences are not merged, and each still gets an id
        // of its own.
        const zvapi_Geofence_Option_t opts[3] = {o, o, o};
        const zvapi_Geofence_Info_t infos[3] = {i, i, i};
        uint32_t va = 0;
        // One byte short. Three geofences are accepted from 5 * (3 + 1) = 20 bytes on, although
        // the three ids themselves fill only 12. The address is already aligned, so no bytes are
        // lost to rounding.
        ASSERT_EQ(zi::setModuleBuffer(id, memory, 0x2000, 19), 0);
        EXPECT_EQ(zi::addGeofences(id, 3, opts, infos, nullptr, &va), ZVAPI_LOCATION_ERROR_GENERAL_FAILURE);
        // A refused call leaves the caller's address untouched.
        EXPECT_EQ(va, 0u);
        // Setting a buffer again on the same client replaces the earlier one, so the retry needs
        // no new client.
        ASSERT_EQ(zi::setModuleBuffer(id, memory, 0x2000, 20), 0);
        ASSERT_EQ(zi::addGeofences(id, 3, opts, infos, nullptr, &va), 0);
        EXPECT_EQ(va, 0x2000u);
        uint32_t ids[3];
        // va is an address for the module, so the test reads the ids through the host memory
        // registered behind it.
        std::memcpy(ids, memory, sizeof ids);
        EXPECT_NE(ids[0], ids[1]);
        EXPECT_NE(ids[1], ids[2]);
        EXPECT_EQ(zvapi_Loc_Deinit(id), 0);
        EXPECT_FALSE(location_api_internal::adapters().geofence);
    });
}

// The location API's clients and the control object over the adapters and
// the modem's service in process.
std::vector<std::pair<int32_t, uint32_t>> gControlResponses;

size_t controlResponseCount() {
    std::lock_guard<std::mutex> g(gLock);
    return gControlResponses.size();
}

// The counterpart of mandatory() for the location API itself, whose callbacks also receive the
// client object. Each optional callback stays null, and a test sets just those whose effect on the
// adapters it wants to see.
LocationCallbacks apiMandatory() {
    LocationCallbacks c{};
    c.size = sizeof c;
    c.capabilitiesCb = [](LocationAPI *, uint32_t) {};
    c.responseCb = [](LocationAPI *, int32_t, uint32_t) {};
    c.collectiveResponseCb = [](LocationAPI *, size_t, const uint8_t *, const uint32_t *) {};
    return c;
}

TEST(LocationApi, AdaptersFollowTheCallbacksAndTheControlObjectDeletesAidingData) {
    run([](modem_loc::LocService &loc) {
        {
            std::lock_guard<std::mutex> g(gLock);
            // run does not clear this list, and the waits below compare its size with an exact
            // count.
            gControlResponses.clear();
        }
        // The three mandatory callbacks alone: no adapter, and a session
        // id of 0.
        LocationCallbacks bare = apiMandatory();
        LocationAPI *plain = LocationAPI::createInstance(bare);
        ASSERT_NE(plain, nullptr);
        // The counter runs on across tests in the program, so the checks below compare with this
        // starting value and not with fixed numbers.
        const uint32_t madeBefore = location_api_internal::adapters().made;
        EXPECT_FALSE(location_api_internal::adapters().flp);
        EXPECT_FALSE(location_api_internal::adapters().geofence);
        LocationOptions options{sizeof(LocationOptions), 1000, 0, 0, 0};
        // The client has no tracking callback and so no position adapter behind it; 0 stands for
        // "no session".
        EXPECT_EQ(plain->startTracking(options), 0u);
        // Without a control object location counts as enabled.
        EXPECT_TRUE(LocationControlAPI::locationEnabled());

        // A breach callback alone: the geofence adapter alone.
        LocationCallbacks fences = apiMandatory();
        fences.geofenceBreachCb = [](LocationAPI *, const GeofenceBreachNotification &) {};
        LocationAPI *watcher = LocationAPI::createInstance(fences);
        ASSERT_NE(watcher, nullptr);
        EXPECT_TRUE(location_api_internal::adapters().geofence);
        EXPECT_FALSE(location_api_internal::adapters().flp);
        // Exactly one more adapter, so the geofence adapter did not bring the position adapter
        // with it.
        EXPECT_EQ(location_api_internal::adapters().made, madeBefore + 1);

        // A client asking for positions makes the position adapter; the
        // last client's destroy returns once its clean-up ran, and a later
        // client makes a new one.
        LocationCallbacks tracker = apiMandatory();
        tracker.trackingCb = [](LocationAPI *, const Location &) {};
        LocationAPI *t = LocationAPI::createInstance(tracker);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(location_api_internal::adapters().flp);
        const uint32_t withFlp = location_api_internal::adapters().made;
        EXPECT_EQ(withFlp, madeBefore + 2);
        plain->destroy();
        watcher->destroy();
        // Two clients are gone, but t is still open and the position adapter has to stay for it.
        EXPECT_TRUE(location_api_internal::adapters().flp);
        t->destroy();
        // Read straight after destroy, with no wait_for: that works only because the last destroy
        // returns after its clean-up is done.
        EXPECT_FALSE(location_api_internal::adapters().flp);
        EXPECT_FALSE(location_api_internal::adapters().geofence);
        t = LocationAPI::createInstance(tracker);
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(location_api_internal::adapters().flp);
        // Counts one above withFlp, which shows a newly built adapter rather than the old one
        // being used again.
        EXPECT_EQ(location_api_internal::adapters().made, withFlp + 1);

        // One control object at a time.
        LocationControlCallbacks cc{sizeof(LocationControlCallbacks), [](int32_t error, uint32_t id) {
                                        std::lock_guard<std::mutex> g(gLock);
                                        gControlResponses.push_back({error, id});
                                    }};
        LocationControlAPI *control = LocationControlAPI::createInstance(cc);
        ASSERT_NE(control, nullptr);
        // A second request while the first object lives gives null and leaves the first one
        // working, as the loop below shows.
        EXPECT_EQ(LocationControlAPI::createInstance(cc), nullptr);
        EXPECT_TRUE(LocationControlAPI::locationEnabled());

        // The three forms of aiding data, each as the modem reads request 77.
        struct Form {
            // A pointer to member, so one loop can issue the three deletions and check each in the
            // same way.
            void (LocationControlAPI::*op)();
            const char *deleted;
        };
        const Form forms[] = {
            {&LocationControlAPI::gnssDeleteAidingDataAll, "all"},
            {&LocationControlAPI::gnssDeleteAidingDataSatellite,
             "gnss 0x1 common 0x0 constellations 0x1F satellites 0x3FF"},
            {&LocationControlAPI::gnssDeleteAidingDataCachedLocation,
             "gnss 0x0 common 0x1 constellations 0x0 satellites 0x0"},
        };
        size_t n = 0;
        for (const Form &f : forms) {
            (control->*f.op)();
            // One response is expected for each operation, so after the n-th call the list must
            // hold n entries. Waiting before the next call also keeps aiding_deleted from
            // describing a later request.
            ++n;
            ASSERT_TRUE(wait_for([&] { return controlResponseCount() == n; }, 5000)) << f.deleted;
            EXPECT_EQ(loc.aiding_deleted(), f.deleted);
            // Taken after the wait and released at the end of each pass; the condition in wait_for
            // needs the same lock.
            std::lock_guard<std::mutex> g(gLock);
            EXPECT_EQ(gControlResponses.back().first, 0) << f.deleted;
        }
        // Three operations, three requests: none was sent twice and none was merged with another.
        EXPECT_EQ(loc.requests(ZVMI_LOC_DELETE_AIDING_REQ), 3u);

        // Destroying the control object frees its single place, so the next createInstance
        // succeeds where the earlier second one gave null.
        control->destroy();
        control = LocationControlAPI::createInstance(cc);
        ASSERT_NE(control, nullptr);
        control->destroy();
        t->destroy();
        // Control objects do not hold the position adapter: it goes with t, the last client.
        EXPECT_FALSE(location_api_internal::adapters().flp);
    });
}

// Geofences over the modem's service: added with the option's time in
// whole seconds, kept under the client's id across an engine restart,
// breached by the track as 104-byte records, and gone with their client.
struct Breach {
    // A flat copy of the fields the test checks, so nothing points into the notification once the
    // callback has returned.
    uint32_t size;
    // The notified id, or 0 if the notification did not carry exactly one.
    uint32_t id;
    uint32_t type;
    double latitude;
    uint16_t flags;
};
std::vector<Breach> gBreaches;

size_t breachCount() {
    std::lock_guard<std::mutex> g(gLock);
    return gBreaches.size();
}

// Sets the coordinates only; the other fields keep the defaults of gpx_track::Point.
gpx_track::Point pointAt(double lat, double lon) {
    gpx_track::Point p;
    p.lat = lat;
    p.lon = lon;
    return p;
}

TEST(LocationApi, ATrackCrossingAGeofenceGivesItsOwnerAnEnterThenAnExit) {
    run([](modem_loc::LocService &loc) {
        {
            std::lock_guard<std::mutex> g(gLock);
            // run leaves this list alone, and the waits below count from zero.
            gBreaches.clear();
        }
        loc.set_fence_interval(0);   // the test steps the watch
        // A 100 m circle at 47.0 N 8.0 E; about 111 m a thousandth of a
        // degree of latitude: outside, inside, inside, outside.
        loc.set_track({pointAt(47.003, 8.0), pointAt(47.0005, 8.0), pointAt(47.0, 8.0), pointAt(46.998, 8.0)});
        LocationCallbacks cb = apiMandatory();
        cb.trackingCb = [](LocationAPI *, const Location &) {};
        cb.geofenceBreachCb = [](LocationAPI *, const GeofenceBreachNotification &n) {
            std::lock_guard<std::mutex> g(gLock);
            gBreaches.push_back({n.size, n.count == 1 && n.ids != nullptr ? n.ids[0] : 0, n.type,
                                 n.location.latitude, n.location.flags});
        };
        LocationAPI *api = LocationAPI::createInstance(cb);
        ASSERT_NE(api, nullptr);
        // The mask 0x3 has both the enter and the exit bit set, and 500 is the response time in
        // milliseconds that becomes one second in the modem's record.
        GeofenceOption option{sizeof(GeofenceOption), 0x3, 500, 0};
        GeofenceInfo info{sizeof(GeofenceInfo), 47.0, 8.0, 100.0};
        uint32_t *ids = api->addGeofences(1, &option, &info);
        ASSERT_NE(ids, nullptr);
        // The caller owns the returned array, so the id is copied out before the array is deleted.
        // It is needed until the removal near the end.
        const uint32_t clientId = ids[0];
        delete[] ids;
        ASSERT_TRUE(wait_for([&] { return loc.geofences().size() == 1; }, 5000))
            << loc.requests(ZVMI_LOC_ADD_GEOFENCE_REQ) << "\n" << loc.describe();
        // A copy, because the service's own list changes when the engine restarts and the old
        // engine id is needed for comparison.
        const modem_loc::Geofence added = loc.geofences()[0];
        EXPECT_EQ(added.seconds, 1u);   // 500 ms: one second
        EXPECT_EQ(added.breach_mask, 3u);
        EXPECT_DOUBLE_EQ(added.radius, 100.0);
        const auto record = loc.last_record(ZVMI_LOC_ADD_GEOFENCE_REQ);
        ASSERT_EQ(record.size(), size_t(ZVMI_LOC_GEOFENCE_LEN));
        EXPECT_EQ(record[ZVMI_LOC_GEOFENCE_CONFIDENCE_AT], 3);
        EXPECT_EQ(record[ZVMI_LOC_GEOFENCE_RESPONSIVENESS_AT], 5);
        EXPECT_EQ(record[ZVMI_LOC_GEOFENCE_DWELL_VALID_AT], 0);

        // The engine restarts: the geofence is added again, under a new
        // engine id, and still breaches under the client's id.
        loc.withdraw();
        loc.publish();
        // Waiting for a size of 1 alone could be satisfied by the old entry, so the condition also
        // asks for a different engine id.
        ASSERT_TRUE(wait_for([&] { return loc.geofences().size() == 1 && loc.geofences()[0].id != added.id; }, 10000));

        // One step for each point of the track; the test fails here if the service has no further
        // point to watch.
        for (int i = 0; i < 4; i++) ASSERT_TRUE(loc.fence_step());
        // Four points but two breaches: only the change from outside to inside and the change back
        // are reported.
        ASSERT_TRUE(wait_for([] { return breachCount() == 2; }, 5000));
        {
            std::lock_guard<std::mutex> g(gLock);
            EXPECT_EQ(gBreaches[0].type, 0u);   // enter
            EXPECT_EQ(gBreaches[1].type, 1u);   // exit
            for (const Breach &b : gBreaches) {
                EXPECT_EQ(b.size, 104u);
                // The engine id changed with the restart, so this shows that breaches are mapped
                // back to the id the client was given.
                EXPECT_EQ(b.id, clientId);
                EXPECT_EQ(b.flags & LOC_POSITION_HAS_LAT_LONG, LOC_POSITION_HAS_LAT_LONG);
            }
            // A breach carries the first track position on the new side of the border, 47.0005 on
            // entering and 46.998 on leaving, not the point where the circle was crossed.
            EXPECT_DOUBLE_EQ(gBreaches[0].latitude, 47.0005);
            EXPECT_DOUBLE_EQ(gBreaches[1].latitude, 46.998);
        }
        // A second track is watched from its own first point: outside,
        // inside, inside, outside again.
        loc.set_track({pointAt(46.997, 8.0), pointAt(47.0003, 8.0), pointAt(47.0, 8.0), pointAt(47.002, 8.0)});
        // The old track ended outside and the new one starts outside, so changing tracks adds no
        // breach of its own.
        for (int i = 0; i < 4; i++) ASSERT_TRUE(loc.fence_step());
        // The list is not cleared in between: two breaches from the first track and two from this
        // one make 4.
        ASSERT_TRUE(wait_for([] { return breachCount() == 4; }, 5000)) << breachCount();
        {
            std::lock_guard<std::mutex> g(gLock);
            EXPECT_EQ(gBreaches[2].type, 0u);
            EXPECT_DOUBLE_EQ(gBreaches[2].latitude, 47.0003);
            EXPECT_EQ(gBreaches[3].type, 1u);
            EXPECT_DOUBLE_EQ(gBreaches[3].latitude, 47.002);
        }
        EXPECT_NE(loc.describe().find("radius 100 m"), std::string::npos);

        // Removed by its id; a second geofence goes with its client.
        uint32_t remove[1] = {clientId};
        api->removeGeofences(1, remove);
        // The removal call returns without confirming that the modem has dropped the geofence,
        // hence the wait.
        ASSERT_TRUE(wait_for([&] { return loc.geofences().empty(); }, 5000));
        ids = api->addGeofences(1, &option, &info);
        ASSERT_NE(ids, nullptr);
        delete[] ids;
        ASSERT_TRUE(wait_for([&] { return loc.geofences().size() == 1; }, 5000));
        api->destroy();
        // No wait here, unlike after removeGeofences: by the time destroy returns, the client's
        // geofences must be gone from the modem.
        EXPECT_TRUE(loc.geofences().empty());
    });
}

TEST(LocationInterface, AdapterCodesReachClientsShiftedByOneFromSeven) {
    // Codes 0 to 6 pass unchanged and 7 to 12 move up by one, which keeps 7 free for the
    // interface's own missing-buffer answer. Values outside that range, such as 13 and -1, become
    // 1.
    const std::vector<std::pair<int32_t, uint32_t>> rows = {
        {0, 0}, {3, 3}, {6, 6}, {7, 8}, {9, 10}, {12, 13}, {13, 1}, {-1, 1}};
    for (const auto &[in, out] : rows) EXPECT_EQ(zi::translate(in), out) << in;
}

}  // namespace

// A test program makes one chip after another: a client left open at a
// chip's end is ended with the chip, and the next chip's first client gets
// a fresh shared task, engine and adapters (not the last chip's, whose
// queue lay in that chip's heap).
TEST(LocationInterface, AClientLeftOpenEndsWithItsChipAndTheNextChipStartsAfresh) {
    // The second pass does the real checking: it fails if the first chip's client table, adapters
    // or queue are still in use.
    for (int chip = 0; chip < 2; chip++) {
        run([&](modem_loc::LocService &loc) {
            const zvapi_Loc_Callbacks_t cb = full();
            zvapi_Loc_Client_Id a = 0;
            ASSERT_EQ(zvapi_Loc_Init(&a, &cb), 0);
            // Ids and the position and geofence adapters counted afresh on
            // the second chip (the first follows the earlier tests).
            if (chip == 1) {
                // The first chip's client also held an id and was not closed with
                // zvapi_Loc_Deinit, so getting 1 here shows that the table was emptied with that
                // chip.
                EXPECT_EQ(a, 1u);
                // full() sets position and geofence callbacks, so this one client needs both
                // adapters, and a counter that started from zero stands at 2.
                EXPECT_EQ(location_api_internal::adapters().made, 2u);
            }
            alignas(4) uint8_t buffer[256];
            ASSERT_EQ(zvapi_Loc_Set_User_Buffer(a, buffer, sizeof buffer), 0);
            uint32_t session = 0;
            ASSERT_EQ(zvapi_Loc_Get_Single_Shot(a, 0, &session), 0);
            ASSERT_TRUE(wait_for([&] { return loc.session().running; }, 5000));
            loc.step();
            ASSERT_TRUE(wait_for([] { return fixCount() >= 1; }, 5000));
            {
                std::lock_guard<std::mutex> g(gLock);
                EXPECT_NEAR(gSeen.fixes[0].latitude, -33.512345, 1e-6);
            }
            // Ends the open client in place of zvapi_Loc_Deinit. It has to run before this body
            // returns, because the client's user buffer is a local array here.
            location_testing_end();
            // Checked at once, without waiting, so the adapter must be gone by the time the call
            // above returns.
            EXPECT_FALSE(location_api_internal::adapters().flp);
        });
    }
}
