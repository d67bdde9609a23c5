// The location module calls as a user module makes them: the built-in test
// module (a host program in the module runtime, loaded and started by the
// module manager) makes a client, sets its user buffer and asks for a
// single shot whose fix arrives on its callback thread, in its buffer; every
// address it passes is checked over its whole size.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gpx_track.h"
#include "loc_eng_service_testing.h"
#include "memory_map_testing.h"
#include "modem_loc.h"
#include "modmgr_testing.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"
#include "zv_build_file.h"
#include "zvapi_dispatch.h"
#include "zvapi_location.h"
#include "zvapi_location_dispatch.h"
#include "zvrt_callback.h"
#include "zvrt_mem.h"

namespace {

using namespace my_module;
using zvmi_test::wait_for;

// Drives the location calls from inside a simulated module and checks return codes, callback
// objects and the delivered fix. run brings up the location service, the call dispatcher and the
// module manager, then hands over to a test body, which sends its calls through gMine, served by
// the module's start function. Callbacks are collected in gCalls under gLock, where the last test
// polls for them. The constants lay out the module's scratch memory without overlap: the record's
// 48 bytes at 0x60 end at 0x90, below the options at 0xA0.
constexpr uint32_t kBlock = kScratch;
constexpr uint32_t kId = kScratch + 0x40;
constexpr uint32_t kSession = kScratch + 0x44;
constexpr uint32_t kRecord = kScratch + 0x60;
constexpr uint32_t kOptions = kScratch + 0xA0;
constexpr uint32_t kBuffer = kScratch + 0x100;
constexpr uint32_t kBufferSize = 0x200;
// First word after the buffer, at scratch offset 0x300; a report running over the end would change
// it.
constexpr uint32_t kCanary = kBuffer + kBufferSize;

// The module's callbacks: one function per slot, at kOnCallback + 4 x slot.
struct Call {
    uint32_t slot, a1, a2;
    zvapi_Location_t fix;
    bool moduleThread;
};
// Guards gCalls, which callbacks append to while a test body may be reading it.
std::mutex gLock;
std::vector<Call> gCalls;

template <uint32_t S>
uint32_t onCallback(const uint32_t *args, uint32_t) {
    Call c{S, args[0], args[1], {}, false};
    // Only slot 6 is read as a location: its first word is the fix's module address. The fix is
    // copied during the callback, so later checks do not depend on the buffer staying unchanged.
    if (S == 6) module_read(args[0], &c.fix, sizeof c.fix);
    zvrt_user_space space{};
    // Asked on the thread that runs the callback; a result of 1 is taken as a caller with a
    // module's user space.
    c.moduleThread = zvrt_caller_user_space(&space) == 1;
    std::lock_guard<std::mutex> g(gLock);
    gCalls.push_back(c);
    return 0;
}

modmgr_test::Commands gMine;
uint32_t startMine(const uint32_t *, uint32_t) { gMine.serve(); }
// Addresses the module can run, each tied to a host function. Slot 6 sits at kOnCallback + 24,
// that is 4 x 6; slots 3 to 5 and 7 to 9 have no function, so a record must leave them 0.
const sim_module_function kMine[] = {
    {kShell, sim_module_lib_shell},
    {kStart, startMine},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback + 0, onCallback<0>},
    {kOnCallback + 4, onCallback<1>},
    {kOnCallback + 8, onCallback<2>},
    {kOnCallback + 24, onCallback<6>},
};
const sim_module_program kMineProgram = {"locapp", kMine, sizeof kMine / sizeof kMine[0]};

// The words in more follow a1 and a2, so its first element is the call's third argument.
int32_t call(uint32_t id, uint32_t a1, uint32_t a2, std::vector<uint32_t> more = {}) {
    return gMine.call(kBlock, id, a1, a2, std::move(more));
}

void writeModule(uint32_t va, const void *data, uint32_t n) {
    gMine.run([&] { module_write(va, data, n); });
}

// The callback record: size, then the slots' functions (0 for none).
void writeRecord(uint32_t size, std::vector<uint32_t> slots) {
    // Twelve words hold the size and up to eleven slots. The size is stored as given, independent
    // of the slots, which lets a test write a record with a wrong size.
    std::vector<uint32_t> words(12, 0);
    words[0] = size;
    for (size_t i = 0; i < slots.size(); ++i) words[1 + i] = slots[i];
    writeModule(kRecord, words.data(), uint32_t(words.size() * 4));
}

uint32_t objectsUsed() {
    zvrt_callback_stats s{};
    zvrt_callback_stats_get(&s);
    return s.used;
}

