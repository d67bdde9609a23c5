// Frames, packets and text of the diagnostic stream. Everything here reads
// bytes from outside: every length is checked against what arrived.
#include <cinttypes>
#include <ctime>
#include <cstdio>
#include <cstring>

#include "crc_run.h"
#include "diag_decode.h"
#include "fields.h"

namespace diag_decode {
namespace {

// Turns a raw diagnostic byte stream into printable lines. Decoder passes incoming bytes to
// Deframer, which cuts them into frames of two wire forms, HDLC with escapes and a CRC or non-HDLC
// with a length, and keeps partial state between calls. Intact payloads go to parse_packet, which
// fills a Message, using HashDb for texts sent as hashes and format_words to apply the argument
// words. Payloads it does not recognise are tried as logs, events and compressed blocks, whose
// frames are parsed the same way. Input must arrive in order, with finish called last, because
// bytes may still be held back.
constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEsc = 0x7D;
constexpr uint8_t kCmdLegacy = 31;
constexpr uint8_t kCmdExtMsg = 121;
constexpr uint8_t kCmdCompact = 146;
constexpr uint8_t kCmdIdPrefix = 152;
// Limit on width and precision in format_words, whose output buffer is sized from it.
constexpr int kMaxField = 128;

// A NUL-terminated text inside [p, end); without a NUL, the rest.
std::string take_text(const uint8_t *&p, const uint8_t *end) {
    const void *z = std::memchr(p, 0, size_t(end - p));
    const uint8_t *stop = z ? static_cast<const uint8_t *>(z) : end;
    std::string s(reinterpret_cast<const char *>(p), size_t(stop - p));
    p = z ? stop + 1 : end;
    return s;
}

std::string hex_words(const uint32_t *args, size_t n) {
    std::string s;
    char b[16];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, " 0x%08" PRIx32, args[i]);
        s += b;
    }
    return s;
}

