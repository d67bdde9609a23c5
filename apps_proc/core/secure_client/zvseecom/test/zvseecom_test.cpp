// The secure environment's driver against the chip's secure world, in
// virtual time: its start in both conventions and on versions either side
// of the thresholds, applications loaded by name with use counts, listeners
// served for loads and object invocations (busy ones resumed), and the
// numbered calls' checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "byteorder.h"
#include "clock_testing.h"
#include "sim_tz.h"
#include "sim_tz_image.h"
#include "zvrt.h"
#include "zvrt_mem.h"
#include "zvrt_test_util.h"
#include "zvseecom.h"
#include "zvseecom_test_chip.h"
#include "zvtee_invoke.h"

namespace {

// The log reader counts 19200 ticks to a millisecond, so 192000 ticks are 10 ms. The waits and
// polling loops below are whole numbers of this unit.
constexpr xo_ticks kTenMs = 192000;   // one kernel tick

using sim_tz::TestStep;
using zvseecom_test::calls_of;
using zvseecom_test::on_chip;
using zvseecom_test::Options;

// These ids have the top two bits clear. The loops over sim_tz::calls() mask a recorded id with
// 0x3FFFFFFF before comparing, so a new constant has to be written in the same masked form.
constexpr uint32_t kLoadCall = 0x32000101u, kShutdownCall = 0x32000102u, kLookupCall = 0x32000103u;
// Two forms of the registration call. The driver tries the newer one first and, once it has been
// refused, stays with the older one.
constexpr uint32_t kRegisterNew = 0x32000206u, kRegisterOld = 0x32000201u;
constexpr uint32_t kLibraryCall = 0x32000107u, kRegionCall = 0x32000105u, kLogCall = 0x32000106u;
// Command 7 and command 31 in the register-based convention. send_answer picks 31, which also
// carries the listener's buffer-list table, when whitelisted buffers are on, and 7 otherwise.
constexpr uint32_t kResponseCall = 0x32000203u, kResponseListCall = 0x32000205u;
constexpr uint32_t kContinueNew = 0x32000207u, kContinueOld = 0x32000204u;
// 0x120 is 288 in decimal, the number the tests look for in log texts, since the driver prints
// listener ids with %d.
constexpr uint32_t kTestListener = 0x120;
constexpr const char *kAppPath = "/firmware/image/stepper.sec";

// Substring search over all the texts: one match anywhere is enough, and neither the order nor the
// number of matches is checked.
bool has(const std::vector<std::string> &texts, const std::string &what) {
    for (const std::string &t : texts)
        if (t.find(what) != std::string::npos) return true;
    return false;
}

// The steps become the body of the signed image. They run during the load when flags holds
// kTestRunAtLoad; otherwise the tests hand steps to the loaded application by invoking it.
std::vector<uint8_t> test_app(const std::vector<TestStep> &steps = {}, uint32_t flags = 0,
                              const char *name = "stepper") {
    return zvseecom_test::signed_image(name, sim_tz::ImageKind::test_application, sim_tz::test_steps(steps, flags));
}

// The default answer length of 8 fits TestListener, which sends back two 32-bit words.
TestStep step(uint32_t listener, std::vector<uint8_t> request, uint32_t answer_len = 8, uint32_t flags = 0) {
    TestStep s;
    s.listener = listener;
    s.flags = flags;
    s.request = std::move(request);
    s.answer_offset = 0;
    s.answer_length = answer_len;
    return s;
}

// A listener thread of the test: each request's first word comes back
// plus 1000, with the count of requests served.
struct TestListener {
    // Change the id before start(), which registers whatever stands here.
    uint32_t id = kTestListener;
    int32_t handle = -1;
    // Raised while the answer is being built, before it is sent, so it also counts answers that
    // the driver then refuses.
    uint32_t served = 0;
    int32_t last = 0;        // the result that ended the loop
    bool ended = false;
    // Must be set before the request arrives. The thread polls release once per tick, keeping the
    // listener in use so that a second request finds it busy.
    bool hold = false;       // receive, then wait before answering
    bool release = false;

    // Runs until a receive fails, which is how the end of the registration or the closing of the
    // handle reaches this thread.
    static void main(void *arg) {
        auto *t = static_cast<TestListener *>(arg);
        uint8_t req[256];
        for (;;) {
            // listener_receive copies the smaller of the two sizes, so with a 4096-byte buffer the
            // first 256 bytes arrive. Only the first word is used.
            const int32_t r = ZVSEECom_receive_req(t->handle, req, sizeof req);
            if (r != 0) {
                t->last = r;
                break;
            }
            while (t->hold && !t->release) zvrt_sleep(kTenMs);
            uint8_t resp[8];
            // A request of 5 is answered with 1005, so a test can tell which request an answer
            // belongs to.
            le32_put(resp, le32_get(req) + 1000);
            le32_put(resp + 4, ++t->served);
            // The result is ignored on purpose: a send can be refused, without whitelisted buffers
            // or after the registration ended, and the loop then learns from the next receive
            // whether to stop.
            ZVSEECom_send_resp(t->handle, resp, sizeof resp);
        }
        // Set after last, so that a test which sees ended can read the final result.
        t->ended = true;
    }

