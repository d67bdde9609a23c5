// The profile log: compact records of profiled calls in a 1024-byte buffer
// of blocks, written to rotating files.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "err.h"
#include "byteorder.h"
#include "fs_osal.h"
#include "fs_profile.h"
#include "fs_util.h"

struct fs_profile_log_record {
    uint8_t open;
    uint32_t start;          // offset of the record in the buffer
    uint32_t header;         // of the header byte
    uint32_t duration;       // of the duration word
    uint32_t group;          // of the size byte of the current group of numbers
    uint8_t numbers;
    uint8_t strings;
    uint8_t thread_name;
};

namespace {

constexpr const char *kFile = "fs_profile_extensive";
constexpr uint32_t kStamp = 8;             // ms since 1970 at the start of a block
constexpr uint32_t kMaxOpcode = 32767;
constexpr uint32_t kThreadName = 16;       // 15 characters and the NUL
constexpr const char *kLogName = "/.efs_private/profile/fs_profile_log_%03u%s";

struct ProfileLog {
    uint8_t buffer[FS_PROFILE_LOG_BUFFER];
    uint32_t used;
    fs_profile_log_record record;
    uint8_t index;
    uint8_t count;
    uint16_t longest;
    uint8_t busy;
    uint8_t file_writes = 1;
};
ProfileLog g;

void start_block() {
    const uint64_t now = fs_time_ms();
    for (uint32_t i = 0; i < kStamp; ++i) g.buffer[i] = uint8_t(now >> (8 * i));
    g.used = kStamp;
}

// Writes the used part of the buffer to the current log file; a full one
// moves the rotation on.
void write_buffer(bool advance) {
    if (g.file_writes) {
        g.busy = 1;
        char name[64];
        snprintf(name, sizeof name, kLogName, unsigned(g.index), ".epl");
        if (efs_write_file(name, g.buffer, g.used) != 0 && efs_errno != EFS_ENOSPC)
            ERR_FATAL_IN(kFile, uint32_t(efs_errno), 0, 0);
        if (advance) {
            g.index = uint8_t((g.index + 1u) % g.count);
            const uint8_t meta = uint8_t(g.index + 1u);
            if (efs_write_file(FS_PROFILE_META_FILE, &meta, 1) != 0 && efs_errno != EFS_ENOSPC)
                ERR_FATAL_IN(kFile, uint32_t(efs_errno), 0, 0);
        }
        g.busy = 0;
    }
}

// Makes room for n more bytes: a full buffer is written out and a new
// block begins, carrying the part of the open record written so far.
void reserve(uint32_t n) {
    if (g.used + n <= FS_PROFILE_LOG_BUFFER) return;
    fs_profile_log_record &r = g.record;
    const uint32_t carried = r.open ? g.used - r.start : 0;
    if (kStamp + carried + n > FS_PROFILE_LOG_BUFFER) ERR_FATAL_IN(kFile, carried, n, 0);
    uint8_t part[FS_PROFILE_LOG_BUFFER];
    memcpy(part, g.buffer + r.start, carried);
    g.used -= carried;
    write_buffer(true);
    start_block();
    if (r.open) {
        const uint32_t shift = r.start - kStamp;
        memcpy(g.buffer + kStamp, part, carried);
        r.start -= shift;
        r.header -= shift;
        r.duration -= shift;
        r.group -= shift;
        g.used = kStamp + carried;
    }
}

uint32_t length_of(uint32_t v) { return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFF ? 3 : 4; }

void put(const void *bytes, uint32_t n) {
    memcpy(g.buffer + g.used, bytes, n);
    g.used += n;
}

void check(const fs_profile_log_record *r) {
    if (r != &g.record || !r->open) ERR_FATAL_IN(kFile, 0, 0, 0);
}

}  // namespace

