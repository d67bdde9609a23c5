// The debug agent's runner: the context, the instruction sources and their
// levels, the line reader, the tokenizer and the run.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "debug_agent_buffer.h"
#include "debug_agent_internal.h"
#include "efs.h"
#include "msg.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace debug_agent {

// Runs a source of text instructions: debug_agent_open puts its text into a level of this context,
// run_locked reads it line by line, parse_line splits a line into tokens and execute carries it
// out. A startup instruction opens a further level from within execute; the loop goes on there
// until that text ends, then returns to the parent. The first failing instruction ends the whole
// run. The context is cleared at the start of a run, and debug_agent_run holds g_run_mutex around
// it.
Context g_ctx;
void (*g_log_hook)(uint32_t level, const char *text);
// Runs are serialised (the start-up run and the host's 510): the mutex is
// made at first use with interrupts masked, so two first runs make one.
zvrt_mutex g_run_mutex;
bool g_run_mutex_made;

namespace {

constexpr uint8_t kMajor = 1, kMinor = 1, kPatch = 0;

// The flag is tested again with interrupts masked, as another caller may have made the mutex after
// the first test. The release store follows the initialisation and pairs with the acquire load, so
// a caller that sees true also sees a finished mutex.
void run_mutex_make() {
    if (__atomic_load_n(&g_run_mutex_made, __ATOMIC_ACQUIRE)) return;
    zvrt::IntLock lock;
    if (!g_run_mutex_made) {
        zvrt_mutex_init(&g_run_mutex);
        __atomic_store_n(&g_run_mutex_made, true, __ATOMIC_RELEASE);
    }
}

const char *source_name(uint32_t source) {
    switch (source) {
    case DEBUG_AGENT_SOURCE_BUFFER: return DEBUG_AGENT_BUFFER_NAME;
    case DEBUG_AGENT_SOURCE_DEFAULT: return DEBUG_AGENT_DEFAULT_FILE;
    case DEBUG_AGENT_SOURCE_CFG1: return DEBUG_AGENT_CFG1_FILE;
    default: return nullptr;
    }
}

// A file's text into the level: 0, or 5 when it cannot be read or does not
// fit. A missing file leaves the single "#".
uint32_t read_file(Level &lv, const char *path) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) {
        // Only a file that does not exist counts as empty; another open error fails the source.
        // The single # is a comment line, so the level runs through without an instruction.
        if (efs_errno != EFS_ENOENT) {
            log(kLogError, "Cfg buffer read error");
            return DEBUG_AGENT_SRC_READ;
        }
        strcpy(lv.text, "#");
        lv.text_len = 1;
        log(kLogInfo, "No Cfg file specified.");
        return 0;
    }
    // One byte more than fits tells a file that is too long.
    uint32_t total = 0;
    uint32_t result = 0;
    for (;;) {
        // With the text full at kTextMax bytes, one byte is read aside into extra: 0 bytes then
        // means the file fits exactly, 1 byte that it is too long. The text array needs kTextMax +
        // 1 bytes for the terminator.
        char extra;
        char *into = total < kTextMax ? lv.text + total : &extra;
        const uint32_t want = total < kTextMax ? kTextMax - total : 1;
        const int32_t n = efs_read(fd, into, want);
        if (n < 0) {
            result = DEBUG_AGENT_SRC_READ;
            break;
        }
        if (n == 0) break;
        if (total >= kTextMax) {
            result = DEBUG_AGENT_SRC_READ;
            break;
        }
        total += uint32_t(n);
    }
    efs_close(fd);
    if (result != 0) {
        log(kLogError, "Cfg buffer read error");
        lv.text_len = 0;
        lv.text[0] = '\0';
        return result;
    }
    lv.text_len = total;
    lv.text[total] = '\0';
    return 0;
}