    // Registers before spawning, because the thread reads handle at once. The object itself is the
    // thread's argument and must outlive it. A failed ASSERT leaves only this method, not the
    // calling test.
    void start(uint32_t size = 4096) {
        ASSERT_EQ(ZVSEECom_register_listener(&handle, id, size, 0), 0);
        ASSERT_NE(zvrt_test::spawn("test_listener", 100, main, this), nullptr);
    }
};

std::vector<uint8_t> word(uint32_t v) {
    std::vector<uint8_t> b(4);
    le32_put(b.data(), v);
    return b;
}

// Operation 0 of the application's object with steps as its input: the
// invocation's result, the answers.
int32_t run_steps(zvtee_object app, const std::vector<TestStep> &steps, std::vector<sim_tz::TestAnswer> *answers) {
    // The input is built first because the room for the output depends on its size: 20 bytes of
    // input round up to 24 and leave 4096 - 32 - 24 = 4040 bytes.
    const std::vector<uint8_t> in = sim_tz::test_steps(steps);
    // Output offsets follow the inputs in the 4096-byte response.
    std::vector<uint8_t> out(4096 - 32 - ((in.size() + 7) & ~size_t(7)));
    zvtee_arg a[2] = {};
    // The argument points straight into the vector, so in has to stay alive and unchanged until
    // the invocation returns.
    a[0].b = {const_cast<uint8_t *>(in.data()), in.size()};
    a[1].b = {out.data(), out.size()};
    // One input buffer and one output buffer, no objects either way. After a success a[1].b.size
    // is the length of the output, which is what the parser is given.
    const int32_t r = zvtee_object_invoke(app, 0, a, ZVTEE_COUNTS(1, 1, 0, 0));
    // A failed invocation leaves *answers untouched. Callers that only want the result pass null.
    if (r == 0 && answers) {
        EXPECT_TRUE(sim_tz::parse_test_answers(out.data(), a[1].b.size, *answers));
    }
    return r;
}

// ---- start -------------------------------------------------------------------------

TEST(ZvseecomLoad, StartUpNoticesTheRegionAndLoadsTheLibraryOnlyAboveTheirVersions) {
    struct Case {
        uint32_t version;
        bool library, region;
    };
    // Both thresholds are exclusive, so each is tested at its value and one above: 0x00400000
    // loads no library but 0x00400001 does, and 0x00401FFF sends no region notice but 0x00402000
    // does.
    const Case cases[] = {
        {0x00400000u, false, false},
        {0x00400001u, true, false},
        {0x00401FFFu, true, false},
        {0x00402000u, true, true},
        {0x01401000u, true, true},
    };
    for (const Case &c : cases) {
        // The driver has already started when the body runs, so the version has to be in the
        // options before on_chip is called. Each case gets its own chip.
        Options o;
        o.version = c.version;
        on_chip(
            [&] {
                EXPECT_EQ(zvseecom_version(), c.version);
                EXPECT_EQ(sim_tz::common_library_loaded(), c.library) << std::hex << c.version;
                EXPECT_EQ(calls_of(kLibraryCall), c.library ? 1u : 0u);
                EXPECT_EQ(calls_of(kRegionCall), c.region ? 1u : 0u);
                if (c.region) {
                    // The memory map's secure-application region.
                    EXPECT_EQ(sim_tz::app_region(), std::make_pair(0x81D42000u, 0xE0000u));
                }
                // The log ring: 4100 bytes.
                ASSERT_EQ(calls_of(kLogCall), 1u);
                // The size is the call's second argument: 4 bytes of header and 4096 characters
                // make 4100. zvtee_log_driver starts no reader for a ring of another size.
                for (const sim_tz::Call &call : sim_tz::calls()) {
                    if ((call.id & 0x3FFFFFFFu) == kLogCall) {
                        EXPECT_EQ(call.args[1], 4100u);
                    }
                }
            },
            o);
    }
}

// Walks the recorded calls in order and requires that the library's call comes before each load,
// then counts the library calls over the whole run, start-up included.
TEST(ZvseecomLoad, TheCommonLibraryIsLoadedFirstAndOnce) {
    for (sim_tz::Convention conv : {sim_tz::Convention::register_based, sim_tz::Convention::buffer_only}) {
        Options o;
        o.convention = conv;
        o.library = true;
        on_chip(
            [&] {
                zvseecom_test::put_file(kAppPath, test_app());
                int32_t h1 = -1, h2 = -1;
                uint32_t id1 = 0, id2 = 0;
                ASSERT_EQ(zvseecom_test::load(test_app(), "stepper", &h1, &id1), 0);
                ASSERT_EQ(zvseecom_test::load(test_app({}, 0, "other"), "other", &h2, &id2), 0);
                EXPECT_NE(id1, id2);
                // The library before any application, and only once.
                bool library_seen = false;
                uint32_t libraries = 0;
                for (const sim_tz::Call &c : sim_tz::calls()) {
                    // In the buffer-based convention the command number is the first word of the
                    // request, while in the register-based one it is part of the call id. A
                    // request too short to hold it leaves cmd at 0, which matches neither command.
                    uint32_t cmd = 0;
                    if (c.buffer_based && c.request.size() >= 4) std::memcpy(&cmd, c.request.data(), 4);
                    // 11 is kLoadService and, on the next line, 1 is kLoad.
                    const bool library = c.buffer_based ? cmd == 11 : (c.id & 0x3FFFFFFFu) == kLibraryCall;
                    const bool load = c.buffer_based ? cmd == 1 : (c.id & 0x3FFFFFFFu) == kLoadCall;
                    libraries += library;
                    // Updated before the check below, so the check covers the calls recorded up to
                    // this one.
                    library_seen = library_seen || library;
                    if (load) {
                        EXPECT_TRUE(library_seen);
                    }
                }
                EXPECT_EQ(libraries, 1u);
                EXPECT_TRUE(sim_tz::common_library_loaded());
            },
            o);
    }
}

// A missing library does not stop the start-up: the body still runs, and the failure shows in the
// log and in the later load.
TEST(ZvseecomLoad, WithoutItsImageTheLibraryFailsAndApplicationsDoNotLoad) {
    Options o;
    o.library = false;
    on_chip(
        [&] {
            EXPECT_TRUE(has(zvseecom_test::f3_texts(), "failed to load commonlib"));
            int32_t h = -1;
            // The load reports ZVSEECOM_ECLOCK here, not ZVSEECOM_ELOAD. The zero count of load
            // calls on the next line shows that it ended before command 1 was sent.
            EXPECT_EQ(zvseecom_test::load(test_app(), "stepper", &h, nullptr), ZVSEECOM_ECLOCK);
            EXPECT_EQ(calls_of(kLoadCall), 0u);
            EXPECT_TRUE(sim_tz::apps().empty());
        },
        o);
}

// ---- loading by name -----------------------------------------------------------------

TEST(ZvseecomLoad, ANameLoadedTwiceIsOneApplicationWithTwoUsers) {
    for (sim_tz::Convention conv : {sim_tz::Convention::register_based, sim_tz::Convention::buffer_only}) {
        Options o;
        o.convention = conv;
        on_chip(
            [&] {
                const bool reg = conv == sim_tz::Convention::register_based;
                // Counts one command in whichever convention is running: by call id for the
                // register-based one, by command number for the buffer-based one.
                auto seen = [&](uint32_t call, uint32_t cmd) {
                    return reg ? calls_of(call) : zvseecom_test::buffer_commands_of(cmd);
                };
                int32_t h1 = -1, h2 = -1;
                uint32_t id1 = 0, id2 = 0;
                ASSERT_EQ(zvseecom_test::load(test_app(), "stepper", &h1, &id1), 0);
                ASSERT_EQ(zvseecom_test::load(test_app(), "stepper", &h2, &id2), 0);
                EXPECT_EQ(id1, id2);
                EXPECT_EQ(zvseecom_testing_app_refs(id1), 2);
                EXPECT_EQ(seen(kLoadCall, 1), 1u);     // one load command
                // The second load also asks the secure world by name, and only then takes another
                // reference instead of sending a second load command.
                EXPECT_EQ(seen(kLookupCall, 3), 2u);   // each load asked by name
                const std::vector<std::string> texts = zvseecom_test::f3_texts();
                EXPECT_TRUE(has(texts, "does'nt exist, loading apps for first time"));
                EXPECT_TRUE(has(texts, "already exists"));
                // One unload leaves it; the second shuts it down.
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h1, nullptr, 0), 0);
                EXPECT_EQ(seen(kShutdownCall, 2), 0u);
                EXPECT_EQ(zvseecom_testing_app_refs(id1), 1);
                ASSERT_EQ(sim_tz::apps().size(), 1u);
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h2, nullptr, 0), 0);
                EXPECT_EQ(seen(kShutdownCall, 2), 1u);
                // -1 means that no application is recorded under the id, as opposed to a count of
                // 0.
                EXPECT_EQ(zvseecom_testing_app_refs(id1), -1);
                EXPECT_TRUE(sim_tz::apps().empty());
                EXPECT_TRUE(has(zvseecom_test::f3_texts(), "now unloaded"));
                // An application client without its application may not unload.
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h1, nullptr, 0), ZVSEECOM_EINVALID);
                // A client holds one application: the same name again takes
                // one more use, another name is refused.
                int32_t h6 = -1;
                uint32_t id6 = 0;
                ASSERT_EQ(zvseecom_test::load(test_app(), "stepper", &h6, &id6), 0);
                // The image is placed by hand so that the request can name the existing handle h6.
                // The buffer's 4096 bytes have to hold either test image, as the copies below do
                // not check.
                zvseecom_shared_buffer_req img{nullptr, 4096, ZVSEECOM_POOL_DEFAULT, -1};
                ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_ALLOC_BUFFER, 0, &img, sizeof img), 0);
                const std::vector<uint8_t> other = test_app({}, 0, "other");
                std::memcpy(img.address, other.data(), other.size());
                // The two lengths are equal because the image comes in a single part.
                zvseecom_load_app_req again{uint32_t(other.size()), uint32_t(other.size()), img.handle, "other", 0, 0};
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_LOAD_APP, h6, &again, sizeof again), ZVSEECOM_EINVALID);
                std::strcpy(again.name, "stepper");
                const std::vector<uint8_t> same = test_app();
                std::memcpy(img.address, same.data(), same.size());
                // The request is reused under the other name, so both lengths are set again to
                // match the image now in the buffer.
                again.first_part_len = again.image_len = uint32_t(same.size());
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_LOAD_APP, h6, &again, sizeof again), 0);
                // Both references belong to h6, so closing that one handle has to give back two
                // before the application goes.
                EXPECT_EQ(zvseecom_testing_app_refs(id6), 2);
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_FREE_BUFFER, img.handle, nullptr, 0), 0);
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_CLOSE_HANDLE, h6, nullptr, 0), 0);   // both uses go
                EXPECT_TRUE(sim_tz::apps().empty());
                // The query takes a reference when it finds one.
                int32_t h3 = -1;
                ASSERT_EQ(zvseecom_test::load(test_app(), "stepper", &h3, &id1), 0);
                int32_t h4 = -1;
                // A new client that has loaded nothing: the query alone gives it a reference,
                // which raises the count to 2 below.
                ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_OPEN_HANDLE, 0, &h4, sizeof h4), 0);
                zvseecom_app_query_req q{};
                std::strcpy(q.name, "stepper");
                ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_APP_LOADED, h4, &q, sizeof q), 0);
                EXPECT_EQ(q.loaded, 1u);
                EXPECT_EQ(q.app_id, id1);
                EXPECT_EQ(zvseecom_testing_app_refs(id1), 2);
                std::strcpy(q.name, "nothing");
                // h4 already holds an application, so the question about another name is asked on
                // a fresh handle.
                int32_t h5 = -1;
                ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_OPEN_HANDLE, 0, &h5, sizeof h5), 0);
                ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_APP_LOADED, h5, &q, sizeof q), 0);
                // A name that is not found is no error: the call returns 0 and the answer is in
                // loaded.
                EXPECT_EQ(q.loaded, 0u);
                // Closing the clients lets the application go.
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_CLOSE_HANDLE, h3, nullptr, 0), 0);
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_CLOSE_HANDLE, h4, nullptr, 0), 0);
                // h3 held the reference from its load and h4 the one from its query. h5 is still
                // open but found nothing, so it keeps nothing loaded.
                EXPECT_TRUE(sim_tz::apps().empty());
            },
            o);
    }
}

