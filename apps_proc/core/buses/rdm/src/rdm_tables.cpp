// The mapper's constant tables: services, devices with their serial ports,
// and what a fresh start assumes (compatibility and default services).
#include <cstring>

#include "rdm_internal.h"

namespace rdm_internal {

namespace {

// Builds the row of a device that is present from the start. rdm_add_device later accepts such a
// device only with this same port, and then changes just its display name.
constexpr rdm_device_record on(const char *enum_name, const char *display, uint16_t port) {
    return {enum_name, display, 1, port};
}
// Builds the row of a device that is known by name but absent. Port and availability are zeroed
// together, so no row made here carries a port without being available; rdm_add_device can still
// fill the slot in the run-time copy.
constexpr rdm_device_record off(const char *enum_name, const char *display) {
    return {enum_name, display, 0, 0};
}

// Counts characters without the closing NUL, so max is one less than the buffer a name needs.
// Being constexpr, it runs inside the static_assert below, where a null pointer stops the build
// instead of crashing.
constexpr bool fits(const char *s, size_t max) {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n <= max;
}

}  // namespace

// The position is the service id, so a new name must go in at its enumerator's place. One name too
// many does not compile; one too few leaves a null pointer at the end, which names_fit cannot
// read, so that fails the build too. Swapped names are not noticed.
constexpr const char *kServiceNames[kServices] = {
    "RDM_DIAG_SRVC",      "RDM_DATA_SRVC",          "RDM_MMC_SRVC",    "RDM_NMEA_SRVC",
    "RDM_RPC_SRVC",       "RDM_DATA_WWAN_SRVC",     "RDM_DATA_MUX_SRVC", "RDM_CSVT_SRVC",
    "RDM_DUN_SRVC",       "RDM_SYSM_SRVC",          "RDM_RMTS_SRVC",   "RDM_KIVA_SRVC",
    "RDM_KIVA_EXTENDED_SRVC", "RDM_STRIDE_SRVC",    "RDM_DIAG_DCI_SRVC", "RDM_ALT_DIAG_SRVC",
    "RDM_ALT_DUN_SRVC",   "RDM_RSP_SRVC",           "",                "",
};

// rdm_persistence takes a file that does not begin with this line for another format and writes it
// anew from the table. Changing even one character here therefore discards the assignments stored
// in existing files. The newline is part of the text compared.
const char kFormatLine[] = "#Format Version:140.4.2\n";

// Ids without a row here do not exist: not available, port 0.
constexpr rdm_device_record kDeviceTable[kDevices] = {
    on("RDM_NULL_DEV", "NULL_DEV", 0x000),                        // 0
    on("RDM_UART1_DEV", "UART1", 0x101),                          // 1
    on("RDM_UART2_DEV", "UART2", 0x102),                          // 2
    off("RDM_UART3_DEV", "UART3"),                                // 3
    on("RDM_USB_RDX_DEV", "USB CDC", 0x201),                      // 4
    on("RDM_USB_RDX2_DEV", "USB CDC2", 0x21b),                    // 5
    off("RDM_USB_MMC_DEV", "UNKNOWN_DEV"),                        // 6
    on("RDM_USB_SER1_DEV", "USB DIAG", 0x202),                    // 7
    off("RDM_LSM_CSD_DEV", "UNKNOWN_DEV"),                        // 8
    off("RDM_USB_SER2_DEV", "UNKNOWN_DEV"),                       // 9
    off("", "UNKNOWN_DEV"),                                       // 10
    on("RDM_USB_NET_WWAN_DEV", "USB NET WWAN", 0x307),            // 11
    on("RDM_SMD_DS_DEV", "APPS uP DATA", 0x401),                  // 12
    on("RDM_SMD_DATA1_DEV", "APPS uP DATA1", 0x40b),              // 13
    on("RDM_SMD_DATA2_DEV", "APPS uP DATA2", 0x40c),              // 14
    on("RDM_SMD_DATA3_DEV", "APPS uP DATA3", 0x40d),              // 15
    on("RDM_SMD_DATA4_DEV", "APPS uP DATA4", 0x40e),              // 16
    on("RDM_SMD_DATA11_DEV", "APPS DATA11", 0x415),               // 17
    off("RDM_APS_SERIAL_VSP_DEV", "3RD PARTY OS"),                // 18
    on("RDM_SMD_NMEA_DEV", "APPS NMEA", 0x433),                   // 19
    off("RDM_MUX_PHYSICAL_DEV", "UNKNOWN_DEV"),                   // 20
    off("RDM_MUX_DEV_1", "UNKNOWN_DEV"),                          // 21
    off("RDM_MUX_DEV_2", "UNKNOWN_DEV"),                          // 22
    off("RDM_MUX_DEV_3", "UNKNOWN_DEV"),                          // 23
    off("RDM_MUX_DEV_4", "UNKNOWN_DEV"),                          // 24
    off("RDM_MUX_DEV_5", "UNKNOWN_DEV"),                          // 25
    off("RDM_MUX_DEV_6", "UNKNOWN_DEV"),                          // 26
    off("RDM_MUX_DEV_7", "UNKNOWN_DEV"),                          // 27
    off("RDM_MUX_DEV_8", "UNKNOWN_DEV"),                          // 28
    off("RDM_MUX_DEV_9", "UNKNOWN_DEV"),                          // 29
    off("RDM_MUX_DEV_10", "UNKNOWN_DEV"),                         // 30
    off("RDM_MUX_DEV_11", "UNKNOWN_DEV"),                         // 31
    off("RDM_MUX_DEV_12", "UNKNOWN_DEV"),                         // 32
    off("RDM_MUX_DEV_13", "UNKNOWN_DEV"),                         // 33
    off("RDM_MUX_DEV_14", "UNKNOWN_DEV"),                         // 34
    off("RDM_MUX_DEV_15", "UNKNOWN_DEV"),                         // 35
    off("RDM_MUX_DEV_16", "UNKNOWN_DEV"),                         // 36
    off("RDM_USB_NET_WWAN2_DEV", "USB NET WWAN2"),                // 37
    off("RDM_USB_NET_WWAN3_DEV", "USB NET WWAN3"),                // 38
    off("RDM_USB_NET_WWAN4_DEV", "USB NET WWAN4"),                // 39
    on("RDM_SMD_DATA5_DEV", "SMD DATA5", 0x40f),                  // 40
    on("RDM_SMD_DATA6_DEV", "SMD DATA6", 0x410),                  // 41
    on("RDM_SMD_DATA7_DEV", "SMD DATA7", 0x411),                  // 42
    on("RDM_SMD_DATA8_DEV", "SMD DATA8", 0x412),                  // 43
    on("RDM_SMD_DATA9_DEV", "SMD DATA9", 0x413),                  // 44
    on("RDM_SMD_DATA12_DEV", "SMD DATA12", 0x416),                // 45
    on("RDM_SMD_DATA13_DEV", "SMD DATA13", 0x417),                // 46
    on("RDM_SMD_DATA14_DEV", "SMD DATA14", 0x418),                // 47
    on("RDM_SMD_DATA32_DEV", "SMD DATA32", 0x42a),                // 48
    on("RDM_SMD_DATA33_DEV", "SMD DATA33", 0x42b),                // 49
    on("RDM_SMD_DATA34_DEV", "SMD DATA34", 0x42c),                // 50
    on("RDM_SMD_DATA35_DEV", "SMD DATA35", 0x42d),                // 51
    on("RDM_SMD_DATA36_DEV", "SMD DATA36", 0x42e),                // 52
    on("RDM_SMD_DATA37_DEV", "SMD DATA37", 0x42f),                // 53
    on("RDM_SMD_DATA38_DEV", "SMD DATA38", 0x430),                // 54
    on("RDM_SMD_DATA39_DEV", "SMD DATA39", 0x431),                // 55
    on("RDM_SMD_DATA40_DEV", "SMD DATA40", 0x432),                // 56
    off("RDM_A2_RDX_DEV", "A2 RDX"),                              // 57
    off("RDM_A2_RMNET_1_DEV", "A2 RMNET1"),                       // 58
    off("RDM_A2_RMNET_2_DEV", "A2 RMNET2"),                       // 59
    off("RDM_A2_RMNET_3_DEV", "A2 RMNET3"),                       // 60
    off("RDM_USB_SER3_DEV", "UNKNOWN_DEV"),                       // 61
    off("RDM_SDIO_MUX_A2_RMNET_0_DEV", "A2 SDIO RMNET0"),         // 62
    off("RDM_SDIO_MUX_A2_RMNET_1_DEV", "A2 SDIO RMNET1"),         // 63
    off("RDM_SDIO_MUX_A2_RMNET_2_DEV", "A2 SDIO RMNET2"),         // 64
    off("RDM_SDIO_MUX_A2_RMNET_3_DEV", "A2 SDIO RMNET3"),         // 65
    off("RDM_SDIO_MUX_A2_RMNET_4_DEV", "A2 SDIO RMNET4"),         // 66
    off("RDM_SDIO_MUX_A2_RMNET_5_DEV", "A2 SDIO RMNET5"),         // 67
    off("RDM_SDIO_MUX_A2_RMNET_6_DEV", "A2 SDIO RMNET6"),         // 68
    off("RDM_SDIO_MUX_A2_RMNET_7_DEV", "A2 SDIO RMNET7"),         // 69
    off("RDM_SDIO_MUX_A2_RMNET_TETH_0_DEV", "A2 RMNET TETH0"),    // 70
    off("RDM_SDIO_MUX_A2_DUN_0_DEV", "A2 SDIO DUN0"),             // 71
    off("RDM_SDIO_MUX_A2_CSVT_DEV", "A2 SDIO CSVT"),              // 72
    off("RDM_USB_NET_WWAN5_DEV", "USB NET WWAN5"),                // 73
    off("RDM_SDIO_MUX_A2_RMNET_8_DEV", "A2 SDIO RMNET8"),         // 74
    off("RDM_SDIO_MUX_A2_RMNET_9_DEV", "A2 SDIO RMNET9"),         // 75
    off("RDM_SDIO_MUX_A2_CH_0_DEV", "A2 SDIO CH_0"),              // 76
    off("RDM_SDIO_MUX_A2_CH_1_DEV", "A2 SDIO CH_1"),              // 77
    off("RDM_SDIO_MUX_A2_CH_2_DEV", "A2 SDIO CH_2"),              // 78
    off("RDM_SDIO_MUX_A2_CH_3_DEV", "A2 SDIO CH_3"),              // 79
    off("RDM_SDIO_MUX_A2_CH_4_DEV", "A2 SDIO CH_4"),              // 80
    off("RDM_SDIO_MUX_A2_CH_5_DEV", "A2 SDIO CH_5"),              // 81
    off("RDM_SDIO_MUX_A2_CH_6_DEV", "A2 SDIO CH_6"),              // 82
    off("RDM_SDIO_MUX_A2_CH_7_DEV", "A2 SDIO CH_7"),              // 83
    off("RDM_SDIO_MUX_A2_REV_CH_0_DEV", "A2 SDIO REV_CH_0"),      // 84
    off("RDM_SDIO_MUX_A2_REV_CH_1_DEV", "A2 SDIO REV_CH_1"),      // 85
    off("RDM_SDIO_MUX_A2_REV_CH_2_DEV", "A2 SDIO REV_CH_2"),      // 86
    off("RDM_SDIO_MUX_A2_REV_CH_3_DEV", "A2 SDIO REV_CH_3"),      // 87
    off("RDM_SDIO_MUX_A2_REV_CH_4_DEV", "A2 SDIO REV_CH_4"),      // 88
    off("RDM_SDIO_MUX_A2_REV_CH_5_DEV", "A2 SDIO REV_CH_5"),      // 89
    off("RDM_SDIO_MUX_A2_REV_CH_6_DEV", "A2 SDIO REV_CH_6"),      // 90
    off("RDM_SDIO_MUX_A2_REV_CH_7_DEV", "A2 SDIO REV_CH_7"),      // 91
    off("RDM_SDIO_MUX_A2_REV_CH_8_DEV", "A2 SDIO REV_CH_8"),      // 92
    off("RDM_SDIO_MUX_A2_REV_IP_0_DEV", "A2 SDIO REV IP0"),       // 93
    off("RDM_SDIO_MUX_A2_REV_IP_1_DEV", "A2 SDIO REV IP1"),       // 94
    off("RDM_SDIO_MUX_A2_REV_IP_2_DEV", "A2 SDIO REV IP2"),       // 95
    off("RDM_SDIO_MUX_A2_REV_IP_3_DEV", "A2 SDIO REV IP3"),       // 96
    off("RDM_SDIO_MUX_A2_REV_IP_4_DEV", "A2 SDIO REV IP4"),       // 97
    off("RDM_SDIO_MUX_A2_REV_IP_5_DEV", "A2 SDIO REV IP5"),       // 98
    off("RDM_SDIO_MUX_A2_REV_IP_6_DEV", "A2 SDIO REV IP6"),       // 99
    off("RDM_SDIO_MUX_A2_REV_IP_7_DEV", "A2 SDIO REV IP7"),       // 100
    off("RDM_SDIO_MUX_A2_REV_IP_8_DEV", "A2 SDIO REV IP8"),       // 101
    off("", "UNKNOWN_DEV"),                                       // 102
    off("RDM_USB_SER4_DEV", "UNKNOWN_DEV"),                       // 103
    off("RDM_USB_SER5_DEV", "UNKNOWN_DEV"),                       // 104
    on("RDM_USB_SER6_DEV", "USB SER6", 0x21d),                    // 105
    on("RDM_USB_ZVDSS_DEV", "USB ZVDSS", 0x214),                  // 106
    off("RDM_USB_CSVT_DEV", "UNKNOWN_DEV"),                       // 107
    off("RDM_SMUX_0_DEV", "UNKNOWN_DEV"),                         // 108
    off("RDM_SMUX_1_DEV", "UNKNOWN_DEV"),                         // 109
    off("RDM_SMUX_2_DEV", "UNKNOWN_DEV"),                         // 110
    off("RDM_SMUX_3_DEV", "UNKNOWN_DEV"),                         // 111
    off("RDM_SMUX_4_DEV", "UNKNOWN_DEV"),                         // 112
    off("RDM_SMUX_5_DEV", "UNKNOWN_DEV"),                         // 113
    off("RDM_SMUX_6_DEV", "UNKNOWN_DEV"),                         // 114
    off("RDM_SMUX_7_DEV", "UNKNOWN_DEV"),                         // 115
    off("RDM_SMUX_8_DEV", "UNKNOWN_DEV"),                         // 116
    off("RDM_SMUX_9_DEV", "UNKNOWN_DEV"),                         // 117
    off("RDM_SMUX_10_DEV", "UNKNOWN_DEV"),                        // 118
    off("RDM_SMUX_11_DEV", "UNKNOWN_DEV"),                        // 119
    off("RDM_SMUX_12_DEV", "UNKNOWN_DEV"),                        // 120
    off("RDM_SMUX_13_DEV", "UNKNOWN_DEV"),                        // 121
    off("RDM_SMUX_14_DEV", "UNKNOWN_DEV"),                        // 122
    off("RDM_SMUX_15_DEV", "UNKNOWN_DEV"),                        // 123
    on("RDM_SMD_DATA23_DEV", "SMD DATA23", 0x421),                // 124
    on("RDM_SMD_DATA24_DEV", "SMD DATA24", 0x422),                // 125
    on("RDM_SMD_DATA25_DEV", "SMD DATA25", 0x423),                // 126
    on("RDM_SMD_DATA26_DEV", "SMD DATA26", 0x424),                // 127
    on("RDM_SMD_DATA27_DEV", "SMD DATA27", 0x425),                // 128
    on("RDM_SMD_DATA28_DEV", "SMD DATA28", 0x426),                // 129
    on("RDM_SMD_DATA29_DEV", "SMD DATA29", 0x427),                // 130
    on("RDM_SMD_DATA30_DEV", "SMD DATA30", 0x428),                // 131
    on("RDM_SMD_DATA31_DEV", "SMD DATA31", 0x429),                // 132
    off("RDM_ZVBI_DIAG_DEV", "ZVBI DIAG"),                        // 133
    off("RDM_USB_SMCT_DEV", "UNKNOWN_DEV"),                       // 134
    off("RDM_USB_DCI_DEV", "UNKNOWN_DEV"),                        // 135
    on("RDM_USB_IPCR_DEV", "USB IPCR", 0x316),                    // 136
    on("RDM_USB_LWIP_DEV", "USB LWIP", 0x318),                    // 137
    on("", "USB DPL", 0x319),                                     // 138
    off("", "UNKNOWN_DEV"),                                       // 139
};

// Checks the lengths of all names while compiling, so that the code using them need not handle a
// constant name that is too long. It also catches a table with too few rows, whose last entries
// would have null names.
constexpr bool names_fit() {
    // The enumerator name is held to the 39 characters of a file field, because the reader skips a
    // row with a longer field whole. The display name is held to what rdm_get_device_name can copy
    // without cutting: "A2 SDIO REV_CH_0" has 16 characters, so the buffer size must be at least
    // 17.
    for (const rdm_device_record &d : kDeviceTable)
        if (!fits(d.enum_name, kFieldMax) || !fits(d.display_name, RDM_DEVICE_NAME_SIZE - 1))
            return false;
    // The limit is 31 characters, tighter than a file field, since a service name of 32 or more
    // counts as none. RDM_KIVA_EXTENDED_SRVC, with 22, passes.
    for (const char *name : kServiceNames)
        if (!fits(name, kServiceNameSlot - 1)) return false;
    return true;
}
static_assert(names_fit(), "every name fits its slot and a field of the port map");
// Rows are matched to ids by position alone, and these two samples catch a shift. If a row before
// 137 were dropped, index 137 would read 0x319, the port of the next device; with one row too many
// it would read 0x316. Two rows swapped elsewhere would still pass.
static_assert(kDeviceTable[RDM_USB_RDX_DEV].port_id == 0x201 && kDeviceTable[137].port_id == 0x318);

namespace {

// A range of device ids with both ends included: {12, 17} is six devices and {7, 7} is one.
struct span_of {             // inclusive; empty unless given
    // The defaults make first greater than last, so a loop from first to last does not run for a
    // range left out. With 0 and 0 an unused range would name device 0.
    int first = 1;
    int last = 0;
};
// The devices one service may be given at a fresh start. The service id is used as an array index
// without a check, so it must be a real service, not RDM_SRVC_NONE.
struct compat_row {
    int8_t service;
    // Ranges not listed in a row keep the empty default. RDM_DATA_SRVC uses seven of the eight,
    // and a row with more than eight does not compile.
    span_of devices[8];
};
// Bits are only ever added from these rows, so their order does not matter and services may share
// a device, as device 7 does with RDM_DIAG_SRVC and RDM_ALT_DIAG_SRVC. A service without a row
// starts with the null device alone. Availability is a separate matter: device 9 is listed for
// RDM_NMEA_SRVC although its table row is off, and rdm_get_valid_ports then reports it as
// compatible but not valid.
constexpr compat_row kCompat[] = {
    {RDM_DIAG_SRVC, {{1, 4}, {7, 7}}},
    {RDM_DATA_SRVC, {{1, 1}, {12, 17}, {61, 61}, {72, 72}, {103, 104}, {107, 107}, {134, 137}}},
    {RDM_NMEA_SRVC, {{9, 9}}},
    {RDM_DATA_WWAN_SRVC, {{11, 11}}},
    {RDM_DUN_SRVC, {{1, 1}}},
    {RDM_DIAG_DCI_SRVC, {{135, 135}}},
    {RDM_ALT_DIAG_SRVC, {{7, 7}}},
    {RDM_ALT_DUN_SRVC, {{4, 4}}},
    {RDM_RSP_SRVC, {{105, 105}}},
};

// Holds one range only, so a service with scattered devices takes several rows, as RDM_DATA_SRVC
// does.
struct default_row {
    span_of devices;
    int8_t service;
};
// The ranges do not overlap; if two did, the later row would win. A default grants no
// compatibility: for services of the group it opens, rdm_opens clears the current service of a
// device that is unavailable or not compatible, and leaves default_service as it is. It also sets
// the current service of devices 12 to 17 and 20 itself, so changing those rows here affects only
// their default after start-up.
constexpr default_row kDefaults[] = {
    {{4, 5}, RDM_DUN_SRVC},       {{7, 7}, RDM_DIAG_SRVC},     {{11, 11}, RDM_DATA_WWAN_SRVC},
    {{12, 17}, RDM_DATA_SRVC},    {{20, 20}, RDM_DATA_MUX_SRVC}, {{61, 61}, RDM_DATA_SRVC},
    {{103, 104}, RDM_DATA_SRVC},  {{105, 105}, RDM_RSP_SRVC},  {{134, 138}, RDM_DATA_SRVC},
};

// Uses the same layout as rdm_set_srv_compat: device 61 is bit 29 of word 1, and device 137 is bit
// 9 of word 4. The id is not checked; five words have room for 0 to 159, more than the 140
// devices. The unsigned 1u keeps a shift by 31 well defined.
void set_bit(uint32_t (&bits)[kCompatWords], int device) {
    bits[device / 32] |= 1u << (device % 32);
}

}  // namespace

// Works only on the two arrays it is handed and takes no lock; rdm_init calls it on the freshly
// rebuilt state. The file's rows are laid over the map afterwards by rdm_persistence, so these
// values remain for devices the file does not mention, or for all of them when it cannot be used.
void init_tables(rdm_mapping (&map)[kDevices], rdm_service_record (&services)[kServices]) {
    // This must run before the defaults are applied, or it would wipe them. Every device,
    // including those without a default, is marked for a row in the port map.
    for (rdm_mapping &m : map) m = {RDM_SRVC_NONE, RDM_SRVC_NONE, 1};
    // Current and default service start out equal. Devices 4 and 5, for instance, both get
    // RDM_DUN_SRVC from the single range {4, 5}.
    for (const default_row &d : kDefaults)
        for (int dev = d.devices.first; dev <= d.devices.last; ++dev)
            map[dev].current = map[dev].default_service = d.service;

    // Only the compatibility words are reset. The registered functions, kind and group are not
    // touched here; in rdm_init they are already zero because the whole state was rebuilt.
    for (rdm_service_record &s : services) {
        // Clearing has to come before any bit is set, so that permissions from an earlier use of
        // the array do not linger.
        std::memset(s.compat, 0, sizeof s.compat);
        set_bit(s.compat, RDM_NULL_DEV);  // every service may be released
    }
    // Adds to the words prepared above, so bit 0 stays set. RDM_DIAG_SRVC, with ranges 1 to 4 and
    // 7, ends with word 0 at 0x9F: 0x01 for the null device, 0x1E for devices 1 to 4 and 0x80 for
    // device 7. RDM_RSP_SRVC gets device 105 as bit 9 of word 3. Unused ranges run from 1 to 0 and
    // add nothing.
    for (const compat_row &c : kCompat)
        for (const span_of &r : c.devices)
            for (int dev = r.first; dev <= r.last; ++dev) set_bit(services[c.service].compat, dev);
}

}  // namespace rdm_internal
