/*
 * A capture of USB transfers in pcap form with the usbmon header (link
 * type 220, the 64-byte "mmapped" header): one submission and one
 * completion record per transfer, as a host's monitor writes them.
 */
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdio.h>

#include <span>
#include <string>

namespace sim_usb_host {

// usbmon transfer types and statuses.
enum : uint8_t { USBMON_ISO = 0, USBMON_INTERRUPT = 1, USBMON_CONTROL = 2, USBMON_BULK = 3 };
constexpr int32_t kUsbmonInProgress = -115;   // a submission
constexpr int32_t kUsbmonStall = -32;
constexpr int32_t kUsbmonCancelled = -2;
constexpr int32_t kUsbmonNoDevice = -71;

struct UsbmonHeader {
    uint64_t id;
    uint8_t type;          // 'S' submission, 'C' completion
    uint8_t xfer_type;
    uint8_t epnum;         // bit 7: IN
    uint8_t devnum;
    uint16_t busnum;
    int8_t flag_setup;     // 0: set-up packet present; '-' otherwise
    int8_t flag_data;      // 0: data present; '<' or '>' otherwise
    int64_t ts_sec;
    int32_t ts_usec;
    int32_t status;
    uint32_t length;       // the transfer's (asked or moved) length
    uint32_t len_cap;      // bytes captured after the header
    uint8_t setup[8];
    int32_t interval;
    int32_t start_frame;
    uint32_t xfer_flags;
    uint32_t ndesc;
};
static_assert(sizeof(UsbmonHeader) == 64, "the usbmon header is 64 bytes");
static_assert(offsetof(UsbmonHeader, ts_sec) == 16 && offsetof(UsbmonHeader, status) == 28 &&
                  offsetof(UsbmonHeader, setup) == 40 && offsetof(UsbmonHeader, xfer_flags) == 56,
              "usbmon field offsets");

class Capture {
public:
    static constexpr uint32_t kBus = 1;
    static constexpr uint32_t kMaxData = 1024;   // bulk and interrupt data kept per record

    Capture() = default;
    ~Capture() { close(); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    bool open(const std::string &path);
    void close();
    bool is_open() const { return f_ != nullptr; }

    struct Urb {
        uint64_t id;
        uint8_t xfer_type;
        uint8_t epnum;
        uint8_t devnum;
        const uint8_t *setup;   // control submissions
        int32_t interval;
    };
    // A new transfer id.
    uint64_t next_id() { return ++last_id_; }
    void submit(const Urb &u, uint64_t counts, uint32_t length, std::span<const uint8_t> out_data);
    void complete(const Urb &u, uint64_t counts, int32_t status, uint32_t length,
                  std::span<const uint8_t> in_data);

private:
    void record(const UsbmonHeader &h, std::span<const uint8_t> data);

    FILE *f_ = nullptr;
    uint64_t last_id_ = 0xFFFF880000000000ull;
};

}  // namespace sim_usb_host
