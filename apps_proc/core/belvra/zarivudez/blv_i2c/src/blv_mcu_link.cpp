// The board-controller link: answered commands, the voltages, and the
// daemon that sends the module's frames and posts the controller's. A frame
// from the controller is checked whole (CRC, magic, length field) before
// any byte of its payload is used; a bad one is dropped and counted.
#include <string.h>

#include "blv_i2c.h"
#include "blv_i2c_state.h"
#include "blv_loop.h"
#include "blv_mcu_frame.h"
#include "blv_print.h"
#include "fw_env.h"
#include "gpioint.h"
#include "memheap.h"
#include "tlmm.h"
#include "zvrt_guard.h"

namespace {

using namespace blv_i2c_internal;
using blv_mcu::kFrameBytes;

constexpr uint32_t kDaemonPriority = 152;
constexpr uint32_t kDrainMax = 20;
constexpr uint8_t kGuardFill = 0x5A;
constexpr uint32_t kQueueErrorTicks = 100;
constexpr uint32_t kVoltageAttempts = 2;
constexpr uint32_t kSupplyMin = 3000, kSupplyMax = 30000, kBatteryMax = 4300;
constexpr uint8_t kVoltageRequest[] = {0x24, 0x02, 0x41, 0x1B, 0xA3};
constexpr uint8_t kVoltageAnswer[] = {0x24, 0x0A, 0x61, 0x1B};
constexpr char kToController[2] = {'M', 'O'};

// A queued frame of the module: {payload length, command, payload}.
struct SendRecord {
    // Already cut to 158 when the record is queued, so it matches the bytes allocated behind the
    // header.
    uint16_t length;
    uint16_t command;
    uint8_t payload[];
};

// A low line means the controller has a frame ready. The pin device is attached on first use, and
// a failed attach or read counts as nothing waiting; the handle is put back to null so that the
// next call tries again.
bool controller_waiting() {
    if (g_link.tlmm == nullptr &&
        dal_device_attach(DAL_DEVICE_ID_TLMM, &g_link.tlmm) != DAL_SUCCESS) {
        g_link.tlmm = nullptr;
        return false;
    }
    uint32_t level = 1;
    return tlmm_read_pin(g_link.tlmm, BLV_MCU_GPIO, &level) == DAL_SUCCESS && level == 0;
}

void trace(const char *direction, const uint8_t frame[kFrameBytes]) {
    // Looked up for each frame, so a change of the variable takes effect while the daemon runs.
    // Level 1 prints a summary, higher levels the body too.
    const int level = fw_getenv_int("i2c_daemon_debug", 0);
    if (level <= 0) return;
    const uint16_t length = blv_mcu::length_field(frame);
    const int command = blv_mcu::command(frame);
    if (level == 1) {
        blv_printf("%s cmd = %d, body len = %d\r\n", direction, command, int(length));
        return;
    }
    // Caps the dump at 160 bytes, so the loop stays inside the frame whatever the length field
    // says.
    const uint32_t shown = length > blv_mcu::kLengthMax ? blv_mcu::kLengthMax : length;
    blv_printf("%s cmd = %d, body[%d] = {", direction, command, int(length));
    for (uint32_t i = 0; i < shown; ++i)
        blv_printf("0x%02x%s", frame[blv_mcu::kCommandAt + i], i + 1 < shown ? ", " : "");
    blv_printf("}\r\n");
}

bool write_frame(const uint8_t frame[kFrameBytes]) {
    at_I2cLock();
    // The transfer reports success as 1, not as 0 like most calls here, hence the comparison
    // below.
    const int ok = at_I2cWrite(BLV_MCU_ADDR, 0, frame, kFrameBytes, BLV_I2C_NO_REGISTER);
    at_I2cUnlock();
    return ok == 1;
}

// Reads one frame and checks it; a bad one is logged and counted.
bool read_frame(uint8_t frame[kFrameBytes]) {
    at_I2cLock();
    blv_i2c_power_on();
    const int ok = at_I2cRead(BLV_MCU_ADDR, 0, frame, kFrameBytes, BLV_I2C_NO_REGISTER);
    at_I2cUnlock();
    if (ok != 1) return false;
    const uint8_t *body = nullptr;
    size_t body_length = 0;
    if (!blv_mcu::accept(frame, kFrameBytes, &body, &body_length)) {
        blv_printf("invalid i2c data\r\n");
        // Both the daemon and callers of blv_mcu_command come through here, so the increment runs
        // with interrupts off to lose no count.
        zvrt::IntLock lock;
        ++g_link.rejected;
        return false;
    }
    return true;
}

// Request and answer: what the controller had waiting is read and dropped
// first; the answer is the valid frame waiting after the request.
bool transaction(const uint8_t request[kFrameBytes], uint8_t answer[kFrameBytes]) {
    // An old frame left waiting would otherwise be taken for the answer. The limit of 20 keeps a
    // line that stays low from holding the caller here for good, and a frame that can't be read or
    // fails its check ends the transaction. The answer buffer serves as scratch space meanwhile.
    for (uint32_t i = 0; i < kDrainMax && controller_waiting(); ++i) {
        if (!read_frame(answer)) return false;
        tx_thread_sleep(1);
    }
    if (!write_frame(request)) return false;
    // The controller gets one tick to answer; if the line is still high after it, the transaction
    // fails without a read.
    tx_thread_sleep(1);
    return controller_waiting() && read_frame(answer);
}

// The pointer itself is volatile, since the interrupt handler reads it while a thread may be
// setting it.
void (*volatile g_wake_handler)(void);

void wake_sleeper() {
    // Loads the pointer once, so the test and the call use the same value even if the handler is
    // changed in between.
    if (void (*handler)(void) = g_wake_handler) handler();
}

// Does no bus transfer in interrupt context: it posts a zero word, which tells the daemon to read.
// An interrupt handler can't block, hence TX_NO_WAIT.
void daemon_isr(void *) {
    wake_sleeper();
    const uintptr_t word = 0;
    tx_queue_send(&g_link.daemon.queue, &word, TX_NO_WAIT);
}

bool guard_intact() {
    const uint8_t *g = g_link.daemon.guard;
    // Comparing the halves with each other needs no copy of the fill value; damage to one half
    // shows as a difference.
    return memcmp(g, g + kGuardBytes / 2, kGuardBytes / 2) == 0;
}

// Takes ownership of the record and frees it whether or not the write succeeded; a failed write is
// not repeated.
void send_record(SendRecord *r) {
    uint8_t frame[kFrameBytes];
    blv_mcu::build(frame, kToController, r->command, r->payload, r->length);
    trace("[M->S   ]", frame);
    write_frame(frame);
    sys_free(r);
}

// Goes on until the line is high, because several waiting frames may have raised just one edge. A
// bad frame is skipped without ending the loop.
void receive_waiting() {
    while (controller_waiting()) {
        wake_sleeper();
        uint8_t frame[kFrameBytes];
        if (read_frame(frame)) {
            trace("[   S->M]", frame);
            // The body starts at the command, and the length field counts from there, so the
            // receiver gets command and payload together. The check has already limited the length
            // to 160.
            blv_loop_msg_enqueue(OEM_MCU_INPUT_DATA_MSG, &frame[blv_mcu::kCommandAt], blv_mcu::length_field(frame));
        }
        tx_thread_sleep(1);
    }
}

// One thread serves both directions in queue order. A zero word stands for an edge on the line,
// anything else is the address of a SendRecord that now belongs to this thread. The guard is
// tested before each wait, and damage to it ends the thread.
void daemon_thread(uint32_t) {
    while (guard_intact()) {
        uintptr_t word = 0;
        const uint32_t rc = tx_queue_receive(&g_link.daemon.queue, &word, TX_WAIT_FOREVER);
        if (rc != TX_SUCCESS) {
            blv_printf("tx_queue_receive() return: %d\r\n", int(rc));
            // The pause keeps a queue that fails at once from turning this loop into a busy one
            // that floods the log.
            tx_thread_sleep(kQueueErrorTicks);
            continue;
        }
        if (word != 0) send_record(reinterpret_cast<SendRecord *>(word));
        else receive_waiting();
    }
    blv_printf("%s() over stack, stop it.\r\n", "blv_i2c_daemon");
}

// Deletes the queue so that a later start can create it again. An attached GPIO interrupt handle
// is kept for that retry.
int init_failed(int line) {
    blv_printf("Error: %s():%d\r\n", "blv_i2c_daemon_init", line);
    tx_queue_delete(&g_link.daemon.queue);
    return -1;
}

}  // namespace

