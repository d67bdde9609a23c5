// The stub's answers to the remote serial protocol's packets.
#include <cstdio>
#include <cstring>

#include "lldb_internal.h"
#include "lldb_next_pc.h"
#include "memheap.h"

namespace lldb {
namespace {

// At two digits a byte the longest answer is 890 characters, which stays below kReplyMax (1000).
constexpr uint32_t kMaxRead = 445;   // bytes of an m reply (two digits each)

// The index is the register number used by p, g and qRegisterInfo, so the order must not change.
const char *const kRegNames[16] = {"r0", "r1", "r2", "r3", "r4",  "r5", "r6", "r7",
                                   "r8", "r9", "r10", "fp", "r12", "sp", "lr", "pc"};
const char *const kGeneric[16] = {"arg1", "arg2", "arg3", "arg4", "arg5", "arg6", "", "", "", "", "", "", "", "", "", ""};

// The length is checked first, so a packet shorter than the prefix is not read past its end.
bool starts(const char *p, uint32_t n, const char *prefix) {
    const size_t k = std::strlen(prefix);
    return n >= k && std::memcmp(p, prefix, k) == 0;
}

// A character that is no hex digit gives -1, so callers must test the sign before they combine
// digits.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A register value as the bytes in memory order.
void put_le(char *out, uint32_t v) {
    // Writes eight digits and a terminator, so out needs 9 bytes: 0x60000100 becomes "00010060".
    std::snprintf(out, 9, "%02x%02x%02x%02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
}

// Reads eight characters without a length, so the caller must have checked that they are there; *v
// is set only when all eight are digits.
bool get_le(const char *in, uint32_t *v) {
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
        const int hi = hex(in[2 * i]), lo = hex(in[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        r |= uint32_t(hi << 4 | lo) << (8 * i);
    }
    *v = r;
    return true;
}

// The program counter comes from stop_pc and is answered even without a record; the other
// registers then read as 0. With a record, a number above 15 gives the status register.
uint32_t reg_value(const RegRecord *rec, uint32_t n) {
    if (n == 15) return stub().stop_pc;
    if (rec == nullptr) return 0;
    return n < 15 ? rec->r[n] : rec->cpsr;
}

// "addr,len" up to its end or the terminator: false for no comma within
// 8 characters of the start.
bool parse_addr_len(const char *p, uint32_t n, uint32_t *addr, uint32_t *len, const char **rest) {
    // Searching 9 characters allows an address of at most 8 digits: "600001004" without a comma
    // fails, "60000100,8" passes.
    const char *comma = static_cast<const char *>(std::memchr(p, ',', n < 9 ? n : 9));
    if (comma == nullptr) return false;
    char text[32] = {};
    // The characters after the comma: for "60000100,8", n is 10 and the comma is at 8, which
    // leaves 1.
    const uint32_t tail = uint32_t(n - (comma + 1 - p));
    std::memcpy(text, p, size_t(comma - p));
    *addr = core_strtoul(text, 16, nullptr, nullptr);
    // Without this the old address digits would follow a shorter length: "8" copied over
    // "60000100" would read as "80000100".
    std::memset(text, 0, sizeof text);
    // At most 31 characters are copied, so the last zero byte still ends the text.
    std::memcpy(text, comma + 1, tail < sizeof text - 1 ? tail : sizeof text - 1);
    const char *end = nullptr;
    *len = core_strtoul(text, 16, &end, nullptr);
    *rest = comma + 1 + (end - text);
    return true;
}

void on_memory_read(const char *p, uint32_t n) {
    Stub &s = stub();
    if (s.state != kStopped) return debug_reply("E05");   // not under debug
    uint32_t addr = 0, len = 0;
    const char *rest = nullptr;
    if (!parse_addr_len(p, n, &addr, &len, &rest)) return debug_reply("E00");
    // Doubled in 64 bits, because 0x80000000 would wrap to 0 in 32 and pass the check. A request
    // for 0x1f4 (500) doubles to 1000 and is cut to 445 bytes; the debugger sees that from the
    // shorter answer.
    if (2 * uint64_t(len) > 891) len = kMaxRead;
    uint8_t bytes[kMaxRead];
    if (!module_read(addr, bytes, len)) return debug_reply("E00");
    // Each snprintf also writes a terminator, which the next byte's digits overwrite; the extra
    // character holds the last one.
    char out[2 * kMaxRead + 1] = {};
    for (uint32_t i = 0; i < len; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    debug_reply(out);
}

void on_memory_write(const char *p, uint32_t n, bool binary) {
    uint32_t addr = 0, len = 0;
    const char *rest = nullptr;
    if (!parse_addr_len(p, n, &addr, &len, &rest)) return debug_reply("E00");
    if (2 * uint64_t(len) > 891) len = kMaxRead;
    // Answered before the colon is looked for and without touching memory: debuggers send an X of
    // length 0 to find out whether X is supported.
    if (len == 0) return debug_reply("OK");
    // The first colon ends the header; raw X data after it may hold more colons.
    const char *colon = static_cast<const char *>(std::memchr(p, ':', n));
    if (colon == nullptr) return debug_reply("E01");
    // For "60000100,4:00", n is 13 and the colon is at 10, so 2 characters are left where M needs
    // 8: E02.
    const uint32_t avail = uint32_t(n - (colon + 1 - p));
    uint8_t bytes[kMaxRead];
    // The data must be there whole: a short packet writes nothing.
    if (binary) {
        if (avail < len) return debug_reply("E02");
        std::memcpy(bytes, colon + 1, len);
    } else {
        if (avail < 2 * len) return debug_reply("E02");
        // All digits are decoded before module_write is called, so a bad one in the middle leaves
        // the module's memory as it was.
        for (uint32_t i = 0; i < len; ++i) {
            const int hi = hex(colon[1 + 2 * i]), lo = hex(colon[2 + 2 * i]);
            if (hi < 0 || lo < 0) return debug_reply("E02");
            bytes[i] = uint8_t(hi << 4 | lo);
        }
    }
    if (!module_write(addr, bytes, len)) return debug_reply("E02");
    debug_reply("OK");
}

void on_registers_read() {
    char out[16 * 8 + 1] = {};
    for (uint32_t i = 0; i < 16; ++i) put_le(out + 8 * i, reg_value(stub().current, i));
    debug_reply(out);
}

void on_registers_write(const char *p, uint32_t n) {
    Stub &s = stub();
    // Sixteen registers of eight digits make 128 characters; this check is what lets get_le read
    // without a length.
    if (n < 16 * 8 || s.current == nullptr) return debug_reply("E00");
    // The values are gathered here first, so a bad digit in a late register leaves the record
    // unchanged.
    uint32_t v[16];
    for (uint32_t i = 0; i < 16; ++i)
        if (!get_le(p + 8 * i, &v[i])) return debug_reply("E00");
    // The record's array ends at r14, so its size copies 15 values and the sixteenth goes to pc
    // separately. The status register is not part of the packet and keeps its value.
    std::memcpy(s.current->r, v, sizeof s.current->r);
    s.current->pc = v[15];
    debug_reply("OK");
}

// One register: 0-15 from the record, 0x19 the status register (the
// number a debugger uses without a target description).
void on_register_read(const char *p, uint32_t n) {
    char text[12] = {};
    std::memcpy(text, p, n < sizeof text - 1 ? n : sizeof text - 1);
    const char *end = nullptr;
    uint32_t status = 0;
    const uint32_t reg = core_strtoul(text, 16, &end, &status);
    // The text must be used up to its terminator, so trailing characters are refused. "19" is
    // accepted as the status register, "1a" gets E45.
    if (status != CORE_STRTOUL_OK || *end != '\0' || (reg > 15 && reg != 0x19)) return debug_reply("E45");
    char out[9];
    put_le(out, reg == 0x19 ? (stub().current ? stub().current->cpsr : 0) : reg_value(stub().current, reg));
    debug_reply(out);
}

void on_query(const char *p, uint32_t n) {
    char out[200];
    if (starts(p, n, "Supported")) return debug_reply("QNonStop+;qXfer:features:read+;qXfer:osdata:read+");
    // Compared as the whole query, so that a longer one that also begins with C is not taken for
    // it.
    if (n == 1 && p[0] == 'C') {
        std::snprintf(out, sizeof out, "QC%02x", kStubThreadToken);
        return debug_reply(out);
    }
    if (starts(p, n, "RegisterInfo")) {
        // One hex digit must follow the 12 characters of the name: "RegisterInfoa" is register 10
        // at offset 40. "RegisterInfo10" is one character too long and gets E45, which tells a
        // debugger counting upwards that the list has ended.
        const int r = n == 13 ? hex(p[12]) : -1;
        if (r < 0 || r > 15) return debug_reply("E45");
        std::snprintf(out, sizeof out,
                      "name:%s;bitsize:%i;offset:%i;encoding:%s;format:%s;set:%s;ehframe::%i;dwarf:%i;generic:%s;",
                      kRegNames[r], 32, 4 * r, "uint", "hex", "General Purpose Registers", r, r, kGeneric[r]);
        return debug_reply(out);
    }
    if (starts(p, n, "Attached")) return debug_reply("0x1");
    // Zero offsets tell the debugger to use the addresses of its symbol file as they are.
    if (starts(p, n, "Offsets")) return debug_reply("Text=0;Data=0;Bss=0");
    if (starts(p, n, "Symbol")) return debug_reply("OK");
    debug_reply("E45");
}

void on_select(const char *p, uint32_t n) {
    char text[12] = {};
    std::memcpy(text, p, n < 8 ? n : 8);
    const uint32_t token = core_strtoul(text, 16, nullptr, nullptr);
    txm_module_instance *list[16] = {};
    const uint32_t count = txm_module_list(list, 16);
    // Unsigned, so a token below the base wraps to a huge index and fails the range check.
    // 4d4f0001 gives 0, 4d4f0009 gives 8.
    const uint32_t index = token - kModuleTokenBase;
    if (index >= count || index >= 16 || list[index]->id != TXM_MODULE_ID)
        return debug_reply("Invalid Module specified");
    // The module and its asid are replaced together, and only after the checks, so a refused token
    // keeps the earlier selection.
    stub().selected = list[index];
    stub().asid = list[index]->asid;
    debug_reply("OK.Module selected.");
}

void on_step() {
    Stub &s = stub();
    if (s.state != kStopped) return debug_reply("E04");
    // The saved words go back before the step trap is planted, so the stopped instruction runs as
    // the image has it.
    restore_all_breakpoints();
    // plant_next has already answered when it fails; a reply here would be a second one.
    if (!plant_next(kBreakInsn)) return;
    s.step_pending = false;
    // Success sends nothing here: the stop reply after the step is the answer to s.
    zvrt_signal_set(&s.signal, kEventResume);
}

void on_break_insert(const char *p, uint32_t n) {
    Stub &s = stub();
    // Only type 0, the software breakpoint, is handled; an empty answer means "not supported" in
    // the protocol.
    if (!starts(p, n, "0,")) return debug_reply("");
    uint32_t addr = 0, kind = 0;
    const char *rest = nullptr;
    if (!parse_addr_len(p + 2, n - 2, &addr, &kind, &rest)) return debug_reply("E00");
    for (uint32_t i = 0; i < s.bp_count; ++i)
        if (s.bps[i].address == addr) return debug_reply("OK");   // already there: one entry
    // Checked after the search for duplicates, so inserting a known address still succeeds when
    // the table is full.
    if (s.bp_count == kBreakpoints) return debug_reply("E03");
    uint32_t word = 0;
    // Reading memory here would save the trap as if it were the original instruction, and a later
    // restore would write the trap back.
    if (s.stop.armed && s.stop.address == addr) word = s.stop.word;   // our own trap is there
    else if (!module_read_word(addr, &word)) return debug_reply("E04");
    // The address and word are only recorded; the module's memory is not changed here.
    s.bps[s.bp_count++] = Breakpoint{addr, word};
    debug_reply("OK");
}

void on_break_remove(const char *p, uint32_t n) {
    Stub &s = stub();
    // The words go back while the table still holds them: once an entry is dropped, its saved word
    // is lost. Every way out must therefore call write_all_breakpoints for the entries that
    // remain.
    restore_all_breakpoints();
    if (!starts(p, n, "0,")) {
        write_all_breakpoints();
        return debug_reply("");
    }
    uint32_t addr = 0, kind = 0;
    const char *rest = nullptr;
    if (!parse_addr_len(p + 2, n - 2, &addr, &kind, &rest)) {
        write_all_breakpoints();
        return debug_reply("E00");
    }
    bool found = false;
    for (uint32_t i = 0; i < s.bp_count; ++i) {
        if (s.bps[i].address != addr) continue;
        // Closing the gap keeps the used entries at 0 to bp_count - 1: removing index 1 of 3 moves
        // entry 2 to 1. Stopping at the first match is enough, since insertion keeps one entry per
        // address.
        for (uint32_t j = i + 1; j < s.bp_count; ++j) s.bps[j - 1] = s.bps[j];
        --s.bp_count;
        found = true;
        break;
    }
    write_all_breakpoints();
    debug_reply(found ? "OK" : "E01");
}

// The debugger's interrupt (0x03), and its status query while the module
// runs: the module's threads stop where they are and the stop is reported
// with signal 2, the registers those of its last stop. Stopped already: the
// stop as it is.
void on_interrupt() {
    Stub &s = stub();
    if (s.state == kStopped) return reply_stop();
    // The module that stopped last goes before the selected one.
    txm_module_instance *m = s.stopped_module != nullptr ? s.stopped_module : s.selected;
    if (m == nullptr) return debug_reply("E01");   // no module to stop
    s.stopped_module = m;
    s.stopped_thread = &m->start_thread;
    for (RegRecord &r : s.records)
        if (r.thread == s.stopped_thread) s.current = &r;
    // The threads are suspended before the state says stopped, since that state opens memory reads
    // and steps to the debugger.
    suspend_threads();
    s.state = kStopped;
    // No trap was hit, so the next c has no instruction to step over; on_continue leaves
    // step_pending false for it.
    s.resume_with_breakpoints = true;
    s.stop_signal = 2;
    reply_stop();
}

void on_continue() {
    Stub &s = stub();
    if (s.state != kStopped) return debug_reply("E04");   // running already
    // After a trap the stopped instruction must first run with the breakpoints out, or it would
    // trap again at once; step_pending asks for that step. After an interrupt it stays false.
    s.step_pending = !s.resume_with_breakpoints;
    s.initial_consumed = true;
    // As with s, nothing is answered now; the next stop reply is the answer.
    zvrt_signal_set(&s.signal, kEventResume);
}

void on_detach() {
    Stub &s = stub();
    // The module is left running with none of the debugger's traps in it.
    restore_all_breakpoints();
    // Cleared only after the restore, which needs the entries.
    s.bp_count = 0;
    // The stub's own trap is kept outside the breakpoint table, so restoring the table does not
    // remove it.
    if (s.stop.armed) {
        module_write_word(s.stop.address, s.stop.word);
        s.stop.armed = false;
    }
    s.step_pending = false;
    debug_reply("OK");
    // The connection stays: a debugger may attach again over it (a serial
    // function's line stays up while the host keeps it configured).
    s.resume_with_breakpoints = false;
    if (s.state == kStopped) {
        // Set before the threads run, so that a stop reported right after is not overwritten with
        // running.
        s.state = kRunning;
        resume_threads();
    }
}

}  // namespace

// Sends the signal with pc (0f), fp (0b) and sp (0d), so the debugger can place the frame without
// a g. With signal 5 and a stop at 0x60000100 it begins "T050f:00010060;". The text is 39
// characters long and fits in out.
void reply_stop() {
    Stub &s = stub();
    char out[64];
    char v[3][9];
    put_le(v[0], s.stop_pc);
    put_le(v[1], reg_value(s.current, 11));
    put_le(v[2], reg_value(s.current, 13));
    std::snprintf(out, sizeof out, "T%02x0f:%s;0b:%s;0d:%s;", s.stop_signal & 0xFFu, v[0], v[1], v[2]);
    debug_reply(out);
}

// Every packet gets one protocol answer, whatever the state.
void handle_packet(const char *p, uint32_t n) {
    // Must come first: the switch reads p[0], and n - 1 would wrap for an empty packet.
    if (n == 0) return debug_reply("");
    switch (p[0]) {
    case 0x03: return on_interrupt();
    case '?': return on_interrupt();
    case 'c': return on_continue();
    case 'D': return on_detach();
    case 'g': return on_registers_read();
    case 'G': return on_registers_write(p + 1, n - 1);
    case 'H': return debug_reply("OK");
    case 'm': return on_memory_read(p + 1, n - 1);
    case 'M': return on_memory_write(p + 1, n - 1, false);
    case 'X': return on_memory_write(p + 1, n - 1, true);
    case 'p': return on_register_read(p + 1, n - 1);
    case 'q': return on_query(p + 1, n - 1);
    // The whole packet must match, so only a request to turn non-stop mode off gets OK;
    // "QNonStop:1" gets the empty answer.
    case 'Q': return debug_reply(starts(p, n, "QNonStop:0") && n == 10 ? "OK" : "");
    case 'S': return on_select(p + 1, n - 1);
    case 's': return on_step();
    case 'T': return debug_reply("OK");   // the stub's one thread is alive
    case 'Z': return on_break_insert(p + 1, n - 1);
    case 'z': return on_break_remove(p + 1, n - 1);
    // The empty answer is the protocol's "not supported", on which a debugger falls back to other
    // packets.
    default: return debug_reply("");
    }
}

}  // namespace lldb