// Picks the layout by the command byte. kOther is no error: Decoder then tries the payload as
// something else. why is written only with kMalformed, and m may already be partly filled by then.
Parse parse_inner(const uint8_t *p, size_t n, const HashDb *db, Message *m, std::string *why) {
    if (n < 1) {
        *why = "empty packet";
        return Parse::kMalformed;
    }
    m->command = p[0];
    switch (p[0]) {
    case kCmdExtMsg: {
        if (n < 20) {
            *why = "message packet of " + std::to_string(n) + " bytes";
            return Parse::kMalformed;
        }
        size_t count = p[2];
        // The extra byte requires at least one byte of format text after the arguments. With count
        // 2 the words lie at 20 and 24, the text begins at 28 and n must be at least 29. count
        // comes from a single byte, so the sum cannot overflow.
        if (n < 20 + 4 * count + 1) {
            *why = "message packet of " + std::to_string(n) + " bytes for " + std::to_string(count) + " arguments";
            return Parse::kMalformed;
        }
        m->dropped = p[3];
        m->timestamp = rd64(p + 4);
        m->line = rd16(p + 12);
        m->ss_id = rd16(p + 14);
        m->level = rd32(p + 16);
        std::vector<uint32_t> args(count);
        for (size_t i = 0; i < count; ++i) args[i] = rd32(p + 20 + 4 * i);
        const uint8_t *t = p + 20 + 4 * count;
        const uint8_t *end = p + n;
        std::string fmt = take_text(t, end);
        // A packet that ends right after the format has no file name; format_line prints "?" for
        // the empty string.
        m->file = t < end ? take_text(t, end) : std::string();
        m->text = format_words(fmt, args.data(), count);
        return Parse::kMessage;
    }
    case kCmdCompact: {
        if (n < 24) {
            *why = "terse message packet of " + std::to_string(n) + " bytes";
            return Parse::kMalformed;
        }
        size_t count = p[2];
        // The text is not in this packet, only its hash at offset 20, so nothing needs to follow
        // the arguments: count 2 requires 24 + 8 = 32 bytes.
        if (n < 24 + 4 * count) {
            *why = "terse message packet of " + std::to_string(n) + " bytes for " + std::to_string(count) + " arguments";
            return Parse::kMalformed;
        }
        m->dropped = p[3];
        m->timestamp = rd64(p + 4);
        m->line = rd16(p + 12);
        m->ss_id = rd16(p + 14);
        m->level = rd32(p + 16);
        uint32_t hash = rd32(p + 20);
        std::vector<uint32_t> args(count);
        for (size_t i = 0; i < count; ++i) args[i] = rd32(p + 24 + 4 * i);
        const std::string *text = db ? db->find(hash) : nullptr;
        // A missing database and an unknown hash end the same way: the message is kept, and the
        // hash and raw words are printed so that the text can still be looked up later.
        if (!text) {
            char b[32];
            std::snprintf(b, sizeof b, "<hash 0x%08" PRIx32 ">", hash);
            m->file = "?";
            m->text = b + hex_words(args.data(), count);
            return Parse::kMessage;
        }
        std::string fmt;
        split_file_format(*text, &m->file, &fmt);
        m->text = format_words(fmt, args.data(), count);
        return Parse::kMessage;
    }
    case kCmdLegacy: {
        // Fixed layout, so one check covers every read below: the last field is the 8-byte
        // timestamp at 79, which ends at 87.
        if (n < 87) {
            *why = "legacy message packet of " + std::to_string(n) + " bytes";
            return Parse::kMalformed;
        }
        if (rd16(p + 1) == 0) return Parse::kOther;   // only the counters
        m->dropped = 0;
        uint8_t lvl = p[11];
        // This form sends a level number where the others send a bit mask. Number 3 becomes 1 << 3
        // = 8, which level_name prints as ERROR; numbers from 5 up become 0 and print as 0x0.
        m->level = lvl < 5 ? (1u << lvl) : 0;
        const uint8_t *f = p + 12;
        // File and format sit in fixed fields of 13 and 40 bytes. A text that fills its field has
        // no NUL, and the end given here stops take_text from running into the next field.
        m->file = take_text(f, p + 25);
        m->line = rd16(p + 25);
        const uint8_t *t = p + 27;
        std::string fmt = take_text(t, p + 67);
        uint32_t args[3] = {rd32(p + 67), rd32(p + 71), rd32(p + 75)};
        m->timestamp = rd64(p + 79);
        m->text = format_words(fmt, args, 3);
        return Parse::kMessage;
    }
    default:
        return Parse::kOther;
    }
}

}  // namespace

uint16_t crc16(const uint8_t *p, size_t n) { return uint16_t(~crc16_reflected_run(0xFFFF, p, n)); }

