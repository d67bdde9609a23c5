// The codec's cost per message as a ratio to the plainest form of the same
// work: "x_bytes" is the time to encode a request of 12 serving cells and 10
// observations (or decode an answer of 10 cells) over the time to write (or
// read) the same number of fields, each in whole bytes, measured in the same
// run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "wpn_protocol.h"
#include "smoke_iterations.h"

namespace {

using namespace vemo_wpnwwan;
using Clock = std::chrono::steady_clock;

// One request in two forms: the records the codec encodes, and the list of field widths the plain
// writer walks. The widths are set by hand beside the records, so a change to a count or a field
// needs both changed, or the ratio compares unequal work. They come to 194 fields, or 362 whole
// bytes.
struct Request {
    WpnClientInfo info{};
    WpnServingCellList serving{};
    WpnObservationList observed{};
    std::vector<unsigned> widths;   // the fields in bits, in order

    Request() {
        strcpy(info.swVersion, "GEO 1.0");
        widths = {16, 8, 8, 16, 64, 8};
        // One entry for each character and one for the terminating zero: 8 for "GEO 1.0".
        for (size_t i = 0; i <= strlen(info.swVersion); ++i) widths.push_back(8);
        for (unsigned w : {8, 8, 8, 16, 8, 8}) widths.push_back(w);
        serving.count = 12;
        widths.push_back(8);
        // The i % 2 makes the cells alternate between two areas, 1/4001 and 2/4002, six cells
        // each. That is why two group headers follow in the widths, and then 12 cell ids.
        for (uint32_t i = 0; i < 12; ++i) serving.cells[i] = {7, 262, 1 + i % 2, 4001 + i % 2, 100 + i};
        for (int g = 0; g < 2; ++g)
            for (unsigned w : {8, 16, 16, 16, 8}) widths.push_back(w);
        for (int i = 0; i < 12; ++i) widths.push_back(32);
        observed.count = 10;
        widths.push_back(8);
        for (int g = 0; g < 2; ++g)
            for (unsigned w : {8, 16, 16, 16, 8}) widths.push_back(w);
        for (uint32_t i = 0; i < 10; ++i) {
            WpnObservation &o = observed.records[i];
            // Two areas again, 5/6000 and 6/6001, with five observations each.
            o.cell = {7, 262, 5 + i % 2, 6000 + i % 2, 200 + i};
            o.flags = WPN_OBS_LATITUDE_VALID | WPN_OBS_LONGITUDE_VALID | WPN_OBS_HOR_UNC_VALID;
            o.latitude = 48.1 + i * 0.001;
            o.longitude = 11.5;
            o.horUnc = 100.0f + i;
            for (unsigned w : {32, 8, 24, 24, 8, 8, 8, 8, 8, 8, 8, 16, 8, 32}) widths.push_back(w);
        }
    }
};

// Each field written in whole bytes, most significant first.
size_t writeBytes(const std::vector<unsigned> &widths, uint8_t *out, uint64_t seed) {
    // A width is rounded up to whole bytes, so 1 to 8 bits take one byte and 24 take three. With
    // seed 0 a 24-bit field is written as 00 00 18. Widths must not pass 64, and out must have
    // room for the sum, as nothing here checks it.
    size_t at = 0;
    for (unsigned w : widths) {
        const unsigned n = (w + 7) / 8;
        for (unsigned b = n; b-- > 0;) out[at++] = uint8_t((seed + w) >> (8 * b));
    }
    return at;
}

uint64_t readBytes(const std::vector<unsigned> &widths, const uint8_t *in) {
    // Reads as many bytes as the widths ask for, so the buffer must hold at least their sum. The
    // work depends on the widths alone, not on the bytes read.
    uint64_t sum = 0;
    size_t at = 0;
    for (unsigned w : widths) {
        uint64_t v = 0;
        for (unsigned b = 0; b < (w + 7) / 8; ++b) v = (v << 8) | in[at++];
        sum += v;
    }
    return sum;
}

// A 10-cell answer (two lists of five, each with a position and altitude)
// and its fields' widths.
std::vector<uint8_t> answer(std::vector<unsigned> *widths) {
    std::vector<uint8_t> buffer(512);
    WpnProtocolUtil w;
    wpnBitsInitWriter(&w, buffer.data(), uint32_t(buffer.size()));
    // Writes the field and notes its width in one step, so the list cannot drift from the answer's
    // layout.
    const auto put = [&](uint64_t v, unsigned n) {
        wpnBitsWrite(&w, v, n);
        widths->push_back(n);
    };
    // A placeholder for the total length, which is known only at the end and written over this
    // field by wpnBitsWriteAt.
    put(0, 16);
    put(129, 8);
    put(0, 16);
    put(0x02, 8);
    put(2, 8);
    for (int l = 0; l < 2; ++l) {
        // The list's number fills its four leading fields, so the two lists differ even though
        // both carry the ids 1000 to 1004.
        for (unsigned n : {8, 16, 16, 16}) put(l + 1, n);
        put(5, 8);
        for (int c = 0; c < 5; ++c) {
            put(0x03, 8);
            put(1000 + c, 32);
            put(0x01, 8);
            put(wpnEncodeLatitude(48.1), 24);
            put(wpnEncodeLongitude(11.5), 24);
            put(34, 8);
            put(300, 16);
            wpnBitsAlign(&w);
        }
    }
    // Taken before the length is filled in. The fields add up to 173 bytes: 7 at the front, then
    // two lists of 8 + 5 * 15. The buffer is then cut from 512 to that size, so the decoder is
    // given the exact length.
    const uint32_t used = wpnBitsUsed(&w);
    wpnBitsWriteAt(&w, 0, 0, used, 16);
    buffer.resize(used);
    return buffer;
}

void BM_EncodeRequest(benchmark::State &state) {
    const Request req;
    uint8_t buffer[kWpnRequestBufferSize];
    uint8_t plain[2048];
    double codec = 0, bytes = 0;
    // Each timed stretch covers 2000 messages, which makes the cost of reading the clock
    // negligible. Both stretches run in every pass, so the row's own time is their sum and only
    // x_bytes compares them.
    constexpr int kRounds = 2000;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            WpnProtocolUtil w;
            // Starts the writer at the front of the same buffer again for each message.
            wpnBitsInitWriter(&w, buffer, sizeof buffer);
            const bool ok = wpnEncodeRequest(&w, {uint64_t(i), &req.info, &req.serving, &req.observed});
            benchmark::DoNotOptimize(ok);
            if (!ok) state.SkipWithError("the request did not encode");
        }
        codec += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            const size_t n = writeBytes(req.widths, plain, uint64_t(i));
            benchmark::DoNotOptimize(n);
            benchmark::ClobberMemory();
        }
        bytes += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (bytes > 0) state.counters["x_bytes"] = codec / bytes;
}
BENCHMARK(BM_EncodeRequest)->Iterations(zv_bench::iterations(20))->Unit(benchmark::kMillisecond);

