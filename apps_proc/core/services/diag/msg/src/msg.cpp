// F3 message service: masks, the send families and the drain-time expanders
// that turn terse ring packets into the packets the host reads.
#include "msg.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diagbuf.h"
#include "byteorder.h"
#include "err.h"
#include "msg_internal.h"

// Subsystem-id ranges of the run-time masks; ids outside are never sent.
constexpr msg_ssid_range msg_ssid_ranges[MSG_SSID_RANGE_COUNT] = {
    {0, 129},       {500, 506},     {1000, 1007},   {2000, 2008},   {3000, 3014},
    {4000, 4010},   {4500, 4584},   {4600, 4616},   {5000, 5036},   {5500, 5517},
    {6000, 6081},   {6500, 6521},   {7000, 7003},   {7100, 7111},   {7200, 7201},
    {8000, 8000},   {8500, 8531},   {9000, 9008},   {9500, 9521},   {10200, 10210},
    {10251, 10255}, {10300, 10300}, {10350, 10377}, {10400, 10415}, {10500, 10505},
};

namespace {

using msg_internal::kMaxText;
using msg_internal::kMaxTraceArgs;
using msg_internal::PacketHead;

// The command code is the first byte of a packet. 126 and 146 normally hold only a descriptor
// token in the ring and are expanded when drained. 121 carries the descriptor fields and both
// texts itself, and 152 puts an id prefix in front of another packet.
constexpr uint8_t kCmdExtMsg = 121;
constexpr uint8_t kCmdTerse = 126;
constexpr uint8_t kCmdCompact = 146;
constexpr uint8_t kCmdIdPrefix = 152;
constexpr uint32_t kPrefixLen = 8;
// Command, a zero byte, argument count and drop count take four bytes, the time stamp another
// eight. fill_header writes exactly this layout, and the assertion below ties the copy kept for
// the trace to the same size.
constexpr uint32_t kHeaderLen = 12;
static_assert(sizeof(PacketHead::bytes) == kHeaderLen);
constexpr uint32_t kMaxArgs = 255;          // the count is one byte
constexpr uint32_t kTraceFull = 0;
constexpr uint32_t kTraceHashed = 1;
constexpr uint32_t kTraceText = 2;
// Bit 0 is derived from the run-time masks by recompute_enable, while bit 1 is set only by
// msg_set_all_rt_masks. Either bit lets enabled() pass; the mask of the single id still decides
// after that.
constexpr uint32_t kEnableStream = 1u << 0;
constexpr uint32_t kEnableAllStreams = 1u << 1;

constexpr const msg_ssid_range (&kRanges)[MSG_SSID_RANGE_COUNT] = msg_ssid_ranges;

// Runs at compile time to size the mask array. Both ends of a range belong to it, hence the + 1:
// {0, 129} gives 130 ids and {500, 506} gives 7.
constexpr uint32_t total_ids() {
    uint32_t n = 0;
    for (const auto &r : kRanges) n += uint32_t(r.last - r.first + 1);
    return n;
}
constexpr uint32_t kTotalIds = total_ids();

// For each range, the slot of its first id in the flat mask array, so that the gaps between ranges
// take no storage.
struct RowIndex {
    uint32_t base[MSG_SSID_RANGE_COUNT];
};
// Builds a running sum of the range sizes: the first three bases are 0, 130 and 137. It must count
// the same way as total_ids, or slots would run past the end of the mask array.
constexpr RowIndex make_rows() {
    RowIndex r{};
    uint32_t n = 0;
    for (uint32_t i = 0; i < MSG_SSID_RANGE_COUNT; ++i) {
        r.base[i] = n;
        n += uint32_t(kRanges[i].last - kRanges[i].first + 1);
    }
    return r;
}
constexpr RowIndex kRows = make_rows();

// Largest wire packet an expander builds: prefix, header, descriptor
// fields, 255 arguments and both texts with their terminators.
constexpr uint32_t kScratch = kPrefixLen + kHeaderLen + 8 + 4 * kMaxArgs + 2 * (kMaxText + 1);

constexpr uint8_t kCmdLegacy = 31;
constexpr uint32_t kLegacyLen = 87;

// Progress of the one record being drained. It outlives a single msg_expander call because the
// output may take a packet in several goes. The two buffers are separate since to_legacy reads its
// input from scratch while it writes legacy.
struct Expansion {
    bool active;
    diagbuf_piece out;
    uint8_t scratch[kScratch];
    uint8_t legacy[kLegacyLen];
};

// State shared by senders, mask setters and the drain. Senders touch only the atomics. The
// expansion is plain memory, so msg_expander must not run twice at the same time.
struct MsgState {
    std::atomic<uint32_t> enable_flags;
    std::atomic<int> ready;
    // The "since" counters are emptied into the header of the next packet that gets ring space;
    // the totals keep growing until msg_init.
    std::atomic<uint32_t> drop126_since, drop126_total, drop146_since, drop146_total;
    // Advanced when packets are drained, not when they are sent, by one plus the drop count the
    // packet carries.
    std::atomic<uint32_t> total126, total146;
    std::atomic<uint32_t> rt_masks[kTotalIds];   // stream 1
    std::atomic<msg_trace_save_fn> trace;
    std::atomic<bool> legacy;   // full-descriptor messages leave as 31
    Expansion exp;
};

MsgState g_msg;

// Reads the arguments of a call in order, from an array or a va_list.
class Args {
public:
    Args() = default;   // no arguments at all
    explicit Args(const uint32_t *a) : arr_(a) {}
    explicit Args(va_list *ap) : ap_(ap) {}
    // Each call uses up one argument, and a va_list cannot be rewound, so a send path may read its
    // arguments only once. A null array behaves like no arguments and yields zeros.
    uint32_t next() { return arr_ ? *arr_++ : (ap_ ? va_arg(*ap_, uint32_t) : 0); }

private:
    const uint32_t *arr_ = nullptr;
    va_list *ap_ = nullptr;
};

// Maps an id to its slot, or -1 when no range holds it. Id 503 lies in {500, 506}, so its slot is
// 130 + 3 = 133. Id 200 gives -1 at the second range because 200 < 500; this early exit needs the
// ranges to be ascending and free of overlap.
int slot_of(uint16_t id) {
    for (uint32_t i = 0; i < MSG_SSID_RANGE_COUNT; ++i) {
        if (id < kRanges[i].first) return -1;
        if (id <= kRanges[i].last) return int(kRows.base[i] + (id - kRanges[i].first));
    }
    return -1;
}


uint64_t timestamp_now() { return msg_timestamp(); }

// Cheap first gate, tried before the id lookup of msg_mask_check. Callers that pass false are let
// through even while msg_init has not yet raised ready.
bool enabled(bool check_ready) {
    return g_msg.enable_flags.load(std::memory_order_relaxed) != 0 &&
           (!check_ready || g_msg.ready.load(std::memory_order_relaxed));
}

// The exchange reads and clears in one step, so a drop counted by another thread meanwhile goes to
// the next packet instead of being lost. The header has one byte for it: 300 drops are reported as
// 255, and the full number shows only in the total.
uint8_t take_drops(std::atomic<uint32_t> &since) {
    uint32_t d = since.exchange(0, std::memory_order_relaxed);
    return uint8_t(d > 255 ? 255 : d);
}

void count_drop(std::atomic<uint32_t> &since, std::atomic<uint32_t> &total) {
    since.fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
}

// Writes the 12 bytes common to 121, 126 and 146. The count is cut to one byte, so callers must
// have limited it to kMaxArgs first. The time stamp fills bytes 4 to 11.
void fill_header(uint8_t *p, uint8_t cmd, uint32_t count, uint8_t drops, uint64_t ts) {
    p[0] = cmd;
    p[1] = 0;
    p[2] = uint8_t(count);
    p[3] = drops;
    le64_put(p + 4, ts);
}

// The value 1 at offset 2 matches the only version for which the _ext senders pass an id.
void fill_prefix(uint8_t *p, uint32_t id) {
    p[0] = kCmdIdPrefix;
    p[1] = 1;
    le16_put(p + 2, 1);
    le32_put(p + 4, id);
}

// Eight bytes in wire order: line, subsystem id, level mask. to_legacy relies on these offsets
// when it picks the line and the mask out of a 121 packet.
void fill_desc(uint8_t *p, const msg_desc_type &d) {
    le16_put(p, d.line);
    le16_put(p + 2, d.ss_id);
    le32_put(p + 4, d.ss_mask);
}

// Counts at most max characters and treats a null text as empty, so an unterminated or very long
// text cannot make the packet length run away.
size_t bounded_len(const char *s, size_t max) { return s ? strnlen(s, max) : 0; }

// Reads the arguments into the packet, keeping the first few for the trace.
void take_args(Args &args, uint32_t n, uint8_t *dst, uint32_t *keep) {
    // All n arguments are read even when there is no packet (dst is null), because keep must still
    // be filled for the trace.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = args.next();
        if (dst) le32_put(dst + 4 * i, v);
        if (i < kMaxTraceArgs) keep[i] = v;
    }
}

