// The tracer: switching results, clients, framing as the decoder reads it,
// the rate limiter, the tag, the defaults, the self-test and the crash
// trigger.
#include <algorithm>
#include <cstring>

#include "err.h"
#include "err_reset.h"
#include "rcxh.h"
#include "swevent.h"
#include "timer.h"
#include "zvdss_test_util.h"

using namespace zvdss_test;

namespace {

// The sink on and the STM on: what the tracer writes is captured.
void trace_to_buffer() {
    // A failing ASSERT returns from this helper only; the calling test carries on, without a
    // working capture.
    ASSERT_EQ(zvdss_sink_set(ZVDSS_SINK_ETB), ZVDSS_SUCCESS);
    ASSERT_EQ(zvdss_stm_set(1), ZVDSS_SUCCESS);
}

TEST(Tracer, EventControlChecksIdsAndSwitchesAll) {
    with_trace([] {
        // Valid event ids run from 1 to 119, which is why both 120 and 0 are refused and switching
        // all of them on gives a count of 119.
        EXPECT_EQ(tracer_event_control(120, 1), TRACER_RETURN_BAD_ID);
        EXPECT_EQ(tracer_event_control(0, 1), TRACER_RETURN_BAD_ID);
        // NOT_TRACING is no failure here: the events are switched, as the count below shows, but
        // nothing is traced while the tracer is off. ALREADY comes back only when the call changes
        // nothing.
        EXPECT_EQ(tracer_event_control(TRACER_EVENT_ALL, 1), TRACER_RETURN_NOT_TRACING);   // tracer off
        EXPECT_EQ(tracer_event_count(), 119u);
        EXPECT_EQ(tracer_event_is_on(0), 0);
        EXPECT_EQ(tracer_event_is_on(119), 1);
        EXPECT_EQ(tracer_event_control(TRACER_EVENT_ALL, 1), TRACER_RETURN_ALREADY);
        EXPECT_EQ(tracer_event_control(TRACER_EVENT_ALL, 0), TRACER_RETURN_NOT_TRACING);
        EXPECT_EQ(tracer_event_count(), 0u);
        EXPECT_EQ(tracer_entity_control(2, 1), TRACER_RETURN_BAD_ID);
        EXPECT_EQ(tracer_entity_control(14, 1), TRACER_RETURN_BAD_ID);
        EXPECT_EQ(tracer_entity_control(TRACER_ENTITY_ALL, 1), TRACER_RETURN_NOT_TRACING);
        EXPECT_EQ(tracer_entity_count(), 5u);
        // This is the size of the event bitmap, not the highest valid id: 128 against 119.
        EXPECT_EQ(tracer_event_max(), 128u);
    });
}

TEST(Tracer, ClientsOfTheEventEntityAreRefused) {
    with_trace([] {
        tracer_client_handle h = nullptr;
        // The refusal leaves the handle null, so a caller may test either the result or the
        // handle.
        EXPECT_EQ(tracer_client_register(&h, TRACER_ENTITY_EVENTS, 1), 1);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(tracer_client_register(&h, 11, 3), 0);
        EXPECT_NE(h, nullptr);
        // Unregistering takes the handle's address and sets it to null, which is what makes the
        // second call on the same variable fail with 1 instead of releasing the client twice.
        EXPECT_EQ(tracer_client_unregister(&h), 0);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(tracer_client_unregister(&h), 1);
        EXPECT_EQ(tracer_data_write(nullptr, 0, 1, "x"), 1);
        EXPECT_EQ(tracer_event(nullptr, 5), 1);
    });
}

TEST(Tracer, OnWithNothingOnGives2AndVotesNoClock) {
    with_trace([] {
        // The state is stored even though the result is not SUCCESS: the tracer counts as enabled,
        // but the clock vote waits until an entity or event is on as well.
        EXPECT_EQ(tracer_set_state(1), TRACER_RETURN_NOT_TRACING);
        EXPECT_EQ(tracer_is_enabled(), 1);
        EXPECT_EQ(zvdss_trace_is_on(), 0);
        npa_testing_client c{};
        ASSERT_EQ(npa_testing_find(ZVDSS_CLOCK_RESOURCE, "zvdss", &c), 0);
        // The NPA client exists from start-up, so the lookup succeeds; zero requests is what
        // proves that no vote was placed.
        EXPECT_EQ(c.requests, 0u);
        // Something on: the clock is voted.
        EXPECT_EQ(tracer_entity_control(1, 1), TRACER_RETURN_SUCCESS);
        EXPECT_EQ(zvdss_trace_is_on(), 1);
        // The entity stays on, so switching the tracer off is enough to end tracing.
        EXPECT_EQ(tracer_set_state(0), TRACER_RETURN_SUCCESS);
        EXPECT_EQ(zvdss_trace_is_on(), 0);
    });
}

TEST(Tracer, MessagesAreFramedAsTheDecoderReadsThem) {
    with_trace([] {
        trace_to_buffer();
        tracer_client_handle c = nullptr, raw = nullptr;
        ASSERT_EQ(tracer_client_register(&c, 1, 7), 0);
        ASSERT_EQ(tracer_client_register(&raw, 0, 0), 0);
        tracer_client_set_context(c, 77);
        // Off: nothing is written and the write succeeds.
        EXPECT_EQ(tracer_data_write(c, 3, 0, "lost"), 0);
        EXPECT_TRUE(sim_trace::capture().empty());
        tracer_entity_control(TRACER_ENTITY_ALL, 1);
        tracer_set_state(1);
        // The last character differs from the others, so a text cut short or a lost tail would not
        // match.
        std::string long_text(200, 'a');
        long_text[199] = 'z';
        EXPECT_EQ(tracer_data_write(c, 3, 0, "%s", long_text.c_str()), 0);
        // The wide character is one the formatter cannot convert. The write still answers 0, and
        // the record carries "!" in place of the text, with the client's context intact.
        EXPECT_EQ(tracer_data_write(c, 3, 0, "bad %lc", wint_t(0x1234)), 0);
        // Odd start, half-word, words, tail: the bytes come out whole.
        const char bytes[] = "xABCDEFGHI";
        EXPECT_EQ(tracer_data_write(raw, 0, 9, bytes + 1), 0);
        const auto lines = decoded();
        // Four writes were made, but the first came while the tracer was off and left no record.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("entity 1 protocol 7 context 77 \"" + long_text + "\""), std::string::npos);
        EXPECT_NE(lines[1].find("context 77 \"!\""), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("bytes 41 42 43 44 45 46 47 48 49"), std::string::npos) << lines[2];
        tracer_client_unregister(&c);
        tracer_client_unregister(&raw);
    });
}

TEST(Tracer, TheLimiterDropsASecondWriteWithinAMillisecond) {
    with_trace_diag([] {
        trace_to_buffer();
        tracer_client_handle c = nullptr;
        ASSERT_EQ(tracer_client_register(&c, 0, 0), 0);
        tracer_entity_control(0, 1);
        tracer_set_state(1);
        tracer_rate_limit_set(100);
        EXPECT_EQ(tracer_rate_limit_get(), 100u);
        uint8_t data[80];
        memset(data, 0x5A, sizeof data);
        EXPECT_EQ(tracer_data_write(c, 0, 80, data), 0);
        // The dropped write also answers 0, so a caller cannot tell that its data was lost; only
        // the capture shows it.
        EXPECT_EQ(tracer_data_write(c, 0, 80, data), 0);
        EXPECT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0].data.size(), 80u);
        diag_testing::sleep_ms(2);
        data[0] = 0x11;   // a new record: the bytes before it are another writer's
        EXPECT_EQ(tracer_data_write(c, 0, 80, data), 0);
        ASSERT_EQ(records().size(), 1u);
        // Of three writes of 80 bytes two got through. The decoder returns them as one record that
        // has grown from 80 to 160 bytes, so the size shows the second arrival, not the record
        // count.
        EXPECT_EQ(records()[0].data.size(), 160u);
        tracer_client_unregister(&c);
    });
}

