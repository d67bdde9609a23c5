// The clock driver over the clock controller model: frequency search by
// match kind and unit, reference counts from clock to domain to source, the
// corner votes on "/vdd/cx" around a domain switch, suspendable enables,
// clocks closed to clients, the UART's computed configurations, the state
// table, bad names and arguments, and broken board tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "clock_driver.h"
#include "clock_regs.h"
#include "clock_testing.h"
#include "dalsys_test_chip.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "err_fatal_path.h"
#include "hw_io.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sim_clk.h"
#include "ulog_core.h"
#include "ulog_text.h"

namespace {

// ---- a small tree of our own ----

constexpr uint32_t kXo = 1, kPll = 2;
// 768 MHz is 40 times the 19.2 MHz oscillator, and 2 is the corner the PLL itself needs while it
// runs. The zero row ends the list.
constexpr ClockSourceFreqConfig k_pll[] = {{768000000, 40, 0, 2, {}}, {0, 0, 0, 0, {}}};
// The PLL names kXo as what it runs from. An entry with id 0 and no name ends the table, so a new
// source goes above it.
const ClockSourceDef k_sources[] = {
    {kXo, "xo", CLOCK_SOURCE_HW_FIXED, 0, CLK_SEL_XO, CLK_XO_HZ, 0, nullptr, nullptr},
    {kPll, "pll", CLOCK_SOURCE_HW_PLL_VOTE, 0, CLK_SEL_PLL(0), 0, kXo, nullptr, k_pll},
    {0, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr},
};
// 96 and 192 MHz from the PLL, 19.2 MHz from the oscillator.
constexpr ClockFreqConfig k_main[] = {
    {19200000, {kXo, 0, 0, 0, 0}, 1, {}, nullptr},
    {96000000, {kPll, 16, 0, 0, 0}, 3, {}, nullptr},
    {192000000, {kPll, 8, 0, 0, 0}, 5, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
// Rows for another chip family, another chip id, a later version: skipped.
constexpr uint32_t k_other_ids[] = {0x1234, CLOCK_CHIP_ID_END};
// The listed rates are not what the oscillator would give. They serve the search alone, since no
// test enables c_rows. With three rows skipped, 100 and 200 MHz are the candidates left.
constexpr ClockFreqConfig k_rows[] = {
    {100000000, {kXo, 0, 0, 0, 0}, 1, {}, nullptr},
    {150000000, {kXo, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0x99, nullptr}, nullptr},
    {151000000, {kXo, 0, 0, 0, 0}, 1, {0, 0, 0, 0, 0, k_other_ids}, nullptr},
    {152000000, {kXo, 0, 0, 0, 0}, 1, {9, 0, 0, 0, 0, nullptr}, nullptr},
    {200000000, {kXo, 0, 0, 0, 0}, 1, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
// Dividers are written in half steps: 16 divides by 8, so 768 / 8 = 96 MHz, and 8 divides by 4,
// giving 192 MHz. Without an oscillator row the lowest rate here is 96 MHz, which tells an "at
// least" search apart from the same one on k_main.
constexpr ClockFreqConfig k_pair[] = {
    {96000000, {kPll, 16, 0, 0, 0}, 3, {}, nullptr},
    {192000000, {kPll, 8, 0, 0, 0}, 5, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
// Corner 4 appears in no other table of this tree, so a vote of 4 can be traced to a clock on this
// list.
constexpr ClockFreqConfig k_xo_only[] = {{19200000, {kXo, 0, 0, 0, 0}, 4, {}, nullptr}, {0, {}, 0, {}, nullptr}};
// A divider of 0 leaves the PLL undivided: 768 MHz x 6 / 625 = 7.3728 MHz in the second row. The
// first row divides by 2 before the fraction, which the UART test uses as its awkward starting
// point.
constexpr ClockFreqConfig k_uart[] = {
    {1843200, {kPll, 4, 3, 625, 625}, 3, {}, nullptr},   // 768 MHz / 2 x 3 / 625
    {7372800, {kPll, 0, 6, 625, 625}, 3, {}, nullptr},
    {0, {}, 0, {}, nullptr},
};
// Clocks refer to these entries by position, so inserting or reordering one means renumbering the
// third field of k_clocks. "d_bus" has no configurations on purpose: its rate has to come from the
// controller, and setting one has to fail.
const ClockDomainDef k_domains[] = {
    {"d_main", CLK_D_CRYPTO, k_main}, {"d_rows", CLK_D_SPI1, k_rows}, {"d_susp", CLK_D_SPI2, k_xo_only},
    {"d_closed", CLK_D_SPI3, k_xo_only}, {"d_uart", CLK_D_UART1, k_uart}, {"d_bus", CLK_D_BUS, nullptr},
    {"d_pair", CLK_D_SPI4, k_pair}, {nullptr, 0, nullptr},
};
// Inversion is left out, so a clock with this whole set still refuses Clock_InvertClock.
constexpr uint32_t kAll = CLOCK_CAP_STATUS | CLOCK_CAP_RESET | CLOCK_CAP_DIVIDER | CLOCK_CAP_MEASURE;
// The third field is the index into k_domains: c_main and c_main2 both use 0 and so share
// "d_main". c_main2 has no capabilities at all, which shows up as -1 columns in the state table.
// The order matters too, because the state table test finds clocks by row number.
const ClockBranchDef k_clocks[] = {
    {"c_main", CLK_B_CRYPTO, 0, kAll},  {"c_rows", CLK_B_SPI1, 1, kAll}, {"c_susp", CLK_B_SPI2, 2, kAll},
    {"c_closed", CLK_B_SPI3, 3, kAll},  {"c_uart", CLK_B_UART1, 4, kAll}, {"c_bus", CLK_B_BLSP1_AHB, 5, kAll},
    {"c_main2", CLK_B_CRYPTO_AHB, 0, 0}, {"c_pair", CLK_B_SPI4, 6, kAll}, {nullptr, 0, 0, 0},
};
const ClockPowerDomainDef k_power[] = {{"pd", CLK_P_USB}, {nullptr, 0}};
// Flags are attached by node type and name, apart from the tables that define the nodes, so
// renaming a clock above means renaming it here as well.
const ClockInitFlag k_flags[] = {
    {CLOCK_NODE_CLOCK, "c_susp", CLOCK_FLAG_SUSPENDABLE},
    {CLOCK_NODE_CLOCK, "c_closed", CLOCK_FLAG_INTERNAL},
    {CLOCK_NODE_POWER_DOMAIN, "pd", CLOCK_FLAG_LOG_STATE},
    {0, nullptr, 0},
};
// Computed UART rates take their corner from here: up to 10 MHz corner 3, and past the last row
// the driver falls back to 7.
const ClockUARTConfig k_uart_corners[] = {{10000000, 3}, {0, 0}};
// The members not listed, the self-test's configuration among them, are null by aggregate
// initialization, so start-up on this tree runs no self-test.
const ClockBSP k_bsp = {k_sources, k_domains, k_clocks, k_power, k_flags, nullptr, k_uart_corners};

// ---- "/vdd/cx" recording what it is told ----

struct Told {
    npa_resource_state state;
    bool suppressible;
    bool no_wait;
    // Sampled inside the vote, this gives the order of events: the old rate means the vote came
    // before the switch, the new rate that it came after.
    uint32_t main_hz;   // what the main clock ran at when told
};
std::vector<Told> g_told;

// Acts as the node's driver function and grants what it is asked. Requests from other client types
// pass through without being recorded, so the tests can count entries in g_told exactly.
npa_resource_state record(npa_resource *, npa_client *c, npa_resource_state s) {
    if (c->type == NPA_CLIENT_REQUIRED || c->type == NPA_CLIENT_SUPPRESSIBLE)
        g_told.push_back({s, c->type == NPA_CLIENT_SUPPRESSIBLE,
                          npa_request_has_attribute(c, NPA_REQUEST_FIRE_AND_FORGET) != 0,
                          sim_clk_branch_hz(CLK_B_CRYPTO)});
    return s;
}

// The max plugin makes the resource's state the highest of its clients' requests, with 9 as its
// upper limit.
npa_resource_definition g_cx = {"/vdd/cx", "VReg Corner", 9, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr};
npa_node_definition g_cx_node = {"/node/vdd/cx", record, 0, nullptr, 0, nullptr, 1, &g_cx};

// Built at the first call and kept until the process ends, so that each run shares the same
// records.
const dsr_test::Records &dsr_records() {
    static const dsr_test::Records r;
    return r;
}

// body gets the device on our tree (bsp: the board's when null), with a
// fresh graph holding "/vdd/cx".
void run(const std::function<void(dal_device_handle)> &body, const ClockBSP *bsp = &k_bsp,
         const std::function<void()> &before = [] {}) {
    (void)dsr_records();
    // The order counts. before() comes first so that it can prepare the models or the fatal path
    // ahead of start-up. The graph is then emptied and "/vdd/cx" defined before the attach,
    // because the driver starts on the chosen tables there and may vote at once.
    dalsys_test::run([&] {
        before();
        dsr_init();
        ulog_text::forget_all();
        npa_testing_forget_all();
        npa_init();
        g_told.clear();
        npa_define_node(&g_cx_node, nullptr, nullptr, nullptr);
        clock_testing_use_bsp(bsp);
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_CLOCK, &h), DAL_SUCCESS);
        // A failed ASSERT inside body returns from body alone, so the tables are still put back
        // afterwards.
        body(h);
        clock_testing_use_bsp(nullptr);
    });
}

// An unknown name is reported but does not stop the test. The id then starts from 0, which the
// driver refuses as a clock.
ClockIdType id_of(dal_device_handle h, const char *name) {
    ClockIdType id = 0;
    EXPECT_EQ(Clock_GetClockId(h, name, &id), DAL_SUCCESS) << name;
    return id;
}

TEST(ClockDriver, FrequencySearchByMatchKindAndUnit) {
    run([](dal_device_handle h) {
        const ClockIdType main = id_of(h, "c_main"), rows = id_of(h, "c_rows"), pair = id_of(h, "c_pair");
        // Frequencies and results are in the unit named by the match flags, and in Hz when none is
        // named. For 160 MHz on c_rows the distances are 60 to 100 and 40 to 200, so 200 wins. At
        // 150 both are 50 away.
        struct Case {
            ClockIdType id;
            uint32_t freq, match;
            dal_result rc;
            uint32_t result;
        } cases[] = {
            {pair, 100, CLOCK_FREQUENCY_KHZ | CLOCK_FREQUENCY_AT_LEAST, DAL_SUCCESS, 96000},   // 96 MHz in kHz
            {main, 100, CLOCK_FREQUENCY_KHZ | CLOCK_FREQUENCY_AT_LEAST, DAL_SUCCESS, 19200},
            {main, 100, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_AT_MOST, DAL_SUCCESS, 96},
            {main, 192000000, CLOCK_FREQUENCY_EXACT, DAL_SUCCESS, 192000000},
            {main, 193, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_AT_LEAST, CLOCK_ERROR_UNSUPPORTED, 0},
            {rows, 150, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_CLOSEST, DAL_SUCCESS, 100},   // a tie: the lower
            {rows, 160, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_CLOSEST, DAL_SUCCESS, 200},
            {rows, 50, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_CLOSEST, DAL_SUCCESS, 100},    // only one side
            {rows, 150, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_EXACT, CLOCK_ERROR_UNSUPPORTED, 0},
            {rows, 151, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_EXACT, CLOCK_ERROR_UNSUPPORTED, 0},
            {rows, 152, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_EXACT, CLOCK_ERROR_UNSUPPORTED, 0},
        };
        // The cases run in order on one device, so each successful request replaces the rate set
        // before it on that clock.
        for (const Case &c : cases) {
            uint32_t got = 0;
            EXPECT_EQ(Clock_SetClockFrequency(h, c.id, c.freq, c.match, &got), c.rc) << c.freq << "/" << c.match;
            if (c.rc == DAL_SUCCESS) {
                EXPECT_EQ(got, c.result) << c.freq << "/" << c.match;
            }
        }
        uint32_t hz = 0;
        ASSERT_EQ(Clock_GetClockFrequency(h, main, &hz), DAL_SUCCESS);
        // The last successful request on c_main was 192 MHz. The refused 193 MHz after it must
        // leave that rate alone.
        EXPECT_EQ(hz, 192000000u);
        // A domain without configurations reads its rate back from the controller.
        ASSERT_EQ(Clock_GetClockFrequency(h, id_of(h, "c_bus"), &hz), DAL_SUCCESS);
        EXPECT_EQ(hz, CLK_XO_HZ);
        EXPECT_EQ(Clock_SetClockFrequency(h, id_of(h, "c_bus"), 1, 0, &hz), CLOCK_ERROR_NO_CONFIG);
    });
}

TEST(ClockDriver, ReferencesRunTheSourceAndTheCornerRisesBeforeAndFallsAfterASwitch) {
    run([](dal_device_handle h) {
        const ClockIdType main = id_of(h, "c_main"), main2 = id_of(h, "c_main2");
        uint32_t got = 0;
        ASSERT_EQ(Clock_SetClockFrequency(h, main, 96, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_EXACT, &got), DAL_SUCCESS);
        // Nothing runs yet: no vote, the PLL off.
        EXPECT_TRUE(g_told.empty());
        EXPECT_EQ(in_dword(CLK_PLL_VOTE), 0u);
        // The first enable starts the PLL and then the domain. The second clock shares the domain,
        // so it adds a reference and no further vote, which is why two records are expected for
        // two enables.
        ASSERT_EQ(Clock_EnableClock(h, main), DAL_SUCCESS);
        ASSERT_EQ(Clock_EnableClock(h, main2), DAL_SUCCESS);
        EXPECT_EQ(in_dword(CLK_PLL_VOTE), 1u);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 96000000u);
        // The PLL's corner, then the domain's.
        ASSERT_EQ(g_told.size(), 2u);
        // 2 is the corner of the PLL's own row and 3 that of the 96 MHz row. The higher one stands
        // while both are held.
        EXPECT_EQ(g_told[0].state, 2u);
        EXPECT_EQ(g_told[1].state, 3u);
        // Up: the corner before the controller changes.
        g_told.clear();
        // Both rates come from the PLL, so the source adds no vote of its own and the single
        // record is the domain's move from 3 to 5.
        ASSERT_EQ(Clock_SetClockFrequency(h, main, 192, CLOCK_FREQUENCY_MHZ | CLOCK_FREQUENCY_EXACT, &got), DAL_SUCCESS);
        ASSERT_EQ(g_told.size(), 1u);
        EXPECT_EQ(g_told[0].state, 5u);
        // Still the old rate: the voltage has to be up before the faster clock runs, and for the
        // same reason this request may not be fire-and-forget.
        EXPECT_EQ(g_told[0].main_hz, 96000000u);
        EXPECT_FALSE(g_told[0].no_wait);
        // Down to the oscillator: the corner after, without waiting; the
        // PLL is released.
        g_told.clear();
        ASSERT_EQ(Clock_SetClockFrequency(h, main, 19200000, CLOCK_FREQUENCY_EXACT, &got), DAL_SUCCESS);
        // The domain's corner, then the released PLL's.
        ASSERT_EQ(g_told.size(), 2u);
        // The domain now needs just corner 1, but the PLL still holds 2, so the first vote drops
        // from 5 to 2. Releasing the PLL brings the second down to 1.
        EXPECT_EQ(g_told[0].state, 2u);
        EXPECT_EQ(g_told[1].state, 1u);
        for (const Told &t : g_told) {
            // Both votes must see the new rate, as lowering the voltage while 192 MHz still ran
            // would leave the clock short of its corner.
            EXPECT_EQ(t.main_hz, 19200000u);
            EXPECT_TRUE(t.no_wait);
        }
        EXPECT_EQ(in_dword(CLK_PLL_VOTE), 0u);
        // Two clocks on the domain: the first disable keeps it running.
        ASSERT_EQ(Clock_DisableClock(h, main2), DAL_SUCCESS);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 19200000u);
        ASSERT_EQ(Clock_DisableClock(h, main), DAL_SUCCESS);
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 0u);
        // Starting from 9 makes the check fail if the call writes nothing.
        uint8_t normal = 9, susp = 9;
        clock_testing_corners(&normal, &susp);
        EXPECT_EQ(normal, 0u);
        // Disabling at count 0 keeps 0.
        ASSERT_EQ(Clock_DisableClock(h, main), DAL_SUCCESS);
        clock_testing_state st{};
        ASSERT_EQ(clock_testing_get("c_main", &st), 0);
        EXPECT_EQ(st.refs, 0u);
        // Calls are counted even when the reference count is already 0: the disable that stopped
        // the clock and the extra one make 2. The one for c_main2 belongs to that clock.
        EXPECT_EQ(st.disables, 2u);
    });
}

TEST(ClockDriver, SuspendableEnablesVoteTheSuppressibleClient) {
    run([](dal_device_handle h) {
        ASSERT_EQ(Clock_EnableClock(h, id_of(h, "c_susp")), DAL_SUCCESS);
        ASSERT_EQ(g_told.size(), 1u);
        EXPECT_TRUE(g_told[0].suppressible);
        // Corner 4 is the domain's. The oscillator it runs from adds no vote, hence a single
        // record.
        EXPECT_EQ(g_told[0].state, 4u);
        uint8_t normal = 9, susp = 0;
        clock_testing_corners(&normal, &susp);
        // The driver keeps separate corner totals for normal and suspendable use, and a
        // suspendable enable must not leak into the normal one.
        EXPECT_EQ(normal, 0u);
        EXPECT_EQ(susp, 4u);
        ASSERT_EQ(Clock_DisableClock(h, id_of(h, "c_susp")), DAL_SUCCESS);
        clock_testing_corners(&normal, &susp);
        EXPECT_EQ(susp, 0u);
    });
}

TEST(ClockDriver, AClockClosedToClientsAnswersMinusOneAndBadArgumentsAreRefused) {
    run([](dal_device_handle h) {
        // Looking up the name of a closed clock still works. The refusal comes when the id is
        // used.
        const ClockIdType closed = id_of(h, "c_closed"), main = id_of(h, "c_main");
        EXPECT_EQ(Clock_EnableClock(h, closed), DAL_ERROR);
        EXPECT_EQ(Clock_DisableClock(h, closed), DAL_ERROR);
        EXPECT_EQ(Clock_SetClockDivider(h, closed, 2), DAL_ERROR);
        EXPECT_EQ(Clock_InvertClock(h, closed, 1), DAL_ERROR);
        EXPECT_EQ(Clock_ResetClock(h, closed, CLOCK_RESET_ASSERT), DAL_ERROR);
        EXPECT_EQ(Clock_ConfigClock(h, closed, 1), DAL_ERROR);
        // Checks the hardware side as well: the refused enable must not have started the branch.
        EXPECT_EQ(sim_clk_branch_hz(CLK_B_SPI3), 0u);
        // Configurations 1..11 only.
        EXPECT_EQ(Clock_ConfigClock(h, main, 0), CLOCK_ERROR_BAD_CONFIG);
        EXPECT_EQ(Clock_ConfigClock(h, main, 12), CLOCK_ERROR_BAD_CONFIG);
        // The range check is on the number alone. 11 is accepted although "d_main" has three rows.
        EXPECT_EQ(Clock_ConfigClock(h, main, 11), DAL_SUCCESS);
        // Names and arguments.
        ClockIdType id = 0;
        EXPECT_EQ(Clock_GetClockId(h, "no_such_clk", &id), CLOCK_ERROR_NOT_FOUND);
        EXPECT_EQ(Clock_GetClockId(h, nullptr, &id), CLOCK_ERROR_NULL);
        EXPECT_EQ(Clock_GetClockId(h, "c_main", nullptr), CLOCK_ERROR_NULL);
        ClockPowerDomainIdType pd = 0;
        EXPECT_EQ(Clock_GetPowerDomainId(h, "no_such_pd", &pd), CLOCK_ERROR_NOT_FOUND);
        ClockSourceIdType src = 0;
        EXPECT_EQ(Clock_GetSourceId(h, "no_such_source", &src), CLOCK_ERROR_NOT_FOUND);
        EXPECT_EQ(Clock_GetSourceId(h, nullptr, &src), CLOCK_ERROR_NULL);
        EXPECT_EQ(Clock_GetClockFrequency(h, main, nullptr), CLOCK_ERROR_NULL);
        EXPECT_EQ(Clock_IsClockOn(h, main, nullptr), CLOCK_ERROR_NULL);
        // Id 0 and an id beyond the table are both refused before they can select a clock.
        EXPECT_EQ(Clock_EnableClock(h, 0), DAL_ERROR);
        EXPECT_EQ(Clock_EnableClock(h, 1000), DAL_ERROR);
        EXPECT_EQ(Clock_LogState(h, nullptr, 0), CLOCK_ERROR_NULL);
        // A clock without a measuring path, inversion on a clock without it.
        uint32_t hz = 0;
        EXPECT_EQ(Clock_CalcClockFrequency(h, id_of(h, "c_main2"), &hz), CLOCK_ERROR_UNSUPPORTED);
        EXPECT_EQ(Clock_InvertClock(h, main, 1), CLOCK_ERROR_UNSUPPORTED);
    });
}

TEST(ClockDriver, UartConfigurationsAreComputedAndTheReplacedOnesFreed) {
    run([](dal_device_handle h) {
        const ClockIdType uart = id_of(h, "c_uart");
        uint32_t got = 0;
        ASSERT_EQ(Clock_SetClockFrequency(h, uart, 7372800, CLOCK_FREQUENCY_EXACT, &got), DAL_SUCCESS);
        ASSERT_EQ(Clock_EnableClock(h, uart), DAL_SUCCESS);
        uint32_t hz = 0;
        // The model answers 1 while the UART core is running and 0 once it is stopped, and fills
        // in the rate it sees.
        ASSERT_EQ(sim_clk_uart_core(1, &hz), 1);
        EXPECT_EQ(hz, 7372800u);
        // 16 samples a bit from the PLL's 768 MHz; each replaces the last
        // (a leak would show under the sanitizer).
        for (uint32_t baud : {115200u, 921600u, 3000000u}) {
            ASSERT_EQ(Clock_SetUARTFrequency(h, uart, baud, &got), DAL_SUCCESS) << baud;
            // For 115200 baud this is 1,843,200 Hz, and for 3,000,000 baud 48 MHz.
            EXPECT_EQ(got, 16 * baud);
            ASSERT_EQ(sim_clk_uart_core(1, &hz), 1);
            EXPECT_EQ(hz, 16 * baud);
        }
        // From a domain that divides by 2 first: the divider counts once.
        ASSERT_EQ(Clock_SetClockFrequency(h, uart, 1843200, CLOCK_FREQUENCY_EXACT, &got), DAL_SUCCESS);
        // 16 x 230400 is 3,686,400 Hz. Were the domain's divide by 2 applied a second time, the
        // core would run at half of that.
        ASSERT_EQ(Clock_SetUARTFrequency(h, uart, 230400, &got), DAL_SUCCESS);
        EXPECT_EQ(got, 16u * 230400);
        ASSERT_EQ(sim_clk_uart_core(1, &hz), 1);
        EXPECT_EQ(hz, 16u * 230400);
        ASSERT_EQ(Clock_SetUARTFrequency(h, uart, 3000000, &got), DAL_SUCCESS);
        // 48 MHz is above the corner table's rows: corner 7.
        uint8_t normal = 0;
        clock_testing_corners(&normal, nullptr);
        EXPECT_EQ(normal, 7u);
        // Going back to a table row must also bring back that row's corner, 3, in place of the
        // computed configuration's 7.
        ASSERT_EQ(Clock_SetClockFrequency(h, uart, 7372800, CLOCK_FREQUENCY_EXACT, &got), DAL_SUCCESS);
        clock_testing_corners(&normal, nullptr);
        EXPECT_EQ(normal, 3u);
        ASSERT_EQ(Clock_DisableClock(h, uart), DAL_SUCCESS);
        EXPECT_EQ(sim_clk_uart_core(1, &hz), 0);
    });
}

TEST(ClockDriver, PowerDomainsDividersResetsAndTheStateTable) {
    run([](dal_device_handle h) {
        ClockPowerDomainIdType pd = 0;
        ASSERT_EQ(Clock_GetPowerDomainId(h, "pd", &pd), DAL_SUCCESS);
        ASSERT_EQ(Clock_EnablePowerDomain(h, pd), DAL_SUCCESS);
        ASSERT_EQ(Clock_EnablePowerDomain(h, pd), DAL_SUCCESS);
        // Two enables and one disable leave one reference, so the domain has to stay powered until
        // the second disable.
        ASSERT_EQ(Clock_DisablePowerDomain(h, pd), DAL_SUCCESS);
        EXPECT_NE(in_dword(CLK_POWER(CLK_P_USB)) & CLK_POWER_ON, 0u);
        ASSERT_EQ(Clock_DisablePowerDomain(h, pd), DAL_SUCCESS);
        EXPECT_EQ(in_dword(CLK_POWER(CLK_P_USB)) & CLK_POWER_ON, 0u);
        const ClockIdType main = id_of(h, "c_main");
        // The divider and reset are set while the clock is off. Both must be kept in the driver's
        // state and the divider must take effect at the later enable.
        ASSERT_EQ(Clock_SetClockDivider(h, main, 4), DAL_SUCCESS);
        ASSERT_EQ(Clock_ResetClock(h, main, CLOCK_RESET_ASSERT), DAL_SUCCESS);
        clock_testing_state st{};
        ASSERT_EQ(clock_testing_get("c_main", &st), 0);
        EXPECT_EQ(st.divider, 4u);
        EXPECT_EQ(st.in_reset, 1u);
        ASSERT_EQ(Clock_ResetClock(h, main, CLOCK_RESET_DEASSERT), DAL_SUCCESS);
        ASSERT_EQ(Clock_EnableClock(h, main), DAL_SUCCESS);
        uint32_t on = 0, hz = 0;
        ASSERT_EQ(Clock_IsClockOn(h, main, &on), DAL_SUCCESS);
        EXPECT_EQ(on, 1u);
        ASSERT_EQ(Clock_CalcClockFrequency(h, main, &hz), DAL_SUCCESS);
        // No frequency was requested, so c_main is on its first configuration, 19.2 MHz, and the
        // divider of 4 gives 4.8 MHz.
        EXPECT_EQ(hz, 19200000u / 4);
        ulog_handle out = nullptr;
        ASSERT_EQ(ulog_core_log_create(&out, "clock state", 16384, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS), 0);
        ASSERT_EQ(Clock_LogState(h, out, 1), DAL_SUCCESS);
        const std::vector<std::string> rows = ulog_text::lines("clock state");
        ASSERT_GE(rows.size(), 13u);
        EXPECT_EQ(rows[0], ",CLOCK,ON,ENABLED,RESET,REF COUNT,FREQ CONFIG,FREQ CALC,VOLTAGE,SOURCE");
        // FREQ CONFIG is the domain's rate before the clock's own divider, FREQ CALC the measured
        // one after it. The last two columns are corner 1 and source id 1, the oscillator.
        EXPECT_EQ(rows[1], ",c_main,1,1,0,1,19200000,4800000,1,1");
        // -1 marks what cannot be read without the capability: ON, RESET and FREQ CALC. The
        // configured rate, corner and source come from the domain shared with c_main, so they are
        // filled in.
        EXPECT_EQ(rows[7], ",c_main2,-1,0,-1,0,19200000,-1,1,1");
        EXPECT_EQ(rows[11], ",POWER DOMAIN,ON,ENABLED,REF COUNT");
        EXPECT_EQ(rows[12], ",pd,0,0,0");
        const std::vector<std::string> log = ulog_text::lines("Clock Log");
        // "pd" carries CLOCK_FLAG_LOG_STATE in k_flags, which is what these two lines test.
        EXPECT_NE(std::find(log.begin(), log.end(), "pd (Enabled: 1)"), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "pd (Enabled: 0)"), log.end());
    });
}

TEST(ClockDriver, TheBoardTablesKnowEveryClockTheDriversName) {
    run(
        [](dal_device_handle h) {
            for (const char *name :
                 {"gcc_pdm_ahb_clk", "gcc_pwm0_xo512_clk", "gcc_prng_ahb_clk", "gcc_blsp1_ahb_clk",
                  "gcc_blsp1_zvup1_i2c_apps_clk", "gcc_blsp1_zvup4_spi_apps_clk", "gcc_spmi_ser_clk",
                  "gcc_spmi_ahb_clk", "gcc_usb_hs_phy_cfg_ahb_clk", "gcc_usb_hs_system_clk",
                  "gcc_usb_hs_inactivity_timers_clk", "gcc_pcnoc_usb_clk", "gcc_usb2a_phy_sleep_clk",
                  "gcc_crypto_clk", "gcc_crypto_axi_clk", "gcc_crypto_ahb_clk", "gcc_blsp1_uart0_apps_clk",
                  "gcc_blsp1_uart3_apps_clk", "lorrick_clk_internal"})
                id_of(h, name);
            // Every UART input clock of the baud-rate table, exactly.
            const ClockIdType uart = id_of(h, "gcc_blsp1_uart1_apps_clk");
            // Enabled once before the loop, so each rate below is reached by switching a running
            // clock.
            ASSERT_EQ(Clock_EnableClock(h, uart), DAL_SUCCESS);
            for (uint32_t hz : {7372800u, 14745600u, 19200000u, 19354839u, 58982400u, 64000000u}) {
                uint32_t got = 0, run_hz = 0;
                ASSERT_EQ(Clock_SetClockFrequency(h, uart, hz, CLOCK_FREQUENCY_EXACT, &got), DAL_SUCCESS) << hz;
                ASSERT_EQ(sim_clk_uart_core(1, &run_hz), 1);
                EXPECT_EQ(run_hz, hz);
            }
            uint32_t hz = 0;
            ASSERT_EQ(Clock_GetClockFrequency(h, id_of(h, "gcc_usb2a_phy_sleep_clk"), &hz), DAL_SUCCESS);
            EXPECT_EQ(hz, CLK_SLEEP_HZ);
        },
        nullptr);
}

// Before start-up the random generator's clock is voted directly, and a
// clock that never runs is given up after 150 polls; once the driver runs
// its enables are counted.
TEST(ClockDriver, TheRandomGeneratorClockBeforeAndAfterStartUp) {
    run([](dal_device_handle) {
        // run() has already attached the driver, so its state is dropped here to get back to the
        // time before start-up.
        clock_testing_forget();
        EXPECT_EQ(clock_prng_enable(), DAL_SUCCESS);
        EXPECT_EQ(in_dword(CLK_PRNG_VOTE), CLK_PRNG_VOTE_BIT);
        EXPECT_EQ(in_dword(CLK_BRANCH(CLK_B_PRNG_AHB) + CLK_BRANCH_CTL) & CLK_BRANCH_OFF, 0u);
        EXPECT_EQ(clock_prng_disable(), DAL_SUCCESS);
        EXPECT_EQ(in_dword(CLK_PRNG_VOTE), 0u);
        sim_clk_branch_stuck_off(CLK_B_PRNG_AHB, 1);
        EXPECT_EQ(clock_prng_enable(), CLOCK_ERROR_FAILED);
        sim_clk_branch_stuck_off(CLK_B_PRNG_AHB, 0);
        // Withdraws any vote the failed attempt left behind, which the later check for an empty
        // vote register relies on.
        clock_prng_disable();
        // Selects the board's tables, which do have "gcc_prng_ahb_clk". From here the same two
        // functions go through the driver.
        clock_testing_use_bsp(nullptr);
        EXPECT_EQ(clock_prng_enable(), DAL_SUCCESS);
        clock_testing_state st{};
        ASSERT_EQ(clock_testing_get("gcc_prng_ahb_clk", &st), 0);
        EXPECT_EQ(st.refs, 1u);
        EXPECT_EQ(in_dword(CLK_PRNG_VOTE), 0u);   // counted by the driver, not voted
        EXPECT_EQ(clock_prng_disable(), DAL_SUCCESS);
        EXPECT_NE(in_dword(CLK_BRANCH(CLK_B_PRNG_AHB) + CLK_BRANCH_CTL) & CLK_BRANCH_OFF, 0u);
    });
}

const ClockBISTConfig k_bist = {1, 0};
// With c_main as the one clock the log reads "1 out of 1 tests", even though its three rows are
// each measured.
const ClockBranchDef k_bist_clocks[] = {{"c_main", CLK_B_CRYPTO, 0, kAll}, {nullptr, 0, 0, 0}};
const ClockBSP k_bist_bsp = {k_sources, k_domains, k_bist_clocks, k_power, nullptr, nullptr, nullptr, &k_bist};

// Each row of the main domain measured: within 1 kHz, or within 100 Hz a
// MHz, or failing.
TEST(ClockDriver, TheSelfTestMeasuresEachFrequencyAgainstTheMargin) {
    // The verdicts expected are those of the 19.2 MHz row: 19 whole MHz x 100 Hz = 1900 Hz, with
    // the limit itself still passing. An error of 3000 Hz fails there but fits the 9600 Hz of the
    // 96 MHz row, and one failing row fails the clock.
    struct Case {
        int32_t error;
        const char *verdict;
        const char *end;
    } cases[] = {
        {-900, "   Frequency error 900 Hz is within error tolerance of 1000 Hz", "Clock BIST Passed!"},
        {-1900, "   Frequency error 1900 Hz is within error margin of 1900 Hz", "Clock BIST Passed!"},
        {3000, "   Frequency error 3000 Hz exceeds error margin of 1900 Hz", "Clock BIST Failed 1 out of 1 tests!"},
    };
    for (const Case &c : cases) {
        run([&](dal_device_handle) {
            const std::vector<std::string> log = ulog_text::lines("Clock BIST Log");
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.front(), "Testing c_main...");
            EXPECT_NE(std::find(log.begin(), log.end(), "   SetClockFrequency:  192000000 Hz"), log.end());
            EXPECT_NE(std::find(log.begin(), log.end(), c.verdict), log.end()) << c.error;
            EXPECT_EQ(log.back(), c.end);
            // Left off, on its first configuration, with no vote.
            EXPECT_EQ(sim_clk_branch_hz(CLK_B_CRYPTO), 0u);
            uint8_t normal = 9;
            clock_testing_corners(&normal, nullptr);
            // The error is set through before() because the self-test runs during start-up, ahead
            // of this body. Once it ends, nothing it enabled may remain.
            EXPECT_EQ(normal, 0u);
        }, &k_bist_bsp, [&] { sim_clk_set_measure_error(c.error); });
    }
}