// A packet's header before it is committed (see PacketHead).
const uint8_t *keep_head(const uint8_t *p, PacketHead *head) {
    // Once committed, the ring may drain and reuse the packet's memory, so the copy has to be made
    // before the commit and is what the trace gets to see.
    std::memcpy(head->bytes, p, kHeaderLen);
    return head->bytes;
}

// Writes a complete 121 packet: header, descriptor, arguments, format, file name. Returns the kept
// header, or null when the ring had no room; the arguments are consumed either way. The count n
// must already be at most kMaxArgs.
const uint8_t *ring_121_args(const msg_desc_type &d, uint32_t n, Args &args, uint32_t *keep,
                             const char *text, size_t text_len, const char *file, size_t file_len,
                             const uint32_t *id, PacketHead *head) {
    if (text_len > kMaxText) text_len = kMaxText;
    if (file_len > kMaxText) file_len = kMaxText;
    const uint32_t pre = id ? kPrefixLen : 0;
    // With an id, two arguments, a 5-character format and a 3-character file name this is 8 + 12 +
    // 8 + 8 + 6 + 4 = 46 bytes; each text brings its own terminator.
    const uint32_t len = pre + kHeaderLen + 8 + 4 * n + uint32_t(text_len) + 1 + uint32_t(file_len) + 1;
    uint8_t *pkt = static_cast<uint8_t *>(
        diagbuf_alloc(id ? kCmdIdPrefix : kCmdExtMsg, len, 0, DIAGBUF_KIND_MSG, 0, 0));
    if (!pkt) {
        count_drop(g_msg.drop126_since, g_msg.drop126_total);
        take_args(args, n, nullptr, keep);
        return nullptr;
    }
    if (id) fill_prefix(pkt, *id);
    uint8_t *p = pkt + pre;
    // The pending drop count is taken only now that space is certain. Taking it before the
    // allocation would lose it whenever the allocation failed.
    fill_header(p, kCmdExtMsg, n, take_drops(g_msg.drop126_since), timestamp_now());
    fill_desc(p + kHeaderLen, d);
    take_args(args, n, p + kHeaderLen + 8, keep);
    uint8_t *t = p + kHeaderLen + 8 + 4 * n;
    // A text may be null when its length is 0, so the copy is skipped rather than handed a null
    // source.
    if (text_len) std::memcpy(t, text, text_len);
    t[text_len] = 0;
    if (file_len) std::memcpy(t + text_len + 1, file, file_len);
    t[text_len + 1 + file_len] = 0;
    const uint8_t *kept = keep_head(p, head);
    diagbuf_commit(pkt);
    return kept;
}

// Splits a "file:format" text at its first colon; without a colon the whole
// text is the format and the file name is empty.
void split_text(const char *text, const char **fmt, size_t *fmt_len, const char **file,
                size_t *file_len) {
    // The limit covers two texts of full length with the colon and the terminator. For "ab.c:x=%d"
    // n is 9, the file name gets 4 characters and the format 9 - 4 - 1 = 4. Neither part is
    // terminated at its length, so callers must copy by length.
    size_t n = bounded_len(text, 2 * kMaxText + 2);
    const char *colon = text ? static_cast<const char *>(std::memchr(text, ':', n)) : nullptr;
    if (!colon) {
        *fmt = text;
        *fmt_len = n;
        *file = "";
        *file_len = 0;
        return;
    }
    *file = text;
    *file_len = size_t(colon - text);
    *fmt = colon + 1;
    *fmt_len = n - *file_len - 1;
}