// A single track point, so the fix expected later is known: latitude 47.123456, longitude
// 8.654321.
const char *kGpx =
    "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">"
    "<trk><trkseg><trkpt lat=\"47.123456\" lon=\"8.654321\"><ele>400</ele><time>2026-12-15T01:00:00Z</time></trkpt>"
    "</trkseg></trk></gpx>\n";

void run(const std::function<void(modem_loc::LocService &)> &body) {
    loc_eng_testing::with_loc_service([&](zvmi_test::Env &, modem_loc::LocService &loc) {
        std::vector<gpx_track::Point> track;
        std::string why;
        ASSERT_TRUE(gpx_track::parse(kGpx, &track, &why)) << why;
        loc.set_track(track);
        kernel_boot_test::memory_map_up(0x81900000);
        // The dispatcher is set up before the location calls are registered with it, and both come
        // before the module starts and can make a call.
        zvapi_dispatch_init();
        init_location_hal_test();
        modmgr_test::watch_exceptions();
        modmgr_test::start_manager();
        // gMine and gCalls are globals that outlive a test, so both are cleared before the module
        // starts; otherwise a slot 6 call from an earlier test could satisfy a later wait.
        gMine.reset();
        {
            std::lock_guard<std::mutex> g(gLock);
            gCalls.clear();
        }
        modmgr_test::with_module(&kMineProgram, "locapp", MY_MODULE_UDOM, [&] { body(loc); });
    });
}

const std::vector<uint32_t> kMandatory = {kOnCallback, kOnCallback + 4, kOnCallback + 8};

TEST(LocationModuleCalls, InitMakesACallbackObjectPerCallbackAndChecksTheRecord) {
    run([](modem_loc::LocService &) {
        // 65560 is one past the last id in the switch, 65559, and so gives the general failure
        // code 1.
        EXPECT_EQ(call(65560, 0, 0), 1);
        EXPECT_EQ(call(65559, 0, 0), 9);
        EXPECT_EQ(call(65548, 0, 0), 9);

        // Size 50: refused before anything is made.
        writeRecord(50, kMandatory);
        const uint32_t before = objectsUsed();
        EXPECT_EQ(call(65536, kId, kRecord, {kCallbackLoop}), 1);
        EXPECT_EQ(objectsUsed(), before);

        // 44 is the full record: the size word plus ten slots of 4 bytes.
        writeRecord(44, kMandatory);
        EXPECT_EQ(call(65536, kId, kRecord, {kCallbackLoop}), 0);
        // One object for each nonzero slot; the seven empty slots make none.
        EXPECT_EQ(objectsUsed(), before + 3);
        const uint32_t id = gMine.read<uint32_t>(kId);
        EXPECT_GE(id, 1u);

        // A user buffer outside the module, or running past its end.
        const uint32_t end = gMine.data_end();
        EXPECT_EQ(call(65552, id, uint32_t(ZVRT_MEM_DATA_BASE), {64}), 3);
        // The range starts inside the module but needs 64 bytes where about 15 are left, so
        // checking the start alone would let it through.
        EXPECT_EQ(call(65552, id, end - 15, {64}), 3);
        // Start plus size passes 2^32 here; a 32-bit sum would wrap to a small address and look
        // harmless.
        EXPECT_EQ(call(65552, id, kBuffer, {0xFFFFFFF0u}), 3);
        EXPECT_EQ(call(65537, id, 0), 0);
    });
}