void BM_DecodeTenCells(benchmark::State &state) {
    std::vector<unsigned> widths;
    const std::vector<uint8_t> in = answer(&widths);
    // Any content would do, since the plain reader never looks at the values to decide what to
    // read. It uses 173 of these bytes.
    std::vector<uint8_t> plain(2048, 0x5A);
    WpnServingCellList serving{};
    double codec = 0, bytes = 0;
    constexpr int kRounds = 2000;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            WpnResultRecord r{};
            WpnDecodeOutcome o;
            const bool ok = wpnDecodeResponse(in.data(), uint32_t(in.size()), &serving, &r, &o);
            const uint32_t cells = r.numCells;
            benchmark::DoNotOptimize(cells);
            // The cell count is checked as well, so a decode that stops early cannot pass for a
            // fast one.
            if (!ok || cells != 10) state.SkipWithError("the answer did not decode to 10 cells");
        }
        codec += std::chrono::duration<double>(Clock::now() - t0).count();
        t0 = Clock::now();
        for (int i = 0; i < kRounds; ++i) {
            WpnResultRecord r{};
            const uint64_t sum = readBytes(widths, plain.data());
            // The sum goes out through the record's field, so that the result of the plain reads
            // is used.
            r.numCells = uint32_t(sum);
            const uint32_t cells = r.numCells;
            benchmark::DoNotOptimize(cells);
        }
        bytes += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (bytes > 0) state.counters["x_bytes"] = codec / bytes;
}
BENCHMARK(BM_DecodeTenCells)->Iterations(zv_bench::iterations(20))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