// Whether a call is offered to the trace: regardless of the gates, only when the message service
// is enabled, or not at all. The mask of the single id plays no part in this choice.
enum class Trace { kAlways, kIfEnabled, kNever };

// Full-descriptor message: 126 in the ring (121 straight away for a
// descriptor outside the image), then the trace.
void send_full(const msg_const_type *d, uint32_t n, Args args, const uint32_t *id,
               const uint64_t *ts, bool check_ready, Trace trace) {
    // The descriptor is read by the mask check and the token lookup, so a null one ends the call
    // before anything is counted or traced.
    if (!d) return;
    if (n > kMaxArgs) n = kMaxArgs;
    uint32_t keep[kMaxTraceArgs] = {};
    PacketHead head;
    const uint8_t *message = nullptr;   // the packet's header, after any prefix
    // Set as soon as a ring path has taken charge of the arguments, including the case where its
    // allocation failed. It prevents a second read, which would return the values after the real
    // ones.
    bool consumed = false;
    const bool step1 = enabled(check_ready);
    if (step1 && msg_mask_check(&d->desc)) {
        // A token stands for the descriptor's place in the image and lets the drain find it again.
        // Zero means there is none, so the texts must be copied while the caller's descriptor is
        // at hand.
        const uint32_t token = msg_desc_token(d);
        consumed = true;
        if (!token) {
            message = ring_121_args(d->desc, n, args, keep, d->fmt, bounded_len(d->fmt, kMaxText),
                                    d->fname, bounded_len(d->fname, kMaxText), id, &head);
        } else {
            const uint32_t pre = id ? kPrefixLen : 0;
            // Header 12, token 4, then the arguments: two arguments make 24 bytes, or 32 with an
            // id. The texts stay out of the ring, which is the point of this form.
            uint8_t *pkt = static_cast<uint8_t *>(diagbuf_alloc(
                id ? kCmdIdPrefix : kCmdTerse, pre + 16 + 4 * n, 0, DIAGBUF_KIND_MSG, 0, 0));
            if (!pkt) {
                count_drop(g_msg.drop126_since, g_msg.drop126_total);
                take_args(args, n, nullptr, keep);
            } else {
                if (id) fill_prefix(pkt, *id);
                uint8_t *p = pkt + pre;
                fill_header(p, kCmdTerse, n, take_drops(g_msg.drop126_since),
                            ts ? *ts : timestamp_now());
                le32_put(p + 12, token);
                take_args(args, n, p + 16, keep);
                message = keep_head(p, &head);
                diagbuf_commit(pkt);
            }
        }
    }
    // A disabled service stops the kIfEnabled callers here. A message that only its mask held back
    // goes on to the trace, with a null packet.
    if (trace == Trace::kNever || (trace == Trace::kIfEnabled && !step1)) return;
    // No packet was attempted, so only as many arguments are read as the trace can take.
    if (!consumed) take_args(args, n < kMaxTraceArgs ? n : kMaxTraceArgs, nullptr, keep);
    // The trace reads the message packet's own time stamp, from its header
    // as committed.
    msg_internal::offer_trace(d, keep, n < kMaxTraceArgs ? n : kMaxTraceArgs, message, kTraceFull);
}

// The descriptor's text word holds either a pointer or a hash, and nonzero low two bits mark a
// hash. A word of 0x1001 is a hash, 0x1000 a pointer, so texts must lie on 4-byte boundaries.
bool is_hashed(const msg_compact_const *d) { return (d->text.hash & 3u) != 0; }

enum class Family { kCompact, kCompactVar, kHashed };

// Shared path of the compact and hashed senders. It follows send_full, but the ring packet is 146,
// with its own drop counters, and there is no id prefix. Plain text outside the image falls back
// to a 121 packet and then counts as a 126 drop if it fails.
void send_compact(const msg_compact_const *d, uint32_t n, Args args, Family fam) {
    if (!d) return;
    if (n > kMaxArgs) n = kMaxArgs;
    uint32_t keep[kMaxTraceArgs] = {};
    PacketHead head;
    const uint8_t *message = nullptr;   // the packet's header as committed
    bool consumed = false;
    const bool hashed = is_hashed(d);
    // The variadic compact family does not wait for ready; the other two do.
    if (enabled(fam != Family::kCompactVar) && msg_mask_check(&d->desc)) {
        consumed = true;
        const uint32_t token = msg_desc_token(d);
        if (!token && !hashed) {
            const char *fmt, *file;
            size_t fmt_len, file_len;
            split_text(d->text.text, &fmt, &fmt_len, &file, &file_len);
            message = ring_121_args(d->desc, n, args, keep, fmt, fmt_len, file, file_len, nullptr,
                                    &head);
        } else {
            // A hashed descriptor outside the image travels inline after
            // the arguments (token 0).
            const uint32_t extra = token ? 0 : 12;
            // Header 12, token 4, flag 1 and three zero bytes make the fixed 20. With two
            // arguments the packet has 28 bytes, or 40 when the 8-byte descriptor and the 4-byte
            // hash follow.
            uint8_t *pkt = static_cast<uint8_t *>(
                diagbuf_alloc(kCmdCompact, 20 + 4 * n + extra, 0, DIAGBUF_KIND_MSG, 0, 0));
            if (!pkt) {
                count_drop(g_msg.drop146_since, g_msg.drop146_total);
                take_args(args, n, nullptr, keep);
            } else {
                fill_header(pkt, kCmdCompact, n, take_drops(g_msg.drop146_since), timestamp_now());
                le32_put(pkt + 12, token);
                pkt[16] = uint8_t(fam == Family::kHashed || hashed ? 1 : 0);
                pkt[17] = pkt[18] = pkt[19] = 0;
                take_args(args, n, pkt + 20, keep);
                // These offsets are read back by expand_146 when it finds a zero token: descriptor
                // at 20 + 4n, hash 8 bytes further on.
                if (!token) {
                    fill_desc(pkt + 20 + 4 * n, d->desc);
                    le32_put(pkt + 28 + 4 * n, d->text.hash);
                }
                message = keep_head(pkt, &head);
                diagbuf_commit(pkt);
            }
        }
    }
    if (!consumed) take_args(args, n < kMaxTraceArgs ? n : kMaxTraceArgs, nullptr, keep);
    // The variadic compact family reports text and the hashed family a hash, whatever the
    // descriptor holds; only the plain compact family goes by the descriptor.
    uint32_t kind = fam == Family::kCompactVar ? kTraceText : (hashed ? kTraceHashed : kTraceText);
    if (fam == Family::kHashed) kind = kTraceHashed;
    msg_internal::offer_trace(d, keep, n < kMaxTraceArgs ? n : kMaxTraceArgs, message, kind);
}

