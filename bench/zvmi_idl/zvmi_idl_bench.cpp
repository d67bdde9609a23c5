// The encoding engine: encode and decode rates of the subsystem-event
// request and of a message with a 32-element array and a string, each as a
// ratio to a hand-written TLV encoder or decoder of the same message
// measured in the same run ("x_hand": how many times slower the
// table-driven engine is).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "zvmi_idl.h"

namespace {

// ---- the messages and their tables ---------------------------------------------------

struct ssr_req {
    // The engine reaches these fields only through kSsr and sizeof, so reordering or resizing one
    // means changing that table too. With 4-byte alignment name is at 4, event at 20, value_valid
    // at 24 and value at 28.
    uint32_t name_len;
    uint8_t name[15];
    uint32_t event;
    // Says whether value is present: zero makes hand_encode leave the 0x10 TLV out, and
    // hand_decode sets it to 1 when it meets one.
    uint8_t value_valid;
    uint32_t value;
};

// The offsets are fixed by kArray: str fills bytes 0 to 32, three bytes of padding follow, n sits
// at 36 and values at 40, which puts the count 4 back from the array.
struct array_msg {
    char str[33];
    uint32_t n;
    uint16_t values[32];
};

const uint8_t kSsr[] = {0x01, 0x50, 0x04, 0x0F, 0x04, 0x02, 0x02, 0x14, 0xC4, 0x10, 0x02, 0x1C};
const uint8_t kArray[] = {0x01, 0x56, 0x00, 0x20,          // string at 0, at most 32
                          0x82, 0x51, 0x28, 0x20, 0x04};   // u16 array at 40, at most 32, count 4 back
const zvmi_idl_message_table_entry kMessages[] = {{sizeof(ssr_req), kSsr}, {sizeof(array_msg), kArray}};
// Declared ahead of its definition because kRefs needs its address while kTable's own initializer
// needs kRefs.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 2, 1, nullptr, kMessages, kRefs, nullptr};
const zvmi_idl_service_message_table_entry kRequests[] = {{1, 0, 33}, {2, 1, 100}};
const zvmi_idl_service_object kService = {6, 1, 0x7E1, 100, {2, 0, 0}, {kRequests, nullptr, nullptr},
                                          &kTable, 0, nullptr};

// ---- the same by hand -----------------------------------------------------------------

uint8_t *tlv(uint8_t *p, uint8_t type, uint16_t len) {
    // Type, then the length low byte first: 16 is written as 0x10, 0x00. The returned pointer is
    // where the value goes.
    p[0] = type;
    p[1] = uint8_t(len);
    p[2] = uint8_t(len >> 8);
    return p + 3;
}

// The caller keeps name_len within 15 and gives enough room. With the message of make_ssr the TLVs
// take 19, 7 and 7 bytes, 33 in all.
uint32_t hand_encode(const ssr_req &r, uint8_t *out) {
    uint8_t *p = tlv(out, 0x01, uint16_t(1 + r.name_len));
    *p++ = uint8_t(r.name_len);
    std::memcpy(p, r.name, r.name_len);
    p = tlv(p + r.name_len, 0x02, 4);
    std::memcpy(p, &r.event, 4);
    p += 4;
    if (r.value_valid) {
        p = tlv(p, 0x10, 4);
        std::memcpy(p, &r.value, 4);
        p += 4;
    }
    return uint32_t(p - out);
}

uint32_t hand_encode(const array_msg &m, uint8_t *out) {
    const uint16_t len = uint16_t(std::strlen(m.str));
    uint8_t *p = tlv(out, 0x01, len);
    // The terminator is not sent; the TLV's length alone ends the string.
    std::memcpy(p, m.str, len);
    // One count byte precedes the elements, so 32 values give a length of 1 + 64 = 65.
    p = tlv(p + len, 0x02, uint16_t(1 + 2 * m.n));
    *p++ = uint8_t(m.n);
    std::memcpy(p, m.values, 2 * m.n);
    return uint32_t(p + 2 * m.n - out);
}

bool hand_decode(const uint8_t *in, uint32_t n, ssr_req *r) {
    // Clearing first leaves value_valid at 0 when the message has no 0x10 TLV.
    std::memset(r, 0, sizeof *r);
    for (uint32_t at = 0; at < n;) {
        if (n - at < 3) return false;
        const uint8_t type = in[at];
        const uint32_t len = uint32_t(in[at + 1] | in[at + 2] << 8);
        const uint8_t *v = in + at + 3;
        // Moved past the whole TLV before its value is read, so one check catches a length running
        // beyond the input, and a type not handled below is simply skipped.
        at += 3 + len;
        if (at > n) return false;
        if (type == 0x01) {
            // The length is tested before v[0] is read. The count must fit name and agree with the
            // TLV: 15 characters need a length of exactly 16.
            if (len < 1 || v[0] > 15 || len != 1u + v[0]) return false;
            r->name_len = v[0];
            std::memcpy(r->name, v + 1, v[0]);
        } else if (type == 0x02 && len == 4) {
            std::memcpy(&r->event, v, 4);
        } else if (type == 0x10 && len == 4) {
            r->value_valid = 1;
            std::memcpy(&r->value, v, 4);
        }
    }
    return true;
}

bool hand_decode(const uint8_t *in, uint32_t n, array_msg *m) {
    std::memset(m, 0, sizeof *m);
    for (uint32_t at = 0; at < n;) {
        if (n - at < 3) return false;
        const uint8_t type = in[at];
        const uint32_t len = uint32_t(in[at + 1] | in[at + 2] << 8);
        const uint8_t *v = in + at + 3;
        at += 3 + len;
        if (at > n) return false;
        if (type == 0x01) {
            // At most 32 of str's 33 bytes are filled, so the zero from the memset still
            // terminates it.
            if (len > 32) return false;
            std::memcpy(m->str, v, len);
        } else if (type == 0x02) {
            if (len < 1 || v[0] > 32 || len != 1u + 2u * v[0]) return false;
            m->n = v[0];
            std::memcpy(m->values, v + 1, 2 * m->n);
        }
    }
    return true;
}

// ---- the runs ----------------------------------------------------------------------------

constexpr int kBatch = 256;

template <typename F>
double seconds(F f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

ssr_req make_ssr() {
    ssr_req r{};
    r.name_len = 15;
    // Exactly 15 characters, filling name with no terminator; name_len carries the length.
    std::memcpy(r.name, "subsystem-event", 15);
    r.event = 0x12345678;
    r.value_valid = 1;
    r.value = 42;
    return r;
}

array_msg make_array() {
    array_msg m{};
    // 32 characters and the terminator fill str exactly; a longer text would overrun it.
    std::strcpy(m.str, "thirty-two characters of text!!!");
    m.n = 32;
    for (uint16_t i = 0; i < 32; ++i) m.values[i] = uint16_t(i * 1000);
    return m;
}

// Runs the engine's operation and the hand-written one kBatch times each per
// iteration; the iteration's time is the engine's.
template <typename Engine, typename Hand>
void compare(benchmark::State &state, Engine engine, Hand hand) {
    // Totals over the whole run, with the two batches alternating in each iteration, so that a
    // change in the machine's speed tends to touch both sides of the ratio.
    double engine_s = 0, hand_s = 0;
    for (auto _ : state) {
        const double e = seconds([&] {
            for (int i = 0; i < kBatch; ++i) engine();
        });
        state.SetIterationTime(e);
        engine_s += e;
        hand_s += seconds([&] {
            for (int i = 0; i < kBatch; ++i) hand();
        });
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["x_hand"] = hand_s > 0 ? engine_s / hand_s : 0;
}

// The type of msg picks the hand_encode overload, but nothing ties it to id: callers must pair 1
// with ssr_req and 2 with array_msg.
template <typename Msg>
void encode(benchmark::State &state, uint16_t id, const Msg &msg) {
    uint8_t out[128];
    uint32_t n = 0;
    compare(
        state,
        [&] {
            zvmi_idl_message_encode(&kService, 0, id, &msg, sizeof msg, out, sizeof out, &n);
            benchmark::DoNotOptimize(out);
        },
        [&] {
            n = hand_encode(msg, out);
            benchmark::DoNotOptimize(out);
        });
    // Both encoders store their length in n and the hand-written one runs last, so this is its
    // count, 33 or 103 bytes for the messages used here.
    state.counters["bytes"] = n;
}

template <typename Msg>
void decode(benchmark::State &state, uint16_t id, const Msg &msg) {
    uint8_t wire[128];
    uint32_t n = 0;
    // Encoded once, outside the timed part, so both decoders read the same bytes.
    zvmi_idl_message_encode(&kService, 0, id, &msg, sizeof msg, wire, sizeof wire, &n);
    Msg back;
    compare(
        state,
        [&] {
            zvmi_idl_message_decode(&kService, 0, id, wire, n, &back, sizeof back);
            benchmark::DoNotOptimize(&back);
        },
        [&] {
            hand_decode(wire, n, &back);
            benchmark::DoNotOptimize(&back);
        });
}

void BM_EncodeSubsystemEvent(benchmark::State &s) { encode(s, 1, make_ssr()); }
void BM_DecodeSubsystemEvent(benchmark::State &s) { decode(s, 1, make_ssr()); }
void BM_EncodeArray32AndString(benchmark::State &s) { encode(s, 2, make_array()); }
void BM_DecodeArray32AndString(benchmark::State &s) { decode(s, 2, make_array()); }
// The time reported is the engine's (a batch of 256 messages per iteration).
BENCHMARK(BM_EncodeSubsystemEvent)->UseManualTime();
BENCHMARK(BM_DecodeSubsystemEvent)->UseManualTime();
BENCHMARK(BM_EncodeArray32AndString)->UseManualTime();
BENCHMARK(BM_DecodeArray32AndString)->UseManualTime();

}  // namespace