TEST(ZvseecomLoad, AnAlteredImageIsRefusedAndNothingIsRecorded) {
    on_chip([] {
        std::vector<uint8_t> img = test_app();
        // Flips a single bit, enough for the image to be refused.
        img[60] ^= 0x01;   // a byte of the body
        int32_t h = -1;
        uint32_t id = 0;
        EXPECT_EQ(zvseecom_test::load(img, "stepper", &h, &id), ZVSEECOM_ELOAD);
        // The load command did go out, so the refusal came as the secure world's answer and not
        // from a check on this side.
        EXPECT_EQ(calls_of(kLoadCall), 1u);
        EXPECT_TRUE(sim_tz::apps().empty());
        // No id was returned to look up, so the first few are probed. Each must be unknown.
        for (uint32_t i = 1; i < 8; ++i) EXPECT_EQ(zvseecom_testing_app_refs(i), -1);
        // The handle stays new: it holds nothing to unload.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h, nullptr, 0), ZVSEECOM_EINVALID);
        // The same image unaltered loads.
        EXPECT_EQ(zvseecom_test::load(test_app(), "stepper", &h, &id), 0);
    });
}

// Covers requests made while the load command is still unanswered: run_command keeps serving
// incomplete answers until the secure world gives its final one.
TEST(ZvseecomLoad, ALoadsListenerRoundsAreServedAndATestListenersAnswersTaken) {
    on_chip([] {
        TestListener t;
        t.start();
        // The load sends requests 5 and 6 in turn. Each waits for the test listener before the
        // load can go on, so the listener must already be registered.
        const std::vector<uint8_t> img = test_app({step(kTestListener, word(5)), step(kTestListener, word(6))},
                                                  sim_tz::kTestRunAtLoad);
        int32_t h = -1;
        uint32_t id = 0;
        ASSERT_EQ(zvseecom_test::load(img, "stepper", &h, &id), 0);
        EXPECT_EQ(t.served, 2u);
        EXPECT_EQ(calls_of(kResponseListCall), 2u);
        // A listener that goes away during a load's round: the load fails.
        ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h, nullptr, 0), 0);
        ASSERT_EQ(ZVSEECom_unregister_listener(t.handle), 0);
        // listener_find returns null for the id the secure world names, so serve fails with
        // ZVSEECOM_EINVALID. The load turns that into ZVSEECOM_ELOAD.
        EXPECT_EQ(zvseecom_test::load(img, "stepper", &h, &id), ZVSEECOM_ELOAD);
        EXPECT_TRUE(has(zvseecom_test::f3_texts(), "Listener Svc 288 does not exist"));
        EXPECT_TRUE(sim_tz::apps().empty());
    });
}