// The next line of the level into its line buffer: false at the end of its
// text with nothing read.
bool read_line(Level &lv) {
    // A carriage return takes a directly following newline with it, so CR LF ends one line and not
    // two. This happens on the next call, because the newline is still unread when the line ends.
    if (lv.last_end == '\r' && lv.pos < lv.text_len && lv.text[lv.pos] == '\n') ++lv.pos;
    lv.last_end = 0;
    if (lv.pos >= lv.text_len) return false;
    uint32_t n = 0;
    while (lv.pos < lv.text_len) {
        const char c = lv.text[lv.pos++];
        if (c == '\r' || c == '\n') {
            lv.last_end = c;
            break;
        }
        // Characters beyond the line's room are dropped.
        if (n < kLineMax) lv.line[n++] = c;
    }
    lv.line[n] = '\0';
    ++lv.line_count;
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\0'; }

// Splits a line: 0, or 2 for too many or too long tokens.
uint32_t tokenize(const char *line, Parse &p) {
    p.count = 0;
    p.next = 0;
    p.bad = 0;
    const size_t len = strlen(line);
    size_t i = 0;
    for (;;) {
        while (i < len && blank(line[i])) ++i;
        if (i >= len || line[i] == '#') break;
        size_t start, end;
        if (line[i] == '"') {
            // To the next quote not preceded by a backslash; without one the
            // line ends here.
            start = i + 1;
            end = start;
            while (end < len && !(line[end] == '"' && line[end - 1] != '\\')) ++end;
            if (end >= len) break;
            i = end + 1;
        } else {
            start = i;
            end = i;
            while (end < len && !blank(line[end])) ++end;
            i = end;
        }
        if (p.count == kTokensMax) {
            log(kLogError, "Agent max param cnt exceeded.");
            return DEBUG_AGENT_FORMAT;
        }
        if (end - start > kTokenMax) {
            log(kLogError, "Agent max param len exceeded.");
            return DEBUG_AGENT_FORMAT;
        }
        memcpy(p.tokens[p.count], line + start, end - start);
        p.tokens[p.count][end - start] = '\0';
        ++p.count;
    }
    return 0;
}

uint32_t parse_line(const char *line) {
    static Parse p;   // the agent's thread alone: runs are serialised
    memset(&p, 0, sizeof p);
    const uint32_t rc = tokenize(line, p);
    if (rc != 0) return rc;
    if (p.count == 0) return 0;
    char joined[kTokensMax * (kTokenMax + 1) + 1] = "";
    for (uint32_t i = 0; i < p.count; ++i) {
        if (i != 0) strcat(joined, " ");
        strcat(joined, p.tokens[i]);
    }
    log(kLogInfo, "Instruction: %s", joined);
    const uint32_t result = execute(p);
    switch (result) {
    case DEBUG_AGENT_FORMAT: log(kLogError, "Instruction format error"); break;
    // p.bad is a token index from 0 with the command itself at 0, while the text counts from 1.
    // For "etm modem" the missing word has index 2, so the text says param #3.
    case DEBUG_AGENT_PARAM_MISSING: log(kLogError, "Instruction missing param #%u", p.bad + 1); break;
    case DEBUG_AGENT_NOT_SUPPORTED:
        log(kLogError, "Instruction param%u not supported: %s", p.bad + 1, p.bad < p.count ? p.tokens[p.bad] : "");
        break;
    case DEBUG_AGENT_FAILED: log(kLogError, "Command failed"); break;
    default: break;
    }
    return result;
}

void close_all() {
    for (Level &lv : g_ctx.levels) lv.state = 0;
}

uint32_t run_locked(uint32_t source, debug_agent_position *out) {
    memset(&g_ctx, 0, sizeof g_ctx);
    g_ctx.major = kMajor;
    g_ctx.minor = kMinor;
    g_ctx.patch = kPatch;
    // Set before the first log call, since the memset left 0 here and log drops texts above this
    // level from the message service; the hook still gets them.
    g_ctx.log_level = kLogResult;
    log(kLogInfo, "Agent starting config.");
    const uint32_t reader = debug_agent_open(source);
    if (reader != 0) {
        log(kLogError, "Agent aborted reader error %u.", reader);
        if (out != nullptr) *out = {0, 0};
        close_all();
        return reader;
    }
    uint32_t parser = 0;
    for (;;) {
        // Taken anew on each pass, because a startup instruction or the end of a level changes the
        // depth.
        Level &lv = g_ctx.levels[g_ctx.depth];
        if (!read_line(lv)) {
            lv.state = 0;
            if (g_ctx.depth == 0) break;
            --g_ctx.depth;
            g_ctx.levels[g_ctx.depth].state = 1;
            continue;
        }
        parser = parse_line(lv.line);
        if (parser != 0) break;
    }
    if (out != nullptr) {
        out->position = (g_ctx.levels[g_ctx.depth].line_count & 0xFFFu) | g_ctx.depth << 12;
        out->second = 0;
    }
    if (parser != 0) log(kLogResult, "Agent aborted on err: reader %u, parser %u", reader, parser);
    else log(kLogResult, "Config done.");
    close_all();
    // The reader part belongs to the first source alone and is 0 here. A nested source that cannot
    // be opened arrives as the startup instruction's failure: 5 << 8 = 0x500.
    return reader | parser << 8;
}

}  // namespace

