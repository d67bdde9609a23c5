// The link to the board controller over the chip's I2C master and the
// controller's model on instance 2: answered commands, the voltages, the
// daemon both ways, frames that fail their check, the trace, and the
// external watchdog. Every frame the image sends is checked with python's
// crcmod (CRC-16/AUG-CCITT), not with the image's own CRC.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "blv_gpio_test_chip.h"
#include "blv_i2c.h"
#include "blv_i2c_testing.h"
#include "blv_loop.h"
#include "blv_uart_testing.h"
#include "fw_env.h"
#include "gpioint.h"
#include "i2c_testing.h"
#include "sim_board_mcu.h"
#include "timer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frame = std::vector<uint8_t>;

std::vector<Bytes> g_posted;
// Copies the bytes, because the tests look at them long after the callback has returned.
void keep_mcu_input(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_MCU_INPUT_DATA_MSG) return;
    const auto *p = static_cast<const uint8_t *>(payload);
    g_posted.emplace_back(p, p + length);
}

// A chip with the timer services, the I2C master, GPIO interrupts, an
// environment in RAM and the message loop: the pins' chip with the master
// forgotten and the controller's frames kept.
template <typename F>
void with_link(F body) {
    gpio_test::with_pins([&] {
        // The forget calls on both sides of the body keep one test's link state and counters from
        // reaching the next. If the registration below fails, ASSERT leaves this lambda and the
        // body does not run.
        i2c_testing_forget();
        g_posted.clear();
        ASSERT_EQ(blv_loop_msg_callback_register(keep_mcu_input), 0);
        blv_i2c_testing_forget();
        body();
        blv_i2c_testing_forget();
    });
}

// Direction 0 gives the frames sent by the module, 1 those sent by the controller. At most 16 come
// back, oldest first, so a test that sends more sees the tail.
std::vector<Frame> frames(int direction) {
    std::vector<uint8_t> all(16 * SIM_BOARD_MCU_FRAME);
    const size_t n = sim_board_mcu_frames(direction, all.data(), 16);
    std::vector<Frame> out;
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(all.begin() + i * SIM_BOARD_MCU_FRAME, all.begin() + (i + 1) * SIM_BOARD_MCU_FRAME);
    return out;
}

// CRC-16/AUG-CCITT over bytes 1..164 of each frame, by python3-crcmod.
std::vector<uint32_t> crcmod_crcs(const std::vector<Frame> &fs) {
    // A writable array, since mkstemp puts the real name in place of the Xs.
    char path[] = "/tmp/blv_i2c_test_XXXXXX";
    const int fd = mkstemp(path);
    std::vector<uint32_t> out;
    // Any failure here or below yields fewer values than frames, which the caller's size
    // comparison turns into a test failure.
    if (fd < 0) return out;
    for (const Frame &f : fs)
        if (write(fd, f.data(), f.size()) != ssize_t(f.size())) break;
    close(fd);
    // The slice i+1 to i+165 excludes its end, so it covers bytes 1..164 of each 168-byte frame.
    // One line is printed per frame, in file order.
    const std::string cmd = std::string("/usr/bin/python3 -c 'import sys,crcmod.predefined as p; "
                                        "f=p.mkCrcFun(\"crc-aug-ccitt\"); d=open(sys.argv[1],\"rb\").read(); "
                                        "[print(f(d[i+1:i+165])) for i in range(0,len(d),168)]' ") + path;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        unsigned v;
        while (std::fscanf(p, "%u", &v) == 1) out.push_back(v);
        pclose(p);
    }
    unlink(path);
    return out;
}

void expect_crcs_confirmed(const std::vector<Frame> &fs) {
    const std::vector<uint32_t> crcs = crcmod_crcs(fs);
    // Without this, a missing interpreter or module would give an empty list instead of the values
    // to compare.
    ASSERT_EQ(crcs.size(), fs.size());
    // The frame keeps its CRC low byte first, at 165 and 166.
    for (size_t i = 0; i < fs.size(); ++i) EXPECT_EQ(crcs[i], uint32_t(fs[i][165] | fs[i][166] << 8)) << i;
}

// Decoded here by hand and not with blv_mcu's function, so an error in that one can't hide itself.
uint16_t length_field(const Frame &f) { return uint16_t(f[3] | f[4] << 8); }
// The length counts from the command at offset 5 while the payload starts at 7. A length of 8
// gives bytes 7 to 12, which is six bytes.
Bytes payload_of(const Frame &f) { return Bytes(f.begin() + 7, f.begin() + 5 + length_field(f)); }