// ---- listeners ---------------------------------------------------------------------------

TEST(ZvseecomListener, AnIdRegisteredTwiceGivesMinus2AndKeepsNothingOfTheSecond) {
    on_chip([] {
        int32_t a = -1, b = -1;
        ASSERT_EQ(ZVSEECom_register_listener(&a, 10, 8192, 0), 0);
        // Measured with one listener in place: its buffer and the page with the listeners' tables.
        const uint32_t held = zvseecom_testing_pool_bytes();
        EXPECT_EQ(ZVSEECom_register_listener(&b, 10, 8192, 0), -2);
        EXPECT_TRUE(has(zvseecom_test::f3_texts(), "Warning::lstnr ID 10 already registered"));
        EXPECT_EQ(zvseecom_testing_pool_bytes(), held);
        EXPECT_EQ(sim_tz::listeners().size(), 1u);
        // The duplicate is found in the driver's own list before any command is sent, so the
        // secure world sees one registration.
        EXPECT_EQ(calls_of(kRegisterNew), 1u);
        // Unregistered, the id can be registered again; the buffer went.
        ASSERT_EQ(ZVSEECom_unregister_listener(a), 0);
        EXPECT_TRUE(sim_tz::listeners().empty());
        ASSERT_EQ(ZVSEECom_register_listener(&b, 10, 8192, 0), 0);
        // The same total as before shows that the first buffer went back to the pool. Had it been
        // kept, 8192 bytes more would be held.
        EXPECT_EQ(zvseecom_testing_pool_bytes(), held);
    });
}

// The refusal must stay hidden from the caller: start() still succeeds, with one call in each
// form.
TEST(ZvseecomListener, ARefusedNewerRegistrationFallsBackToTheOlderForm) {
    Options o;
    o.refused_call = kRegisterNew;
    on_chip(
        [] {
            TestListener t;
            t.start();
            EXPECT_EQ(calls_of(kRegisterNew), 1u);
            EXPECT_EQ(calls_of(kRegisterOld), 1u);
            ASSERT_EQ(sim_tz::listeners().size(), 1u);
            EXPECT_FALSE(sim_tz::listeners()[0].newer_form);
            // Later registrations take the older form at once, and so does
            // the continuation of a blocked request.
            int32_t h = -1;
            ASSERT_EQ(ZVSEECom_register_listener(&h, 11, 4096, 0), 0);
            // Still 1 after a second registration: the refusal is remembered, not tried again for
            // each listener.
            EXPECT_EQ(calls_of(kRegisterNew), 1u);
            EXPECT_EQ(calls_of(kRegisterOld), 2u);
            zvseecom_test::put_file(kAppPath, test_app());
            zvtee_object ctl{}, app{};
            ASSERT_EQ(zvtee_get_app_object(kAppPath, &ctl, &app), ZVTEE_OK);
            std::vector<sim_tz::TestAnswer> answers;
            // The busy flag makes the secure world answer blocked although no other invocation is
            // using the listener. serve_blocked therefore finds it free and sends the continuation
            // right away.
            ASSERT_EQ(run_steps(app, {step(kTestListener, word(1), 8, sim_tz::kTestStepBusy)}, &answers), 0);
            EXPECT_EQ(calls_of(kContinueOld), 1u);
            EXPECT_EQ(calls_of(kContinueNew), 0u);
            zvtee_object_release(app);
            zvtee_object_release(ctl);
        },
        o);
}