// All of a call's arguments, as many as the format reads.
constexpr uint32_t kFormatDecides = UINT32_MAX;

// Formats the text in the caller's context and sends it as a 121 packet with no arguments, so the
// host gets finished text. Nothing is offered to the trace. The caller keeps ownership of ap and
// must end it.
void send_sprintf(const msg_const_type *d, const uint32_t *id, bool check_ready, uint32_t count,
                  va_list ap) {
    if (!d || !enabled(check_ready) || !msg_mask_check(&d->desc)) return;
    const char *fmt = d->fmt ? d->fmt : "";
    const char *file = d->fname ? d->fname : "";
    const size_t fmt_len = bounded_len(fmt, DIAGBUF_MAX_PAYLOAD);
    const size_t file_len = bounded_len(file, DIAGBUF_MAX_PAYLOAD);
    const uint32_t pre = id ? kPrefixLen : 0;
    // Reserves space before the final length is known: about 100 characters more than the format
    // itself, rounded to whole words. A 10-character format and a 5-character file name give 16 +
    // 4 * (124 / 4) = 140 bytes without an id.
    const uint32_t alloc = pre + 16 + 4 * uint32_t((file_len + fmt_len + 109) / 4);
    uint8_t *pkt = static_cast<uint8_t *>(
        diagbuf_alloc(id ? kCmdIdPrefix : kCmdExtMsg, alloc, 0, DIAGBUF_KIND_MSG, 0, 0));
    if (!pkt) {
        count_drop(g_msg.drop126_since, g_msg.drop126_total);
        return;
    }
    if (id) fill_prefix(pkt, *id);
    uint8_t *p = pkt + pre;
    fill_header(p, kCmdExtMsg, 0, take_drops(g_msg.drop126_since), timestamp_now());
    fill_desc(p + kHeaderLen, d->desc);
    char *text = reinterpret_cast<char *>(p + 20);
    // Room for the text: never past the allocation, the file name behind it.
    size_t room = alloc - pre - 20 - (file_len + 1);
    // Evens out the rounding, so the longest text depends only on the format length. In the
    // 140-byte example room drops from 114 to 111, terminator included; the longest result then
    // uses 20 + 111 + 6 = 137 bytes.
    if (room > fmt_len + 101) room = fmt_len + 101;
    size_t text_len;
    if (count == kFormatDecides) {
        int r = std::vsnprintf(text, room, fmt, ap);
        // vsnprintf returns the length it would have needed, so a cut text counts as room - 1, and
        // an error becomes an empty text.
        text_len = r < 0 ? 0 : (size_t(r) < room ? size_t(r) : room - 1);
    } else {
        text_len = msg_internal::format_counted(text, room, fmt, count, ap);
    }
    text[text_len] = 0;
    std::memcpy(text + text_len + 1, file, file_len);
    text[text_len + 1 + file_len] = 0;
    // Gives up the unused tail so that the record ends right after the file name's terminator.
    // This has to happen while the packet is still uncommitted.
    diagbuf_shorten(pkt, uint32_t(pre + 20 + text_len + 1 + file_len + 1));
    diagbuf_commit(pkt);
}

// ---- drain-time expansion ---------------------------------------------

// Builds the wire form of a 126 ring packet at out; returns its length.
uint32_t expand_126(const uint8_t *pkt, uint32_t len, uint8_t *out) {
    const uint32_t n = pkt[2];
    // The count byte comes from the packet, so the length is checked against it before any
    // argument is copied.
    if (len < 16 + 4 * n) return 0;
    const auto *d = static_cast<const msg_const_type *>(msg_desc_from_token(le32_get(pkt + 12)));
    if (!d) return 0;
    std::memcpy(out, pkt, kHeaderLen);
    out[0] = kCmdExtMsg;
    fill_desc(out + kHeaderLen, d->desc);
    std::memcpy(out + 20, pkt + 16, 4 * n);
    uint8_t *t = out + 20 + 4 * n;
    size_t fl = bounded_len(d->fmt, kMaxText);
    if (fl) std::memcpy(t, d->fmt, fl);
    t[fl] = 0;
    t += fl + 1;
    size_t nl = bounded_len(d->fname, kMaxText);
    if (nl) std::memcpy(t, d->fname, nl);
    t[nl] = 0;
    // The packet's drop count is added as well, so the total covers messages that were lost before
    // this one: 3 drops advance it by 4. Packets that could not be expanded are not counted.
    g_msg.total126.fetch_add(uint32_t(pkt[3]) + 1, std::memory_order_relaxed);
    return uint32_t(t + nl + 1 - out);
}

