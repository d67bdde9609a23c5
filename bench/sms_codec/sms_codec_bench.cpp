// The short-message codec beside its baseline in the same run: encoding
// and decoding a 160-character 7-bit message and a 70-character UCS2
// message, against hex2str of the same number of bytes (the cheapest pass
// every PDU takes on its way to or from the modem). Compare the rows'
// times as ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "blv_sms_codec.h"
#include "memheap.h"

namespace {

std::string groups(size_t n, bool ucs2) {
    std::string out;
    char g[5];
    for (size_t i = 0; i < n; ++i) {
        const unsigned c = ucs2 ? 0x4E00u + unsigned(i) : unsigned('A' + i % 26);
        snprintf(g, sizeof g, "%04X", c);
        out += g;
    }
    return out;
}

struct Case {
    uint32_t alphabet;
    int chars;
};
constexpr Case kGsm7{SMS_ALPHABET_GSM7, 160};
constexpr Case kUcs2{SMS_ALPHABET_UCS2, 70};

// The DELIVER PDU of the same text: the SUBMIT's user data behind a
// DELIVER head, so both directions carry the same octets.
std::string deliver_of(const std::string &submit) {
    // SUBMIT: 00 11 00, address length, type, digits, 00, DCS, AA, UDL, UD.
    const size_t number_end = 6 + 4 + 2 * ((std::stoul(submit.substr(6, 2), nullptr, 16) + 1) / 2);
    const std::string dcs = submit.substr(number_end + 2, 2);
    const std::string rest = submit.substr(number_end + 6);   // UDL and user data
    return "0004" + submit.substr(6, number_end - 6) + "00" + dcs + "42103020100000" + rest;
}

void BM_Encode(benchmark::State &state, Case c) {
    const std::string text = groups(size_t(c.chars), c.alphabet == SMS_ALPHABET_UCS2);
    size_t octets = 0;
    for (auto _ : state) {
        // A const pointer: the library's read-write form of DoNotOptimize
        // lets this compiler, under the address sanitizer, hand back the
        // variable's own address as its value.
        char *const pdu = text2pdu(SMS_FLAGS(0, c.alphabet), c.chars, "+4930123456", text.c_str());
        benchmark::DoNotOptimize(pdu);
        octets = strlen(pdu) / 2;
        sys_free(pdu);
    }
    state.counters["octets"] = double(octets);
}

void BM_Decode(benchmark::State &state, Case c) {
    const std::string text = groups(size_t(c.chars), c.alphabet == SMS_ALPHABET_UCS2);
    char *submit = text2pdu(SMS_FLAGS(0, c.alphabet), c.chars, "+4930123456", text.c_str());
    const std::string pdu = deliver_of(submit);
    sys_free(submit);
    auto record = std::make_unique<sms_data>();
    for (auto _ : state) benchmark::DoNotOptimize(pdu2text(record.get(), pdu.c_str()));
    state.counters["octets"] = double(pdu.size() / 2);
}

// The baseline: hex2str over as many bytes as the codec's PDU holds.
void BM_Hex2str(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    std::string bytes(n, '\x5A'), text(2 * n + 1, '\0');
    for (auto _ : state) {
        hex2str(text.data(), reinterpret_cast<const uint8_t *>(bytes.data()), int(n));
        benchmark::DoNotOptimize(text.data());
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Encode, gsm7_160, kGsm7);
BENCHMARK_CAPTURE(BM_Decode, gsm7_160, kGsm7);
BENCHMARK(BM_Hex2str)->Arg(154);   // the 160-character 7-bit SUBMIT
BENCHMARK_CAPTURE(BM_Encode, ucs2_70, kUcs2);
BENCHMARK_CAPTURE(BM_Decode, ucs2_70, kUcs2);
BENCHMARK(BM_Hex2str)->Arg(154);   // the 70-character UCS2 SUBMIT