TEST(ZvseecomListener, TheStorageListenerNeedsItsFullSizeUpToVersion0x1400FFF) {
    struct Case {
        uint32_t version;
        uint32_t size;
        int32_t result;
    };
    // 0x01400FFF is the last version with the size rule, and both sizes lie below the 0x80000
    // bytes it asks for. One version later the same sizes are accepted.
    const Case cases[] = {
        {0x01400FFFu, 0x10000, -1},
        {0x01400FFFu, 0x3000, -1},
        {0x01401000u, 0x10000, 0},
        {0x01401000u, 0x3000, 0},
    };
    for (const Case &c : cases) {
        Options o;
        o.version = c.version;
        on_chip(
            [&] {
                int32_t h = -1;
                EXPECT_EQ(ZVSEECom_register_listener(&h, ZVSEECOM_SFS_LISTENER, c.size, 0), c.result);
                // Compares two truth values, so the message must appear when the size is refused
                // and must be absent when it is accepted.
                EXPECT_EQ(has(zvseecom_test::f3_texts(), "Error: Invalid SFS listener size"), c.result != 0);
                EXPECT_EQ(sim_tz::listeners().size(), c.result == 0 ? 1u : 0u);
                // Other listeners are not bound by it.
                EXPECT_EQ(ZVSEECom_register_listener(&h, 10, 0x10000, 0), 0);
            },
            o);
    }
}

// Follows two requests through one invocation: each incomplete answer makes the invoking thread
// hand the request to the listener thread, wait for its answer and send command 31.
TEST(ZvseecomListener, RequestsReachTheListenerAndItsAnswersGoBackWithCommand31) {
    on_chip([] {
        TestListener t;
        t.start();
        zvseecom_test::put_file(kAppPath, test_app());
        zvtee_object ctl{}, app{};
        // The application is fetched by its path, so the file has to be in place first.
        ASSERT_EQ(zvtee_get_app_object(kAppPath, &ctl, &app), ZVTEE_OK);
        std::vector<sim_tz::TestAnswer> answers;
        ASSERT_EQ(run_steps(app, {step(kTestListener, word(7)), step(kTestListener, word(8))}, &answers), 0);
        // Has to be an ASSERT: the lines below index both answers.
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0].status, 0);
        EXPECT_EQ(le32_get(answers[0].bytes.data()), 1007u);
        EXPECT_EQ(le32_get(answers[1].bytes.data()), 1008u);
        // The second word is the listener's running count, so 2 here shows that the requests were
        // served in order by the same thread.
        EXPECT_EQ(le32_get(answers[1].bytes.data() + 4), 2u);
        EXPECT_EQ(calls_of(kResponseListCall), 2u);
        // No steps: the invocation answers at once.
        ASSERT_EQ(run_steps(app, {}, &answers), 0);
        // The vector still held the two earlier answers, so this also relies on the parser
        // replacing its contents.
        EXPECT_TRUE(answers.empty());
        zvtee_object_release(app);
        zvtee_object_release(ctl);
    });
}

// Object invocations need the register-based convention; a load's rounds go
// in either.
TEST(ZvseecomListener, ALoadsRoundsGoInTheBufferBasedConventionToo) {
    Options o;
    o.convention = sim_tz::Convention::buffer_only;
    on_chip(
        [] {
            TestListener t;
            t.start();
            // The first step is served directly. The second is reported blocked, continued with
            // command 26 and only then served, hence two answers with command 31 but one command
            // 26 below.
            const std::vector<uint8_t> img =
                test_app({step(kTestListener, word(5)), step(kTestListener, word(6), 8, sim_tz::kTestStepBusy)},
                         sim_tz::kTestRunAtLoad);
            int32_t h = -1;
            uint32_t id = 0;
            ASSERT_EQ(zvseecom_test::load(img, "stepper", &h, &id), 0);
            EXPECT_EQ(t.served, 2u);
            EXPECT_EQ(zvseecom_test::buffer_commands_of(31), 2u);
            EXPECT_EQ(zvseecom_test::buffer_commands_of(26), 1u);
            EXPECT_EQ(zvseecom_test::buffer_commands_of(4), 1u);
        },
        o);
}

// Without whitelisted buffers listeners cannot answer; a request given up
// goes back with command 7.
TEST(ZvseecomListener, WithoutWhitelistedBuffersAGivenUpRequestGoesBackWithCommand7) {
    on_chip([] {
        // listener_send checks this flag on each call and refuses the answer while it is off,
        // which leaves the invoking thread waiting.
        zvseecom_testing_set_whitelist(0);
        TestListener t;
        t.start();
        zvseecom_test::put_file(kAppPath, test_app());
        zvtee_object ctl{}, app{};
        ASSERT_EQ(zvtee_get_app_object(kAppPath, &ctl, &app), ZVTEE_OK);
        // The listener's answer is refused; once its registration ends the
        // request goes back as given up and the invocation reports it.
        zvrt_test::spawn("stopper", 120, [](void *p) {
            auto *tl = static_cast<TestListener *>(p);
            // Waits up to 20 ticks, 200 ms, for the listener thread to take the request, so that
            // the registration ends while the invocation is waiting for its answer.
            for (int i = 0; i < 20 && tl->served == 0; ++i) zvrt_sleep(kTenMs);
            ZVSEECom_unregister_listener(tl->handle);
        }, &t);
        // Blocks until the other thread ends the registration. serve_request then wakes on
        // aborting, sends the given-up status and returns ZVSEECOM_EABORTING.
        EXPECT_EQ(run_steps(app, {step(kTestListener, word(1))}, nullptr), ZVSEECOM_EABORTING);
        EXPECT_EQ(calls_of(kResponseCall), 1u);
        EXPECT_EQ(calls_of(kResponseListCall), 0u);
        EXPECT_TRUE(has(zvseecom_test::f3_texts(), "zvseecom_send_resp not supported"));
        zvtee_object_release(app);
        zvtee_object_release(ctl);
    });
}

