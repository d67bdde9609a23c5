// The debug agent on this processor: its instruction language, the sources
// and their levels, the trace set-up through the control layer and the
// tracer, and subsystem 90's command 510, with the diagnostic task up.
#include "debug_agent_test_util.h"

#include <cstring>
#include <thread>

#include "busywait.h"
#include "chipinfo.h"
#include "clock_driver.h"
#include "clock_testing.h"
#include "diag_testing.h"
#include "err_fatal_path.h"
#include "memory_map_testing.h"
#include "sim_kernel.h"
#include "sydb.h"
#include "tracer.h"
#include "zvdss_control.h"
#include "zvdss_ctrl.h"
#include "zvdss_testing.h"
#include "zvrt_mem.h"

using namespace agent_test;
using namespace diag_testing;

namespace {

constexpr uint32_t kImageEnd = 0x81900000u;

// Start-up of the trace component and the agent's neighbours (groups 0 and 1).
void start_trace() {
    // A fresh chip's error record: the crash callbacks that an earlier chip
    // of this process registered would fill its slots.
    err_fatal_record *record = err_fatal_record_edit();
    std::memset(record->cb, 0, sizeof record->cb);
    busywait();
    kernel_boot_test::memory_map_up(kImageEnd);
    product_buffer_init();
    clock_testing_local_clocks();   // the trace clock the component votes on (no power processor here)
    zvdss_testing_reset();
    zvdss();
    tracer_simple();
    zvdss_err();
    zvdss_control();
    zvdss_zvmi_ctrl_client();
}

template <typename F>
void with_agent(F body) {
    Options opt;
    opt.group1_init = start_trace;
    with_diag(
        [&] {
            debug_agent_testing_reset();
            body();
        },
        opt);
}

Bytes req(uint16_t code, const Bytes &rest = {}) { return subsys(90, code, rest); }

uint32_t parser(uint32_t result) { return result << 8; }

double ms_between(uint64_t a, uint64_t b) { return double(b - a) / 19200.0; }

TEST(DebugAgentLanguage, InstructionsGiveTheirResultsAndStopTheRunWhereTheyFail) {
    const std::string long79(79, 'x'), long80(80, 'x');
    struct Case {
        std::string text;
        uint32_t result;
        uint32_t position;      // line | depth << 12
        std::string said;       // a message of the run ("" none checked)
        std::string not_said;   // a message that must not come
    } cases[] = {
        {"info get version\n", 0, 1, "DA: ver=1.1.0", ""},
        {"INFO Get VERSION\n", 0, 1, "DA: ver=1.1.0", ""},
        {"delay 08\n", parser(4), 1, "Instruction param2 not supported: 08", "DA delaying"},
        // Thirteen tokens: the run stops at that line, before "reset".
        {"odl start\nodl start 1 2 3 4 5 6 7 8 9 10 11\nreset\n", parser(2), 2, "Agent max param cnt exceeded.",
         "DA resetting"},
        {"odl start 1 2 3 4 5 6 7 8 9 10\n", 0, 1, "", ""},
        // A quoted token holds its blank.
        {"info check chipid \"RDX z7k\"\n", parser(5), 1, "DA: Check chip ID failed, RDX z7k", ""},
        {"odl start " + long79 + "\n", 0, 1, "", ""},
        {"odl start " + long80 + "\n", parser(2), 1, "Agent max param len exceeded.", ""},
        {"sink set tpiuB\n", parser(5), 1, "DA: sink set to TPIU B failed", ""},
        {"reset\n", parser(5), 1, "DA resetting", ""},
        {"cti map block cti0 type input trigger 256 channel 1\n", parser(4), 1,
         "Instruction param8 not supported: 256", ""},
        {"frobnicate now\n", parser(4), 1, "Param is invalid: frobnicate", ""},
        // An unterminated quote ends the line: the text to check is missing.
        {"info check chipid \"RDXz7k\n", parser(3), 1, "Instruction missing param #4", ""},
        {"# reset\n   \n\t# comment\nodl stop # reset\n", 0, 4, "DA: odl stopr", "DA resetting"},
        // Numbers past 64 bits are not supported (nor wrapped).
        {"delay 18446744073709551616\n", parser(4), 1, "", "DA delaying"},
        {"delay 0x10000000000000000\n", parser(4), 1, "", "DA delaying"},
        {"delay 02000000000000000000000\n", parser(4), 1, "", "DA delaying"},
        {"delay 4294967296\n", parser(4), 1, "", "DA delaying"},
        // Carriage return and line feed end one line; lines past 128 characters are cut.
        {"odl start\r\nodl start\r\rreset\r\n", parser(5), 4, "DA resetting", ""},
        {"odl start" + std::string(200, ' ') + "reset\n", 0, 1, "", "DA resetting"},
        {"swt apps enable nothing\n", parser(4), 1, "Param is invalid: nothing", ""},
        {"hwe\n", parser(3), 1, "Instruction missing param #2", ""},
        {"cti get block cti0\n", parser(5), 1, "DA: CTI get", ""},
        {"cti map block cti0 type input trigger 1\n", parser(3), 1, "", ""},
        {"startup nowhere.txt\n", parser(4), 1, "", ""},
        {"end\nreset\n", 0, 1, "DA end instruction.", "DA resetting"},
    };
    with_agent([&] {
        for (const Case &c : cases) {
            const AgentRun r = run_text(c.text);
            SCOPED_TRACE(c.text);
            EXPECT_EQ(r.result, c.result);
            EXPECT_EQ(r.position, c.position);
            if (!c.said.empty()) {
                EXPECT_TRUE(r.said(c.said)) << c.said;
            }
            if (!c.not_said.empty()) {
                EXPECT_FALSE(r.said(c.not_said)) << c.not_said;
            }
            if (c.result == 0) {
                EXPECT_TRUE(r.said("Config done."));
            } else {
                EXPECT_TRUE(r.said_prefix("Agent aborted on err: reader 0, parser "));
            }
        }
    });
}

TEST(DebugAgentLanguage, DelaysWaitTheirMillisecondsOfVirtualTime) {
    with_agent([] {
        for (const char *text : {"DELAY 10\n", "delay 10\n", "delay 0x0A\n", "delay 012\n"}) {
            const uint64_t before = sim_clock_now();
            const AgentRun r = run_text(text);
            const uint64_t after = sim_clock_now();
            SCOPED_TRACE(text);
            EXPECT_EQ(r.result, 0u);
            EXPECT_TRUE(r.said("DA delaying"));
            EXPECT_GE(ms_between(before, after), 10.0);
            EXPECT_LT(ms_between(before, after), 100.0);
        }
    });
}

TEST(DebugAgentSources, TheBuiltInBufferNestsTheAbsentDefaultFileAndEndsDone) {
    with_agent([] {
        debug_agent_testing_take();
        debug_agent_position where = {7, 7};
        EXPECT_EQ(debug_agent_run(DEBUG_AGENT_SOURCE_BUFFER, &where), 0u);
        EXPECT_EQ(where.position, 3u);   // "end", line 3 of the buffer
        EXPECT_EQ(where.second, 0u);
        AgentRun r;
        r.messages = debug_agent_testing_take();
        EXPECT_TRUE(r.said("Using buffered cfg"));
        EXPECT_TRUE(r.said("No Cfg file specified."));
        EXPECT_TRUE(r.said("DA end instruction."));
        EXPECT_TRUE(r.said("Config done."));
        EXPECT_EQ(debug_agent_version(), 0x01010000u);
        EXPECT_EQ(pil_load_image("modem", nullptr), 2);
    });
}

TEST(DebugAgentSources, DefaultFileRunsNestedAndLevelsAreBounded) {
    with_agent([] {
        // The default file, present, runs under the buffer: its failure stops the run at depth 1.
        put_file(DEBUG_AGENT_DEFAULT_FILE, "odl start\nsink set tpiuB\n");
        debug_agent_testing_take();
        debug_agent_position where = {};
        EXPECT_EQ(debug_agent_run(DEBUG_AGENT_SOURCE_BUFFER, &where), parser(5));
        EXPECT_EQ(where.position, 2u | 1u << 12);

        // A file that starts itself: four levels, then the fifth is refused.
        AgentRun r = run_text("startup agent_cfg1.txt\n");
        EXPECT_EQ(r.result, parser(5));
        EXPECT_EQ(r.position, 1u | 3u << 12);
        EXPECT_TRUE(r.said("Cfg files supported exceeded (max is 4)."));

        // A nested file that ends returns to the line after its startup.
        put_file(DEBUG_AGENT_DEFAULT_FILE, "odl start\n");
        r = run_text("startup agent_cfg_def.txt\nreset\n");
        EXPECT_EQ(r.result, parser(5));
        EXPECT_EQ(r.position, 2u);
    });
}

TEST(DebugAgentSources, FilesTooLongOrMissingAndUnknownSources) {
    with_agent([] {
        // 9,000 characters: the reader fails before any instruction.
        AgentRun r = run_text(std::string(8999, '#') + "\n");
        EXPECT_EQ(r.result, 5u);
        EXPECT_TRUE(r.said("Cfg buffer read error"));
        EXPECT_TRUE(r.said("Agent aborted reader error 5."));
        // 8,191 characters still fit.
        r = run_text(std::string(8180, '#') + "\nodl start\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(r.said("DA: odl start"));
        // A missing file is a single comment.
        efs_unlink(DEBUG_AGENT_CFG1_FILE);
        debug_agent_position where = {};
        EXPECT_EQ(debug_agent_run(DEBUG_AGENT_SOURCE_CFG1, &where), 0u);
        for (uint32_t source : {0u, 4u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(debug_agent_run(source, &where), 2u);
    });
}

TEST(DebugAgentLocal, APushedFileSetsUpThisProcessorsTraceAndRunsBy510) {
    with_agent([] {
        put_file(DEBUG_AGENT_CFG1_FILE,
                 "# this processor: on-chip buffer, the trace block, software tracing and entity tds\n"
                 "sink set etb\n"
                 "stm enable\n"
                 "swt apps enable\n"
                 "swt apps enable tds\n");
        // 510, sub-command 1, source 3: result 0, stopped at line 5, depth 0.
        EXPECT_EQ(ask(req(510, {1, 3, 0, 0})), req(510, {0, 0, 5, 0, 0, 0}));
        EXPECT_EQ(ask(req(256)), req(256, {0, 1, 0}));
        const Bytes status = ask(req(261));
        ASSERT_EQ(status.size(), 8u);
        EXPECT_EQ(status[4] & 1, 1);   // the tracer on
        EXPECT_EQ(status[5], 1);       // one entity
        EXPECT_EQ(tracer_entity_is_on(1), 1);
        // Source 7 is no source: 2; another sub-command runs nothing.
        EXPECT_EQ(ask(req(510, {1, 7, 0, 0})), req(510, {2, 0, 0, 0, 0, 0}));
        EXPECT_EQ(ask(req(510, {2, 3, 0, 0})), req(510, Bytes(6, 0xFF)));
        EXPECT_EQ(ask(req(510, {1, 3}))[0], DIAG_BAD_LEN_F);
        // The built-in buffer by 510.
        EXPECT_EQ(ask(req(510, {1, 1, 0, 0})), req(510, {0, 0, 3, 0, 0, 0}));
    });
}

TEST(DebugAgentLocal, HardwareEventRegistersWaitForTheChipIdCheck) {
    with_agent([] {
        char id[CHIPINFO_NAME_LEN + 1] = CHIPINFO_NAME;
        const std::string check = std::string("info check chipid ") + id + "\n";
        AgentRun r = run_text("hwe apps setreg addr 0x0600102C value 0x77\n");
        EXPECT_EQ(r.result, parser(1));
        r = run_text("info check chipid RDXz7kX\nhwe apps setreg value 1 addr 0x0600102C\n");
        EXPECT_EQ(r.result, parser(5));
        EXPECT_TRUE(r.said("DA: Check chip ID failed, RDXz7kX"));
        r = run_text(check + "hwe apps setreg value 0x77 addr 0x0600102C\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(r.said(std::string("DA: Chip ID is valid, ") + id));
        EXPECT_TRUE(r.said("DA: hwe set register succeeded"));
        // Outside the hardware-event ranges: the driver's "unsupported" is a parameter not valid.
        r = run_text(check + "hwe apps setreg addr 0x06001030 value 1\n");
        EXPECT_EQ(r.result, parser(4));
        EXPECT_TRUE(r.said("DA: hwe set register param invalid"));
        // Both values are required.
        r = run_text(check + "hwe apps setreg addr 0x0600102C addr 0x0600102C\n");
        EXPECT_EQ(r.result, parser(3));
        r = run_text("info get chipid\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(r.said(std::string("DA: chipID=") + id));
    });
}

TEST(DebugAgentLocal, SinksStmCrossTriggersAndSoftwareTracingOfThisProcessor) {
    with_agent([] {
        AgentRun r = run_text(
            "sink set ddr\nsink get\nsink set etb\nstm enable\nstm get state\n"
            "cti reset block cti0\ncti map block cti0 channel 3 trigger 2 type output\n"
            "cti unmap block cti0 type output trigger 2 channel 3\n"
            "swt apps enable\nswt apps get state\nswt apps enable event id 0xFFFFFFFF\nswt apps get event id 5\n"
            "info check tag apps type event 00000322F16B4\n");
        EXPECT_EQ(r.result, parser(5)) << "a 13-character tag does not match";
        EXPECT_TRUE(r.said("DA: sink set to DDR"));
        EXPECT_TRUE(r.said("DA: sink=1 *To do*"));
        EXPECT_TRUE(r.said("DA: STM=1"));
        EXPECT_TRUE(r.said("DA: CTI map is TBD"));
        EXPECT_TRUE(r.said("DA: SS1 SWT=1 TO DO"));
        EXPECT_TRUE(r.said("DA: SS1 SW envent0x5=1 TO DO"));
        // The tracer's tag validates this processor's events in the same source.
        r = run_text("swt apps enable event id 5\n");
        EXPECT_EQ(r.result, parser(5));
        r = run_text("info check tag apps type event 0000322F16B4\nswt apps disable event id 5\n"
                     "swt apps get event id 5\n");
        EXPECT_EQ(r.result, 0u);
        EXPECT_TRUE(r.said("DA: SS1 swevt tag is valid 0000322F16B4"));
        EXPECT_TRUE(r.said("DA: SS1 SW envent0x5=0 TO DO"));
        EXPECT_EQ(tracer_event_is_on(5), 0);
        // A subsystem number above 10 has no tag.
        r = run_text("info check tag all type event 0000322F16B4\n");
        EXPECT_EQ(r.result, parser(1));
    });
}

TEST(DebugAgentLog, ResultsGoOutAsF3MessagesAndDetailsStayBehind) {
    with_agent([] {
        // Every message of every subsystem to the host.
        EXPECT_EQ(ask({125, 5, 0, 0, 0x1F, 0, 0, 0})[0], 125);
        received();
        const AgentRun r = run_text("info get version\nfrobnicate\n");
        bool detail = false;
        for (const auto &m : r.messages) {
            if (m.text == "Config done." || m.text.rfind("Agent aborted on err:", 0) == 0) {
                EXPECT_EQ(m.level, 2u);
            }
            if (m.text == "Param is invalid: frobnicate") {
                EXPECT_EQ(m.level, 1u);
            }
            if (m.text == "Instruction: info get version") {
                EXPECT_EQ(m.level, 3u);
                detail = true;
            }
        }
        EXPECT_TRUE(detail);
        std::string f3;
        for (const std::string &t : message_texts(received(500))) f3 += t + "\n";
        EXPECT_NE(f3.find("Agent aborted on err: reader 0, parser 4"), std::string::npos) << f3;
        EXPECT_NE(f3.find("DA: ver=1.1.0"), std::string::npos) << f3;
        EXPECT_EQ(f3.find("Instruction: info get version"), std::string::npos) << f3;
    });
}

}  // namespace

namespace {

TEST(DebugAgentRuns, ARunAskedDuringAnotherWaitsForIt) {
    with_agent([] {
        put_file(DEBUG_AGENT_CFG1_FILE, "delay 200\nodl start\n");
        put_file(DEBUG_AGENT_DEFAULT_FILE, "odl stop\n");
        debug_agent_testing_take();
        // The host's 510 runs in the diagnostic task; this thread asks for its own run meanwhile.
        const Bytes wire = hdlc(req(510, {1, 3, 0, 0}));
        diag_host_send(wire.data(), wire.size());
        sleep_ms(20);
        debug_agent_position where = {};
        EXPECT_EQ(debug_agent_run(DEBUG_AGENT_SOURCE_DEFAULT, &where), 0u);
        EXPECT_EQ(where.position, 1u);
        std::vector<Bytes> responses;
        for (const Bytes &p : received(300))
            if (!is_message(p)) responses.push_back(p);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0], req(510, {0, 0, 2, 0, 0, 0}));
        // One run after the other: the second starts after the first is done.
        std::vector<std::string> order;
        for (const auto &m : debug_agent_testing_take())
            if (m.text == "Agent starting config." || m.text == "Config done." || m.text.rfind("DA: odl", 0) == 0)
                order.push_back(m.text);
        const std::vector<std::string> want = {"Agent starting config.", "DA: odl start", "Config done.",
                                               "Agent starting config.", "DA: odl stopr", "Config done."};
        EXPECT_EQ(order, want);
    });
}

}  // namespace