// Two results are possible: text descriptors become a 121 packet, hashed ones stay 146 with the
// descriptor and hash placed before the arguments. Returns 0 when the packet is short or its token
// unknown.
uint32_t expand_146(const uint8_t *pkt, uint32_t len, uint8_t *out) {
    const uint32_t n = pkt[2];
    if (len < 20 + 4 * n) return 0;
    const uint32_t token = le32_get(pkt + 12);
    msg_desc_type desc;
    uint32_t word;
    const char *text = nullptr;
    if (token) {
        const auto *d = static_cast<const msg_compact_const *>(msg_desc_from_token(token));
        if (!d) return 0;
        desc = d->desc;
        word = d->text.hash;
        if (!is_hashed(d)) text = d->text.text;
    } else {
        // Without a token the descriptor must be in the packet itself, so the least length grows
        // by the 12 inline bytes.
        if (len < 32 + 4 * n) return 0;
        const uint8_t *in = pkt + 20 + 4 * n;
        desc = {le16_get(in), le16_get(in + 2), le32_get(in + 4)};
        word = le32_get(in + 8);
    }
    g_msg.total146.fetch_add(uint32_t(pkt[3]) + 1, std::memory_order_relaxed);
    std::memcpy(out, pkt, kHeaderLen);
    fill_desc(out + kHeaderLen, desc);
    if (!text) {
        // Terse on the wire too: the host looks the hash up.
        out[0] = kCmdCompact;
        // On the wire the hash stands at 20 and the arguments start at 24, whereas the ring packet
        // has its arguments at 20. Two arguments give 32 bytes.
        le32_put(out + 20, word);
        std::memcpy(out + 24, pkt + 20, 4 * n);
        return 24 + 4 * n;
    }
    out[0] = kCmdExtMsg;
    std::memcpy(out + 20, pkt + 20, 4 * n);
    const char *fmt, *file;
    size_t fmt_len, file_len;
    split_text(text, &fmt, &fmt_len, &file, &file_len);
    // The scratch has room for two texts of kMaxText, so both parts are cut to that, just as
    // ring_121_args does for its packets.
    if (fmt_len > kMaxText) fmt_len = kMaxText;
    if (file_len > kMaxText) file_len = kMaxText;
    uint8_t *t = out + 20 + 4 * n;
    if (fmt_len) std::memcpy(t, fmt, fmt_len);
    t[fmt_len] = 0;
    t += fmt_len + 1;
    if (file_len) std::memcpy(t, file, file_len);
    t[file_len] = 0;
    return uint32_t(t + file_len + 1 - out);
}

// Wire form of a ring packet: into the scratch, or the ring bytes as they
// stand when nothing needs expanding. Returns the length, 0 to skip.
uint32_t expand(const uint8_t *pkt, uint32_t len, uint8_t *out, const uint8_t **wire) {
    *wire = out;
    // The ring form is chosen by the first byte. Cases that break out fall through to the common
    // end, where the ring bytes are passed on unchanged.
    switch (pkt[0]) {
    case kCmdTerse:
        return expand_126(pkt, len, out);
    case kCmdCompact:
        return expand_146(pkt, len, out);
    case kCmdIdPrefix: {
        if (len <= kPrefixLen) break;
        const uint8_t *inner = pkt + kPrefixLen;
        uint32_t n = 0;
        // The inner packet is expanded 8 bytes into the buffer, leaving space for the prefix,
        // which is copied only after the expansion succeeded.
        if (inner[0] == kCmdTerse) n = expand_126(inner, len - kPrefixLen, out + kPrefixLen);
        else if (inner[0] == kCmdCompact) n = expand_146(inner, len - kPrefixLen, out + kPrefixLen);
        else break;
        if (!n) return 0;
        std::memcpy(out, pkt, kPrefixLen);
        return kPrefixLen + n;
    }
    default:
        break;
    }
    // A 121 packet already has its wire form but still has to be counted, with or without a
    // prefix, just as expand_126 counts its own.
    if (pkt[0] == kCmdExtMsg || (pkt[0] == kCmdIdPrefix && len > kPrefixLen && pkt[kPrefixLen] == kCmdExtMsg)) {
        const uint8_t *m = pkt[0] == kCmdExtMsg ? pkt : pkt + kPrefixLen;
        g_msg.total126.fetch_add(uint32_t(m[3]) + 1, std::memory_order_relaxed);
    }
    *wire = pkt;
    return len;
}

// The legacy form of a full-descriptor message, from its 121 wire form:
// {31, quantity 1, total dropped, total messages, level index, file (12
// characters and a NUL), line, format (39 and a NUL), three arguments (0
// when missing), time stamp}.
uint32_t to_legacy(const uint8_t *w, uint32_t len, uint8_t *out) {
    const uint32_t n = w[2];
    std::memset(out, 0, kLegacyLen);
    out[0] = kCmdLegacy;
    le16_put(out + 1, 1);
    le32_put(out + 3, g_msg.drop126_total.load(std::memory_order_relaxed));
    le32_put(out + 7, g_msg.total126.load(std::memory_order_relaxed));
    // Picks the lowest set bit among the first five: a mask of 0x04 gives 2, and 0x06 gives 1.
    // With none of them set the byte stays 0 from the memset.
    const uint32_t level = le32_get(w + 16);
    for (uint8_t i = 0; i < 5; ++i)
        if (level & (1u << i)) {
            out[11] = i;
            break;
        }
    const char *fmt = reinterpret_cast<const char *>(w + 20 + 4 * n);
    // Requires len to be at least 20 + 4 * n. Both texts are searched only within the packet; if
    // the format has no terminator there, the file name is taken as empty.
    const uint32_t fmt_room = len - (20 + 4 * n);
    const size_t fmt_len = strnlen(fmt, fmt_room);
    const char *file = fmt + fmt_len + 1;
    const size_t file_len = fmt_len < fmt_room ? strnlen(file, fmt_room - fmt_len - 1) : 0;
    // At most 12 characters go into the 13-byte field, and 39 into the 40-byte format field below;
    // the earlier memset supplies the terminators and the zeros for missing arguments.
    std::memcpy(out + 12, file, file_len < 12 ? file_len : 12);
    std::memcpy(out + 25, w + 12, 2);   // line
    std::memcpy(out + 27, fmt, fmt_len < 39 ? fmt_len : 39);
    for (uint32_t i = 0; i < 3 && i < n; ++i) std::memcpy(out + 67 + 4 * i, w + 20 + 4 * i, 4);
    std::memcpy(out + 79, w + 4, 8);
    return kLegacyLen;
}

