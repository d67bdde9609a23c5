// The pcap file format both captures of the simulated host write: the file
// header, the per-packet record header, and time stamps from the chip's
// 19.2 MHz counter.
#pragma once

#include <stdint.h>
#include <stdio.h>

namespace sim_usb_host::pcap {

constexpr uint32_t kMagic = 0xA1B2C3D4u;   // microsecond time stamps
constexpr uint64_t kCountsPerSecond = 19200000;

struct FileHeader {
    uint32_t magic;
    uint16_t major, minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t network;
};
static_assert(sizeof(FileHeader) == 24, "pcap file header");

struct Record {
    uint32_t ts_sec, ts_usec, incl_len, orig_len;
};
static_assert(sizeof(Record) == 16, "pcap record header");

inline uint32_t seconds(uint64_t counts) { return uint32_t(counts / kCountsPerSecond); }
inline uint32_t microseconds(uint64_t counts) {
    return uint32_t(counts % kCountsPerSecond * 1000000 / kCountsPerSecond);
}

// Writes the file header of a capture of the given link type.
inline void write_file_header(FILE *f, uint32_t snaplen, uint32_t link) {
    const FileHeader h = {kMagic, 2, 4, 0, 0, snaplen, link};
    fwrite(&h, sizeof h, 1, f);
}

}  // namespace sim_usb_host::pcap
