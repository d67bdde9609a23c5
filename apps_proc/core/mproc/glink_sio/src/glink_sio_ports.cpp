// The port table: each port number's data channel and control channel.
#include <array>

#include "err.h"
#include "glink_sio_internal.h"

namespace glink_sio {

namespace {

// Maps port numbers to channel names and majors to remote names, using tables built at compile
// time. Nothing here changes at run time, so lookups take no lock and the row pointers and names
// handed out stay valid.
constexpr uint32_t kRows = 49;

constexpr std::array<const char *, 40> kData = {
    "DATA1",  "DATA2",  "DATA3",  "DATA4",  "DATA5",  "DATA6",  "DATA7",  "DATA8",
    "DATA9",  "DATA10", "DATA11", "DATA12", "DATA13", "DATA14", "DATA15", "DATA16",
    "DATA17", "DATA18", "DATA19", "DATA20", "DATA21", "DATA22", "DATA23", "DATA24",
    "DATA25", "DATA26", "DATA27", "DATA28", "DATA29", "DATA30", "DATA31", "DATA32",
    "DATA33", "DATA34", "DATA35", "DATA36", "DATA37", "DATA38", "DATA39", "DATA40"};
constexpr std::array<const char *, 40> kDataCntl = {
    "DATA1_CNTL",  "DATA2_CNTL",  "DATA3_CNTL",  "DATA4_CNTL",  "DATA5_CNTL",  "DATA6_CNTL",
    "DATA7_CNTL",  "DATA8_CNTL",  "DATA9_CNTL",  "DATA10_CNTL", "DATA11_CNTL", "DATA12_CNTL",
    "DATA13_CNTL", "DATA14_CNTL", "DATA15_CNTL", "DATA16_CNTL", "DATA17_CNTL", "DATA18_CNTL",
    "DATA19_CNTL", "DATA20_CNTL", "DATA21_CNTL", "DATA22_CNTL", "DATA23_CNTL", "DATA24_CNTL",
    "DATA25_CNTL", "DATA26_CNTL", "DATA27_CNTL", "DATA28_CNTL", "DATA29_CNTL", "DATA30_CNTL",
    "DATA31_CNTL", "DATA32_CNTL", "DATA33_CNTL", "DATA34_CNTL", "DATA35_CNTL", "DATA36_CNTL",
    "DATA37_CNTL", "DATA38_CNTL", "DATA39_CNTL", "DATA40_CNTL"};

constexpr std::array<port_row, kRows> make_rows() {
    std::array<port_row, kRows> r{};
    uint32_t n = 0;
    r[n++] = {1, "DS", "DS_CNTL"};
    // Ports 2, 3 and 4 share one channel pair, so a channel name does not identify a single port.
    r[n++] = {2, "DIAG", "DIAG_CNTL"};
    r[n++] = {3, "DIAG", "DIAG_CNTL"};
    r[n++] = {4, "DIAG", "DIAG_CNTL"};
    r[n++] = {52, "DIAG_2", "DIAG_CNTL_2"};
    r[n++] = {8, "BT", "BT_CNTL"};
    r[n++] = {9, "CONTROL", "CONTROL_CNTL"};
    r[n++] = {10, "MCPY_RVD", "MCPY_RVD_CNTL"};
    r[n++] = {51, "GPSNMEA", "GPSNMEA_CNTL"};
    // i = 0 gives port 11 with DATA1 and i = 39 gives port 50 with DATA40, so both name arrays
    // must keep the same order.
    for (uint32_t i = 0; i < 40; ++i) r[n++] = {uint16_t(11 + i), kData[i], kDataCntl[i]};
    return r;
}

constexpr std::array<port_row, kRows> kPorts = make_rows();
// Port 50 lands in the last slot only when 9 + 40 rows were added; with fewer, that slot would
// still hold 0.
static_assert(kPorts[kRows - 1].port == 50);

constexpr major_entry kMajors[] = {{4, "mpss"}, {7, "mpss"}, {6, nullptr}};

}  // namespace

const port_row &port_lookup(uint32_t port) {
    for (const port_row &r : kPorts)
        if (r.port == port) return r;
    // Ports 0 and 5 to 7, for example, end here.
    ERR_FATAL(port, 0, 0);
}

const port_row *port_rows(uint32_t *count) {
    *count = kRows;
    return kPorts.data();
}

int major_index(uint32_t major) {
    // Major 4 gives 0 and 7 gives 1; the entry for 6 lies past kMajorEntries.
    for (uint32_t i = 0; i < kMajorEntries; ++i)
        if (kMajors[i].remote != nullptr && kMajors[i].major == major) return int(i);
    return -1;
}

const char *major_remote(uint32_t index) { return kMajors[index].remote; }

// Matches the whole id, not the port number alone.
bool pool_port(uint32_t port_id) {
    return port_id == 0x402 || port_id == 0x434 || port_id == 0x702 || port_id == 0x602;
}

}  // namespace glink_sio