// The CRC is taken over the unescaped payload and appended low byte first, the order feed_hdlc
// relies on for its check. CRC bytes are escaped like payload bytes; only the closing flag is
// written bare. A payload byte 0x7E goes out as 0x7D 0x5E.
std::vector<uint8_t> hdlc_frame(const uint8_t *payload, size_t n) {
    std::vector<uint8_t> out;
    // Only a starting size: if every byte needs an escape the output is about twice the payload,
    // and the vector grows.
    out.reserve(n + n / 8 + 5);
    auto put = [&](uint8_t b) {
        if (b == kFlag || b == kEsc) {
            out.push_back(kEsc);
            out.push_back(uint8_t(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    };
    for (size_t i = 0; i < n; ++i) put(payload[i]);
    const uint16_t crc = crc16(payload, n);
    put(uint8_t(crc));
    put(uint8_t(crc >> 8));
    out.push_back(kFlag);
    return out;
}

// Splits at the first colon, so the format may contain more: "a.c:x: %d" gives file "a.c" and
// format "x: %d". Neither output may be the string t itself, which is still read after file is
// written.
void split_file_format(const std::string &t, std::string *file, std::string *fmt) {
    size_t colon = t.find(':');
    if (colon == std::string::npos) {
        file->clear();
        *fmt = t;
    } else {
        *file = t.substr(0, colon);
        *fmt = t.substr(colon + 1);
    }
}

// 32-bit FNV-1a, with one change at the end: a result whose two low bits are both clear gets bit 0
// set, so no text hashes to a multiple of 4. A value ending in 4 becomes one ending in 5. The
// senders' hashes must follow the same rule or lookups miss.
uint32_t text_hash(const char *text, size_t len) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; ++i) {
        h ^= static_cast<uint8_t>(text[i]);
        h *= 16777619u;
    }
    return (h & 3u) ? h : (h | 1u);
}

// Two texts with the same hash share one entry, and the later one replaces the earlier.
void HashDb::add(const std::string &text) { texts_[text_hash(text.data(), text.size())] = text; }

// The pointer refers to the entry inside texts_, so the database owns the string and a later add
// of the same hash changes it.
const std::string *HashDb::find(uint32_t hash) const {
    auto it = texts_.find(hash);
    return it == texts_.end() ? nullptr : &it->second;
}

// May be called with pieces of any size, since an unfinished frame stays in the members. In mixed
// mode, again works as a stack: bytes handed back while earlier ones are being reread land on top
// and are read first, which keeps stream order.
void Deframer::feed(const uint8_t *data, size_t n, std::vector<Frame> *out) {
    if (nonhdlc_) {
        for (size_t i = 0; i < n; ++i) feed_nonhdlc(data[i], out);
        return;
    }
    // Bytes that an opened frame handed back are read again before the rest
    // of the input; they wait here in reverse order.
    std::vector<uint8_t> again;
    for (size_t i = 0; i < n; ++i) {
        feed_mixed(data[i], out, &again);
        while (!again.empty()) {
            const uint8_t b = again.back();
            again.pop_back();
            feed_mixed(b, out, &again);
        }
    }
}

void Deframer::end(std::vector<Frame> *out) {
    // Each round reads the bytes again from a later point, so this ends.
    std::vector<uint8_t> again;
    while (opened_) {
        abandon_opened(out, &again);
        while (!again.empty()) {
            const uint8_t b = again.back();
            again.pop_back();
            feed_mixed(b, out, &again);
        }
    }
}

void Deframer::feed_mixed(uint8_t b, std::vector<Frame> *out, std::vector<uint8_t> *again) {
    if (!opened_) {
        // HDLC frames carry no opening flag: one where a frame begins opens
        // a non-HDLC frame.
        if (b == kFlag && buf_.empty() && !escape_ && !overflow_) {
            opened_ = true;
            opened_bytes_.clear();
            return;
        }
        feed_hdlc(b, out);
        return;
    }
    if (b == kFlag && opened_bytes_.empty()) return;   // repeated flags
    // The first byte stored here is never a flag. When the bytes are handed back from the start,
    // that byte therefore goes to feed_hdlc instead of opening the same frame again, and rereading
    // makes progress.
    opened_bytes_.push_back(b);
    settle_opened(out, again);
}

// Called with every byte of an opened frame: emits it once one of the two
// forms is complete, waits while one may still be, and otherwise hands the
// bytes back to be read as HDLC.
void Deframer::settle_opened(std::vector<Frame> *out, std::vector<uint8_t> *again) {
    const std::vector<uint8_t> &o = opened_bytes_;
    const size_t n = o.size();
    auto length_at = [&](size_t i) { return size_t(o[i]) | size_t(o[i + 1]) << 8; };
    auto fits = [](size_t len) { return len != 0 && len <= kMaxFrame; };
    auto emit = [&](size_t head, size_t len) {
        // raw_length counts both flags, though opened_bytes_ lacks the opening one: head 3 and
        // length 10 give 15. The payload is copied before close_opened clears the bytes that o
        // refers to. Anything after the closing flag is handed back.
        out->push_back(Frame{Frame::kOk, std::vector<uint8_t>(o.begin() + long(head),
                                                              o.begin() + long(head + len)),
                             head + len + 2});
        close_opened(head + len + 1, n, again);
    };
    // With the version byte, preferred: the closing flag lies at 3 + length.
    if (o[0] == 1) {
        if (n < 3) return;
        const size_t len = length_at(1);
        if (fits(len)) {
            if (n < len + 4) return;
            if (n == len + 4 && o[len + 3] == kFlag) return emit(3, len);
        }
    }
    // Without it: at 2 + length (the bytes may run past it when the first
    // reading was tried longer).
    if (n < 2) return;
    const size_t len = length_at(0);
    if (fits(len)) {
        if (n < len + 3) return;
        if (o[len + 2] == kFlag) return emit(2, len);
    }
    abandon_opened(out, again);
}

// Neither form completed. A head that read as {1, length} whose closing flag
// is missing was a broken frame: reported and skipped. Anything else was an
// idle flag before HDLC bytes.
void Deframer::abandon_opened(std::vector<Frame> *out, std::vector<uint8_t> *again) {
    const std::vector<uint8_t> &o = opened_bytes_;
    const size_t n = o.size();
    if (n >= 3 && o[0] == 1) {
        const size_t len = size_t(o[1]) | size_t(o[2]) << 8;
        if (len != 0 && len <= kMaxFrame && n >= len + 4) {
            out->push_back(Frame{Frame::kBadFraming, {}, len + 5});
            return close_opened(len + 4, n, again);
        }
    }
    close_opened(0, n, again);
}

// Ends the opened frame; its bytes [from, to) are read again.
void Deframer::close_opened(size_t from, size_t to, std::vector<uint8_t> *again) {
    // Reverse iterators store the bytes last first, so that pop_back returns them in stream order.
    // With 5 bytes and the range [3, 5), byte 4 is pushed and then byte 3, which is read first.
    again->insert(again->end(), opened_bytes_.rbegin() + long(opened_bytes_.size() - to),
                  opened_bytes_.rbegin() + long(opened_bytes_.size() - from));
    opened_ = false;
    opened_bytes_.clear();
}

// Collects unescaped bytes in buf_ until a flag ends the frame. raw_ counts bytes as they came,
// escapes and flag included, so it can exceed the payload size. The flag is tested before a
// pending escape, which makes an escape directly followed by a flag bad framing.
void Deframer::feed_hdlc(uint8_t b, std::vector<Frame> *out) {
    ++raw_;
    if (b == kFlag) {
        if (buf_.empty() && !overflow_ && !escape_) {
            raw_ = 0;   // idle flags between frames
            return;
        }
        Frame f{Frame::kOk, {}, raw_};
        if (overflow_) f.status = Frame::kTooLong;
        else if (escape_) f.status = Frame::kBadFraming;
        else if (buf_.size() < 3) f.status = Frame::kTooShort;
        else if (crc16(buf_.data(), buf_.size()) != kGoodCrc) f.status = Frame::kBadCrc;
        if (f.status == Frame::kOk) f.payload.assign(buf_.begin(), buf_.end() - 2);
        out->push_back(std::move(f));
        buf_.clear();
        escape_ = overflow_ = false;
        raw_ = 0;
        return;
    }
    if (b == kEsc && !escape_) {
        escape_ = true;
        return;
    }
    if (escape_) {
        b ^= 0x20;
        escape_ = false;
    }
    // The 2 leaves room for the CRC, so a payload of exactly kMaxFrame bytes still passes.
    if (buf_.size() >= kMaxFrame + 2) {
        overflow_ = true;   // keep counting until the flag, then report once
        return;
    }
    buf_.push_back(b);
}

// One stage per field: 0 seeks the flag, 1 takes the version byte, 2 and 3 the length, 4 the
// payload and 5 the closing flag. Payload is read by count without escapes, so it may contain
// 0x7E. After a failure the offending byte is dropped and the search for a flag starts over.
void Deframer::feed_nonhdlc(uint8_t b, std::vector<Frame> *out) {
    ++raw_;
    auto fail = [&](Frame::Status s) {
        out->push_back(Frame{s, {}, raw_});
        buf_.clear();
        stage_ = 0;
        raw_ = 0;
    };
    switch (stage_) {
    case 0:
        if (b == kFlag) stage_ = 1;
        raw_ = b == kFlag ? 1 : 0;   // bytes before a frame are line noise
        return;
    case 1:
        if (b == kFlag) {
            raw_ = 1;   // repeated start flag
            return;
        }
        if (b != 1) return fail(Frame::kBadFraming);
        stage_ = 2;
        return;
    case 2:
        want_ = b;
        stage_ = 3;
        return;
    case 3:
        want_ |= size_t(b) << 8;
        // Zero must be refused here: stage 4 compares sizes only after storing a byte, so it would
        // never match a length of 0. Bytes 2C 01 give 0x2C + 256 = 300.
        if (want_ == 0) return fail(Frame::kTooShort);
        if (want_ > kMaxFrame) return fail(Frame::kTooLong);
        stage_ = 4;
        buf_.clear();
        return;
    case 4:
        buf_.push_back(b);
        if (buf_.size() == want_) stage_ = 5;
        return;
    default:
        if (b != kFlag) return fail(Frame::kBadFraming);
        out->push_back(Frame{Frame::kOk, std::move(buf_), raw_});
        buf_.clear();
        stage_ = 0;
        raw_ = 0;
        return;
    }
}

// Clears out first, so fields that a packet form does not carry hold no values from an earlier
// message. The prefix takes 8 bytes with the id at offset 4, and 9 are required so that an inner
// packet has at least its command byte.
Parse parse_packet(const uint8_t *p, size_t n, const HashDb *db, Message *out, std::string *why) {
    *out = Message{};
    if (n >= 1 && p[0] == kCmdIdPrefix) {
        if (n < 9 || p[1] != 1) {
            *why = "id prefix of " + std::to_string(n) + " bytes";
            return Parse::kMalformed;
        }
        Parse r = parse_inner(p + 8, n - 8, db, out, why);
        out->has_id = true;
        out->id = rd32(p + 4);
        return r;
    }
    return parse_inner(p, n, db, out, why);
}

// Expands a printf-style format with 32-bit words in place of C varargs. Words are used up in
// order, also by * widths and precisions, and read as 0 once they run out.
std::string format_words(const std::string &fmt_s, const uint32_t *args, size_t count) {
    std::string out;
    size_t next = 0;
    auto word = [&]() -> uint32_t { return next < count ? args[next++] : 0; };
    const char *p = fmt_s.c_str();
    const char *const end = p + fmt_s.size();
    while (p < end) {
        if (*p != '%') {
            const char *q = static_cast<const char *>(std::memchr(p, '%', size_t(end - p)));
            if (!q) q = end;
            out.append(p, size_t(q - p));
            p = q;
            continue;
        }
        const char *start = p++;
        if (p < end && *p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // The message's own specification never reaches snprintf. A new one is built from filtered
        // flags, limited numbers and a length modifier that matches the argument passed.
        std::string spec = "%";
        // strchr also matches the terminating NUL of its list, hence the separate test of *p.
        while (p < end && std::strchr("-+ #0", *p) && *p) {
            if (spec.size() < 8) spec += *p;
            ++p;
        }
        long width = 0, prec = -1;
        if (p < end && *p == '*') {
            width = int32_t(word());
            ++p;
        } else {
            // Digits past the limit are consumed but not added, so the number cannot overflow:
            // 12345 stops at 1234 and is cut to kMaxField below.
            for (; p < end && *p >= '0' && *p <= '9'; ++p) width = width < 1000 ? width * 10 + (*p - '0') : width;
        }
        if (p < end && *p == '.') {
            ++p;
            if (p < end && *p == '*') {
                prec = int32_t(word());
                ++p;
            } else {
                for (prec = 0; p < end && *p >= '0' && *p <= '9'; ++p) prec = prec < 1000 ? prec * 10 + (*p - '0') : prec;
            }
        }
        bool wide = false;
        while (p < end && *p && std::strchr("hlLqjzt", *p)) {
            // Only j, q and ll take two words; a single l, z or t takes one.
            if (*p == 'j' || *p == 'q' || (*p == 'l' && p + 1 < end && p[1] == 'l')) wide = true;
            if (*p == 'l' && p + 1 < end && p[1] == 'l') ++p;
            ++p;
        }
        if (p >= end) {
            out.append(start, size_t(end - start));
            break;
        }
        const char conv = *p++;
        // As in C, a negative * width means left alignment. A negative * precision counts as none
        // and is left out below.
        if (width < 0) {
            width = -width;
            spec += '-';
        }
        if (width > kMaxField) width = kMaxField;
        if (prec > kMaxField) prec = kMaxField;
        spec += std::to_string(width);
        if (prec >= 0) {
            spec += '.';
            spec += std::to_string(prec);
        }
        char tmp[3 * kMaxField];
        int n = 0;
        switch (conv) {
        case 'd':
        case 'i': {
            long long v = int32_t(word());
            // Low word first. The cast to uint32_t removes the sign extension, which would
            // otherwise fill the high half: low 0xFFFFFFFF with high 0 prints 4294967295, not -1.
            if (wide) v = (long long)(uint64_t(uint32_t(v)) | uint64_t(word()) << 32);
            n = std::snprintf(tmp, sizeof tmp, (spec + "lld").c_str(), v);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v = word();
            if (wide) v |= (unsigned long long)word() << 32;
            n = std::snprintf(tmp, sizeof tmp, (spec + "ll" + conv).c_str(), v);
            break;
        }
        case 'c':
            n = std::snprintf(tmp, sizeof tmp, (spec + "c").c_str(), int(uint8_t(word())));
            break;
        case 'p':
            n = std::snprintf(tmp, sizeof tmp, "0x%08" PRIx32, word());
            break;
        case 's':
            // A terse message carries the string's target address only.
            n = std::snprintf(tmp, sizeof tmp, "<str 0x%08" PRIx32 ">", word());
            break;
        default:
            // An unsupported conversion is copied as written and takes no word for itself, so the
            // next conversion reads the next unused word. n stays 0, so nothing is added from tmp.
            out.append(start, size_t(p - start));
            break;
        }
        // snprintf returns the length it wanted, which can exceed what tmp holds; a negative
        // result adds nothing.
        if (n > 0) out.append(tmp, size_t(n) < sizeof tmp ? size_t(n) : sizeof tmp - 1);
    }
    return out;
}

// Joins the names of the set bits: 0x0A gives "MED|ERROR". A zero mask or a bit above the fifth
// prints the whole mask in hex, so 0x21 gives "0x21" and not a partial "LOW".
std::string level_name(uint32_t mask) {
    static const char *const kNames[] = {"LOW", "MED", "HIGH", "ERROR", "FATAL"};
    std::string s;
    for (int i = 0; i < 5; ++i) {
        if (!(mask & (1u << i))) continue;
        if (!s.empty()) s += '|';
        s += kNames[i];
    }
    if ((mask & ~0x1Fu) || s.empty()) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%" PRIx32, mask);
        s = b;
    }
    return s;
}

namespace {
// Bits 63..16 count 1.25 ms units since 1980-01-06 00:00:00 (a clock not
// set yet shows that day).
std::string time_text(uint64_t ts) {
    constexpr int64_t kEpochUnix = 315964800;
    // 1.25 is 5/4, and multiplying first keeps the fraction: 3 units give 15 / 4 = 3 ms, 800 give
    // one second. The shifted value has 48 bits, so the product fits. No leap seconds are applied.
    const uint64_t ms = (ts >> 16) * 5 / 4;
    const time_t secs = time_t(int64_t(ms / 1000) + kEpochUnix);
    struct tm t {};
    gmtime_r(&secs, &t);
    char date[24];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
    char b[40];
    std::snprintf(b, sizeof b, "%s.%03u", date, unsigned(ms % 1000));
    return b;
}
}  // namespace

std::string stamp_text(uint64_t ts) { return time_text(ts); }

std::string format_line(const Message &m) {
    std::string s = time_text(m.timestamp) + " " + (m.file.empty() ? "?" : m.file) + ":" +
                    std::to_string(m.line) + " " + level_name(m.level) + " ss=" + std::to_string(m.ss_id);
    if (m.has_id) s += " id=" + std::to_string(m.id);
    return s + ": " + m.text;
}

void Decoder::feed(const uint8_t *data, size_t n, std::vector<Line> *out) {
    std::vector<Frame> frames;
    deframer_.feed(data, n, &frames);
    take(frames, out);
}

// Every frame counts in stats_.frames, damaged or not. The continue statements belong to the for
// loop, so a damaged frame is reported and never parsed.
void Decoder::take(const std::vector<Frame> &frames, std::vector<Line> *out) {
    for (const Frame &f : frames) {
        ++stats_.frames;
        switch (f.status) {
        case Frame::kOk:
            break;
        case Frame::kBadCrc:
            ++stats_.bad_crc;
            out->push_back({true, "bad CRC: frame of " + std::to_string(f.raw_length) + " bytes skipped"});
            continue;
        case Frame::kTooShort:
            ++stats_.malformed;
            out->push_back({true, "frame too short: " + std::to_string(f.raw_length) + " bytes skipped"});
            continue;
        case Frame::kTooLong:
            ++stats_.malformed;
            out->push_back({true, "frame too long: " + std::to_string(f.raw_length) + " bytes skipped"});
            continue;
        case Frame::kBadFraming:
            ++stats_.malformed;
            out->push_back({true, "bad framing: " + std::to_string(f.raw_length) + " bytes skipped"});
            continue;
        }
        Message m;
        std::string why;
        switch (parse_packet(f.payload.data(), f.payload.size(), db_, &m, &why)) {
        case Parse::kMessage:
            ++stats_.messages;
            // The loss is reported ahead of the message that carries the count.
            if (m.dropped)
                out->push_back({false, time_text(m.timestamp) + " " + std::to_string(m.dropped) +
                                           " messages dropped"});
            out->push_back({false, format_line(m)});
            break;
        case Parse::kOther:
            other(f.payload, out, 0);
            break;
        case Parse::kMalformed:
            ++stats_.malformed;
            out->push_back({true, "malformed packet: " + why});
            break;
        }
    }
}

// Logs, events and compressed blocks; anything else is named.
void Decoder::other(const std::vector<uint8_t> &payload, std::vector<Line> *out, int depth) {
    std::string why, line;
    std::vector<std::string> lines;
    Parse r = parse_log(payload.data(), payload.size(), &line, &why);
    if (r == Parse::kMessage) {
        ++stats_.logs;
        out->push_back({false, line});
        return;
    }
    if (r == Parse::kOther) r = parse_events(payload.data(), payload.size(), &lines, &why);
    if (r == Parse::kMessage) {
        ++stats_.events;
        for (const std::string &l : lines) out->push_back({false, l});
        return;
    }
    std::vector<uint8_t> inflated;
    // The depth test stops recursion: a compressed block found inside another is not inflated but
    // listed as an unnamed packet.
    if (r == Parse::kOther && depth == 0) r = inflate_block(payload.data(), payload.size(), &inflated, &why);
    if (r == Parse::kMessage) {
        // The block holds the output ring's own non-HDLC frames.
        ++stats_.blocks;
        Deframer d(true);
        std::vector<Frame> frames;
        d.feed(inflated.data(), inflated.size(), &frames);
        for (const Frame &f : frames) {
            if (f.status != Frame::kOk) {
                ++stats_.malformed;
                out->push_back({true, "bad frame in a compressed block"});
                continue;
            }
            Message m;
            std::string w;
            switch (parse_packet(f.payload.data(), f.payload.size(), db_, &m, &w)) {
            case Parse::kMessage:
                ++stats_.messages;
                out->push_back({false, format_line(m)});
                break;
            case Parse::kOther:
                other(f.payload, out, depth + 1);
                break;
            case Parse::kMalformed:
                ++stats_.malformed;
                out->push_back({true, "malformed packet: " + w});
                break;
            }
        }
        if (d.pending()) out->push_back({true, "compressed block ends inside a frame"});
        return;
    }
    if (r == Parse::kMalformed) {
        ++stats_.malformed;
        out->push_back({true, "malformed packet: " + why});
        return;
    }
    ++stats_.other;
    char b[64];
    // payload[0] exists, because parse_packet reports an empty payload as malformed and it never
    // gets here.
    std::snprintf(b, sizeof b, "packet %u, %zu bytes", unsigned(payload[0]), payload.size());
    out->push_back({false, b, true});
}

void Decoder::finish(std::vector<Line> *out) {
    std::vector<Frame> frames;
    // Must come before pending(): bytes held behind an opening flag are reread as HDLC here and
    // may still yield whole frames. Only what remains after that is reported as cut off.
    deframer_.end(&frames);
    take(frames, out);
    if (deframer_.pending())
        out->push_back({true, "stream ended inside a frame: " + std::to_string(deframer_.pending()) +
                                  " bytes"});
}

}  // namespace diag_decode