TEST(ZvseecomListener, AnUnregisteredListenerGivesMinus124) {
    on_chip([] {
        zvseecom_test::put_file(kAppPath, test_app());
        zvtee_object ctl{}, app{};
        ASSERT_EQ(zvtee_get_app_object(kAppPath, &ctl, &app), ZVTEE_OK);
        // 0x99 is 153 in decimal, as in the log text below. The lookup fails before any lock or
        // wait, so no listener thread is needed.
        EXPECT_EQ(run_steps(app, {step(0x99, word(1))}, nullptr), ZVSEECOM_EINVALID);
        EXPECT_TRUE(has(zvseecom_test::f3_texts(), "Listener Svc 153 does not exist"));
        zvtee_object_release(app);
        zvtee_object_release(ctl);
    });
}

// Two invocations of one application on one listener: the second finds it
// busy, stays blocked (its application cannot be unloaded meanwhile) and is
// continued by command 26 once the first is answered.
struct Invoker {
    zvtee_object app;
    std::vector<TestStep> steps;
    // A value none of the tests expects, so a result that was never written is not mistaken for
    // success.
    int32_t result = 99;
    std::vector<sim_tz::TestAnswer> answers;
    // Written last, so result and answers are complete once it is seen.
    bool done = false;
    static void main(void *p) {
        auto *i = static_cast<Invoker *>(p);
        i->result = run_steps(i->app, i->steps, &i->answers);
        i->done = true;
    }
};

// The first invocation claims the listener and is held there; the second gets a blocked answer and
// waits in serve_blocked until in_use is cleared. In between, the application is recorded as
// blocked on the listener.
TEST(ZvseecomListener, ABusyListenerIsResumedByCommand26AndItsApplicationStaysLoaded) {
    on_chip([] {
        TestListener t;
        t.hold = true;
        t.start();
        int32_t h = -1;
        uint32_t id = 0;
        // Loaded by name as well as fetched by path, because the unload below needs a client
        // handle that holds the application.
        ASSERT_EQ(zvseecom_test::load(test_app(), "stepper", &h, &id), 0);
        zvseecom_test::put_file(kAppPath, test_app());
        zvtee_object ctl{}, app{};
        ASSERT_EQ(zvtee_get_app_object(kAppPath, &ctl, &app), ZVTEE_OK);
        Invoker first{app, {step(kTestListener, word(1))}}, second{app, {step(kTestListener, word(2))}};
        ASSERT_NE(zvrt_test::spawn("first", 60, Invoker::main, &first), nullptr);
        // Gives the first invocation time to claim the listener, so that it is surely the second
        // one that is blocked.
        zvrt_sleep(kTenMs);
        ASSERT_NE(zvrt_test::spawn("second", 60, Invoker::main, &second), nullptr);
        zvrt_sleep(kTenMs);
        EXPECT_FALSE(first.done);
        EXPECT_FALSE(second.done);
        EXPECT_EQ(calls_of(kContinueNew), 0u);
        // Blocked on the listener: not unloaded.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h, nullptr, 0), ZVSEECOM_EINVALID);
        // No shutdown was sent: the refusal is decided on this side, from the application's
        // blocked state.
        EXPECT_EQ(calls_of(kShutdownCall), 0u);
        // The refused unload must not use up the handle's reference, or the later one would have
        // nothing to give back.
        EXPECT_EQ(zvseecom_testing_app_refs(id), 1);
        // From here the first answer frees the listener, which wakes the second thread. That one
        // sends command 26, gets its own request served and receives 2 + 1000 = 1002.
        t.release = true;
        for (int i = 0; i < 100 && !(first.done && second.done); ++i) zvrt_sleep(kTenMs);
        // Stops here if either thread is still running, as the results below would not be final.
        ASSERT_TRUE(first.done && second.done);
        EXPECT_EQ(first.result, 0);
        EXPECT_EQ(second.result, 0);
        ASSERT_EQ(second.answers.size(), 1u);
        EXPECT_EQ(le32_get(second.answers[0].bytes.data()), 1002u);
        EXPECT_EQ(calls_of(kContinueNew), 1u);
        EXPECT_TRUE(has(zvseecom_test::f3_texts(), "Lsntr 288 is available, unblock session"));
        // Free again: now it goes.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h, nullptr, 0), 0);
        EXPECT_EQ(calls_of(kShutdownCall), 1u);
        zvtee_object_release(app);
        zvtee_object_release(ctl);
    });
}

