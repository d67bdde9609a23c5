// Decoding a trace capture, from the stream format only.
#include "trace_decode.h"

#include <stdio.h>

#include <map>

namespace trace_decode {
namespace {

// Turns the words of a capture into records and records into text lines. decode reads one packet
// at a time and keeps a PortState per port, because messages on different ports may interleave; a
// record goes to the output only when it is complete, so the output follows completion and not
// start. Markers open or complete records, data fills them and a flag closes them. words_of
// prepares the input of decode, and format prints one record without needing any other.
struct Packet {
    uint32_t kind, width, trace_id, port, value;
    bool stamped;
    uint64_t stamp;
};

// Values of the two lowest bits of a packet's first word; the four names cover them all, so no
// kind needs rejecting.
constexpr uint32_t kData = 0, kMarker = 1, kFlag = 2, kTrigger = 3;

// What a port has open.
struct PortState {
    enum class Open { None, EventArgs, Message } open = Open::None;
    Record rec;
    // The next data packet carries the context and not payload.
    bool want_context = false;
    // False until the first data packet of an EventArgs record has supplied the event number.
    bool have_id = false;
};

// Lowest byte first: width 2 and value 0x6968 append 0x68, 0x69. The width must not exceed 4, or
// the shift would reach 32; decode rejects such packets beforehand.
void add_bytes(std::vector<uint8_t> &out, const Packet &p) {
    for (uint32_t i = 0; i < p.width; ++i) out.push_back(uint8_t(p.value >> (8 * i)));
}

}  // namespace

bool words_of(const std::vector<uint8_t> &bytes, std::vector<uint32_t> *words) {
    if (bytes.size() % 4 != 0) return false;
    words->clear();
    // The casts come before the shifts because a uint8_t is promoted to int, where a byte of 0x80
    // or more shifted by 24 would not fit.
    for (size_t i = 0; i < bytes.size(); i += 4)
        words->push_back(uint32_t(bytes[i]) | uint32_t(bytes[i + 1]) << 8 | uint32_t(bytes[i + 2]) << 16 |
                         uint32_t(bytes[i + 3]) << 24);
    return true;
}

// *error is written only on a fault, so callers pass in an empty string. A later fault replaces
// the text of an earlier one. A malformed or short packet ends decoding at once, while a cut-off
// message does not.
std::vector<Record> decode(const std::vector<uint32_t> &words, std::string *error) {
    std::vector<Record> out;
    std::map<uint32_t, PortState> ports;
    size_t i = 0;
    auto fail = [&](const std::string &what) {
        if (error) *error = what;
    };
    while (i < words.size()) {
        const uint32_t w0 = words[i];
        Packet p{};
        // For example, 0x28001011 is a marker of width 1 with a stamp, trace id 16 and port 10240.
        p.kind = w0 & 3u;
        p.width = 1u << ((w0 >> 2) & 3u);
        p.stamped = (w0 & 0x10u) != 0;
        p.trace_id = (w0 >> 8) & 0x7Fu;
        p.port = w0 >> 16;
        const size_t need = 2 + (p.stamped ? 2 : 0);
        // Bits 5 to 7 must be zero, and width code 3 would mean 8 bytes, more than the one value
        // word holds.
        if ((w0 & 0xE0u) != 0 || p.width > 4) {
            char b[96];
            snprintf(b, sizeof b, "word %zu (0x%08x) does not begin a packet", i, w0);
            fail(b);
            return out;
        }
        // Checked before the value and stamp words are read; i still points at the packet's first
        // word for the message.
        if (i + need > words.size()) {
            char b[64];
            snprintf(b, sizeof b, "packet at word %zu cut short", i);
            fail(b);
            return out;
        }
        p.value = words[i + 1];
        if (p.stamped) p.stamp = uint64_t(words[i + 2]) | uint64_t(words[i + 3]) << 32;
        // Advanced here because the branches below leave through continue.
        i += need;

        PortState &st = ports[p.port];
        // An unstamped packet leaves the record's time alone, so a record ends up with the time of
        // its last stamped packet.
        auto stamp_into = [&](Record &r) {
            if (p.stamped) {
                r.stamped = true;
                r.stamp = p.stamp;
            }
        };
        // A record of the packet alone (a trigger, a flag outside a message).
        auto emit = [&](Record::Kind kind) {
            Record r;
            r.kind = kind;
            r.port = p.port;
            r.value = p.value;
            stamp_into(r);
            out.push_back(r);
        };
        // Handled before the open state is looked at, so a trigger inside a message neither ends
        // nor changes it.
        if (p.kind == kTrigger) {
            emit(Record::Kind::Trigger);
            continue;
        }
        if (st.open != PortState::Open::None) {
            if (p.kind == kFlag) {
                // The flag's own stamp must go in before the record is copied out; its value is
                // dropped.
                stamp_into(st.rec);
                out.push_back(st.rec);
                st = PortState{};
                continue;
            }
            if (p.kind == kData) {
                if (st.open == PortState::Open::EventArgs) {
                    if (!st.have_id) {
                        st.rec.event = p.value;
                        st.have_id = true;
                    } else {
                        st.rec.args.push_back(p.value);
                    }
                } else if (st.want_context) {
                    st.rec.has_context = true;
                    // The context is the upper half of the word: 1234 << 16 gives 1234.
                    st.rec.context = p.value >> 16;
                    st.want_context = false;
                } else {
                    add_bytes(st.rec.data, p);
                }
                stamp_into(st.rec);
                continue;
            }
            // A marker while a message is open: the open one was cut off.
            char b[96];
            snprintf(b, sizeof b, "message on port %u cut off by a new one", p.port);
            fail(b);
            // The unfinished record is dropped, and control falls through so that this same marker
            // can open the new message.
            st = PortState{};
        }
        if (p.kind == kMarker) {
            Record r;
            r.port = p.port;
            stamp_into(r);
            if ((p.value & 0xFFu) == 0x80u) {
                r.kind = Record::Kind::Event;
                // The number sits above the low byte: 0x6980 is event 105.
                r.event = p.value >> 8;
                out.push_back(r);
            } else if ((p.value & 0xFFFFu) == 0x1010u) {
                // 0x01021010 gives entity 2 and protocol 1. Entity 2 collects argument words,
                // entity 1 expects a context first, and the others go straight to payload.
                r.entity = (p.value >> 16) & 0xFFu;
                r.protocol = p.value >> 24;
                st.rec = r;
                if (r.entity == 2) {
                    st.rec.kind = Record::Kind::EventArgs;
                    st.open = PortState::Open::EventArgs;
                } else {
                    st.rec.kind = Record::Kind::Message;
                    st.open = PortState::Open::Message;
                    st.want_context = r.entity == 1;
                }
            } else {
                r.kind = Record::Kind::Bytes;
                add_bytes(r.data, p);
                out.push_back(r);
            }
            continue;
        }
        if (p.kind == kFlag) {
            emit(Record::Kind::Flag);
            continue;
        }
        // Plain data outside a message: bytes of an entity-0 writer, joined
        // to the bytes just before on the same port.
        if (!out.empty() && out.back().kind == Record::Kind::Bytes && out.back().port == p.port) {
            add_bytes(out.back().data, p);
            stamp_into(out.back());
        } else {
            Record r;
            r.kind = Record::Kind::Bytes;
            r.port = p.port;
            add_bytes(r.data, p);
            stamp_into(r);
            out.push_back(r);
        }
    }
    for (const auto &[port, st] : ports) {
        // Records still open are not returned. Ports come in ascending order, so the highest open
        // one is named.
        if (st.open != PortState::Open::None) {
            char b[64];
            snprintf(b, sizeof b, "message on port %u not closed", port);
            fail(b);
        }
    }
    return out;
}

std::string format(const Record &r) {
    char head[64];
    if (r.stamped)
        snprintf(head, sizeof head, "%.6f port %u", double(r.stamp) / 19200000.0, r.port);
    else
        snprintf(head, sizeof head, "- port %u", r.port);
    std::string s = head;
    char b[64];
    switch (r.kind) {
    case Record::Kind::Event:
        snprintf(b, sizeof b, " event %u", r.event);
        s += b;
        break;
    case Record::Kind::EventArgs:
        snprintf(b, sizeof b, " event %u words", r.event);
        s += b;
        for (uint32_t a : r.args) {
            snprintf(b, sizeof b, " %u", a);
            s += b;
        }
        break;
    case Record::Kind::Message: {
        snprintf(b, sizeof b, " entity %u protocol %u", r.entity, r.protocol);
        s += b;
        if (r.has_context) {
            snprintf(b, sizeof b, " context %u", r.context);
            s += b;
        }
        s += " \"";
        for (uint8_t c : r.data) {
            // Quotes and backslashes are escaped too, so payload cannot be mistaken for the
            // closing quote or an escape.
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
                s += char(c);
            } else {
                snprintf(b, sizeof b, "\\x%02x", c);
                s += b;
            }
        }
        s += "\"";
        break;
    }
    case Record::Kind::Bytes:
        s += " bytes";
        for (uint8_t c : r.data) {
            snprintf(b, sizeof b, " %02x", c);
            s += b;
        }
        break;
    case Record::Kind::Trigger:
        snprintf(b, sizeof b, " trigger 0x%08x", r.value);
        s += b;
        break;
    case Record::Kind::Flag:
        snprintf(b, sizeof b, " flag 0x%08x", r.value);
        s += b;
        break;
    }
    return s;
}

}  // namespace trace_decode
