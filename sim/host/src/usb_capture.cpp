// The usbmon pcap writer.
#include "sim_usb_capture.h"

#include <string.h>

#include "pcap_format.h"

namespace sim_usb_host {

namespace {

// Writes USB transfers to a pcap file in the layout of Linux usbmon. A transfer gives two records
// with the same id, an 'S' from submit and a 'C' from complete; both start from the common header,
// decide whether payload goes along, and hand the result to record. Without an open file record
// does nothing, so callers need not ask whether a capture runs.
constexpr uint32_t kLinkUsbmonMmapped = 220;
constexpr uint32_t kSnapLen = 65536;
constexpr uint32_t kUrbDirIn = 0x200;   // transfer flags: the transfer is IN

UsbmonHeader header(const Capture::Urb &u, uint8_t type, uint64_t counts) {
    UsbmonHeader h;
    // record writes the struct's raw bytes, so whatever is not set below must reach the file as
    // zero.
    memset(&h, 0, sizeof h);
    h.id = u.id;
    h.type = type;
    h.xfer_type = u.xfer_type;
    h.epnum = u.epnum;
    h.devnum = u.devnum;
    h.busnum = uint16_t(Capture::kBus);
    h.flag_setup = '-';
    h.ts_sec = int64_t(pcap::seconds(counts));
    h.ts_usec = int32_t(pcap::microseconds(counts));
    h.interval = u.interval;
    h.xfer_flags = (u.epnum & 0x80u) ? kUrbDirIn : 0;
    return h;
}

// Control data is kept whole, other payloads are cut at kMaxData; the header's length field still
// tells the full size.
uint32_t captured(const Capture::Urb &u, size_t n) {
    if (u.xfer_type == USBMON_CONTROL) return uint32_t(n);
    return n < Capture::kMaxData ? uint32_t(n) : Capture::kMaxData;
}

}  // namespace

bool Capture::open(const std::string &path) {
    close();
    f_ = fopen(path.c_str(), "wb");
    if (f_ == nullptr) return false;
    pcap::write_file_header(f_, kSnapLen, kLinkUsbmonMmapped);
    fflush(f_);
    return true;
}

void Capture::close() {
    if (f_ != nullptr) fclose(f_);
    f_ = nullptr;
}

// The span must hold at least len_cap bytes. Flushing after the payload keeps the file readable up
// to the last record if the process dies.
void Capture::record(const UsbmonHeader &h, std::span<const uint8_t> data) {
    if (f_ == nullptr) return;
    const pcap::Record r = {uint32_t(h.ts_sec), uint32_t(h.ts_usec), uint32_t(sizeof h + h.len_cap),
                          uint32_t(sizeof h + h.len_cap)};
    fwrite(&r, sizeof r, 1, f_);
    fwrite(&h, sizeof h, 1, f_);
    if (h.len_cap != 0) fwrite(data.data(), 1, h.len_cap, f_);
    fflush(f_);
}

void Capture::submit(const Urb &u, uint64_t counts, uint32_t length, std::span<const uint8_t> out_data) {
    UsbmonHeader h = header(u, 'S', counts);
    h.status = kUsbmonInProgress;
    h.length = length;
    if (u.setup != nullptr) {
        h.flag_setup = 0;
        memcpy(h.setup, u.setup, 8);
    }
    // An IN transfer has no data yet when it is submitted; its bytes come with the completion.
    if (u.epnum & 0x80u) {
        h.flag_data = '<';
    } else {
        h.len_cap = captured(u, out_data.size());
        h.flag_data = h.len_cap != 0 || length == 0 ? 0 : '<';
    }
    record(h, out_data);
}

void Capture::complete(const Urb &u, uint64_t counts, int32_t status, uint32_t length,
                       std::span<const uint8_t> in_data) {
    UsbmonHeader h = header(u, 'C', counts);
    h.status = status;
    h.length = length;
    if (u.epnum & 0x80u) {
        h.len_cap = captured(u, in_data.size());
        h.flag_data = 0;
    } else {
        // The bytes of an OUT transfer are already in its submit record.
        h.flag_data = '>';
    }
    record(h, in_data);
}

}  // namespace sim_usb_host