TEST(Tracer, TheTagFitsItsBuffer) {
    with_trace([] {
        char b12[12];
        ASSERT_EQ(tracer_tag_get(b12, sizeof b12), 0);
        // A 12-byte buffer gets the last 12 characters of the tag and no terminating NUL, so the
        // string has to be built with an explicit length.
        EXPECT_EQ(std::string(b12, 12), "0000322F16B4");
        char b40[40];
        // Filled with a non-zero byte so that the terminator and the zero at the very end must
        // come from the call.
        memset(b40, 'x', sizeof b40);
        ASSERT_EQ(tracer_tag_get(b40, sizeof b40), 0);
        EXPECT_STREQ(b40, TRACER_TAG);
        EXPECT_EQ(b40[39], 0);
        char b22[22];
        ASSERT_EQ(tracer_tag_get(b22, sizeof b22), 0);
        // The tag is 22 characters long and fills this buffer exactly, which again leaves no room
        // for a NUL.
        EXPECT_EQ(std::string(b22, 22), TRACER_TAG);
    });
}

TEST(Tracer, TheConfigurationWordTurnsTheDefaultEventsOn) {
    TraceSetup s;
    // The marker goes in the upper 16 bits and the flags in the lower; start_trace stores the word
    // in shared IMEM before the tracer starts and reads it.
    s.config_word = TRACER_CONFIG_MARKER << 16 | TRACER_CONFIG_DEFAULT_EVENTS;
    with_trace(
        [] {
            EXPECT_EQ(tracer_is_enabled(), 1);
            EXPECT_EQ(tracer_event_count(), 36u);
            EXPECT_EQ(tracer_event_is_on(11), 1);
            EXPECT_EQ(tracer_event_is_on(104), 1);
            EXPECT_EQ(tracer_event_is_on(105), 0);
            // Only the low 16 bits of the argument are kept: 0x12345 becomes 0x2345, and the
            // marker is placed above it.
            EXPECT_EQ(tracer_config_word_set(0x12345), TRACER_RETURN_SUCCESS);
            EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(shared_imem_get_base()),
                      TRACER_CONFIG_MARKER << 16 | 0x2345u);
        },
        s);
}