// Ends a registration at the hardest moment, with the request already taken by the listener thread
// and the invoking thread waiting for the answer.
TEST(ZvseecomListener, EndingTheRegistrationWakesTheReceiveAndTheWaitingSender) {
    on_chip([] {
        TestListener t;
        t.hold = true;
        t.start();
        zvseecom_test::put_file(kAppPath, test_app());
        zvtee_object ctl{}, app{};
        ASSERT_EQ(zvtee_get_app_object(kAppPath, &ctl, &app), ZVTEE_OK);
        Invoker inv{app, {step(kTestListener, word(1))}};
        ASSERT_NE(zvrt_test::spawn("invoker", 60, Invoker::main, &inv), nullptr);
        zvrt_sleep(kTenMs);
        ASSERT_FALSE(inv.done);
        // The listener holds the request: its registration ends.
        ASSERT_EQ(ZVSEECom_unregister_listener(t.handle), 0);
        // The listener thread is in its hold loop, not in the driver, so it has to be released
        // before its next calls can fail and end it.
        t.release = true;
        for (int i = 0; i < 100 && !(inv.done && t.ended); ++i) zvrt_sleep(kTenMs);
        EXPECT_TRUE(inv.done);
        // serve_request saw aborting without response_sent, so the invocation ends with this
        // result instead of waiting for an answer that can no longer be accepted.
        EXPECT_EQ(inv.result, ZVSEECOM_EABORTING);
        EXPECT_TRUE(t.ended);
        EXPECT_TRUE(sim_tz::listeners().empty());
        zvtee_object_release(app);
        zvtee_object_release(ctl);
    });
}

// The crypto clock is held around the answer of listener 0x2000, and of
// 0x3000 while an application is being loaded; other answers go without.
TEST(ZvseecomListener, TheCryptoClockIsOnForListener0x2000AndFor0x3000WhileLoading) {
    on_chip([] {
        TestListener crypto, storage, other;
        crypto.id = 0x2000;
        storage.id = 0x3000;
        other.id = kTestListener;
        crypto.start();
        storage.start();
        other.start();
        auto enables = [] {
            // enables is read as a running count and compared by difference, while refs, checked
            // at the end, shows what is still held.
            clock_testing_state st{};
            EXPECT_EQ(clock_testing_get("gcc_crypto_clk", &st), 0);
            return st.enables;
        };
        // Loads: the same image but for the listener; the extra enables.
        auto load_with = [&](uint32_t listener, const char *name) {
            const uint32_t before = enables();
            int32_t h = -1;
            // Each load uses its own name. A name already loaded would just gain a reference, and
            // the steps that run at load would not run.
            EXPECT_EQ(zvseecom_test::load(test_app({step(listener, word(1))}, sim_tz::kTestRunAtLoad, name), name, &h,
                                          nullptr),
                      0);
            return enables() - before;
        };
        // The baseline: whatever a load itself adds to the count, with a listener that needs no
        // clock. The others are measured against it.
        const uint32_t plain = load_with(kTestListener, "plain");
        // One more than the baseline, for the single answer: send_answer takes the clock for
        // 0x3000 when its loading argument is true.
        EXPECT_EQ(load_with(0x3000, "storage"), plain + 1);
        EXPECT_EQ(load_with(0x2000, "crypto"), plain + 1);
        // Invocations: 0x2000 only.
        zvseecom_test::put_file(kAppPath, test_app());
        zvtee_object ctl{}, app{};
        ASSERT_EQ(zvtee_get_app_object(kAppPath, &ctl, &app), ZVTEE_OK);
        auto invoke_with = [&](uint32_t listener) {
            const uint32_t before = enables();
            EXPECT_EQ(run_steps(app, {step(listener, word(2))}, nullptr), 0);
            return enables() - before;
        };
        const uint32_t invoked = invoke_with(kTestListener);
        // Invocations are served through serve_callback, which passes loading as false, so 0x3000
        // adds nothing here. 0x2000 gets the clock either way.
        EXPECT_EQ(invoke_with(0x3000), invoked);
        EXPECT_EQ(invoke_with(0x2000), invoked + 1);
        zvtee_object_release(app);
        zvtee_object_release(ctl);
        clock_testing_state st{};
        ASSERT_EQ(clock_testing_get("gcc_crypto_clk", &st), 0);
        EXPECT_EQ(st.refs, 0u);   // every enable undone
    });
}

// ---- numbered calls -------------------------------------------------------------------------