extern "C" {

// Also known as blv_i2c_mcu_exchange.
int blv_mcu_command(uint16_t command, const uint8_t *data, uint32_t length, uint8_t *answer, uint32_t size) {
    // Returns the answer's payload size, which is 0 for an answer of the command alone, or -1 on
    // failure. Null data is allowed only with length 0.
    if (at_I2cInit() == nullptr || (data == nullptr && length != 0)) return -1;
    uint8_t request[kFrameBytes], reply[kFrameBytes];
    blv_mcu::build(request, kToController, command, data, length);
    // The answer must carry the request's own command; a valid frame with another one counts as a
    // failure.
    if (!transaction(request, reply) || blv_mcu::command(reply) != command) return -1;
    // Can't wrap below zero, because a frame that passed the check has a length field of at least
    // 2.
    const uint32_t n = blv_mcu::length_field(reply) - 2u;
    if (n > size || (n != 0 && answer == nullptr)) {
        blv_printf("Error: out of recv_pbuff_size\r\n");
        return -1;
    }
    if (n != 0) memcpy(answer, &reply[blv_mcu::kPayloadAt], n);
    return int(n);
}

// Tries twice. The shared values and the caller's outputs are written only after both readings
// pass their range test, so a failed call leaves them as they were. Either output may be null.
int blv_mcu_read_voltages(uint32_t *supply, uint32_t *battery) {
    for (uint32_t attempt = 0; attempt < kVoltageAttempts; ++attempt) {
        uint8_t a[blv_mcu::kPayloadMax];
        const int n = blv_mcu_command(BLV_MCU_COMMAND_OWN, kVoltageRequest, sizeof kVoltageRequest, a, sizeof a);
        if (n < 5 || memcmp(a, kVoltageAnswer, sizeof kVoltageAnswer) != 0) continue;
        // The controller follows its answer with a frame of no use here.
        uint8_t rest[kFrameBytes];
        // The result is ignored, so a missing or bad second frame does not spoil the answer.
        // Reading it before the tests below means that a retry does not find it still waiting.
        read_frame(rest);
        if (n < 8) continue;
        // Both values are little-endian: bytes 0xE0, 0x2E give 0x2EE0, which is 12000.
        const uint32_t s = uint32_t(a[4] | a[5] << 8), b = uint32_t(a[6] | a[7] << 8);
        if (s < kSupplyMin || s > kSupplyMax || b > kBatteryMax) continue;
        g_link.supply_mv = s;
        g_link.battery_mv = b;
        if (supply != nullptr) *supply = s;
        if (battery != nullptr) *battery = b;
        return 0;
    }
    return -1;
}

void blv_i2c_wake_handler_set(void (*handler)(void)) { g_wake_handler = handler; }

// The order matters: the queue must exist before the interrupt handler that posts to it is
// registered, and the guard must be filled before the thread that tests it runs. Each later
// failure undoes the earlier steps.
int blv_i2c_daemon_init(void) {
    Daemon &d = g_link.daemon;
    if (at_I2cInit() == nullptr) return -1;
    if (tx_queue_create(&d.queue, "i2c_daemon_queue", kQueueWords, d.queue_storage, sizeof d.queue_storage) !=
        TX_SUCCESS) {
        blv_printf("Error: %s():%d\r\n", "blv_i2c_daemon_init", __LINE__);
        return -1;
    }
    if (d.gpioint == nullptr && dal_device_attach(DAL_DEVICE_ID_GPIOINT, &d.gpioint) != DAL_SUCCESS) {
        d.gpioint = nullptr;
        return init_failed(__LINE__);
    }
    if (gpioint_register_isr(d.gpioint, BLV_MCU_GPIO, GPIOINT_TRIGGER_FALLING, daemon_isr, nullptr) != DAL_SUCCESS)
        return init_failed(__LINE__);
    memset(d.guard, kGuardFill, sizeof d.guard);
    d.stack = static_cast<uint8_t *>(sys_malloc(kDaemonStackBytes));
    if (d.stack == nullptr || tx_thread_create(&d.thread, "i2c_daemon", daemon_thread, 0, d.stack, kDaemonStackBytes,
                                               kDaemonPriority, kDaemonPriority, 0, 1) != TX_SUCCESS) {
        // Removed before init_failed deletes the queue, so that no edge can post to a deleted
        // queue.
        gpioint_deregister_isr(d.gpioint, BLV_MCU_GPIO, daemon_isr);
        sys_free(d.stack);
        d.stack = nullptr;
        return init_failed(__LINE__);
    }
    // A frame already waiting raised no edge.
    if (controller_waiting()) gpioint_trigger(d.gpioint, BLV_MCU_GPIO);
    return 0;
}

int at_I2cSenddata(uint16_t command, const uint8_t *data, uint32_t length) {
    if (data == nullptr && length != 0) return 0;
    Daemon &d = g_link.daemon;
    // The first caller starts the daemon, and others that arrive meanwhile sleep in ticks until
    // the state changes. A failed start goes back to kNotStarted, so a waiting caller or a later
    // call tries again.
    for (;;) {
        bool start = false;
        {
            zvrt::IntLock lock;
            if (d.start == kRunning) break;
            if (d.start == kNotStarted) {
                d.start = kStarting;
                start = true;
            }
        }
        if (start) {
            // Runs outside the interrupt lock, since it allocates memory and creates a thread;
            // kStarting keeps other callers out meanwhile.
            const int rc = blv_i2c_daemon_init();
            zvrt::IntLock lock;
            d.start = rc == 0 ? kRunning : kNotStarted;
            if (rc != 0) return -1;
            break;
        }
        tx_thread_sleep(1);
    }
    // Cut before the allocation, so the record holds no bytes that the frame has no room for: 200
    // become 158.
    if (length > blv_mcu::kPayloadMax) length = blv_mcu::kPayloadMax;
    auto *r = static_cast<SendRecord *>(sys_malloc(sizeof(SendRecord) + length));
    if (r == nullptr) return 0;
    r->length = uint16_t(length);
    r->command = command;
    if (length != 0) memcpy(r->payload, data, length);
    const uintptr_t word = reinterpret_cast<uintptr_t>(r);
    const uint32_t rc = tx_queue_send(&d.queue, &word, TX_NO_WAIT);
    // The queue carries just the address. Once the send succeeds the daemon owns the record and
    // frees it; if the queue is full, it is still ours to free.
    if (rc != TX_SUCCESS) sys_free(r);
    return int(rc);
}

uint32_t blv_i2c_rejected_frames(void) { return g_link.rejected; }

}  // extern "C"
