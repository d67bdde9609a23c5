// The GNSS listener test module (gnss_listener_program.h).
#include "gnss_listener_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "my_module_layout.h"
#include "sim_module_rt.h"

namespace {

using namespace my_module;

// Runs a listening session on two module threads: gnss_listener_main on the start thread, and
// gnss_listener_on_message on the callback thread, once per posted message. The handler checks
// each NMEA batch and appends it to g_batches, while the start function polls g_fixes until enough
// batches came or the time ran out. g_mu guards the text and both counters. The report file is
// written only after session and handler are stopped, through fixed buffers in the module's own
// data area.
constexpr uint32_t kFidFirst = 0x20000;
constexpr uint32_t kCloseGps = 101, kGpsStart = 103, kMsgHandler = 161, kMsgHandlerStop = 162, kUptimeMs = 362;
constexpr uint32_t kNmeaMsg = 18, kNmeaPayload = 762, kNmeaText = 760;
constexpr uint32_t kBoundSeconds = 120;

// Data area layout (past the image's initialised data).
constexpr uint32_t kFileVa = kScratch, kWordsVa = kScratch + 0x40, kFdVa = kScratch + 0x60,
                   kCountVa = kScratch + 0x64, kChunkVa = kScratch + 0x80;
constexpr uint32_t kChunkBytes = 128;

std::mutex g_mu;
std::string g_batches;   // as written to the file
uint32_t g_fixes = 0, g_faults = 0;

int32_t call(uint32_t id, uint32_t word1, uint32_t word2, uint32_t words) {
    // Ids are offsets from kFidFirst: 161 goes out as 0x20000 + 161 = 131233. For the file calls,
    // words is the module address of a block with the remaining arguments.
    return module_call(kFidFirst + id, word1, word2, words);
}

// Upper case only, so a checksum written "4a" makes its sentence malformed.
bool hex_digit(char c, uint32_t *v) {
    if (c >= '0' && c <= '9') *v = uint32_t(c - '0');
    else if (c >= 'A' && c <= 'F') *v = uint32_t(c - 'A' + 10);
    else return false;
    return true;
}

// Whole "$BODY*HH\r\n" sentences with their checksums: how many, or -1.
int sentences(const std::string &text) {
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        // The shortest sentence accepted is "$*HH", so end - 3 cannot fall before the '$'.
        if (end == std::string::npos || text[at] != '$' || end < at + 4 || text[end - 3] != '*') return -1;
        uint8_t sum = 0;
        // XOR of the bytes between '$' and '*': "$A*41\r\n" sums to 0x41 and matches hi 4, lo 1.
        for (size_t i = at + 1; i < end - 3; ++i) sum = uint8_t(sum ^ uint8_t(text[i]));
        uint32_t hi = 0, lo = 0;
        if (!hex_digit(text[end - 2], &hi) || !hex_digit(text[end - 1], &lo) || sum != uint8_t(hi * 16 + lo))
            return -1;
        ++n;
        at = end + 2;
    }
    return n;
}

// A GGA sentence of fix quality other than 0.
bool has_fix(const std::string &text) {
    for (size_t at = text.find("GGA,"); at != std::string::npos; at = text.find("GGA,", at + 4)) {
        size_t field = at;
        // Six commas on from "GGA" lies the quality field: time, latitude, N/S, longitude and E/W
        // come before it. An empty field, where a comma follows at once, is no fix.
        for (int i = 0; i < 6 && field != std::string::npos; ++i) field = text.find(',', field + 1);
        if (field != std::string::npos && field + 1 < text.size() && text[field + 1] != '0' &&
            text[field + 1] != ',')
            return true;
    }
    return false;
}

void write_file(const std::string &text) {
    module_write(kFileVa, GNSS_LISTENER_FILE, sizeof GNSS_LISTENER_FILE);
    const uint32_t create[1] = {3};
    module_write(kWordsVa, create, sizeof create);
    if (call(62, kFdVa, kFileVa, kWordsVa) != 0) return;
    const uint32_t fd = module_read32(kFdVa);
    // 300 bytes go out as 128, 128 and 44, since kChunkVa holds one chunk at a time.
    for (size_t at = 0; at < text.size(); at += kChunkBytes) {
        const uint32_t n = uint32_t(std::min<size_t>(kChunkBytes, text.size() - at));
        module_write(kChunkVa, text.data() + at, n);
        module_write32(kCountVa, n);
        const uint32_t words[2] = {kCountVa, fd};
        module_write(kWordsVa, words, sizeof words);
        if (call(65, kChunkVa, 1, kWordsVa) != 0) break;
    }
    call(63, fd, 0, 0);
}

}  // namespace

uint32_t gnss_listener_on_message(const uint32_t *args, uint32_t count) {
    if (count < 3 || args[0] != kNmeaMsg) return 0;
    const uint32_t va = args[1], length = args[2];
    uint16_t n = 0;
    if (length == kNmeaPayload && va != 0) module_read(va, &n, sizeof n);
    // The payload is a 16-bit length and up to 760 text bytes (2 + 760 = 762). A wrong size, null
    // address or larger length leaves text empty, which counts as a fault below.
    std::string text(n <= kNmeaText ? n : 0, '\0');
    if (!text.empty()) module_read(va + 2, text.data(), uint32_t(text.size()));
    const uint32_t now = uint32_t(call(kUptimeMs, 0, 0, 0));
    char head[64];
    std::snprintf(head, sizeof head, "batch %u %u %u\n", unsigned(now), unsigned(va), unsigned(text.size()));
    std::lock_guard<std::mutex> g(g_mu);
    if (text.empty() || sentences(text) <= 0) ++g_faults;
    if (has_fix(text)) ++g_fixes;
    g_batches += head;
    g_batches += text;
    return 0;
}

uint32_t gnss_listener_main(const uint32_t *, uint32_t) {
    call(kMsgHandler, kOnCallback, kOnCallback, 0);
    const int32_t first = call(kGpsStart, 1, 1000, 0), second = call(kGpsStart, 1, 1000, 0);
    // 1,200 rounds of 10 ticks are 12,000 ticks, two minutes at 100 ticks a second. The lock ends
    // before each sleep so that the handler can get in.
    for (uint32_t waited = 0; waited < kBoundSeconds * 10; ++waited) {
        {
            std::lock_guard<std::mutex> g(g_mu);
            if (g_fixes >= GNSS_LISTENER_FIXES) break;
        }
        module_call(SIM_MODULE_REQ_SLEEP, 10, 0, 0);
    }
    call(kCloseGps, 0, 0, 0);
    // The batch the stop posts, then no more.
    module_call(SIM_MODULE_REQ_SLEEP, 50, 0, 0);
    call(kMsgHandlerStop, 0, 0, 0);
    std::string out = "start " + std::to_string(first) + " " + std::to_string(second) + "\n";
    {
        std::lock_guard<std::mutex> g(g_mu);
        out += g_batches;
        out += "faults " + std::to_string(g_faults) + "\n";
    }
    out += "end\n";
    write_file(out);
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 100, 0, 0);
}