TEST(Tracer, TheSelfTestWritesItsTextsAndEventsInOrder) {
    with_trace([] {
        trace_to_buffer();
        ASSERT_EQ(zvdss_test_dispatch(1, 1, 0, 0), 0);
        const auto recs = records();
        std::vector<std::string> want = {
            "\"Events enabled by default: 0\"", "\"Hello, World!\"", "context 1234 \"My thread 1234\"",
            "\"Events enabled for test: 2\"", "event 105", "event 105", "event 105 words 1174 4112",
            "event 106 words 1 2 3"};
        ASSERT_EQ(recs.size(), want.size());
        uint64_t last = 0;
        // Each record need only contain its expected text, but the order is fixed. Time stamps are
        // compared among stamped records alone and may be equal, never smaller.
        for (size_t i = 0; i < recs.size(); ++i) {
            const std::string line = trace_decode::format(recs[i]);
            EXPECT_NE(line.find(want[i]), std::string::npos) << line;
            if (recs[i].stamped) {
                EXPECT_GE(recs[i].stamp, last) << line;
                last = recs[i].stamp;
            }
        }
        // Mode 1 leaves everything on.
        EXPECT_EQ(tracer_event_count(), 119u);
        EXPECT_EQ(tracer_entity_count(), 5u);
        EXPECT_EQ(zvdss_test_dispatch(2, 0, 0, 0), 2);
        EXPECT_EQ(zvdss_test_dispatch(9, 0, 0, 0), 3);
    });
}

// The low layers' events: the groups that begin after the tracer is up
// (46 + group) and the tasks' hand-shakes (66), with the default events.
TEST(Tracer, StartUpWritesItsGroupAndHandshakeEvents) {
    TraceSetup s;
    // The word is what turns the tracer on: s.capture opens the sink, the STM and the events, but
    // does not call tracer_set_state.
    s.config_word = TRACER_CONFIG_MARKER << 16 | TRACER_CONFIG_DEFAULT_EVENTS;
    s.capture = true;
    with_trace_diag(
        [] {
            std::vector<uint32_t> events;
            for (const auto &r : records())
                if (r.kind == trace_decode::Record::Kind::Event) events.push_back(r.event);
            // Groups 2 to 7 give events 48 to 53. Group 1 would be 47, which is checked as absent
            // below.
            for (uint32_t g = 2; g < 8; ++g)
                EXPECT_NE(std::find(events.begin(), events.end(), 46 + g), events.end()) << g;
            EXPECT_NE(std::find(events.begin(), events.end(), 66u), events.end());
            // Group 1 began before the tracer was up.
            EXPECT_EQ(std::find(events.begin(), events.end(), 47u), events.end());
        },
        s);
}

// Runs as the reset hook, in the dying process, and puts all event numbers on one stderr line,
// which the death test's pattern matches.
void print_events() {
    std::string line = "events:";
    for (const auto &r : records())
        if (r.kind == trace_decode::Record::Kind::Event) line += " " + std::to_string(r.event);
    std::fprintf(stderr, "%s\n", line.c_str());
}

TEST(TracerDeathTest, AThrowWithoutATryWritesEvent102BeforeTheFatalError) {
    EXPECT_EXIT(
        {
            err_reset_install();
            TraceSetup s;
            s.fatal_path = true;
            s.capture = true;
            with_trace_diag(
                [] {
                    tracer_event_control(SWEVENT_RCXH_FATAL, 1);
                    // The configuration word is 0 in this setup, so the tracer is still off and
                    // has to be switched on before the throw.
                    tracer_set_state(1);
                    // The hook must be in place before the throw, which does not come back. Should
                    // it return after all, std::abort ends the process with a status other than
                    // SIM_EXIT_RESET and the test fails.
                    sim_chip_set_reset_hook(print_events);
                    static const rcxh_exception kOops = {"oops", nullptr};
                    rcxh_throw("here.c", 7, &kOops);
                },
                s);
            std::abort();
        },
        testing::ExitedWithCode(SIM_EXIT_RESET), "events:.* 102\n");
}

// A fatal error while tracing: the error trigger is the last packet.
void print_last_record() {
    // The empty case is handled first because back() on an empty vector is undefined; "none" then
    // fails the pattern visibly.
    const auto recs = records();
    std::fprintf(stderr, "last: %s\n", recs.empty() ? "none" : trace_decode::format(recs.back()).c_str());
}

TEST(TracerDeathTest, AFatalErrorWhileTracingEndsTheCaptureWithTheTrigger) {
    EXPECT_EXIT(
        {
            err_reset_install();
            TraceSetup s;
            s.fatal_path = true;
            with_trace([] {
                trace_to_buffer();
                // One entity is enough to make tracing active, and no message is written, so the
                // trigger is not hidden among other packets.
                tracer_entity_control(1, 1);
                tracer_set_state(1);
                sim_chip_set_reset_hook(print_last_record);
                ERR_FATAL(1, 2, 3);
            }, s);
            std::abort();
        },
        testing::ExitedWithCode(SIM_EXIT_RESET), "last: [0-9.]+ port 10240 trigger 0x00000000\n");
}

}  // namespace