using ClockDriverDeathTest = testing::Test;

// Death tests match against the child's stderr, while the driver's message goes to its log. This
// installs a fatal path that prints the log there. The path is static because its address is
// handed over and used after this function returns.
void show_log_on_fatal() {
    static const err_fatal_path path = {
        [](uint32_t, const err_fatal_desc *, uint32_t, uint32_t, uint32_t) {
            for (const std::string &l : ulog_text::lines("Clock Log")) fprintf(stderr, "Clock Log: %s\n", l.c_str());
        },
        [](const char *) {}, []() -> uint64_t { return 0; }, [] {}};
    err_fatal_path_install(&path);
}

// The name exists in k_clocks, so the node type 5 is the one thing wrong with this table.
const ClockInitFlag k_bad_flags[] = {{5, "c_main", 0}, {0, nullptr, 0}};
const ClockBSP k_bad_bsp = {k_sources, k_domains, k_clocks, k_power, k_bad_flags, nullptr, nullptr};
// The end marker comes first, which makes a list that is present but empty.
const ClockSourceDef k_no_sources[] = {{0, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr}};
const ClockBSP k_empty_bsp = {k_no_sources, k_domains, k_clocks, k_power, nullptr, nullptr, nullptr};

TEST_F(ClockDriverDeathTest, BrokenBoardTablesStopStartUp) {
    // The body is empty because the process has to die while attaching. Each statement runs in a
    // child process, so the fatal path installed there does not reach the other tests.
    EXPECT_DEATH(run([](dal_device_handle) {}, &k_bad_bsp, show_log_on_fatal),
                 "ClockInitFlags contains invalid node type.");
    EXPECT_DEATH(run([](dal_device_handle) {}, &k_empty_bsp, show_log_on_fatal), "ClockSources is missing or empty.");
}

}  // namespace