// The watchdog source has the same bytes with internal linkage; writing them out again here makes
// a change there show up as a failure.
const Bytes kKick{0x24, 0x03, 0x4B, 0x2C, 0x01, 0x87};
const Bytes kKickAnswer{0x24, 0x03, 0x6B, 0x10, 0x0E, 0x76};
const Bytes kAlternative{0x24, 0x03, 0x42, 0x10, 0x0E, 0x9F};

TEST(BlvMcuLink, TheKickFrameIsAnsweredAndEveryFrameSentCarriesACrcThatCrcmodConfirms) {
    with_link([] {
        uint8_t answer[16];
        ASSERT_EQ(blv_mcu_command(255, kKick.data(), uint32_t(kKick.size()), answer, sizeof answer), 6);
        EXPECT_EQ(Bytes(answer, answer + 6), kKickAnswer);
        const std::vector<Frame> got = frames(0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], 0);
        EXPECT_EQ(got[0][1], 'M');
        EXPECT_EQ(got[0][2], 'O');
        // Six payload bytes plus two for the command.
        EXPECT_EQ(length_field(got[0]), 8);
        EXPECT_EQ(got[0][5] | got[0][6] << 8, 255);
        EXPECT_EQ(payload_of(got[0]), kKick);
        expect_crcs_confirmed(got);
        expect_crcs_confirmed(frames(1));   // and the controller's answer
        EXPECT_EQ(sim_board_mcu_rejected(), 0u);

        // A buffer too small for the answer.
        EXPECT_EQ(blv_mcu_command(255, kKick.data(), uint32_t(kKick.size()), answer, 5), -1);
        EXPECT_EQ(std::string(blv_uart_pending_text()), "Error: out of recv_pbuff_size\r\n");
    });
}

// Null data (command 20, no payload) is echoed without payload; with its own
// command's frames unanswered, the echo still comes.
TEST(BlvMcuLink, NullDataIsEchoedEvenWhenTheControllersOwnCommandIsNotAnswered) {
    with_link([] {
        uint8_t answer[16];
        // The second round silences the answers to the controller's own command 255, while the
        // echo of command 20 must go on.
        for (int fault : {SIM_BOARD_MCU_FAULT_NONE, SIM_BOARD_MCU_FAULT_OWN_SILENT}) {
            sim_board_mcu_fault(fault);
            EXPECT_EQ(blv_mcu_command(20, nullptr, 0, answer, sizeof answer), 0) << fault;
            const std::vector<Frame> back = frames(1);
            ASSERT_FALSE(back.empty());
            // The last frame is the one to look at, because the list keeps growing over the two
            // rounds.
            EXPECT_EQ(back.back()[5] | back.back()[6] << 8, 20);
            EXPECT_EQ(length_field(back.back()), 2);
        }
        // The fault from the last round is still set, so the kick gets no answer; once it is
        // cleared, the same kick works again.
        EXPECT_EQ(blv_mcu_command(255, kKick.data(), uint32_t(kKick.size()), answer, sizeof answer), -1);
        sim_board_mcu_fault(SIM_BOARD_MCU_FAULT_NONE);
        EXPECT_EQ(blv_mcu_command(255, kKick.data(), uint32_t(kKick.size()), answer, sizeof answer), 6);
    });
}

TEST(BlvMcuLink, TheVoltagesAreTheControllersSupplyAndBatteryWithinTheirRanges) {
    with_link([] {
        sim_board_mcu_volt(12000, 3700);
        uint32_t supply = 0, battery = 0;
        ASSERT_EQ(blv_mcu_read_voltages(&supply, &battery), 0);
        EXPECT_EQ(supply, 12000u);
        EXPECT_EQ(battery, 3700u);
        EXPECT_EQ(sim_board_mcu_pending(), 0u);   // the frame after the answer was read too
        // Both ends of the supply range and the battery's upper end pass, and one step beyond each
        // fails. The battery has no lower limit, so 0 is accepted.
        const struct {
            uint32_t supply, battery;
            int result;
        } cases[] = {{3000, 0, 0}, {30000, 4300, 0}, {2999, 3700, -1}, {30001, 3700, -1}, {12000, 4301, -1}};
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.supply) + " " + std::to_string(c.battery));
            sim_board_mcu_volt(c.supply, c.battery);
            // 1 is in none of the accepted cases, so a call that returned 0 without writing its
            // outputs would be noticed.
            supply = battery = 1;
            EXPECT_EQ(blv_mcu_read_voltages(&supply, &battery), c.result);
            if (c.result == 0) {
                EXPECT_EQ(supply, c.supply);
                EXPECT_EQ(battery, c.battery);
            }
        }
        expect_crcs_confirmed(frames(0));
        // The last case left the battery at 4301, which is out of range.
        sim_board_mcu_volt(12000, 3700);
    });
}

