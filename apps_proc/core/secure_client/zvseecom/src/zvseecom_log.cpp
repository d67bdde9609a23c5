// The secure world's log ring read into F3 messages: a header {u16 wrap
// count, u16 write offset} and 4096 characters that the secure world writes
// round and round. The reader keeps its own wrap count and offset; when
// the writer has lapped it, it starts again just after the write offset.
#include <algorithm>
#include <cstring>

#include "byteorder.h"
#include "zvseecom_internal.h"

namespace zvseecom {

namespace {

constexpr uint32_t kLineMax = 99;
constexpr xo_ticks kIdle = 100ull * 19200;   // 100 ms
constexpr uint16_t kPriority = 170;
constexpr uint32_t kStack = 8192;

struct Lines {
    char text[kLineMax + 1];
    uint32_t len = 0;
    bool after_cr = false;
    uint32_t count = 0;

    void flush() {
        if (len == 0) return;
        text[len] = '\0';
        MSG_LOG_SPRINTF(MSG_LVL_MED, "%s", text);
        len = 0;
        ++count;
    }
    void put(char c) {
        const bool cr = c == '\r';
        if (c == '\n' && after_cr) {
            after_cr = false;   // CR LF ends one line
            return;
        }
        after_cr = cr;
        if (c == '\n' || cr) {
            flush();
            return;
        }
        if (c == '\0') return;   // never written
        text[len++] = c;
        if (len == kLineMax) flush();
    }
};

void log_thread(void *) {
    LogReader r{};
    for (;;) {
        cache_invalidate(g_drv.log.phys, g_drv.log.size);
        if (!log_pass(g_drv.log.host, r)) zvrt_sleep(kIdle);
    }
}

}  // namespace

bool log_pass(const uint8_t *ring, LogReader &r) {
    const uint16_t wraps = le16_get(ring);
    const uint32_t at = le16_get(ring + 2);
    if (at >= kLogRing) return false;
    const uint8_t *text = ring + 4;
    // The wrap count is 16 bits and rolls over: only its distance from the
    // reader's counts, so 0xFFFF to 0 is one wrap like any other.
    const uint16_t ahead = uint16_t(wraps - uint16_t(r.wraps));
    if (ahead == 0 && at < r.offset) {
        // The write offset went back within the same wrap: the secure world
        // started again and wrote its new text from the ring's start.
        r.offset = 0;
    } else if (ahead > 1 || (ahead == 1 && r.offset < at)) {
        // Lapped (or the count went back): what was at the reader's place is
        // gone; the oldest character left is the one after the write offset.
        r.offset = (at + 1) % kLogRing;
        r.wraps = r.offset == 0 ? wraps : uint16_t(wraps - 1);   // offset 0 starts this wrap
    }
    const bool same_wrap = uint16_t(r.wraps) == wraps;
    if (same_wrap && r.offset == at) return false;
    // Never more than the ring holds, whatever the header says.
    const uint32_t len = std::min(same_wrap ? at - r.offset : kLogRing - r.offset + at, kLogRing);
    MSG_LOG(MSG_LVL_MED, "=== Log start: start_offset: %d, log_len: %d ===", int(r.offset), int(len));
    Lines lines;
    for (uint32_t i = 0; i < len; ++i) lines.put(char(text[(r.offset + i) % kLogRing]));
    lines.flush();
    MSG_LOG(MSG_LVL_MED, "=== Log end , total msgs logged to ZVXDM: %d===", int(lines.count));
    r.offset = at;
    r.wraps = wraps;
    return true;
}

}  // namespace zvseecom

using namespace zvseecom;

extern "C" void zvtee_log_driver(void) {
    if (g_drv.log.region == nullptr || g_drv.log.size != kLogBufferSize) return;
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "zvtee_log_thread");
    zvrt_thread_attr_set_priority(&attr, kPriority);
    zvrt_thread_attr_set_stack_size(&attr, kStack);
    zvrt_thread t = nullptr;
    if (zvrt_thread_create(&t, &attr, log_thread, nullptr) != ZVRT_EOK)
        MSG_LOG(MSG_LVL_ERROR, "zvtee_log_thread could not be created");
}