extern "C" {

void fs_profile_log_start(uint32_t longest_string, uint32_t log_count) {
    g.used = 0;
    g.record = fs_profile_log_record{};
    g.count = uint8_t(log_count == 0 ? 1 : log_count);
    g.longest = uint16_t(longest_string);
    g.busy = 0;
    start_block();
    uint8_t meta = 0;
    if (efs_read_file(FS_PROFILE_META_FILE, &meta, 1) != 0) {
        meta = 0;
        g.busy = 1;
        efs_write_file(FS_PROFILE_META_FILE, &meta, 1);   // makes the directory too
        g.busy = 0;
    }
    g.index = uint8_t(meta % g.count);
}

fs_profile_log_record *fs_profile_log_begin(uint32_t opcode, uint32_t value, int value_absent, int with_thread_name) {
    if (g.busy) return nullptr;
    if (g.record.open) ERR_FATAL_IN(kFile, opcode, 0, 0);
    if (opcode > kMaxOpcode) ERR_FATAL_IN(kFile, opcode, 0, 0);
    char name[kThreadName] = {};
    uint32_t name_len = 0;
    if (with_thread_name) {
        fs_osal_thread_name(name, sizeof name);
        name[kThreadName - 1] = '\0';
        name_len = uint32_t(strlen(name)) + 1;
    }
    const uint32_t code_len = opcode < 128 ? 1 : 2;
    g.record.open = 1;   // its bytes move with it when the buffer fills
    g.record.start = g.used;
    reserve(code_len + 1 + 4 + 4 + name_len);
    fs_profile_log_record &r = g.record;
    r = fs_profile_log_record{1, g.used, 0, 0, 0, 0, 0, uint8_t(with_thread_name ? 1 : 0)};
    if (code_len == 1) {
        const uint8_t b = uint8_t(opcode);
        put(&b, 1);
    } else {
        const uint8_t b[2] = {uint8_t(0x80 | (opcode >> 8)), uint8_t(opcode)};
        put(b, 2);
    }
    r.header = g.used;
    const uint8_t zero[4] = {};
    put(zero, 1);
    r.duration = g.used;
    put(zero, 4);
    uint8_t v[4];
    le32_put(v, value_absent ? 0xFFFFFFFFu : value);
    put(v, 4);
    if (name_len != 0) put(name, name_len);
    return &r;
}

uint32_t fs_profile_log_add_number(fs_profile_log_record *r, uint32_t value) {
    check(r);
    // Numbers come before strings; a 16th is not recorded.
    if (r->numbers >= FS_PROFILE_LOG_NUMBERS || r->strings != 0) return r->numbers;
    const uint32_t len = length_of(value);
    const bool new_group = r->numbers % 4 == 0;
    reserve(len + (new_group ? 1 : 0));
    if (new_group) {
        r->group = g.used;
        const uint8_t size = 0;
        put(&size, 1);
    }
    g.buffer[r->group] = uint8_t(g.buffer[r->group] | (len - 1) << (2 * (r->numbers % 4)));
    uint8_t v[4];
    le32_put(v, value);
    put(v, len);
    return ++r->numbers;
}

uint32_t fs_profile_log_add_string(fs_profile_log_record *r, const char *text) {
    check(r);
    if (r->strings >= FS_PROFILE_LOG_STRINGS || text == nullptr) return r->strings;
    uint32_t len = uint32_t(strlen(text));
    if (len > g.longest) {
        text += len - g.longest;
        len = g.longest;
    }
    reserve(len + 1);
    put(text, len);
    const uint8_t nul = 0;
    put(&nul, 1);
    return ++r->strings;
}

void fs_profile_log_end(fs_profile_log_record *r, uint32_t duration_ms) {
    check(r);
    g.buffer[r->header] = uint8_t(r->numbers | (r->thread_name ? 0x20 : 0) | r->strings << 6);
    le32_put(g.buffer + r->duration, duration_ms);
    r->open = 0;
}

void fs_profile_log_flush(void) { write_buffer(false); }
void fs_profile_log_set_file_writes(int on) { g.file_writes = uint8_t(on ? 1 : 0); }

const uint8_t *fs_profile_log_buffer(uint32_t *used) {
    *used = g.used;
    return g.buffer;
}

uint32_t fs_profile_log_index(void) { return g.index; }

}  // extern "C"