TEST(BlvMcuLink, AnAnswerThatFailsItsCheckIsRefusedAndCounted) {
    with_link([] {
        uint8_t answer[16];
        // The first case has a correct CRC, so it gets past that test and can be refused by the
        // magic alone. The silent case gives no frame to judge.
        const struct {
            int fault;
            const char *what;
        } cases[] = {{SIM_BOARD_MCU_FAULT_MAGIC, "magic MO, CRC right"},
                     {SIM_BOARD_MCU_FAULT_CRC, "CRC wrong"},
                     {SIM_BOARD_MCU_FAULT_SILENT, "no answer"}};
        // Counts along with the link's own counter, which is not reset between the cases.
        uint32_t rejected = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            sim_board_mcu_fault(c.fault);
            blv_uart_pending_clear();
            EXPECT_EQ(blv_mcu_command(255, kKick.data(), uint32_t(kKick.size()), answer, sizeof answer), -1);
            // With no answer the line stays high and nothing is read, so neither the log nor the
            // counter changes.
            if (c.fault != SIM_BOARD_MCU_FAULT_SILENT) {
                ++rejected;
                EXPECT_EQ(std::string(blv_uart_pending_text()), "invalid i2c data\r\n");
            }
            EXPECT_EQ(blv_i2c_rejected_frames(), rejected);
            // A refused frame has been read all the same; left waiting, it would get in the way of
            // the next command.
            EXPECT_EQ(sim_board_mcu_pending(), 0u);
        }
        sim_board_mcu_fault(SIM_BOARD_MCU_FAULT_NONE);
        EXPECT_EQ(blv_mcu_command(255, kKick.data(), uint32_t(kKick.size()), answer, sizeof answer), 6);
    });
}

TEST(BlvMcuLink, TheExternalWatchdogIsKickedOnceOrOnAPeriodUntilStopped) {
    with_link([] {
        ASSERT_EQ(blv_external_watchdog_kick(), 0);
        EXPECT_EQ(std::string(blv_uart_pending_text()), "Success to kick external watchdog\r\n");
        // Unanswered: three kicks, each followed by the alternative request.
        sim_board_mcu_fault(SIM_BOARD_MCU_FAULT_SILENT);
        EXPECT_EQ(blv_external_watchdog_kick(), -1);
        std::vector<Frame> got = frames(0);
        // One frame from the successful kick above, then three attempts of two frames each: 1 + 6
        // = 7.
        ASSERT_EQ(got.size(), 7u);
        // Index 0 is the successful kick, so the unanswered kicks are at 1, 3 and 5 and the
        // alternative requests at 2, 4 and 6.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(payload_of(got[i]), i % 2 ? kKick : kAlternative) << i;
        sim_board_mcu_fault(SIM_BOARD_MCU_FAULT_NONE);

        blv_uart_pending_clear();
        ASSERT_EQ(blv_autokick_external_watchdog(10), 0);
        // With a period of 10, kicks fall at 10, 20 and 30; ending at 35 keeps clear of the next
        // one at 40.
        timer_sleep(35, T_SEC, 1);
        const std::string three = "Success to kick external watchdog\r\n"
                                  "Success to kick external watchdog\r\n"
                                  "Success to kick external watchdog\r\n";
        EXPECT_EQ(std::string(blv_uart_pending_text()), three);
        ASSERT_EQ(blv_autokick_external_watchdog(0), 0);
        // Long enough for ten more kicks if the timer were still running.
        timer_sleep(100, T_SEC, 1);
        EXPECT_EQ(std::string(blv_uart_pending_text()), three);
    });
}