TEST(LocationModuleCalls, OutPointersAndRecordsOutsideTheModuleGiveThreeAndWriteNothing) {
    run([](modem_loc::LocService &) {
        std::vector<uint32_t> slots = kMandatory;
        // Slots 3 to 5 become 0, so that index 6 lines up with the function at kOnCallback + 24.
        slots.resize(7, 0);
        slots[6] = kOnCallback + 24;
        writeRecord(44, slots);
        ASSERT_EQ(call(65536, kId, kRecord, {kCallbackLoop}), 0);
        const uint32_t id = gMine.read<uint32_t>(kId);
        // The client gets a working buffer and a slot 6 callback first, so that the refusals below
        // come from the addresses and not from a client that is not ready.
        ASSERT_EQ(call(65552, id, kBuffer, {kBufferSize}), 0);
        const uint32_t end = gMine.data_end();
        const uint32_t shot[3] = {12, 0, 0};
        writeModule(kOptions, shot, sizeof shot);
        const uint32_t kernel = uint32_t(ZVRT_MEM_DATA_BASE);
        struct Row {
            const char *what;
            uint32_t callId, a1, a2;
            std::vector<uint32_t> more;
        };
        // Each row has one bad address or count. The straddling rows begin just below the module's
        // end, so their first bytes are readable and only a check over the whole size refuses
        // them: two ids need 8 bytes at end - 3. The count 0xFFFFFFFF is stopped by the geofence
        // limit before any array size is computed from it.
        const std::vector<Row> rows = {
            {"init out id in the kernel", 65536, kernel, kRecord, {kCallbackLoop}},
            {"init record straddling the end", 65536, kId, end - 7, {kCallbackLoop}},
            {"single shot options in the kernel", 65557, id, kernel, {kSession}},
            {"single shot options straddling", 65557, id, end - 3, {kSession}},
            {"single shot session in the kernel", 65557, id, kOptions, {kernel}},
            {"single shot session straddling", 65557, id, kOptions, {end - 1}},
            {"tracking options straddling", 65538, id, end - 11, {kSession}},
            {"geofence arrays in the kernel", 65545, id, 3, {kernel, kOptions, kSession}},
            {"geofence count near 2^32", 65545, id, 0xFFFFFFFFu, {kOptions, kOptions, kSession}},
            {"geofence ids straddling", 65546, id, 2, {end - 3}},
            {"best available out in the kernel", 65556, id, kernel},
            {"backoff out straddling", 65555, id, end - 2},
        };
        const uint32_t before = objectsUsed();
        for (const Row &r : rows) EXPECT_EQ(call(r.callId, r.a1, r.a2, r.more), 3) << r.what;
        // The first row's record is good and only its out address is bad, so an equal count shows
        // that the address is checked before callback objects are made.
        EXPECT_EQ(objectsUsed(), before);
        // Relies on client ids being handed out in sequence: a client made by one of the init rows
        // would hold id + 1.
        EXPECT_EQ(zvapi_Loc_Deinit(id + 1), ZVAPI_LOCATION_ERROR_ID_UNKNOWN) << "no client was made";
        EXPECT_EQ(call(65537, id, 0), 0);
    });
}

TEST(LocationModuleCalls, ASingleShotsFixArrivesOnTheModulesCallbackThreadInItsBuffer) {
    run([](modem_loc::LocService &loc) {
        std::vector<uint32_t> slots = kMandatory;
        slots.resize(7, 0);
        slots[6] = kOnCallback + 24;
        writeRecord(44, slots);
        ASSERT_EQ(call(65536, kId, kRecord, {kCallbackLoop}), 0);
        const uint32_t id = gMine.read<uint32_t>(kId);
        const uint32_t canary = 0xA5A5A5A5u;
        writeModule(kCanary, &canary, 4);
        ASSERT_EQ(call(65552, id, kBuffer, {kBufferSize}), 0);
        // Size 12, then power, accuracy and padding in one zero word, then a time-out of 0.
        const uint32_t shot[3] = {12, 0, 0};
        writeModule(kOptions, shot, sizeof shot);
        ASSERT_EQ(call(65557, id, kOptions, {kSession}), 0);
        EXPECT_NE(gMine.read<uint32_t>(kSession), 0u);
        // The session comes up asynchronously, so the test waits until it runs before stepping the
        // track; a step taken too early might find no session to serve.
        ASSERT_TRUE(wait_for([&] { return loc.session().running; }, 5000));
        loc.step();
        ASSERT_TRUE(wait_for(
            [] {
                std::lock_guard<std::mutex> g(gLock);
                for (const Call &c : gCalls)
                    if (c.slot == 6) return true;
                return false;
            },
            5000));
        // Copied out under the lock and examined after it is released. If slot 6 was called more
        // than once, the last call is kept.
        Call fix{};
        {
            std::lock_guard<std::mutex> g(gLock);
            for (const Call &c : gCalls)
                if (c.slot == 6) fix = c;
        }
        EXPECT_TRUE(fix.moduleThread);
        EXPECT_GE(fix.a1, kBuffer);
        // The whole 72-byte fix must lie in the buffer, not just its start, so the highest start
        // allowed is kBuffer + 0x1B8.
        EXPECT_LE(fix.a1 + 72, kBuffer + kBufferSize);
        EXPECT_EQ(fix.a2, 0u);
        EXPECT_EQ(fix.fix.size, 72u);
        EXPECT_NEAR(fix.fix.latitude, 47.123456, 1e-6);
        EXPECT_NEAR(fix.fix.longitude, 8.654321, 1e-6);
        EXPECT_EQ(gMine.read<uint32_t>(kCanary), canary);
        EXPECT_EQ(call(65537, id, 0), 0);
    });
}

}  // namespace