TEST(ZvseecomCalls, BadCallsAreRefusedWithTheirResults) {
    on_chip([] {
        int32_t h = -1;
        ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_OPEN_HANDLE, 0, &h, sizeof h), 0);
        EXPECT_GE(h, ZVTEE_HANDLE_BASE);
        EXPECT_EQ(zvseecom_ioctl(66670, h, nullptr, 0), ZVSEECOM_EINVALID);
        EXPECT_EQ(zvseecom_ioctl(66683, h, nullptr, 0), ZVSEECOM_EINVALID);
        // 66683 is 0x1047B, the second of the two unknown numbers.
        EXPECT_TRUE(has(zvseecom_test::f3_texts(), "Invalid IOCTL: 0x1047b"));
        struct Case {
            uint32_t size, pool;
            int32_t result;
        };
        // Pool 1 is no pool of the memory map: refused, not fatal.
        const Case bufs[] = {{4096, 1, ZVSEECOM_EINVALID}, {4096, 7, ZVSEECOM_EINVALID}, {0, 0, ZVSEECOM_EINVALID},
                             {0xFFFFF000u, 0, ZVSEECOM_EINVALID}, {5000, 0, 0}};
        for (const Case &c : bufs) {
            zvseecom_shared_buffer_req b{nullptr, c.size, c.pool, -1};
            EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_ALLOC_BUFFER, 0, &b, sizeof b), c.result) << c.size << " " << c.pool;
            if (c.result == 0) {
                // Rounded up to pages: all 8192 bytes are the caller's (the
                // sanitizer build would stop on a write past them).
                std::memset(b.address, 0x5A, 8192);
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_FREE_BUFFER, b.handle, nullptr, 0), 0);
                // The first free took the handle out of the registry, so the second finds nothing
                // and must not touch the memory.
                EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_FREE_BUFFER, b.handle, nullptr, 0), ZVSEECOM_EINVALID);
            }
        }
        // Argument blocks: null, empty against a size, overlapping.
        uint32_t v = 0;
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_GET_VERSION, h, nullptr, 4), ZVSEECOM_ECOPY);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_GET_VERSION, h, &v, 0), ZVSEECOM_ECOPY);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_GET_VERSION, h, &v, sizeof v), 0);
        // The chip's version when a test sets none. It is one above the last version with the
        // storage listener's size rule, which other tests here depend on.
        EXPECT_EQ(v, 0x01401000u);
        zvseecom_load_app_req bad{};
        // A null block for a load gives ZVSEECOM_ELOAD, where the version call gives
        // ZVSEECOM_ECOPY.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_LOAD_APP, h, nullptr, sizeof bad), ZVSEECOM_ELOAD);
        // Calls of the wrong kind of handle.
        uint8_t buf[16];
        zvseecom_buffer_req br{buf, sizeof buf};
        // h is a new handle, with neither a listener nor an application, so each of these calls
        // lacks what it works on.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_RECEIVE_REQ, h, &br, sizeof br), ZVSEECOM_EINVALID);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_SEND_RESP, h, &br, sizeof br), ZVSEECOM_EINVALID);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNREGISTER_LISTENER, h, nullptr, 0), ZVSEECOM_EINVALID);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h, nullptr, 0), ZVSEECOM_EINVALID);
        // A listener's handle: no applications on it, no second registration.
        int32_t lh = -1;
        ASSERT_EQ(ZVSEECom_register_listener(&lh, 12, 4096, 0), 0);
        zvseecom_test::put_file(kAppPath, test_app());
        int32_t other = -1;
        // The image itself loads on a handle of its own, so the refusal below is about the
        // listener's handle.
        EXPECT_EQ(zvseecom_test::load(test_app(), "stepper", &other, nullptr), 0);
        zvseecom_load_app_req on_listener{};
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_LOAD_APP, lh, &on_listener, sizeof on_listener), ZVSEECOM_EINVALID);
        // A buffer's handle is no client handle, and the reverse.
        zvseecom_shared_buffer_req b{nullptr, 4096, 0, -1};
        ASSERT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_ALLOC_BUFFER, 0, &b, sizeof b), 0);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_GET_VERSION, b.handle, &v, sizeof v), 0);   // needs no handle
        // Client handles and buffers have separate lookups, and each gives null for the other's
        // handle. This line and the next try both directions.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, b.handle, nullptr, 0), ZVSEECOM_EINVALID);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_FREE_BUFFER, h, nullptr, 0), ZVSEECOM_EINVALID);
        // The second field should name a shared buffer but carries the client handle h, so
        // buffer_get finds none and nothing is registered.
        zvseecom_listener_req lr{13, h, 4096};
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_REGISTER_LISTENER, h, &lr, sizeof lr), ZVSEECOM_EINVALID);
        // More than the buffer: refused.
        lr = zvseecom_listener_req{13, b.handle, 8192};
        // The length of 8192 is checked against the buffer's 4096 bytes before the listener is
        // allocated, and the buffer's reference is given back.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_REGISTER_LISTENER, h, &lr, sizeof lr), ZVSEECOM_EINVALID);
        // A closed handle is gone.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_CLOSE_HANDLE, h, nullptr, 0), 0);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_UNLOAD_APP, h, nullptr, 0), ZVSEECOM_EINVALID);
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_CLOSE_HANDLE, h, nullptr, 0), ZVSEECOM_EINVALID);
    });
}

// The closing call wakes the listener's condition, and the receive loop rechecks the handle's
// aborting flag. Without that wake-up the thread would sleep on, as no request is coming.
TEST(ZvseecomCalls, AReceiveOnAHandleClosedMeanwhileEndsWithMinus812) {
    on_chip([] {
        TestListener t;
        t.start();
        // Lets the thread reach its wait inside the receive. The check after it makes sure that it
        // did not end early.
        zvrt_sleep(kTenMs);
        ASSERT_FALSE(t.ended);
        // The handle goes while its thread waits in it.
        EXPECT_EQ(zvseecom_ioctl(ZVSEECOM_IOCTL_CLOSE_HANDLE, t.handle, nullptr, 0), 0);
        for (int i = 0; i < 50 && !t.ended; ++i) zvrt_sleep(kTenMs);
        EXPECT_TRUE(t.ended);
        EXPECT_EQ(t.last, ZVSEECOM_EABORTING);
        // With its last use the registration went too.
        EXPECT_TRUE(sim_tz::listeners().empty());
    });
}

// Accounts for the pool in whole pages, so a region left behind at any stage shows up as a
// difference.
TEST(ZvseecomCalls, StartUpHoldsOnlyTheLogRingOfThePool) {
    on_chip([] {
        // 4100 bytes: two pages, and nothing else until listeners register.
        EXPECT_EQ(zvseecom_testing_pool_bytes(), 8192u);
        int32_t a = -1, b = -1;
        ASSERT_EQ(ZVSEECom_register_listener(&a, 10, 8192, 0), 0);
        // 0x3000 bytes are accepted for this listener because the default version lies above the
        // one that demands the full size.
        ASSERT_EQ(ZVSEECom_register_listener(&b, ZVSEECOM_SFS_LISTENER, 0x3000, 0), 0);
        // The shared buffers, and one page for both buffer-list tables.
        EXPECT_EQ(zvseecom_testing_pool_bytes(), 8192u + 8192u + 0x3000u + 4096u);
        ASSERT_EQ(ZVSEECom_unregister_listener(a), 0);
        ASSERT_EQ(ZVSEECom_unregister_listener(b), 0);
        // The 16 table slots of 32 bytes share one region of 512 bytes, one page. It is deleted
        // when the last slot is given back, so both listeners have to go before the total returns
        // to the log ring alone.
        EXPECT_EQ(zvseecom_testing_pool_bytes(), 8192u);
    });
}

}  // namespace