// Drains one record and can be called again for the same one. The first call builds the wire form,
// later calls only continue writing it. Returns 0 when the record is finished or skipped,
// otherwise the nonzero result of the writer.
int msg_expander(diagbuf_piece *record, uint8_t stream_mask) {
    Expansion &e = g_msg.exp;
    // Building again on a continuation would count the message twice and replace bytes that are
    // already partly written.
    if (record->state == DIAGBUF_PIECE_START || !e.active) {
        const uint8_t *wire = nullptr;
        uint32_t len = uint32_t(record->last - record->first + 1);
        uint32_t n = expand(record->first, len, e.scratch, &wire);
        // While the legacy mode is on, full-descriptor messages leave in
        // the legacy form (without an id).
        const uint8_t *inner = record->first[0] == kCmdIdPrefix ? record->first + kPrefixLen : record->first;
        if (n != 0 && g_msg.legacy.load(std::memory_order_relaxed) && len > kPrefixLen &&
            (inner[0] == kCmdTerse || inner[0] == kCmdExtMsg)) {
            // The legacy form has no place for an id, so the prefix is stepped over and its 8
            // bytes are taken off the length.
            const uint32_t skip = wire[0] == kCmdIdPrefix ? kPrefixLen : 0;
            n = to_legacy(wire + skip, n - skip, e.legacy);
            wire = e.legacy;
        }
        record->state = DIAGBUF_PIECE_CONT;
        if (n == 0) {   // nothing the host could read: skip the record
            record->state = DIAGBUF_PIECE_DONE;
            return 0;
        }
        // The end pointer is inclusive, hence n - 1. When nothing was expanded, wire points into
        // the ring, so the record must stay in place until the write is complete.
        e.out = {wire, wire + n - 1, DIAGBUF_PIECE_START, 1, 0, 0};
        e.active = true;
    }
    int r = diagbuf_write_piece(&e.out, stream_mask);
    // The expansion stays active and e.out keeps its position, so the next call resumes from
    // there.
    if (r != 0) return r;
    e.active = false;
    // Moves the start past the inclusive end, which leaves the record with no bytes to write.
    record->first = record->last + 1;
    record->state = DIAGBUF_PIECE_DONE;
    return 0;
}

// Sets the stream bit if any id has a nonzero mask and keeps the all-streams bit as it was. It
// must run after each mask change, or senders would go by an outdated gate.
void recompute_enable() {
    uint32_t any = 0;
    for (const auto &m : g_msg.rt_masks) any |= m.load(std::memory_order_relaxed);
    uint32_t f = g_msg.enable_flags.load(std::memory_order_relaxed) & kEnableAllStreams;
    g_msg.enable_flags.store(f | (any ? kEnableStream : 0), std::memory_order_relaxed);
}

}  // namespace

// ---- internal interface -------------------------------------------------

namespace msg_internal {

bool full_gate(const msg_desc_type &d, bool check_ready) {
    return enabled(check_ready) && msg_mask_check(&d);
}

// Entry for callers that hold their arguments in an array. The values collected for the trace are
// thrown away here; a caller that wants to trace uses the returned header, which lives in its own
// head.
const uint8_t *ring_121(const msg_desc_type &d, uint32_t count, const uint32_t *args,
                        const char *text, size_t text_len, const char *file, size_t file_len,
                        const uint32_t *id, PacketHead *head) {
    uint32_t keep[kMaxTraceArgs];
    Args a(args);
    return ring_121_args(d, count > kMaxArgs ? kMaxArgs : count, a, keep, text, text_len, file,
                         file_len, id, head);
}

// The acquire load pairs with the release store in msg_set_trace_save, so a callback is seen
// together with what was set up before it was installed. Calls are dropped while there is no
// callback or the diagbuf service is not initialized.
void offer_trace(const void *desc, const uint32_t *args, uint32_t count, const void *packet,
                 uint32_t kind) {
    msg_trace_save_fn fn = g_msg.trace.load(std::memory_order_acquire);
    if (fn && diagbuf_service_initialized()) fn(desc, args, count, packet, kind);
}

}  // namespace msg_internal

// Takes effect when a record starts to drain, so messages already in the ring are affected too,
// while one that is partly written keeps its form.
extern "C" void msg_set_legacy_mode(int on) { g_msg.legacy.store(on != 0); }

extern "C" int msg_legacy_mode(void) { return g_msg.legacy.load() ? 1 : 0; }

extern "C" uint32_t msg_enable_flags(void) {
    return g_msg.enable_flags.load(std::memory_order_relaxed);
}

extern "C" void msg_set_trace_save(msg_trace_save_fn fn) {
    g_msg.trace.store(fn, std::memory_order_release);
}

// ---- masks ---------------------------------------------------------------


extern "C" int msg_mask_check(const msg_desc_type *desc) {
    // A null descriptor and an id outside the ranges both count as masked out. Otherwise one
    // common bit is enough: mask 0x06 lets a level of 0x02 through but not 0x08.
    if (!desc) return 0;
    int s = slot_of(desc->ss_id);
    if (s < 0) return 0;
    return (g_msg.rt_masks[s].load(std::memory_order_relaxed) & desc->ss_mask) != 0;
}

// Clears the masks and counters, then registers the expander. Messages stay off afterwards until a
// mask is set. The trace callback is not reset, so one installed earlier stays in place.
extern "C" void msg_init(void) {
    g_msg.ready.store(0);
    g_msg.enable_flags.store(0);
    g_msg.drop126_since = 0;
    g_msg.drop126_total = 0;
    g_msg.drop146_since = 0;
    g_msg.drop146_total = 0;
    g_msg.total126 = 0;
    g_msg.total146 = 0;
    for (auto &m : g_msg.rt_masks) m.store(0, std::memory_order_relaxed);
    g_msg.legacy.store(false);
    msg_internal::build_table_init();
    msg_internal::fwd_table_init();
    g_msg.exp.active = false;
    // One expander serves all four codes because expand looks at the first byte itself. 121 is
    // included although it needs no expansion, for its count and its legacy form. A failed
    // registration is fatal.
    for (uint8_t code : {kCmdTerse, kCmdCompact, kCmdExtMsg, kCmdIdPrefix})
        if (!diagbuf_register_expander(code, msg_expander))
            ERR_FATAL_IN("msg.c", code, 0, 0);
    // Raised only after the tables and expanders are in place, so senders that check it cannot put
    // in a packet the drain does not know yet.
    g_msg.ready.store(1);
    recompute_enable();
}

