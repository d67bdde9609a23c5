// The debug stub's state: the request pipe, the selected module, the stop
// record, the breakpoints and the stopped threads' registers.
#pragma once

#include <array>
#include <cstdint>

#include "lldb.h"
#include "rspcom.h"
#include "txm_module.h"
#include "zvrt.h"

namespace lldb {

constexpr uint32_t kBreakInsn = 0xEF000005;   // supervisor call 5
constexpr uint32_t kStepInsn = 0xEF000006;    // supervisor call 6
constexpr uint32_t kEventTrap = 0x11DB;
constexpr uint32_t kEventResume = 0x12DB;
constexpr uint32_t kRequests = 32;
constexpr uint32_t kMaxPacket = RSPCOM_RX_BUF_DEFAULT;   // a whole framed packet
constexpr uint32_t kReplyMax = 1000;
constexpr uint32_t kBreakpoints = 100;
constexpr uint32_t kRecords = 16;
constexpr uint32_t kSelections = 8;
// Tokens: module instances as "modules" lists them, and the stub's thread.
constexpr uint32_t kModuleTokenBase = 0x4D4F0001;
constexpr uint32_t kStubThreadToken = 0x4C4C4442;

enum : uint8_t { kStopped = 2, kRunning = 3 };

// One request: a whole packet, copied from the framing.
struct Request {
    uint32_t status;   // 0: valid
    uint32_t length;
    uint8_t *data;     // from the heap; the server frees it
};

struct Breakpoint {
    uint32_t address;
    uint32_t word;
};

struct RegRecord {
    TX_THREAD *thread;
    uint32_t r[15];
    uint32_t pc;
    uint32_t cpsr;
};

struct StopRecord {
    uint32_t address;
    uint32_t word;
    bool armed;
};

struct Stub {
    uint32_t agent = 1;
    bool up = false;
    zvrt_pipe pipe = nullptr;
    zvrt_mutex reply_lock;
    zvrt_mutex rx_lock;
    zvrt_signal signal;
    rspcom_handle handle = nullptr;
    bool attached = false;
    txm_module_instance *selected = nullptr;
    uint32_t asid = 1;
    uint8_t state = kRunning;
    StopRecord stop{};
    std::array<Breakpoint, kBreakpoints> bps{};
    uint32_t bp_count = 0;
    std::array<RegRecord, kRecords> records{};
    RegRecord *current = nullptr;
    uint32_t stop_pc = 0;
    bool step_pending = false;
    bool step_trap_taken = false;
    bool initial_consumed = false;
    bool resume_with_breakpoints = false;   // stopped by an interrupt, not a trap
    uint32_t stop_signal = 5;               // of the stop reply: 5 a trap, 2 an interrupt
    TX_THREAD *stopped_thread = nullptr;
    txm_module_instance *stopped_module = nullptr;
    bool suspended_start = false, suspended_callback = false;
    char reply[kReplyMax + 1] = {};
    std::array<txm_module_instance *, kSelections> selection{};
    uint32_t selection_bitmap = 0;
};

Stub &stub();

// Module memory through the selected module's table.
bool module_read(uint32_t address, void *out, uint32_t length);
bool module_write(uint32_t address, const void *in, uint32_t length);
bool module_read_word(uint32_t address, uint32_t *out);
bool module_write_word(uint32_t address, uint32_t word);

// Packets (the server thread).
void handle_packet(const char *packet, uint32_t length);
void debug_reply(const char *text);
void reply_stop();

// Breakpoints and steps (shared by the server and the breakpoint thread).
void restore_all_breakpoints();
void write_all_breakpoints();
// Plants insn at the next instruction after the stop address: "E04" or
// "E01" is answered on failure (false).
bool plant_next(uint32_t insn);
void suspend_threads();
void resume_threads();

// The test hook: forgets everything (threads of an earlier kernel stay).
void reset();

}  // namespace lldb
