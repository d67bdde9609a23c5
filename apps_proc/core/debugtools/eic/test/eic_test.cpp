// The test hooks through the diagnostic port, in virtual time: crash
// injection from the settings and from requests, the power-processor abort
// and the emergency download.
#include <array>
#include <cstdio>
#include <cstring>

#include "blv_reset_testing.h"
#include "blv_uart_testing.h"
#include "devcfg_builder.h"
#include "diag_testing.h"
#include "diagpkt.h"
#include "eic.h"
#include "eic_internal.h"
#include "err.h"
#include "err_reset.h"
#include "hw_io.h"
#include "rpm_testing.h"
#include "rpm.h"
#include "sim_chip.h"
#include "sim_hw_model.h"
#include "sim_kernel.h"
#include "sim_tz.h"

using namespace diag_testing;
using testing::ExitedWithCode;

namespace {

// Ticks of sim_clock_now() in one second; kSec / 1000 = 19200 ticks make the millisecond that the
// tests divide by.
constexpr uint64_t kSec = 19200000;
constexpr uint16_t kImageId = 2;   // the system's "image_id"

// The image id goes into the high byte of the command code: n = 3 gives 2 * 256 + 3 = 515. The
// bytes of rest follow the 4-byte header, so rest[0] is the type and rest[1] the delay in seconds.
Bytes tms(uint16_t n, const Bytes &rest = {}) { return subsys(37, uint16_t(kImageId * 256 + n), rest); }
Bytes edl(const Bytes &rest = {}) { return subsys(101, 1, rest); }

// Each init puts its hook back to a zeroed state, so a hook that an earlier test in this process
// left armed does not make the next test's requests be ignored.
void start_hooks() {
    err_inject_crash_init();
    eic_rpm_init();
    tms_edl_init();
}

bool saw(const std::vector<std::string> &texts, const std::string &text) {
    for (const std::string &t : texts)
        if (t.find(text) != std::string::npos) return true;
    return false;
}

// A request's only response, and in *texts the messages that came with it
// (the drain sends them within half a second).
Bytes ask_logged(const Bytes &req, std::vector<std::string> *texts) {
    const std::vector<Bytes> all = exchange_raw(hdlc(req), 500);
    *texts = message_texts(all);
    std::vector<Bytes> responses;
    for (const Bytes &p : all)
        if (!is_message(p)) responses.push_back(p);
    // EXPECT rather than ASSERT, which needs a function returning void. With no response the
    // caller gets empty bytes, so its own comparison fails too and front() is not called on an
    // empty vector.
    EXPECT_EQ(responses.size(), 1u);
    return responses.empty() ? Bytes{} : responses.front();
}

// Clock reading the death tests measure from. It is a global because the reset and crash callbacks
// that read it capture nothing.
uint64_t g_mark;

// googletest runs suites whose name ends in DeathTest ahead of the others, so keep that ending
// when renaming.
class EicDeathTest : public testing::Test {
protected:
    void SetUp() override { err_reset_install(); }
};

// ---- crash injection from the settings ---------------------------------------

constexpr devcfg::prop kDiagProps[] = {devcfg::number("image_id", kImageId)};
// No delay given: arm_from_settings keeps its initial 60 s. Type 1 is the watchdog bite.
constexpr devcfg::prop kBiteProps[] = {devcfg::number("eic_crash_enable", 1), devcfg::number("eic_crash_type", 1)};
// A delay of 5 s is below the 60 s minimum and gets raised to it, so this must bite at the same
// time as kBiteProps.
constexpr devcfg::prop kShortProps[] = {devcfg::number("eic_crash_enable", 1), devcfg::number("eic_crash_type", 1),
                                        devcfg::number("eic_crash_delay", 5)};
// Type 9 is above the last known type, 3. The settings path returns before arm(), so the hook
// stays free, whereas a request with an unknown type leaves it armed.
constexpr devcfg::prop kBadTypeProps[] = {devcfg::number("eic_crash_enable", 1), devcfg::number("eic_crash_type", 9)};
constexpr devcfg::prop kOffProps[] = {devcfg::number("eic_crash_enable", 0), devcfg::number("eic_crash_type", 1)};
// "tms_eic" is the name the crash hook looks up. The "tms_diag" entry keeps image_id at the value
// tms() builds its command codes with.
constexpr std::array kBiteDevices = {devcfg::named("tms_eic", kBiteProps), devcfg::named("tms_diag", kDiagProps)};
constexpr std::array kShortDevices = {devcfg::named("tms_eic", kShortProps), devcfg::named("tms_diag", kDiagProps)};
constexpr std::array kBadTypeDevices = {devcfg::named("tms_eic", kBadTypeProps),
                                        devcfg::named("tms_diag", kDiagProps)};
constexpr std::array kOffDevices = {devcfg::named("tms_eic", kOffProps), devcfg::named("tms_diag", kDiagProps)};
constexpr dal_props_db kBiteDb = devcfg::database<kBiteDevices>::db(nullptr);
constexpr dal_props_db kShortDb = devcfg::database<kShortDevices>::db(nullptr);
constexpr dal_props_db kBadTypeDb = devcfg::database<kBadTypeDevices>::db(nullptr);
constexpr dal_props_db kOffDb = devcfg::database<kOffDevices>::db(nullptr);
// These lists are handed on as bare pointers without a length; the entry with a null database
// closes each one.
constexpr dal_db_select kBiteSelect[] = {{0x2013, &kBiteDb, {}}, {0, nullptr, {}}};
constexpr dal_db_select kShortSelect[] = {{0x2013, &kShortDb, {}}, {0, nullptr, {}}};
constexpr dal_db_select kBadTypeSelect[] = {{0x2013, &kBadTypeDb, {}}, {0, nullptr, {}}};
constexpr dal_db_select kOffSelect[] = {{0x2013, &kOffDb, {}}, {0, nullptr, {}}};

// Must be set before with_diag() is called, since configured_start takes no argument and reads it
// from here.
const dal_db_select *g_select;

// The settings of the test, then the hook's start-up (as group 1 runs it).
void configured_start() {
    // The settings have to be in place first: err_inject_crash_init reads them once, while it
    // runs. The clock is read before it as well, because the 60 s timer starts inside that call.
    dal_sys_config_set(g_select);
    g_mark = sim_clock_now();
    err_inject_crash_init();
}

struct Configured {
    const char *name;
    const dal_db_select *select;
};

// googletest finds this by overload and prints the name in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const Configured &c, std::ostream *os) { *os << c.name; }

class EicConfiguredBiteDeathTest : public testing::TestWithParam<Configured> {
protected:
    void SetUp() override { err_reset_install(); }
};

// Both parameter sets must come to 60 s, one by the default and one by the raised minimum. The
// time is printed in whole seconds, so a bite from 60 s up to just under 61 s matches.
TEST_P(EicConfiguredBiteDeathTest, WatchdogBitesSixtySecondsAfterStartUp) {
    g_select = GetParam().select;
    Options o;
    o.group1_init = configured_start;
    EXPECT_EXIT(with_diag([] {
                    sim_chip_set_reset_hook([] {
                        std::fprintf(stderr, "reset %llu s after start-up\n",
                                     static_cast<unsigned long long>((sim_clock_now() - g_mark) / kSec));
                    });
                    EXPECT_TRUE(eic::crash_armed());
                    // Twice the expected delay: if no bite comes, the body ends without the
                    // expected exit and the test fails.
                    sleep_ms(120000);
                }, o),
                ExitedWithCode(SIM_EXIT_RESET), "reset 60 s after start-up\nchip reset: watchdog bite\n");
}

INSTANTIATE_TEST_SUITE_P(Settings, EicConfiguredBiteDeathTest,
                         testing::Values(Configured{"no_delay", kBiteSelect}, Configured{"delay_raised", kShortSelect}),
                         [](const testing::TestParamInfo<Configured> &i) { return std::string(i.param.name); });

TEST(Eic, SettingsWithAnUnknownTypeOrNotEnabledArmNothing) {
    for (const dal_db_select *select : {kBadTypeSelect, kOffSelect}) {
        g_select = select;
        Options o;
        o.group1_init = configured_start;
        with_diag([] {
            EXPECT_FALSE(eic::crash_armed());
            // 70 s is past the 60 s minimum, so an injection armed in spite of these settings
            // would have shown by now. The request that follows uses type 3 because that crash
            // returns and lets the test go on.
            sleep_ms(70000);   // nothing happens
            // Requests still arm it.
            EXPECT_EQ(ask(tms(3, {3, 0})), tms(3));
        }, o);
    }
}

// ---- crash injection by request ----------------------------------------------

TEST_F(EicDeathTest, FourByteRequestEchoesItsHeaderAndIsFatalOneSecondLater) {
    EXPECT_EXIT(with_diag([] {
                    err_init();
                    start_hooks();
                    // Runs when the fatal error is raised, ahead of the reset. A time outside 1000
                    // to 1049 ms prints "not", which the expected text does not match.
                    err_crash_cb_register([] {
                        const uint64_t ms = (sim_clock_now() - g_mark) / (kSec / 1000);
                        std::fprintf(stderr, "fatal %s 1 s after the request\n",
                                     ms >= 1000 && ms < 1050 ? "within 50 ms of" : "not");
                    });
                    g_mark = sim_clock_now();
                    // Four bytes hold neither type nor delay, so parse() gives type 0 and delay 1.
                    // Those are the first two of the "parameters: 0 1 0" expected below.
                    const Bytes req = tms(3);
                    EXPECT_EQ(ask(req), req);
                    EXPECT_TRUE(eic::crash_armed());
                    sleep_ms(5000);
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "fatal within 50 ms of 1 s after the request\n"
                ".*chip reset: watchdog bite after fatal error: err_inject_crash:[0-9]+:"
                "Error Fatal, parameters: 0 1 0");
}

TEST_F(EicDeathTest, TypeTwoReadsAddressZeroAndEndsInAPageFault) {
    EXPECT_EXIT(with_diag([] {
                    err_init();
                    start_hooks();
                    // Static, because the thread goes on using its control block and stack after
                    // this block of code is done with them.
                    static TX_THREAD exceptions;
                    static uint8_t stack[4096];
                    // Started at once at priority 1, so the exception loop is there to take the
                    // page fault before the request provokes it.
                    tx_thread_create(&exceptions, "exceptions", [](uint32_t) { rcinit_exception_loop(); }, 0, stack,
                                     sizeof stack, 1, 1, 0, 1);
                    err_crash_cb_register([] { std::fprintf(stderr, "uart=[%s]\n", blv_uart_pending_text()); });
                    // With delay 0 the read of address 0 happens inside the command handler
                    // itself, so no response is checked.
                    ask(tms(3, {2, 0}));
                    sleep_ms(1000);
                }),
                ExitedWithCode(SIM_EXIT_RESET),
                "uart=\\[ExIPC: Page Fault @ 0, and instruction addr: 0, TID: [0-9a-f]+\\]\n"
                "chip reset: watchdog bite after fatal error: :0:Exception detected\n");
}

TEST(Eic, TypeThreeDividesByZeroAndRunsOn) {
    with_diag([] {
        start_hooks();
        ask({125, 5, 0, 0, 0x1F, 0, 0, 0});   // every message level on
        std::vector<std::string> texts;
        EXPECT_EQ(ask_logged(tms(3, {3, 0}), &texts), tms(3));
        // inject() clears the armed flag before it looks at the type, and with delay 0 it has run
        // by the time the response arrives.
        EXPECT_FALSE(eic::crash_armed());
        EXPECT_TRUE(saw(texts, "division by zero gave 0 and 0"));
        // Injected and done: the next request arms it again.
        EXPECT_EQ(ask(tms(3, {3, 1})), tms(3));
        EXPECT_TRUE(eic::crash_armed());
        // 100 ms more than the 1 s delay, so the timer has fired and the hook is free again.
        sleep_ms(1100);
        EXPECT_FALSE(eic::crash_armed());
    });
}

TEST(Eic, UnknownTypeIsLoggedAndLaterRequestsAreOnlyLogged) {
    with_diag([] {
        start_hooks();
        ask({125, 5, 0, 0, 0x1F, 0, 0, 0});
        std::vector<std::string> texts;
        // Five bytes: type 7 and the default delay of 1 s. arm() sets the flag before it checks
        // the type, then returns without setting a timer.
        EXPECT_EQ(ask_logged(tms(3, {7}), &texts), tms(3));
        EXPECT_TRUE(saw(texts, "crash type 7 unknown"));
        EXPECT_TRUE(eic::crash_armed());
        EXPECT_EQ(ask_logged(tms(3, {0, 0}), &texts), tms(3));   // would be fatal at once
        EXPECT_TRUE(saw(texts, "armed already"));
        // Longer than the default 1 s delay, which shows that neither request left a timer
        // running.
        sleep_ms(2000);
    });
}

// ---- the power-processor abort --------------------------------------------------

bool is_abort(const rpm_testing_post &p) {
    // The key "abrt", the value's length 4, then the guard 0xDEADBEEF, both numbers with the low
    // byte first: 12 bytes as send_abort puts them together.
    const uint8_t want[12] = {'a', 'b', 'r', 't', 4, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE};
    return p.set == RPM_ACTIVE_SET && p.resource_type == RPM_RESOURCE_TYPE('m', 'i', 's', 'c') && p.id == 0 &&
           p.length == sizeof want && std::memcmp(p.bytes, want, sizeof want) == 0;
}

TEST(Eic, AbortGoesToTheMiscResourceAfterItsDelay) {
    with_diag([] {
        rpm_testing_reset();
        start_hooks();
        EXPECT_EQ(ask(tms(4, {0, 2})), tms(4));
        EXPECT_TRUE(eic::rpm_abort_armed());
        // Checked on both sides of the 2 s delay: nothing posted after 1.5 s, one post after 2.1
        // s.
        sleep_ms(1500);
        EXPECT_EQ(rpm_testing_post_count(), 0u);
        sleep_ms(600);
        // ASSERT, since the lines below read post 0 and mean nothing without it.
        ASSERT_EQ(rpm_testing_post_count(), 1u);
        rpm_testing_post p{};
        ASSERT_EQ(rpm_testing_post_get(0, &p), 0);
        EXPECT_TRUE(is_abort(p));
        EXPECT_FALSE(eic::rpm_abort_armed());
        // Delay 0: at once; the 4-byte form waits 1 s.
        EXPECT_EQ(ask(tms(4, {0, 0})), tms(4));
        // Delay 0 posts from within the command handler, so the count has risen by the time the
        // response is back.
        EXPECT_EQ(rpm_testing_post_count(), 2u);
        EXPECT_EQ(ask(tms(4)), tms(4));
        sleep_ms(1100);
        EXPECT_EQ(rpm_testing_post_count(), 3u);
        rpm_testing_reset();
    });
}

TEST(Eic, AbortWithANonZeroTypeIsOnlyLoggedAndStaysArmed) {
    with_diag([] {
        rpm_testing_reset();
        start_hooks();
        ask({125, 5, 0, 0, 0x1F, 0, 0, 0});
        std::vector<std::string> texts;
        // Delay 0 would post at once if the type were 0, so the missing post is down to the type
        // alone.
        EXPECT_EQ(ask_logged(tms(4, {1, 0}), &texts), tms(4));
        EXPECT_TRUE(saw(texts, "type 1 unknown"));
        // A valid request, yet it is ignored: the refused one before it still holds the hook.
        EXPECT_EQ(ask(tms(4, {0, 0})), tms(4));
        sleep_ms(2000);
        EXPECT_EQ(rpm_testing_post_count(), 0u);
        EXPECT_TRUE(eic::rpm_abort_armed());
        rpm_testing_reset();
    });
}

// ---- emergency download ---------------------------------------------------------

TEST_F(EicDeathTest, DownloadRequestBitesLaterWithDownloadModeRequested) {
    EXPECT_EXIT(with_diag([] {
                    // Clears the recorded disarms, so that the count of 1 printed at the reset
                    // belongs to this request.
                    blv_reset_testing_forget();
                    start_hooks();
                    sim_chip_set_reset_hook([] {
                        const uint64_t ms = (sim_clock_now() - g_mark) / (kSec / 1000);
                        std::fprintf(stderr,
                                     "PMIC watchdog disarms %u, reset type %u, register 0x%x, %s 20 ms after the "
                                     "request\n",
                                     blv_reset_testing_disarms(), blv_reset_testing_requested(),
                                     sim_tz::dload_register(), ms >= 20 && ms < 30 ? "within 10 ms of" : "not");
                    });
                    g_mark = sim_clock_now();
                    // The 10 ms wait is shorter than the 20 ms delay, so the response is read
                    // before the bite. It is a new 4-byte header, not an echo: byte 4 of the
                    // request does not come back.
                    EXPECT_EQ(ask(edl({20}), 10), (Bytes{75, 101, 1, 0}));
                    sleep_ms(1000);
                }),
                ExitedWithCode(SIM_EXIT_DOWNLOAD),
                "PMIC watchdog disarms 1, reset type 0, register 0x10, within 10 ms of 20 ms after the request\n"
                "chip reset: download mode\n");
}

TEST(Eic, DownloadRequestOfAnotherLengthDisarms) {
    with_diag([] {
        blv_reset_testing_forget();
        start_hooks();
        // A 4-byte request arms 50 ms; a 6-byte one disarms it in time.
        EXPECT_EQ(ask(edl(), 10), (Bytes{75, 101, 1, 0}));
        EXPECT_TRUE(eic::edl_armed());
        // Six bytes are neither 4 nor 5, so edl_request clears the timer. The response is the same
        // as for arming; only edl_armed() tells the two apart.
        EXPECT_EQ(ask(edl({1, 2}), 10), (Bytes{75, 101, 1, 0}));
        EXPECT_FALSE(eic::edl_armed());
        sleep_ms(200);
        // Armed with byte 4 = 200 ms, then a 3-byte request: the dispatcher
        // answers so short a request with a bad length before any command
        // sees it, so the hook gets it as it stands.
        EXPECT_EQ(ask(edl({200}), 10), (Bytes{75, 101, 1, 0}));
        EXPECT_TRUE(eic::edl_armed());
        EXPECT_EQ(ask(Bytes{75, 101, 1}, 10), (Bytes{DIAG_BAD_LEN_F, 75, 101, 1}));
        // Still armed: the short request was turned down before edl_command could see it.
        EXPECT_TRUE(eic::edl_armed());
        const uint8_t three[3] = {75, 101, 1};
        eic::edl_request(three, sizeof three);
        EXPECT_FALSE(eic::edl_armed());
        // Well past the 200 ms that were armed. With no PMIC disarm counted and the register at 0,
        // edl_due did not get as far as its download steps.
        sleep_ms(400);
        EXPECT_EQ(blv_reset_testing_disarms(), 0u);
        EXPECT_EQ(sim_tz::dload_register(), 0u);
        // Armed twice: the second request is only logged.
        EXPECT_EQ(ask(edl({100}), 10), (Bytes{75, 101, 1, 0}));
        // Byte 4 = 0 asks for no delay at all; if it replaced the 100 ms request, the chip would
        // reset here.
        EXPECT_EQ(ask(edl({0}), 10), (Bytes{75, 101, 1, 0}));
        EXPECT_TRUE(eic::edl_armed());
        // Seven bytes disarm as well, and in time: the requests since arming wait about 10 ms
        // each, well within the 100 ms.
        EXPECT_EQ(ask(edl({9, 9, 9}), 10), (Bytes{75, 101, 1, 0}));
        EXPECT_FALSE(eic::edl_armed());
        // Outlasts the 100 ms delay; a timer left running would bite and end the test process.
        sleep_ms(200);
    });
}

}  // namespace