TEST(BlvMcuLink, TheDaemonSendsTheModulesFramesCutTo158BytesOfPayload) {
    with_link([] {
        Bytes data(200);
        // The step of 7 is odd, so no value repeats within 200 bytes, and a shifted or wrongly cut
        // payload can't match by chance.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
        // The first call also starts the daemon. A return of 0 says that the frame was queued, not
        // that it has been sent.
        EXPECT_EQ(at_I2cSenddata(0x1234, data.data(), uint32_t(data.size())), 0);
        EXPECT_EQ(at_I2cSenddata(9, nullptr, 0), 0);
        // Gives the daemon time to take both records from the queue and write them.
        tx_thread_sleep(10);
        const std::vector<Frame> got = frames(0);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(length_field(got[0]), 160);
        EXPECT_EQ(got[0][5] | got[0][6] << 8, 0x1234);
        // Offsets 7 to 164 hold the payload; the 42 bytes beyond the first 158 are gone.
        EXPECT_EQ(Bytes(got[0].begin() + 7, got[0].begin() + 165), Bytes(data.begin(), data.begin() + 158));
        EXPECT_EQ(length_field(got[1]), 2);
        expect_crcs_confirmed(got);
        EXPECT_EQ(sim_board_mcu_rejected(), 0u);
    });
}

TEST(BlvMcuLink, TheDaemonPostsTheControllersFramesAndDropsBadOnes) {
    with_link([] {
        // Nothing is sent by the module in this test, so the daemon has to be started directly.
        ASSERT_EQ(blv_i2c_daemon_init(), 0);
        // The first two bytes are the command, low byte first. The same seven bytes are expected
        // back, as the daemon posts command and payload together.
        const Bytes good{0x21, 0x00, 'c', 'a', 'n', 0x00, 0xFF};
        ASSERT_EQ(sim_board_mcu_send(good.data(), good.size()), 0);
        tx_thread_sleep(10);
        ASSERT_EQ(g_posted.size(), 1u);
        EXPECT_EQ(g_posted[0], good);
        // Bad CRC, then magic "MO": read, dropped, counted, nothing posted.
        for (int fault : {SIM_BOARD_MCU_FAULT_CRC, SIM_BOARD_MCU_FAULT_MAGIC}) {
            sim_board_mcu_fault(fault);
            ASSERT_EQ(sim_board_mcu_send(good.data(), good.size()), 0);
            // Lets the daemon deal with this frame before the next round changes the fault.
            tx_thread_sleep(10);
        }
        EXPECT_EQ(g_posted.size(), 1u);
        EXPECT_EQ(blv_i2c_rejected_frames(), 2u);
        EXPECT_EQ(sim_board_mcu_pending(), 0u);
        EXPECT_EQ(std::string(blv_uart_pending_text()), "invalid i2c data\r\ninvalid i2c data\r\n");
        sim_board_mcu_fault(SIM_BOARD_MCU_FAULT_NONE);
        // Several waiting at once are all read on one edge.
        for (uint8_t i = 0; i < 3; ++i) {
            const Bytes b{i, 0, i};
            ASSERT_EQ(sim_board_mcu_send(b.data(), b.size()), 0);
        }
        tx_thread_sleep(20);
        ASSERT_EQ(g_posted.size(), 4u);
        for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(g_posted[1 + i], (Bytes{i, 0, i}));
    });
}

// Both ways at once for the daemon: the module queues 120 full frames
// before the daemon runs, and the controller has 40 frames waiting before
// the daemon starts (one edge, seen by the start's look at the line).
TEST(BlvMcuLink, AFloodEitherWayArrivesWholeAndInOrder) {
    with_link([] {
        // Neighbouring frames differ by 31 in every byte, so a swapped, lost or mixed frame shows
        // in the comparison.
        auto pattern = [](uint32_t n) {
            Bytes b(158);
            for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(n * 31 + i * 7);
            return b;
        };
        std::vector<Bytes> waiting;
        for (uint8_t n = 0; n < 40; ++n) {
            // Command 0x0100 + n, low byte first. With the 158 pattern bytes the body has 160, the
            // largest the length field allows.
            Bytes b{n, 0x01};
            const Bytes p = pattern(n + 1000);
            b.insert(b.end(), p.begin(), p.end());
            ASSERT_EQ(sim_board_mcu_send(b.data(), b.size()), 0);
            waiting.push_back(b);
        }
        // Below the queue's depth of 128. The sends do not wait for room, so all 120 must fit even
        // if the daemon has not taken one yet, with space left for the word that announces the
        // controller's frames.
        constexpr uint32_t kFrames = 120;
        for (uint32_t n = 0; n < kFrames; ++n) {
            const Bytes p = pattern(n);
            ASSERT_EQ(at_I2cSenddata(uint16_t(n), p.data(), uint32_t(p.size())), 0) << n;
        }
        // Ends as soon as both directions are through, and after 100 rounds of 10 ticks at the
        // latest, so a stall becomes a failed expectation below and not a hang.
        for (int i = 0; i < 100 && (sim_board_mcu_received() < kFrames || g_posted.size() < waiting.size()); ++i)
            tx_thread_sleep(10);
        EXPECT_EQ(sim_board_mcu_received(), kFrames);
        EXPECT_EQ(sim_board_mcu_rejected(), 0u);
        const std::vector<Frame> got = frames(0);   // the last 16
        ASSERT_EQ(got.size(), 16u);
        for (uint32_t i = 0; i < 16; ++i) {
            // The records kept are the last ones, n = 104 to 119.
            const uint32_t n = kFrames - 16 + i;
            EXPECT_EQ(got[i][5] | got[i][6] << 8, int(n));
            EXPECT_EQ(payload_of(got[i]), pattern(n)) << n;
        }
        // Compares count, contents and order in one go.
        EXPECT_EQ(g_posted, waiting);
        EXPECT_EQ(blv_i2c_rejected_frames(), 0u);
        EXPECT_EQ(sim_board_mcu_pending(), 0u);
    });
}