extern "C" void msg_set_all_rt_masks(uint32_t mask, uint8_t all_streams, uint8_t stream) {
    // A request for one stream other than MSG_STREAM_ID has no masks here and is ignored.
    if (!all_streams && stream != MSG_STREAM_ID) return;
    for (auto &m : g_msg.rt_masks) m.store(mask, std::memory_order_relaxed);
    msg_internal::fwd_set_all(mask);
    uint32_t f = g_msg.enable_flags.load(std::memory_order_relaxed) & ~kEnableAllStreams;
    // The all-streams bit is rebuilt from this call alone: a zero mask or a single-stream request
    // clears it.
    if (all_streams && mask) f |= kEnableAllStreams;
    g_msg.enable_flags.store(f, std::memory_order_relaxed);
    recompute_enable();
}

// Returns 1 only if the id has a slot here. An id outside the ranges is still passed on to the
// forwarding table, and the result is then 0.
extern "C" int msg_set_rt_mask(uint16_t ss_id, uint32_t mask, uint8_t stream, uint8_t preset) {
    if (stream != MSG_STREAM_ID || preset != 1) return 0;
    // The peripherals' masks cover their reported ranges too.
    msg_internal::fwd_set(ss_id, mask);
    int s = slot_of(ss_id);
    if (s < 0) return 0;
    g_msg.rt_masks[s].store(mask, std::memory_order_relaxed);
    recompute_enable();
    return 1;
}

// Copies one mask per id from first to last. Returns 1 only if each id was known; unknown ids get
// 0 in dst. If dst is too small the part that fits is filled and the result is 0.
extern "C" int msg_get_masks(int which, uint16_t first, uint16_t last, uint32_t *dst,
                             uint32_t dst_words, uint8_t stream) {
    if (!dst || last < first || stream != MSG_STREAM_ID) return 0;
    int all = 1;
    // The wider type matters for last = 65535: a 16-bit id would wrap to 0 and the loop would not
    // end.
    for (uint32_t id = first, i = 0; id <= last; ++id, ++i) {
        if (i >= dst_words) return 0;
        bool found;
        if (which == MSG_MASKS_BUILD) {
            found = msg_internal::build_mask(uint16_t(id), &dst[i]);
        } else {
            const int s = slot_of(uint16_t(id));
            found = s >= 0;
            if (found) dst[i] = g_msg.rt_masks[s].load(std::memory_order_relaxed);
        }
        if (!found) {
            dst[i] = 0;
            all = 0;
        }
    }
    return all;
}

extern "C" void msg_update_enable_flags(void) { recompute_enable(); }

// The counters are read one after the other, so while messages flow the values need not belong to
// the same moment. Reading does not clear the "since" counts.
extern "C" void msg_get_stats(msg_stats_type *out) {
    if (!out) return;
    out->drop_126_since = g_msg.drop126_since.load();
    out->drop_126_total = g_msg.drop126_total.load();
    out->drop_146_since = g_msg.drop146_since.load();
    out->drop_146_total = g_msg.drop146_total.load();
    out->total_126 = g_msg.total126.load();
    out->total_146 = g_msg.total146.load();
}

// ---- full descriptor -----------------------------------------------------

extern "C" void msg_send(const msg_const_type *desc) {
    send_full(desc, 0, Args(), nullptr, nullptr, true, Trace::kAlways);
}
extern "C" void msg_send_1(const msg_const_type *desc, uint32_t a1) {
    const uint32_t a[] = {a1};
    send_full(desc, 1, Args(a), nullptr, nullptr, true, Trace::kAlways);
}
extern "C" void msg_send_2(const msg_const_type *desc, uint32_t a1, uint32_t a2) {
    const uint32_t a[] = {a1, a2};
    send_full(desc, 2, Args(a), nullptr, nullptr, true, Trace::kAlways);
}
extern "C" void msg_send_3(const msg_const_type *desc, uint32_t a1, uint32_t a2, uint32_t a3) {
    const uint32_t a[] = {a1, a2, a3};
    send_full(desc, 3, Args(a), nullptr, nullptr, true, Trace::kAlways);
}
// The Args object points at this function's va_list, so va_end may only follow once send_full has
// returned.
extern "C" void msg_send_var(const msg_const_type *desc, uint32_t count, ...) {
    va_list ap;
    va_start(ap, count);
    send_full(desc, count, Args(&ap), nullptr, nullptr, true, Trace::kAlways);
    va_end(ap);
}

namespace {
// Version 1 carries an id prefix and needs the id; other versions send a
// plain message. Returns false when nothing may be sent.
bool ext_id(uint32_t version, const uint32_t *id, const uint32_t **prefix) {
    *prefix = nullptr;
    // Unlike the _ts_ext and _sprintf_ext calls, which refuse versions above 1, a different
    // version here still sends the message, only without the id.
    if (version != 1) return true;
    if (!id) return false;
    *prefix = id;
    return true;
}
}  // namespace

extern "C" void msg_send_ext(const msg_const_type *desc, uint32_t version, const uint32_t *id) {
    const uint32_t *pre;
    if (ext_id(version, id, &pre))
        send_full(desc, 0, Args(), pre, nullptr, true, Trace::kAlways);
}
extern "C" void msg_send_ext_1(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                               uint32_t a1) {
    const uint32_t a[] = {a1};
    const uint32_t *pre;
    if (ext_id(version, id, &pre)) send_full(desc, 1, Args(a), pre, nullptr, true, Trace::kAlways);
}
extern "C" void msg_send_ext_2(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                               uint32_t a1, uint32_t a2) {
    const uint32_t a[] = {a1, a2};
    const uint32_t *pre;
    if (ext_id(version, id, &pre)) send_full(desc, 2, Args(a), pre, nullptr, true, Trace::kAlways);
}
extern "C" void msg_send_ext_3(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                               uint32_t a1, uint32_t a2, uint32_t a3) {
    const uint32_t a[] = {a1, a2, a3};
    const uint32_t *pre;
    if (ext_id(version, id, &pre)) send_full(desc, 3, Args(a), pre, nullptr, true, Trace::kAlways);
}
extern "C" void msg_send_var_ext(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                                 uint32_t count, ...) {
    const uint32_t *pre;
    if (!ext_id(version, id, &pre)) return;
    va_list ap;
    va_start(ap, count);
    // Limited to the number of arguments the trace can hold, whereas msg_send_var goes up to
    // kMaxArgs.
    send_full(desc, count > kMaxTraceArgs ? kMaxTraceArgs : count, Args(&ap), pre, nullptr, true,
              Trace::kAlways);
    va_end(ap);
}