void log(uint32_t level, const char *fmt, ...) {
    char text[1000];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (g_log_hook != nullptr) g_log_hook(level, text);
    if (level > g_ctx.log_level) return;
    if (level <= kLogError) MSG_SPRINTF(MSG_SSID_DFLT, MSG_LVL_ERROR, "%s", text);
    else MSG_SPRINTF(MSG_SSID_DFLT, MSG_LVL_MED, "%s", text);
}

// A level's state is 0 when free, 1 while it is read and 2 while a nested source is read in its
// place. At the start of a run level 0 is free and is used itself. From a startup instruction the
// current level is in state 1, so it is set to 2 and the next level is used.
uint32_t debug_agent_open(uint32_t source) {
    const char *name = source_name(source);
    if (name == nullptr) return DEBUG_AGENT_SRC_STATE;
    Level &cur = g_ctx.levels[g_ctx.depth];
    bool nested = false;
    if (cur.state == 1) {
        if (g_ctx.depth + 1 >= kLevels) {
            log(kLogError, "Cfg files supported exceeded (max is %u).", kLevels);
            return DEBUG_AGENT_SRC_LEVELS;
        }
        cur.state = 2;
        ++g_ctx.depth;
        nested = true;
    } else if (cur.state == 2) {
        log(kLogError, "Inclusion of cfg file during invalid state.");
        return DEBUG_AGENT_SRC_STATE;
    }
    // A failure leaves the parent reading at its own depth.
    auto fail = [&](uint32_t result) {
        if (nested) {
            g_ctx.levels[g_ctx.depth].state = 0;
            --g_ctx.depth;
            g_ctx.levels[g_ctx.depth].state = 1;
        }
        return result;
    };
    Level &lv = g_ctx.levels[g_ctx.depth];
    if (lv.state != 0) {
        log(kLogError, "Reading of multiple cfg files failed.");
        return fail(DEBUG_AGENT_SRC_LEVELS);
    }
    // Clears the position, line count and tag checks of an earlier source at this depth. An event
    // tag checked in the parent therefore does not hold in the nested source.
    memset(&lv, 0, sizeof lv);
    if (strlen(name) > kNameMax) {
        log(kLogError, "Agent max cfg name len exceeded.");
        return fail(DEBUG_AGENT_SRC_NAME);
    }
    strcpy(lv.name, name);
    if (source == DEBUG_AGENT_SOURCE_BUFFER) {
        const size_t n = strnlen(kBuiltInBuffer, kBuiltInBufferSize);
        if (n > kTextMax) {
            log(kLogError, "Cfg buffer read error");
            return fail(DEBUG_AGENT_SRC_READ);
        }
        memcpy(lv.text, kBuiltInBuffer, n);
        lv.text[n] = '\0';
        lv.text_len = uint32_t(n);
        log(kLogInfo, "Using buffered cfg");
    } else if (const uint32_t rc = read_file(lv, name)) {
        return fail(rc);
    }
    lv.state = 1;
    return 0;
}

}  // namespace debug_agent

using namespace debug_agent;

extern "C" {

void debugagentconfiginit(void) { (void)debug_agent_run(DEBUG_AGENT_SOURCE_BUFFER, nullptr); }

// The guard holds the mutex for the whole run, delays included, so a second caller waits until the
// first run is over. Nested sources go through debug_agent_open instead, since a new run would
// clear the context in use.
uint32_t debug_agent_run(uint32_t source, debug_agent_position *out) {
    run_mutex_make();
    zvrt::MutexGuard guard(&g_run_mutex);
    return run_locked(source, out);
}

uint32_t debug_agent_version(void) { return uint32_t(kMajor) << 24 | uint32_t(kMinor) << 16 | kPatch; }

int pil_load_image(const char *, void *) { return 2; }

}  // extern "C"
