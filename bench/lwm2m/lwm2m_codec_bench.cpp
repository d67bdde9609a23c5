// The engine's TLV and JSON codecs on a 15-resource instance and a
// 20-instance object, with baselines in the same run: a plain TLV encoder
// and decoder written here from the format, and nlohmann-json writing and
// reading the same JSON documents. Compare each engine row with its
// baseline row of the same payload.
#include <benchmark/benchmark.h>

// Must stand before the include to take effect. Without exceptions the library aborts on an error,
// which is why the decode row asks parse for a discarded value instead.
#define JSON_NOEXCEPTION 1
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "lwm2m_json.h"
#include "lwm2m_tlv.h"

namespace {

// ---- the payloads -------------------------------------------------------

lwm2m_data_t *instance_resources(int *count) {
    *count = 15;
    // The caller owns the array and frees it with lwm2m_data_free and the count. Ids 0 to 4 are
    // strings, 5 to 9 integers, 10 to 12 floats, and 13 and 14 booleans.
    lwm2m_data_t *r = lwm2m_data_new(15);
    for (int i = 0; i < 15; i++) {
        r[i].id = uint16_t(i);
        if (i < 5) {
            const std::string text = "resource text " + std::to_string(i);
            lwm2m_data_encode_string(text.c_str(), &r[i]);
        } else if (i < 10) {
            // Gives 1, 64, 4096, 262144 and 16777216, which the plain encoder writes in 1, 1, 2, 4
            // and 4 bytes, so several integer widths are exercised.
            lwm2m_data_encode_int(int64_t(1) << (6 * (i - 5)), &r[i]);
        } else if (i < 13) {
            lwm2m_data_encode_float(0.5 + i, &r[i]);
        } else {
            lwm2m_data_encode_bool(i & 1, &r[i]);
        }
    }
    return r;
}

// 20 instances of one integer resource each (a JSON answer holds at most
// 1,024 characters).
lwm2m_data_t *object_instances(int *count) {
    *count = 20;
    lwm2m_data_t *inst = lwm2m_data_new(20);
    for (int i = 0; i < 20; i++) {
        // Not freed here: the array hangs on its instance as value.children and is reached through
        // it from then on.
        lwm2m_data_t *res = lwm2m_data_new(1);
        res[0].id = 1;
        lwm2m_data_encode_int(1000 + i, &res[0]);
        inst[i].id = uint16_t(i);
        lwm2m_data_encode_children(res, 1, &inst[i]);
    }
    return inst;
}

// Holds the records without a destructor, so a copy shares them. Whoever calls payload must free
// the records exactly once with the count kept here.
struct Payload {
    lwm2m_uri_t uri;
    int count;
    lwm2m_data_t *records;
};

// 0 selects the single instance, and any other number the object. The URI must go as deep as the
// records do: with an instance the records are resources, without one they are instances holding
// resources.
Payload payload(int which) {
    Payload p{};
    if (which == 0) {
        p.uri = {LWM2M_URI_HAS_OBJECT | LWM2M_URI_HAS_INSTANCE, 3, 0, 0, 0};
        p.records = instance_resources(&p.count);
    } else {
        p.uri = {LWM2M_URI_HAS_OBJECT, 3, 0, 0, 0};
        p.records = object_instances(&p.count);
    }
    return p;
}

const char *label(int which) { return which == 0 ? "instance of 15 resources" : "object of 20 instances"; }

// ---- baseline: TLV from the format ---------------------------------------

void plain_header(std::vector<uint8_t> &out, unsigned kind, uint16_t id, size_t len) {
    // First byte: kind in the top two bits, 0x20 for a two-byte id, the number of length bytes in
    // bits 3 and 4, and a length below 8 in the low three bits. A 15-byte string resource with id
    // 0 gets C8 00 0F, while a one-byte value with id 5 gets C1 05.
    uint8_t b0 = uint8_t(kind << 6);
    // Two id bytes and three length bytes at most.
    uint8_t rest[5];
    size_t n = 0;
    if (id > 0xFF) {
        b0 |= 0x20;
        rest[n++] = uint8_t(id >> 8);
    }
    rest[n++] = uint8_t(id);
    if (len < 8) {
        b0 |= uint8_t(len);
    } else {
        // Three bytes is the widest length the two bits can announce, so len must stay below
        // 0x1000000.
        const unsigned w = len < 0x100 ? 1 : len < 0x10000 ? 2 : 3;
        b0 |= uint8_t(w << 3);
        for (unsigned i = w; i-- > 0;) rest[n++] = uint8_t(len >> (8 * i));
    }
    out.push_back(b0);
    out.insert(out.end(), rest, rest + n);
}

void plain_value(std::vector<uint8_t> &v, const lwm2m_data_t &d) {
    switch (d.type) {
    case LWM2M_TYPE_STRING:
    case LWM2M_TYPE_OPAQUE:
        v.insert(v.end(), d.value.buffer.data, d.value.buffer.data + d.value.buffer.length);
        break;
    case LWM2M_TYPE_INTEGER: {
        const int64_t x = d.value.integer;
        // Picks the narrowest of 1, 2, 4 or 8 bytes that gives the same number back after sign
        // extension: 64 takes one, 1000 takes two (03 E8), 262144 takes four.
        const int n = x == int8_t(x) ? 1 : x == int16_t(x) ? 2 : x == int32_t(x) ? 4 : 8;
        for (int i = n; i-- > 0;) v.push_back(uint8_t(uint64_t(x) >> (8 * i)));
        break;
    }
    case LWM2M_TYPE_FLOAT: {
        uint64_t bits;
        // Copied bit by bit so the double can be shifted out most significant byte first. Floats
        // always take 8 bytes, even where 4 would be exact.
        std::memcpy(&bits, &d.value.real, 8);
        for (int i = 8; i-- > 0;) v.push_back(uint8_t(bits >> (8 * i)));
        break;
    }
    default:
        v.push_back(d.value.boolean);
    }
}

void plain_encode(std::vector<uint8_t> &out, int count, const lwm2m_data_t *records) {
    for (int i = 0; i < count; i++) {
        const lwm2m_data_t &d = records[i];
        // The header carries the value's length and comes first, so the value is built aside and
        // appended after it. The first instance of the object becomes 04 00 C2 01 03 E8: a
        // four-byte instance 0 around resource 1 with value 1000.
        std::vector<uint8_t> v;
        if (d.type == LWM2M_TYPE_OBJECT_INSTANCE) {
            plain_encode(v, int(d.value.children.count), d.value.children.array);
            plain_header(out, 0, d.id, v.size());
        } else {
            plain_value(v, d);
            plain_header(out, 3, d.id, v.size());
        }
        out.insert(out.end(), v.begin(), v.end());
    }
}

// Describes where a value lies without copying it. The offset counts from the start of the buffer
// given to that plain_decode call, so a child's offset is relative to its parent's value, not to
// the whole message.
struct PlainElement {
    unsigned kind;
    uint16_t id;
    size_t at, len;
    std::vector<PlainElement> children;
};

bool plain_decode(const uint8_t *p, size_t n, std::vector<PlainElement> &out) {
    // Returns false at the first element that does not fit, leaving in out those already read.
    // Empty input gives true and no elements.
    size_t pos = 0;
    while (pos < n) {
        if (n - pos < 2) return false;
        const uint8_t b0 = p[pos];
        // Sizes come from the first byte alone, so the whole header can be checked against the
        // remaining bytes before any of it is read. For 04 00 C2 01 03 E8 the id takes one byte,
        // no length bytes follow, and the head is 2.
        const size_t idn = b0 & 0x20 ? 2 : 1, lenn = (b0 >> 3) & 3, head = 1 + idn + lenn;
        if (n - pos < head) return false;
        PlainElement e{unsigned(b0 >> 6), uint16_t(idn == 2 ? p[pos + 1] << 8 | p[pos + 2] : p[pos + 1]), 0, 0, {}};
        size_t len = lenn == 0 ? b0 & 7 : 0;
        for (size_t i = 0; i < lenn; i++) len = len << 8 | p[pos + 1 + idn + i];
        // Compares with what is left after the header. The subtraction cannot wrap, because the
        // check above has shown that the header fits.
        if (n - pos - head < len) return false;
        e.at = pos + head;
        e.len = len;
        // Kinds 0 and 2 contain further elements, and the others hold plain values. Each level
        // consumes at least two header bytes, so the nesting is bounded by the input's length.
        if ((e.kind == 0 || e.kind == 2) && !plain_decode(p + e.at, len, e.children)) return false;
        out.push_back(std::move(e));
        pos += head + len;
    }
    return true;
}

// ---- baseline: the same JSON through nlohmann-json ------------------------

nlohmann::json plain_json(const Payload &p) {
    // Each resource becomes one entry with its name under "n" and its value under "sv", "v" or
    // "bv" according to type. Objects keep their keys sorted, so members are written in
    // alphabetical order.
    nlohmann::json e = nlohmann::json::array();
    const auto add = [&](const std::string &name, const lwm2m_data_t &d) {
        nlohmann::json entry = {{"n", name}};
        switch (d.type) {
        case LWM2M_TYPE_STRING:
            entry["sv"] = std::string(d.value.buffer.data, d.value.buffer.data + d.value.buffer.length);
            break;
        case LWM2M_TYPE_INTEGER:
            entry["v"] = d.value.integer;
            break;
        case LWM2M_TYPE_FLOAT:
            entry["v"] = d.value.real;
            break;
        default:
            entry["bv"] = d.value.boolean != 0;
        }
        e.push_back(std::move(entry));
    };
    for (int i = 0; i < p.count; i++) {
        const lwm2m_data_t &d = p.records[i];
        if (d.type == LWM2M_TYPE_OBJECT_INSTANCE) {
            // Instances are flattened: resource 1 of instance 7 is named "7/1", which completes
            // the base name "/3/".
            for (uint32_t k = 0; k < d.value.children.count; k++)
                add(std::to_string(d.id) + "/" + std::to_string(d.value.children.array[k].id), d.value.children.array[k]);
        } else {
            add(std::to_string(d.id), d);
        }
    }
    // The base names are fixed text and must match the object and instance numbers set in payload.
    return {{"bn", p.uri.flag & LWM2M_URI_HAS_INSTANCE ? "/3/0/" : "/3/"}, {"e", std::move(e)}};
}

// ---- the rows ---------------------------------------------------------------

void EngineTlvEncode(benchmark::State &state) {
    Payload p = payload(int(state.range(0)));
    for (auto _ : state) {
        // Allocated by the serializer and freed inside the loop, so the row includes that memory
        // work, just as the plain row includes its vectors.
        uint8_t *out = nullptr;
        const int n = tlv_serialize(0, p.count, p.records, &out);
        benchmark::DoNotOptimize(n);
        lwm2m_free(out);
    }
    state.SetLabel(label(int(state.range(0))));
    lwm2m_data_free(p.count, p.records);
}

void PlainTlvEncode(benchmark::State &state) {
    Payload p = payload(int(state.range(0)));
    for (auto _ : state) {
        std::vector<uint8_t> out;
        plain_encode(out, p.count, p.records);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(label(int(state.range(0))));
    lwm2m_data_free(p.count, p.records);
}

std::vector<uint8_t> tlv_of(int which) {
    // Both TLV decode rows read bytes written by the engine's encoder, so they work on identical
    // input. The bytes are copied into the vector before the engine's buffer and the records are
    // freed.
    Payload p = payload(which);
    uint8_t *out = nullptr;
    const int n = tlv_serialize(0, p.count, p.records, &out);
    std::vector<uint8_t> v(out, out + n);
    lwm2m_free(out);
    lwm2m_data_free(p.count, p.records);
    return v;
}

void EngineTlvDecode(benchmark::State &state) {
    const auto wire = tlv_of(int(state.range(0)));
    for (auto _ : state) {
        lwm2m_data_t *r = nullptr;
        const int n = tlv_parse(wire.data(), wire.size(), &r);
        if (n <= 0) state.SkipWithError("payload refused");
        // The parsed tree is freed in the loop with the count tlv_parse returned, so decoding and
        // release are timed together.
        lwm2m_data_free(n, r);
    }
    state.SetLabel(label(int(state.range(0))));
}

void PlainTlvDecode(benchmark::State &state) {
    const auto wire = tlv_of(int(state.range(0)));
    for (auto _ : state) {
        std::vector<PlainElement> out;
        if (!plain_decode(wire.data(), wire.size(), out)) state.SkipWithError("payload refused");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(label(int(state.range(0))));
}

void EngineJsonEncode(benchmark::State &state) {
    Payload p = payload(int(state.range(0)));
    for (auto _ : state) {
        uint8_t *out = nullptr;
        const int n = json_serialize(&p.uri, p.count, p.records, &out);
        if (n <= 0) state.SkipWithError("answer refused");
        lwm2m_free(out);
    }
    state.SetLabel(label(int(state.range(0))));
    lwm2m_data_free(p.count, p.records);
}

void NlohmannJsonEncode(benchmark::State &state) {
    Payload p = payload(int(state.range(0)));
    for (auto _ : state) {
        // The document tree is built from the records in every pass, because the engine's row
        // starts from the same records too.
        const std::string text = plain_json(p).dump();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(label(int(state.range(0))));
    lwm2m_data_free(p.count, p.records);
}

std::string json_of(const Payload &p) {
    uint8_t *out = nullptr;
    const int n = json_serialize(&p.uri, p.count, p.records, &out);
    // A refused serialization gives an empty string rather than a negative length.
    std::string s(out, out + (n > 0 ? n : 0));
    lwm2m_free(out);
    return s;
}

void EngineJsonDecode(benchmark::State &state) {
    Payload p = payload(int(state.range(0)));
    const std::string doc = json_of(p);
    for (auto _ : state) {
        lwm2m_data_t *r = nullptr;
        // The URI is the one the document was written for, so p is kept until after the loop
        // although its records are no longer read.
        const int n = json_parse(&p.uri, reinterpret_cast<const uint8_t *>(doc.data()), doc.size(), &r);
        if (n <= 0) state.SkipWithError("document refused");
        lwm2m_data_free(n, r);
    }
    state.SetLabel(label(int(state.range(0))));
    lwm2m_data_free(p.count, p.records);
}

void NlohmannJsonDecode(benchmark::State &state) {
    Payload p = payload(int(state.range(0)));
    const std::string doc = json_of(p);
    for (auto _ : state) {
        // Parsed and walked into names and values, as a reader must.
        const nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
        size_t names = 0;
        // The name is taken by reference, so walking the entries adds no string copies to the
        // parse.
        for (const auto &e : j["e"]) names += e["n"].get_ref<const std::string &>().size();
        benchmark::DoNotOptimize(names);
    }
    state.SetLabel(label(int(state.range(0))));
    lwm2m_data_free(p.count, p.records);
}

}  // namespace

// The argument goes to payload and label: 0 for the instance, 1 for the object. Each engine row is
// registered next to its baseline, so the pairs appear together in the output.
BENCHMARK(EngineTlvEncode)->Arg(0)->Arg(1);
BENCHMARK(PlainTlvEncode)->Arg(0)->Arg(1);
BENCHMARK(EngineTlvDecode)->Arg(0)->Arg(1);
BENCHMARK(PlainTlvDecode)->Arg(0)->Arg(1);
BENCHMARK(EngineJsonEncode)->Arg(0)->Arg(1);
BENCHMARK(NlohmannJsonEncode)->Arg(0)->Arg(1);
BENCHMARK(EngineJsonDecode)->Arg(0)->Arg(1);
BENCHMARK(NlohmannJsonDecode)->Arg(0)->Arg(1);
