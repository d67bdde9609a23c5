// The power processor on the whole chip: modem_sim lays its message RAM out
// before the image boots, the image's transport finds its FIFOs, and the
// request channel opens on both sides. The test hooks through the
// diagnostic port: a crash, the power processor's abort, download mode.
#include <gtest/gtest.h>
#include "zv_build_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "at_terminal.h"
#include "chip_runner.h"

namespace {

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever

using system_test::ChipRunner;

// The power processor's view, once it shows text (empty otherwise).
std::string wait_for_powerproc(ChipRunner &chip, const std::string &text) {
    std::string reply;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        reply = chip.control("powerproc\n", "modem.ctl");
        if (reply.find(text) != std::string::npos) return reply;
        usleep(20000);
    }
    return reply;
}

TEST(PowerProcessor, LinkUpAndTheRequestChannelOpenOnBothSides) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    const std::string reply = wait_for_powerproc(chip, "remote open");
    EXPECT_EQ(reply.rfind("link up version 1 features 0\n"
                          "channel \"rpm_requests\" local open remote open\n",
                          0),
              0u)
        << reply;
    EXPECT_TRUE(chip.wait_for("rpm_glink_up", kBoundMs)) << chip.output();
    // Its commands, and a clear error for bad ones.
    EXPECT_EQ(chip.control("powerproc error 4\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("powerproc silent off\n", "modem.ctl"), "ok\n");
    for (const char *bad : {"powerproc error 5\n", "powerproc silent maybe\n", "powerproc halt\n"})
        EXPECT_NE(chip.control(bad, "modem.ctl").find("error: usage: powerproc"), std::string::npos) << bad;
    EXPECT_NE(std::string::npos, chip.control("help\n", "modem.ctl").find("powerproc - ")) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// As a new user would look: the protocol and the arbiter in the power
// graph, and the bus votes of boot kept in the power processor's sets.
TEST(PowerProcessor, TheBusVotesOfBootStandInThePowerProcessorsSets) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc_votes"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBoundMs)) << chip.output();
    const std::string npa = chip.control("npa\n");
    for (const char *name : {"/protocol/rpm/rpm units \"na\"", "/protocol/rpm/polling_mode units \"toggle\"",
                             "/icb/arbiter units \"Arbitration Request\""})
        EXPECT_NE(npa.find(name), std::string::npos) << name << "\n" << npa;
    // The crypto engine's votes of the secure calls at boot, at least.
    const std::string sets = wait_for_powerproc(chip, "resource bslv ");
    EXPECT_NE(sets.find("resource bmas 23 active bw="), std::string::npos) << sets;
    EXPECT_NE(sets.find("resource bslv 0 active bw="), std::string::npos) << sets;
    // The acknowledgements on command: held, then released in order.
    EXPECT_EQ(chip.control("powerproc ack hold\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("powerproc ack release\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("powerproc ack reverse 2\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("powerproc ack delay 0\n", "modem.ctl"), "ok\n");
    for (const char *bad : {"powerproc ack reverse 1\n", "powerproc ack delay -3\n", "powerproc ack delay\n",
                            "powerproc ack hold now\n", "powerproc ack sideways\n"})
        EXPECT_NE(chip.control(bad, "modem.ctl").find("error: usage: powerproc"), std::string::npos) << bad;
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// The diagnostic client's output for these requests.
std::string diag(ChipRunner &chip, const std::string &requests) {
    const std::string client = std::string(DIAG_CLIENT_BIN) + " --port " + chip.dir() + "/tty/usb-diag --timeout 3000 ";
    return system_test::run(chip, client + requests).out;
}

bool started(ChipRunner &chip, size_t boots = 1) {
    return chip.wait_for("zv_launch: chip up", kBoundMs, boots) &&
           chip.wait_for(system_test::kStartUpEnd, kBoundMs, boots);
}

// Subsystem 37: code 515 (image id 2 x 256 + 3) is the crash injection.
TEST(TestHooks, CrashOfTypeZeroAfterOneSecondResetsTheChipAndBothProcessesComeUpAgain) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_eic"));
    ASSERT_TRUE(started(chip)) << chip.output();
    // On a machine too loaded for the real-time watchdog, a plain bite may
    // come first: the chip restarts and the request is made again.
    const std::string reason = "zv_launch: chip reset (watchdog bite after fatal error: err_inject_crash:";
    size_t boots = 1;
    for (; boots <= 3 && system_test::count(chip.output(), reason) == 0; ++boots) {
        if (boots > 1) {
            ASSERT_TRUE(started(chip, boots)) << chip.output();
        }
        EXPECT_EQ(diag(chip, "\"4b 25 u16:515 u8:0 u8:1\""), "subsystem 37 command 515\n");
        ASSERT_TRUE(chip.wait_for("zv_launch: chip reset (", kBoundMs, boots)) << chip.output();
    }
    ASSERT_EQ(system_test::count(chip.output(), reason), 1u) << chip.output();
    ASSERT_TRUE(started(chip, boots)) << chip.output();
    EXPECT_EQ(system_test::count(chip.output(), "zv_launch: modem_sim started"), boots) << chip.output();
    // The power processor of the new boot is up again.
    EXPECT_NE(wait_for_powerproc(chip, "remote open").find("local open remote open"), std::string::npos);
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// Code 516: the abort request, at once; the power processor records it and
// halts.
TEST(TestHooks, AbortWithDelayZeroHaltsThePowerProcessor) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_eic_rpm"));
    ASSERT_TRUE(started(chip)) << chip.output();
    ASSERT_NE(wait_for_powerproc(chip, "remote open").find("remote open"), std::string::npos);
    EXPECT_EQ(diag(chip, "\"4b 25 u16:516 u8:0 u8:0\""), "subsystem 37 command 516\n");
    const std::string reply = wait_for_powerproc(chip, "halted");
    EXPECT_NE(reply.find(" set 0 misc 0 abrt=efbeadde\nhalted\n"), std::string::npos) << reply;
    // The last one it read: the bus votes of boot came before it.
    EXPECT_EQ(reply.find("request ", reply.find("abrt")), std::string::npos) << reply;
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// Subsystem 101 command 1: download mode in byte 4 ms. The chip stays in
// the boot loader's download mode: the launcher does not restart it.
TEST(TestHooks, DownloadModeBitesWithTheRequestAndTheChipStaysDown) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_edl"));
    ASSERT_TRUE(started(chip)) << chip.output();
    EXPECT_EQ(diag(chip, "\"4b 65 u16:1 u8:20\""), "subsystem 101 command 1\n");
    for (const char *line : {"tms_edl: download mode in 20 ms", "tms_edl: entering download mode",
                             "PMIC watchdog disarmed", "PMIC reset type 0 (WARM_RESET) for the next reset",
                             "zv_launch: chip reset (download mode); not restarting", "zv_launch: stopped"})
        ASSERT_TRUE(chip.wait_for(line, kBoundMs)) << line << "\n" << chip.output();
    const int status_code = chip.wait_exit(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
    EXPECT_EQ(chip.output().find("; restarting"), std::string::npos) << chip.output();
}

TEST(TestHooks, DownloadModeRequestOfAnotherLengthDisarms) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_edl_off"));
    ASSERT_TRUE(started(chip)) << chip.output();
    // A 3-byte request is refused by the dispatcher (too short for a
    // subsystem command); a 6-byte one reaches the hook and disarms it.
    EXPECT_EQ(diag(chip, "\"4b 65 u16:1 u8:250\" \"4b 65 01\" \"4b 65 u16:1 u8:1 u8:2\""),
              "subsystem 101 command 1\n"
              "error 21 (bad length): 4b 65 01\n"
              "subsystem 101 command 1\n");
    ASSERT_TRUE(chip.wait_for("tms_edl: request of 6 bytes: disarmed", kBoundMs)) << chip.output();
    usleep(1000000);
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace

namespace {

// The wake-up controller's driver rings the power processor about its block
// at start-up; inputs that are not enabled never latch.
TEST(PowerProcessor, TheWakeUpBlockIsReadAtStartUpAndOnlyEnabledInputsLatch) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc_wake"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    std::string reply;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        reply = chip.control("powerproc sleep\n", "modem.ctl");
        if (reply.rfind("wake-up inputs read ", 0) == 0 && reply.rfind("wake-up inputs read 0 ", 0) != 0) break;
        usleep(20000);
    }
    EXPECT_EQ(reply.rfind("wake-up inputs read ", 0), 0u) << reply;
    EXPECT_NE(reply.rfind("wake-up inputs read 0 ", 0), 0u) << reply;
    EXPECT_EQ(chip.control("powerproc wake-input 0\n", "modem.ctl"), "not enabled\nok\n");
    for (const char *bad : {"powerproc wake-input 64\n", "powerproc wake-input x\n", "powerproc wake-input\n",
                            "powerproc sleep now\n"})
        EXPECT_NE(chip.control(bad, "modem.ctl").find("error: usage: powerproc"), std::string::npos) << bad;
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// As a new user would look after boot: once the start-up groups are done
// the idle processor runs the sleep cycle, and apps.ctl sleep tells how. The
// diagnostic service and the USB function keep the CPU rail up while a host
// uses them, so the cycle here only waits for interrupts.
TEST(PowerProcessor, TheIdleProcessorSleepsOnceStartUpIsDone) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc_sleep"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBoundMs)) << chip.output();
    std::string reply;
    unsigned cycles = 0, full = 0, swfi = 0, abandoned = 0;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        reply = chip.control("sleep\n");
        if (sscanf(reply.c_str(), "cycles %u full %u swfi %u abandoned %u", &cycles, &full, &swfi, &abandoned) == 4 &&
            swfi + full > 0)
            break;
        usleep(50000);
    }
    EXPECT_GT(swfi + full, 0u) << reply;
    EXPECT_NE(reply.find("mode cpu_vdd.pc_no_ret entered "), std::string::npos) << reply;
    EXPECT_NE(reply.find("client \"SleepRcinitHoldoff\" type 0x20 request 0"), std::string::npos) << reply;
    const bool rail_held = chip.control("npa /core/cpu/vdd\n").find("active 1") != std::string::npos;
    EXPECT_NE(reply.find(rail_held ? "idle plugin 1 (SWFI only)" : "idle plugin 0 (Default)"), std::string::npos)
        << reply;
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// Without the USB host nothing holds the CPU rail or the oscillator: the
// idle processor enters the deepest mode, the chip's power controller tells
// the power processor of each collapse and wake-up, and CPU frequency
// scaling lowers the idle CPU to its lowest level.
TEST(PowerProcessor, WithoutTheUsbHostTheIdleProcessorEntersTheDeepModes) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc_deep", {"--usb-unplugged"}));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    // The diagnostic messages go out on the USB: the launcher's line instead.
    ASSERT_TRUE(chip.wait_for("apps_image: start-up ended", kBoundMs)) << chip.output();
    const char kDeepest[] = "mode cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret entered ";
    std::string sleep, powerproc, cpu;
    unsigned entered = 0, entries = 0, timer = 0, rude = 0;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        sleep = chip.control("sleep\n");
        powerproc = chip.control("powerproc sleep\n", "modem.ctl");
        cpu = chip.control("cpu\n");
        const size_t at = sleep.find(kDeepest);
        entered = at == std::string::npos ? 0 : unsigned(strtoul(sleep.c_str() + at + sizeof kDeepest - 1, nullptr, 10));
        const size_t e = powerproc.find("sleep entries ");
        entries = e == std::string::npos ? 0 : unsigned(strtoul(powerproc.c_str() + e + 14, nullptr, 10));
        const size_t w = powerproc.find("wake-ups ");
        if (w != std::string::npos) sscanf(powerproc.c_str() + w, "wake-ups timer %u rude %u", &timer, &rude);
        if (entered > 10 && entries > 10 && timer + rude > 10 && cpu.find("level 0 mips 403") != std::string::npos)
            break;
        usleep(100000);
    }
    EXPECT_GT(entered, 10u) << sleep;
    EXPECT_NE(sleep.find("idle plugin 0 (Default)"), std::string::npos) << sleep;
    EXPECT_GT(entries, 10u) << powerproc;
    // Woken at the requested time ("Timer") or earlier by an interrupt
    // ("Rude"), each collapse once.
    EXPECT_GT(timer + rude, 10u) << powerproc;
    EXPECT_LE(timer + rude, entries) << powerproc;
    EXPECT_NE(powerproc.find("sleep sets applied "), std::string::npos) << powerproc;
    // The sleep set the collapses send: the oscillator may stop, the bus
    // votes drop.
    const std::string sets = chip.control("powerproc\n", "modem.ctl");
    for (const char *row : {"resource clk0 0 sleep Enab=00000000", "resource bmas 20 sleep bw=", "resource bslv 1 sleep bw="})
        EXPECT_NE(sets.find(row), std::string::npos) << row << "\n" << sets;
    EXPECT_NE(cpu.find("algorithm Classic enabled 1 started 1\nlevel 0 mips 403 khz 403200"), std::string::npos) << cpu;
    // Characters typed on the main UART still come back while the processor
    // sleeps between them.
    ASSERT_EQ(system_test::dial_up_on_uart1(chip), "rdm_assign_port status 0 (done)\nok\n");
    system_test::Terminal term(chip.dir() + "/tty/uart1");
    ASSERT_TRUE(term.ok());
    for (int i = 0; i < 3; ++i) {
        usleep(300000);   // long enough to sleep in between
        ASSERT_TRUE(term.type("AT\r"));
        ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << system_test::shown(term.got());
        EXPECT_EQ(term.take(), "AT\r\r\nOK\r\n");
    }
    const std::string after = chip.control("sleep\n");
    const size_t at = after.find(kDeepest);
    ASSERT_NE(at, std::string::npos) << after;
    EXPECT_GT(unsigned(strtoul(after.c_str() + at + sizeof kDeepest - 1, nullptr, 10)), entered) << after;
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// The active request of a resource's client in apps.ctl npa's text, -1
// when the client is not listed.
long client_request(const std::string &npa, const std::string &client) {
    const size_t at = npa.find("client \"" + client + "\" ");
    if (at == std::string::npos) return -1;
    const size_t r = npa.find(" request ", at);
    return r == std::string::npos ? -1 : strtol(npa.c_str() + r + 9, nullptr, 10);
}

// The diagnostic host's message masks hold the CPU rail while that host is
// there. When the cable comes out the firmware forgets the host: its masks
// and its vote go, and the idle processor enters the deepest mode, sending
// the sleep set. Plugged in again, the host sets its masks anew and holds
// the rail again.
TEST(PowerProcessor, AHostThatLeavesNoLongerHoldsTheCpuRailAndTheIdleProcessorSleepsDeep) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc_leave"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBoundMs)) << chip.output();
    const auto diag_vote = [&chip] { return client_request(chip.control("npa /core/cpu/vdd\n"), "DIAG_NPA_CLIENT"); };
    const auto until = [](const std::function<bool()> &done) {
        for (int64_t end = system_test::now_ms() + kBoundMs; system_test::now_ms() < end; usleep(100000))
            if (done()) return true;
        return false;
    };
    EXPECT_TRUE(until([&] { return diag_vote() == 1; })) << chip.control("npa /core/cpu/vdd\n");
    ASSERT_EQ(chip.control("usb unplug\n"), "ok\n");
    const char kDeepest[] = "mode cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret entered ";
    std::string sleep, sets;
    const auto deep = [&] {
        sleep = chip.control("sleep\n");
        sets = chip.control("powerproc\n", "modem.ctl");
        const size_t at = sleep.find(kDeepest);
        return at != std::string::npos && strtoul(sleep.c_str() + at + sizeof kDeepest - 1, nullptr, 10) > 3 &&
               sets.find("resource clk0 0 sleep Enab=00000000") != std::string::npos;
    };
    EXPECT_TRUE(until(deep)) << sleep << sets;
    EXPECT_EQ(diag_vote(), 0) << chip.control("npa /core/cpu/vdd\n");
    EXPECT_NE(sleep.find("idle plugin 0 (Default)"), std::string::npos) << sleep;
    for (const char *row : {"resource bmas 20 sleep bw=", "resource bslv 1 sleep bw="})
        EXPECT_NE(sets.find(row), std::string::npos) << row << "\n" << sets;
    // Woken at the requested time as well as by interrupts (the first deep
    // sleeps may all end on an interrupt, so the timer's wake-up is awaited).
    std::string wake;
    unsigned timer = 0, rude = 0;
    const auto woken_by_timer = [&] {
        wake = chip.control("powerproc sleep\n", "modem.ctl");
        const size_t w = wake.find("wake-ups ");
        return w != std::string::npos && sscanf(wake.c_str() + w, "wake-ups timer %u rude %u", &timer, &rude) == 2 &&
               timer > 0;
    };
    EXPECT_TRUE(until(woken_by_timer)) << wake;
    EXPECT_NE(wake.find("sleep sets applied "), std::string::npos) << wake;
    // The clocks and rails as a user looks at them: the main UART's core
    // clock at its generator's rate, the rails' corners, the CPU's level;
    // the rails' levels in the power processor.
    const std::string clock = chip.control("clock\n");
    for (const char *row : {",gcc_blsp1_uart0_apps_clk,1,1,0,1,7372800,7372800,", "/vdd/cx: corner ",
                            "/vdd/cpu: corner ", "/clk/cpu: level "})
        EXPECT_NE(clock.find(row), std::string::npos) << row << "\n" << clock;
    for (const char *row : {"resource rlcx 0 active ", "resource rlmx 0 active ", "resource rlcx 0 sleep corn="})
        EXPECT_NE(sets.find(row), std::string::npos) << row << "\n" << sets;
    // The cable back: the host's masks again, and with them its vote.
    ASSERT_EQ(chip.control("usb plug\n"), "ok\n");
    EXPECT_TRUE(until([&] { return diag_vote() == 1; })) << chip.control("npa /core/cpu/vdd\n");
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// A plain run, as a new user starts it: the launcher asks for no message
// masks, so the diagnostic service casts no vote, and once the PC suspends
// the bus the USB core lets the CPU rail go too: the idle processor enters
// the deepest mode and the power processor keeps the sleep sets of the bus
// votes and the oscillator. The message view asked for later brings the
// host's vote back, and ended takes it away again.
TEST(PowerProcessor, APlainRunAsksForNoMessagesAndTheIdleProcessorSleepsOnTheSuspendedBus) {
    ChipRunner chip;
    chip.set_messages(false);
    ASSERT_TRUE(chip.start("zv_powerproc_plain"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for("apps_image: start-up ended", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for("apps_image: diagnostic port on tty/usb-diag", kBoundMs)) << chip.output();
    const auto until = [](const std::function<bool()> &done) {
        for (int64_t end = system_test::now_ms() + kBoundMs; system_test::now_ms() < end; usleep(100000))
            if (done()) return true;
        return false;
    };
    const auto diag_vote = [&chip] { return client_request(chip.control("npa /core/cpu/vdd\n"), "DIAG_NPA_CLIENT"); };
    EXPECT_EQ(chip.control("messages\n"), "off\nok\n");
    EXPECT_EQ(diag_vote(), 0) << chip.control("npa /core/cpu/vdd\n");
    EXPECT_EQ(chip.output().find(system_test::kStartUpEnd), std::string::npos) << chip.output();
    const std::string npa = chip.control("npa\n");
    for (const char *name : {"/protocol/rpm/rpm units", "/protocol/rpm/polling_mode units", "/icb/arbiter units"})
        EXPECT_NE(npa.find(name), std::string::npos) << name << "\n" << npa;
    // The bus active, the USB core holds the rail; suspended, it lets go.
    // (The PC's own suspend of the idle bus off, and the bus running again
    // if it came first.)
    ASSERT_EQ(chip.control("usb autosuspend off\n"), "autosuspend off\nok\n");
    ASSERT_EQ(chip.control("usb resume\n"), "ok\n");
    EXPECT_TRUE(until([&] { return client_request(chip.control("npa /core/cpu/vdd\n"), "hsu_clkmgr_cpu_vdd") == 1; }))
        << chip.control("npa /core/cpu/vdd\n");
    ASSERT_EQ(chip.control("usb suspend\n"), "ok\n");
    const char kDeepest[] = "mode cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret entered ";
    std::string sleep, sets, wake;
    unsigned timer = 0, rude = 0;
    const auto deep = [&] {
        sleep = chip.control("sleep\n");
        sets = chip.control("powerproc\n", "modem.ctl");
        wake = chip.control("powerproc sleep\n", "modem.ctl");
        const size_t at = sleep.find(kDeepest);
        const size_t w = wake.find("wake-ups ");
        return at != std::string::npos && strtoul(sleep.c_str() + at + sizeof kDeepest - 1, nullptr, 10) > 3 &&
               w != std::string::npos && sscanf(wake.c_str() + w, "wake-ups timer %u rude %u", &timer, &rude) == 2 &&
               timer > 0 && sets.find("resource clk0 0 sleep Enab=00000000") != std::string::npos &&
               sets.find(" sleep bw=") != std::string::npos;
    };
    EXPECT_TRUE(until(deep)) << sleep << wake << sets;
    EXPECT_NE(sleep.find("idle plugin 0 (Default)"), std::string::npos) << sleep;
    EXPECT_NE(wake.find("sleep sets applied "), std::string::npos) << wake;
    for (const char *row : {"resource bmas ", "resource bslv "}) {
        const size_t at = sets.find(row);
        ASSERT_NE(at, std::string::npos) << row << "\n" << sets;
        EXPECT_NE(sets.find(" active bw=", at), std::string::npos) << sets;
    }
    EXPECT_NE(sets.find("resource rlcx 0 active "), std::string::npos) << sets;
    const std::string clock = chip.control("clock\n");
    for (const char *row : {",gcc_blsp1_uart0_apps_clk,1,1,0,1,7372800,7372800,", "/clk/cpu: level "})
        EXPECT_NE(clock.find(row), std::string::npos) << row << "\n" << clock;
    // Characters typed on the main UART still come back.
    ASSERT_EQ(system_test::dial_up_on_uart1(chip), "rdm_assign_port status 0 (done)\nok\n");
    system_test::Terminal term(chip.dir() + "/tty/uart1");
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.type("AT\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << system_test::shown(term.got());
    // The message view on: the host's masks, its vote and F3 text on the
    // launcher's output; off again: no vote.
    ASSERT_EQ(chip.control("usb resume\n"), "ok\n");
    EXPECT_EQ(chip.control("messages on\n"), "on\nok\n");
    EXPECT_TRUE(until([&] { return diag_vote() == 1; })) << chip.control("npa /core/cpu/vdd\n");
    EXPECT_TRUE(chip.wait_for(" ss=", kBoundMs)) << chip.output();
    EXPECT_EQ(chip.control("messages off\n"), "off\nok\n");
    EXPECT_TRUE(until([&] { return diag_vote() == 0; })) << chip.control("npa /core/cpu/vdd\n");
    EXPECT_NE(chip.control("messages sometimes\n").find("usage: messages [on|off]"), std::string::npos);
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// A plain run left alone, as a new user starts it: no option, no command
// to the USB host. The PC suspends the idle bus after its autosuspend
// delay, the USB core lets go of the CPU rail and the oscillator, and the
// idle processor sleeps deep: the power processor keeps the sleep sets of
// the bus votes and the oscillator and counts the wake-ups with their
// reasons, and characters typed on the main UART are still echoed.
TEST(PowerProcessor, APlainRunLeftIdleSleepsDeepOnceItsPcSuspendsTheBus) {
    ChipRunner chip;
    chip.set_messages(false);
    ASSERT_TRUE(chip.start("zv_powerproc_idle"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for("apps_image: start-up ended", kBoundMs)) << chip.output();
    const auto until = [](const std::function<bool()> &done) {
        for (int64_t end = system_test::now_ms() + kBoundMs; system_test::now_ms() < end; usleep(200000))
            if (done()) return true;
        return false;
    };
    const char kDeepest[] = "mode cxo.shutdown + vdd_dig.min + rpm.sync + cpu_vdd.pc_no_ret entered ";
    std::string sleep, sets, wake;
    unsigned timer = 0, rude = 0;
    const auto deep = [&] {
        sleep = chip.control("sleep\n");
        sets = chip.control("powerproc\n", "modem.ctl");
        wake = chip.control("powerproc sleep\n", "modem.ctl");
        const size_t at = sleep.find(kDeepest);
        const size_t w = wake.find("wake-ups ");
        return at != std::string::npos && strtoul(sleep.c_str() + at + sizeof kDeepest - 1, nullptr, 10) > 10 &&
               w != std::string::npos && sscanf(wake.c_str() + w, "wake-ups timer %u rude %u", &timer, &rude) == 2 &&
               timer > 0 && timer + rude > 10 && sets.find("resource clk0 0 sleep Enab=00000000") != std::string::npos &&
               sets.find("resource bmas ") != std::string::npos && sets.find("resource bslv ") != std::string::npos;
    };
    EXPECT_TRUE(until(deep)) << sleep << wake << sets << chip.control("usb\n") << chip.control("usb counters\n");
    EXPECT_NE(chip.control("usb\n").find("autosuspend 2000 ms (bus suspended)\n"), std::string::npos)
        << chip.control("usb\n");
    EXPECT_EQ(client_request(chip.control("npa /core/cpu/vdd\n"), "hsu_clkmgr_cpu_vdd"), 0)
        << chip.control("npa /core/cpu/vdd\n");
    // The sleep keys of the bus votes, and the oscillator allowed to stop.
    for (const char *row : {"resource bmas ", "resource bslv "}) {
        const size_t at = sets.find(row);
        ASSERT_NE(at, std::string::npos) << row << "\n" << sets;
        EXPECT_NE(sets.find(" sleep bw=", at), std::string::npos) << row << "\n" << sets;
    }
    EXPECT_NE(sets.find("resource clk0 0 sleep Enab=00000000"), std::string::npos) << sets;
    EXPECT_NE(sleep.find("idle plugin 0 (Default)"), std::string::npos) << sleep;
    EXPECT_NE(wake.find("sleep sets applied "), std::string::npos) << wake;
    EXPECT_TRUE(wake.find(" last Timer at 0x") != std::string::npos || wake.find(" last Rude at 0x") != std::string::npos)
        << wake;
    // Characters typed on the main UART still come back.
    ASSERT_EQ(system_test::dial_up_on_uart1(chip), "rdm_assign_port status 0 (done)\nok\n");
    system_test::Terminal term(chip.dir() + "/tty/uart1");
    ASSERT_TRUE(term.ok());
    for (int i = 0; i < 3; ++i) {
        usleep(300000);   // long enough to sleep in between
        ASSERT_TRUE(term.type("AT\r"));
        ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << system_test::shown(term.got());
        EXPECT_EQ(term.take(), "AT\r\r\nOK\r\n");
    }
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// The wake-ups the power processor delivered, from "powerproc wake-log".
struct Delivery {
    unsigned long long requested, delivered, cpu_up;
};
std::vector<Delivery> deliveries(ChipRunner &chip) {
    std::vector<Delivery> v;
    const std::string log = chip.control("powerproc wake-log\n", "modem.ctl");
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        Delivery d{};
        long long late = 0;
        if (sscanf(line.c_str(), "wake-up for 0x%llx delivered at 0x%llx (+%lld us) cpu up at 0x%llx", &d.requested,
                   &d.delivered, &late, &d.cpu_up) == 4)
            v.push_back(d);
        at = end == std::string::npos ? log.size() : end + 1;
    }
    return v;
}

// A sleep handed to the power processor is the power processor's to end: it
// wakes the CPU (its interrupt 201) at the time the image wrote into the
// wake-up block, on the image's own counter, and the CPU's timers wait for
// it. A timer armed from the control socket bounds such a sleep: the block
// then holds the timer's due time less the deep mode's backoff (35,539
// counts, under 2 ms), the power processor's wake-up starts at that time and
// raises its interrupt once the chip's bring-up (as long as that backoff)
// has passed (within what a loaded host allows), the CPU comes back after
// it, and the timer fires without a second wait. The sleep before a timer is often too short to hand over
// (the idle chip's other timers come about every 10 ms and the deep modes
// need 9 ms), so timers are tried until one was slept up to.
TEST(PowerProcessor, ASleepItHoldsEndsOnItsWakeUpAtTheWakeUpBlocksTime) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_powerproc_wake_time", {"--usb-unplugged"}));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for("apps_image: start-up ended", kBoundMs)) << chip.output();
    std::string wake;
    unsigned delivered = 0;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until; usleep(100000)) {
        wake = chip.control("powerproc sleep\n", "modem.ctl");
        const size_t at = wake.find("wake-ups delivered ");
        if (at != std::string::npos && sscanf(wake.c_str() + at, "wake-ups delivered %u", &delivered) == 1 &&
            delivered > 5)
            break;
    }
    ASSERT_GT(delivered, 5u) << wake;
    // Never before the time asked for. (An interrupt may have brought the
    // CPU back just before: then its wake-up was on the way already.)
    for (const Delivery &d : deliveries(chip)) EXPECT_GE(d.delivered, d.requested) << std::hex << d.requested;
    constexpr unsigned long long kBackoff = 40000;     // counts: more than any deep mode's backoff
    constexpr unsigned long long kBringUp = 35539;     // the chip's bring-up from a sleep handed over
    constexpr unsigned long long kLate = 50 * 19200;   // 50 ms: a busy host's late thread
    constexpr unsigned long long kProcessWindow = 1920;   // the timer services fire what is due within 100 us
    bool seen = false;
    std::string log;
    for (int attempt = 0; attempt < 300 && !seen; ++attempt) {
        unsigned long long due = 0, fired = 0;
        const std::string armed = chip.control("sleep timer 30\n");
        ASSERT_EQ(sscanf(armed.c_str(), "timer due at 0x%llx not fired\nok\n", &due), 1) << armed;
        // Not looked at before it is due: each look is a command that wakes
        // the CPU, and looks every 10 ms would leave no sleep deep enough.
        usleep(40000);
        std::string shown;
        for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until; usleep(10000)) {
            shown = chip.control("sleep timer\n");
            unsigned long long shown_due = 0;
            if (sscanf(shown.c_str(), "timer due at 0x%llx fired at 0x%llx", &shown_due, &fired) == 2) break;
        }
        ASSERT_NE(fired, 0u) << shown;
        EXPECT_GE(fired + kProcessWindow, due) << shown;
        // The sleep up to the timer, ended by the wake-up: the CPU came back
        // after it was raised.
        for (const Delivery &d : deliveries(chip)) {
            if (d.requested > due || d.requested + kBackoff < due || d.cpu_up < d.delivered) continue;
            seen = true;
            // Raised once the chip's bring-up after that time has passed:
            // the CPU runs when its timer is due, not before.
            EXPECT_GE(d.delivered, d.requested + kBringUp) << std::hex << d.requested;
            EXPECT_LE(d.delivered - d.requested, kLate) << std::hex << d.requested << " " << d.delivered;
        }
        if (!seen) log = chip.control("powerproc wake-log\n", "modem.ctl");
    }
    EXPECT_TRUE(seen) << log;
    // Each wake-up delivered ended a sleep at its time: "Timer".
    wake = chip.control("powerproc sleep\n", "modem.ctl");
    unsigned timer = 0, rude = 0;
    const size_t w = wake.find("wake-ups timer ");
    ASSERT_NE(w, std::string::npos) << wake;
    ASSERT_EQ(sscanf(wake.c_str() + w, "wake-ups timer %u rude %u", &timer, &rude), 2) << wake;
    EXPECT_GT(timer, 5u) << wake;
    // Bad words get the usage.
    for (const char *bad : {"sleep timer 0\n", "sleep timer x\n", "sleep timer 5 6\n", "sleep now\n"})
        EXPECT_NE(chip.control(bad).find("error: usage: sleep"), std::string::npos) << bad;
    EXPECT_NE(chip.control("powerproc wake-log now\n", "modem.ctl").find("error: usage: powerproc"),
              std::string::npos);
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