TEST(BlvMcuLink, TheTracePrintsTheLengthFieldsBytesTheLastWithoutASeparator) {
    with_link([] {
        const Bytes two{0x01, 0xAB};
        ASSERT_EQ(fw_setenv("i2c_daemon_debug", "1"), 0);
        EXPECT_EQ(at_I2cSenddata(7, two.data(), 2), 0);
        tx_thread_sleep(10);
        // The body length includes the command: 2 + 2 = 4.
        EXPECT_EQ(std::string(blv_uart_pending_text()), "[M->S   ] cmd = 7, body len = 4\r\n");
        blv_uart_pending_clear();
        // The daemon is already running; the new level applies because it is looked up for each
        // frame.
        ASSERT_EQ(fw_setenv("i2c_daemon_debug", "2"), 0);
        // Queued before the controller's frame is sent, so its line comes first in the expected
        // text.
        EXPECT_EQ(at_I2cSenddata(7, two.data(), 2), 0);
        const Bytes in{0x05, 0x00, 0x10};
        ASSERT_EQ(sim_board_mcu_send(in.data(), in.size()), 0);
        tx_thread_sleep(10);
        // Both bodies start with the command, low byte first: 0x07, 0x00 is 7 and 0x05, 0x00 is 5.
        // The payload bytes follow.
        EXPECT_EQ(std::string(blv_uart_pending_text()),
                  "[M->S   ] cmd = 7, body[4] = {0x07, 0x00, 0x01, 0xab}\r\n"
                  "[   S->M] cmd = 5, body[3] = {0x05, 0x00, 0x10}\r\n");
    });
}

TEST(BlvI2cMaster, RegistersOfEightAndSixteenBitsAndArguments) {
    with_link([] {
        // Must come before the first at_I2cInit below, which opens the master. Writes and reads
        // return 1 on success and 0 on failure.
        EXPECT_EQ(at_I2cWrite(0x3C, 0, (const uint8_t *)"x", 1, BLV_I2C_NO_REGISTER), 0);   // not open
        ASSERT_NE(at_I2cInit(), nullptr);
        // Opening again gives back the same handle, which is why the link can call it before each
        // command.
        EXPECT_EQ(at_I2cInit(), at_I2cInit());
        uint8_t b[4] = {1, 2, 3, 4};
        // A null buffer or a length of 0 is refused even though the master is now open.
        EXPECT_EQ(at_I2cWrite(0x3C, 0, nullptr, 4, 0), 0);
        EXPECT_EQ(at_I2cWrite(0x3C, 0, b, 0, 0), 0);
        EXPECT_EQ(at_I2cRead(0x3C, 0, nullptr, 4, 0), 0);
        // The charger chip's identity register, with an 8-bit register.
        at_I2cLock();
        EXPECT_EQ(at_I2cRead(0x12, 0x00, b, 1, 0), 1);
        at_I2cUnlock();
        EXPECT_EQ(b[0], 0x2A);
        // Nobody at 0x77.
        EXPECT_EQ(at_I2cWrite(0x77, 0x1234, b, 2, BLV_I2C_REGISTER_16), 0);
        blv_i2c_suspend();
        blv_i2c_resume();
        // The refused calls, the failed write and the suspend and resume pair all leave the log
        // empty.
        EXPECT_EQ(std::string(blv_uart_pending_text()), "");
    });
}

}  // namespace