// The time stamp is passed by address, since a null pointer tells send_full to read the clock
// itself. The trace is offered only while the service is enabled.
extern "C" void msg_send_ts(const msg_const_type *desc, uint64_t timestamp) {
    send_full(desc, 0, Args(), nullptr, &timestamp, true, Trace::kIfEnabled);
}
extern "C" void msg_send_ts_ext(const msg_const_type *desc, uint32_t version, const uint32_t *id,
                                uint64_t timestamp) {
    if (version > 1 || (version == 1 && !id)) return;
    send_full(desc, 0, Args(), version == 1 ? id : nullptr, &timestamp, true,
              Trace::kIfEnabled);
}

extern "C" void msg_sprintf(const msg_const_type *desc, ...) {
    va_list ap;
    va_start(ap, desc);
    send_sprintf(desc, nullptr, true, kFormatDecides, ap);
    va_end(ap);
}
// Does not wait for ready, unlike msg_sprintf. The count is ignored and the format alone decides
// how many arguments are read.
extern "C" void msg_sprintf_ext(uint32_t version, const uint32_t *id, uint32_t count,
                                const msg_const_type *desc, ...) {
    (void)count;
    if (version > 1 || (version == 1 && !id)) return;
    va_list ap;
    va_start(ap, desc);
    send_sprintf(desc, version == 1 ? id : nullptr, false, kFormatDecides, ap);
    va_end(ap);
}

// Reads the arguments into an array first and then picks the sender by count. Returns -1 only for
// a null descriptor; a masked or dropped message still returns 0.
extern "C" int32_t msg_send_n(const msg_const_type *desc, uint32_t count, ...) {
    if (!desc) return -1;
    if (count > kMaxTraceArgs) count = kMaxTraceArgs;
    // Zero-filled because the default case passes a fixed list of elements whatever the count is;
    // msg_send_var reads only the first count of them.
    uint32_t a[kMaxTraceArgs] = {};
    va_list ap;
    va_start(ap, count);
    for (uint32_t i = 0; i < count; ++i) a[i] = va_arg(ap, uint32_t);
    va_end(ap);
    switch (count) {
    case 0: msg_send(desc); break;
    case 1: msg_send_1(desc, a[0]); break;
    case 2: msg_send_2(desc, a[0], a[1]); break;
    case 3: msg_send_3(desc, a[0], a[1], a[2]); break;
    default:
        msg_send_var(desc, count, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
        break;
    }
    return 0;
}

// Here the count is binding: msg_internal::format_counted does the formatting in place of
// vsnprintf. The result 0 does not tell whether the message was sent.
extern "C" int32_t msg_sprintf_n(const msg_const_type *desc, uint32_t count, ...) {
    if (!desc) return -1;
    va_list ap;
    va_start(ap, count);
    send_sprintf(desc, nullptr, true, count > kMaxTraceArgs ? kMaxTraceArgs : count, ap);
    va_end(ap);
    return 0;
}

// ---- compact and hashed --------------------------------------------------

extern "C" void msg_send_compact(const msg_compact_const *desc) {
    send_compact(desc, 0, Args(), Family::kCompact);
}
extern "C" void msg_send_compact_1(const msg_compact_const *desc, uint32_t a1) {
    const uint32_t a[] = {a1};
    send_compact(desc, 1, Args(a), Family::kCompact);
}
extern "C" void msg_send_compact_2(const msg_compact_const *desc, uint32_t a1, uint32_t a2) {
    const uint32_t a[] = {a1, a2};
    send_compact(desc, 2, Args(a), Family::kCompact);
}
extern "C" void msg_send_compact_3(const msg_compact_const *desc, uint32_t a1, uint32_t a2,
                                   uint32_t a3) {
    const uint32_t a[] = {a1, a2, a3};
    send_compact(desc, 3, Args(a), Family::kCompact);
}
// The separate family value matters: it skips the ready check and has the trace told that the
// descriptor holds text.
extern "C" void msg_send_compact_var(const msg_compact_const *desc, uint32_t count, ...) {
    va_list ap;
    va_start(ap, count);
    send_compact(desc, count, Args(&ap), Family::kCompactVar);
    va_end(ap);
}

// The hashed senders mark the packet and the trace as hashed by family, without asking the
// descriptor.
extern "C" void msg_send_hashed(const msg_compact_const *desc) {
    send_compact(desc, 0, Args(), Family::kHashed);
}
extern "C" void msg_send_hashed_1(const msg_compact_const *desc, uint32_t a1) {
    const uint32_t a[] = {a1};
    send_compact(desc, 1, Args(a), Family::kHashed);
}
extern "C" void msg_send_hashed_2(const msg_compact_const *desc, uint32_t a1, uint32_t a2) {
    const uint32_t a[] = {a1, a2};
    send_compact(desc, 2, Args(a), Family::kHashed);
}
extern "C" void msg_send_hashed_3(const msg_compact_const *desc, uint32_t a1, uint32_t a2,
                                  uint32_t a3) {
    const uint32_t a[] = {a1, a2, a3};
    send_compact(desc, 3, Args(a), Family::kHashed);
}
extern "C" void msg_send_hashed_var(const msg_compact_const *desc, uint32_t count, ...) {
    va_list ap;
    va_start(ap, count);
    send_compact(desc, count, Args(&ap), Family::kHashed);
    va_end(ap);
}
