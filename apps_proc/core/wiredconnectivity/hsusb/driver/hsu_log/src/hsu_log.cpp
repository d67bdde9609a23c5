// The USB stack's logs by kind, the name table and the writers.
#include "hsu_log.h"

#include <stdarg.h>

#include "ulog_core.h"
#include "ulog_front.h"
#include "err.h"
#include "hsu_log_internal.h"
#include "zvrt_guard.h"

namespace hsu_log {

// One instance is shared by the log writers here and by the event records, counters and state
// bytes in hsu_log_events.cpp. Static storage starts it zeroed, so until hsu_log_create runs every
// kind has a null handle and its writes are dropped.
State g;

namespace {

// The USB logs take no lock of their own: writers run with interrupts off.
constexpr uint32_t kUlogMemory = 66305;   // heap memory, readable, writable
constexpr uint32_t kUlogLockNone = 0;

// What ULog needs to make one log: the name it is registered under and the buffer size in bytes.
// The size is also what hsu_log_create adds to the running total.
struct KindInfo {
    const char *name;
    uint32_t size;
};

// Indexed directly by log kind, so the rows must stay in the order of the HSU_LOG_ enum: row 16 is
// "usb_bam", row 25 "usb_eng". The array bound catches an extra row, but a missing one would leave
// a null name at the end.
constexpr KindInfo kKinds[HSU_LOG_KINDS] = {
    {"usb_zvmi_if_0", 1024},  {"usb_zvmi_if_1", 1024},  {"usb_zvmi_if_2", 1024},
    {"usb_zvmi_if_3", 1024},  {"usb_zvmi_if_4", 1024},  {"usb_zvmi_if_5", 1024},
    {"usb_zvmi_if_6", 1024},  {"usb_zvmi_if_7", 1024},  {"usb_zvmi_if_8", 1024},
    {"usb_zvmi_if_9", 1024},  {"usb_zvmi_if_10", 1024}, {"usb_zvmi_if_11", 1024},
    {"usb_zvmi_if_12", 1024}, {"usb_zvmi_if_13", 1024}, {"usb_zvmi_if_14", 1024},
    {"usb_zvmi_if_15", 1024}, {"usb_bam", 2048},        {"usb_bus", 4096},
    {"usb_data", 16384},      {"usb_udc_ctrl", 1024},   {"usb_udc", 2048},
    {"usb_ser4", 1024},       {"usb_reg", 16384},       {"usb_audio", 16},
    {"usb_dbg_e", 1024},      {"usb_eng", 16384},
};

// One flat table holding all the name groups back to back; a caller passes the group's base and an
// offset within it. Example: HSU_LOG_NAME_CHP9_REQ is 73, so bRequest 6 gives index 79,
// "HSU_CHP9_REQ_GET_DESCRIPTOR". Adding or removing a name moves every later group, so the bases
// in hsu_log.h and HSU_LOG_NAMES must change with it.
constexpr const char *kNames[HSU_LOG_NAMES] = {
    "EMPTY",
    "NOTIFY_DEVICE_CONNECT", "NOTIFY_DEVICE_DISCONNECT", "NOTIFY_DEVICE_SUSPEND",
    "NOTIFY_DEVICE_RESUME", "NOTIFY_DEVICE_RESUME_COMPLETED", "NOTIFY_DEVICE_REMOTE_WAKEUP",
    "NOTIFY_DEVICE_CONFIGURED", "NOTIFY_DEVICE_UNCONFIGURED", "NOTIFY_DEVICE_RESET",
    "NOTIFY_DEVICE_SPEED_CHANGE",
    "HSU_BAM_SM_NIL_EVT", "HSU_HOST_READY_RISE_EVT", "HSU_HOST_READY_FALL_EVT",
    "HSU_BUS_SUSPEND_EVT", "HSU_BUS_RESUME_EVT", "HSU_BUS_RESET_EVT", "HSU_BUS_CONFIGURED_EVT",
    "HSU_IPA_SUSPEND_COMPLETE_IND_EVT", "HSU_IPA_DATA_ACTIVITY_EVT", "HSU_TIMER_EVT",
    "HSU_BAM_SM_NIL_STATE", "FLOW_ENABLED_STATE", "FLOW_DISABLING_FROM_FORCE_SHUTDOWN",
    "FLOW_DISABLED_FROM_FORCE_SHUTDOWN", "DATA_ACTIVITY_WHILE_IN_FORCE_SHUTDOWN",
    "ENUMERATION_WITH_AP", "FLOW_DISABLING_FROM_SUSPEND", "FLOW_DISABLED_FROM_SUSPEND",
    "DATA_ACTIVITY_WHILE_SUSPENDED", "BOOTUP_FLOW_DISABLED",
    "SPEED_LOW", "SPEED_FULL", "SPEED_HIGH", "SPEED_SUPER", "SPEED_UNKNOWN",
    "NO_HSU_IFACE", "MS_HSU_IFACE", "DIAG_HSU_IFACE", "NMEA_HSU_IFACE", "SER3_HSU_IFACE",
    "SER4_HSU_IFACE", "SER5_HSU_IFACE", "SER6_HSU_IFACE", "DCI_HSU_IFACE", "ZVDSS_HSU_IFACE",
    "RDX_HSU_IFACE", "CSVT_HSU_IFACE", "NET1_HSU_IFACE", "NET2_HSU_IFACE", "NET3_HSU_IFACE",
    "NET4_HSU_IFACE", "NET5_HSU_IFACE", "NET6_HSU_IFACE", "NET7_HSU_IFACE", "NET8_HSU_IFACE",
    "MBIM_HSU_IFACE", "GNSS_HSU_IFACE", "IPCR_HSU_IFACE", "AUDIO_HSU_IFACE", "NUM_OF_HSU_IFACE",
    "HSU_CLKMGR__CLK_OFF", "HSU_CLKMGR__CLK_ON", "HSU_CLKMGR__NPA__CLK_OFF",
    "HSU_CLKMGR__NPA__CLK_ON",
    "USB2_CI_CORE", "UNKNOWN_CORE",
    "PWR_EVNT_SW", "PWR_EVNT_PHY_L2", "PWR_EVNT_PHY_P3", "ZVMP_PHY_LFPS_IRQ", "ZVUSB2_PHY_IRQ",
    "GENERIC_WAKEUP_EVNT",
    "HSU_CHP9_REQ_GET_STATUS", "HSU_CHP9_REQ_CLEAR_FEATURE", "HSU_DUMMY_1",
    "HSU_CHP9_REQ_SET_FEATURE", "HSU_DUMMY_2", "HSU_CHP9_REQ_SET_ADDRESS",
    "HSU_CHP9_REQ_GET_DESCRIPTOR", "HSU_CHP9_REQ_SET_DESCRIPTOR",
    "HSU_CHP9_REQ_GET_CONFIGURATION", "HSU_CHP9_REQ_SET_CONFIGURATION",
    "HSU_CHP9_REQ_GET_INTERFACE", "HSU_CHP9_REQ_SET_INTERFACE", "HSU_CHP9_REQ_SYNCH_FRAME",
    "HSU_CHP9_OUT_OF_CMD",
    "GET_DESCRIPTOR_INVALID", "GET_DEVICE_DESCRIPTOR", "GET_CONFIG_DESCRIPTOR",
    "GET_STRING_DESCRIPTOR", "GET_INTERFACE_DESCRIPTOR", "GET_ENDPOINT_DESCRIPTOR",
    "GET_DEVICE_QUALIFIER_DESCRIPTOR", "GET_OTHER_SPEED_CONFIG_DESCRIPTOR",
    "GET_INTERFACE_POWER_DESCRIPTOR", "GET_OTG_DESCRIPTOR", "GET_DEBUG_DESCRIPTOR",
    "GET_INTERFACE_ASSOCIATION_DESCRIPTOR", "GET_0x0C", "GET_0x0D", "GET_0x0E",
    "GET_BOS_DESCRIPTOR", "GET_DEVICE_CAPABILITY", "GET_DEVICE_DESCRIPTOR_OUT_OF_ULOG",
    "TX_CDC_TRANSFER_ERROR", "TX_CDC_TRANSFER_OK", "TX_CDC_TRANSFER_CANCELLED",
    "RX_CDC_TRANSFER_ERROR", "RX_CDC_TRANSFER_OK", "RX_CDC_TRANSFER_CANCELLED",
    "UDC_CTRL_EVT_UNKNOWN", "UDC_CTRL_EVT_XFER_COMPLETE", "UDC_CTRL_EVT_XFER_NOTREADY",
    "UDC_CTRL_EVT_XFER_ERROR", "UDC_CTRL_EVT_CORE_REQ",
};
// Compares one telling letter at each listed base, so a name added or lost earlier in the table
// breaks the build instead of printing wrong names. It cannot see two names swapped within a
// group; that order is kept by hand.
static_assert(kNames[HSU_LOG_NAME_BAM_EVT][4] == 'B' && kNames[HSU_LOG_NAME_SPEED][0] == 'S' &&
                  kNames[HSU_LOG_NAME_IFACE][0] == 'N' && kNames[HSU_LOG_NAME_CLKMGR][4] == 'C' &&
                  kNames[HSU_LOG_NAME_CORE][0] == 'U' && kNames[HSU_LOG_NAME_PWR_EVNT][0] == 'P' &&
                  kNames[HSU_LOG_NAME_CHP9_REQ][4] == 'C' && kNames[HSU_LOG_NAME_GET_DESC][4] == 'D' &&
                  kNames[HSU_LOG_NAME_CDC_XFER][0] == 'T' &&
                  kNames[HSU_LOG_NAME_UDC_CTRL_EVT][0] == 'U',
              "every group starts where its base says");

// The argument check shared by every writer. It returns the kind's handle, which is null while the
// log has not been created; that case is not an error and is left to write().
ulog_handle checked(uint32_t kind, const char *fmt) {
    if (kind >= HSU_LOG_KINDS) ERR_FATAL(kind, HSU_LOG_KINDS, 0);
    if (fmt == nullptr) ERR_FATAL(kind, 0, 0);
    return g.kinds[kind];
}

// Stops a null string at the call that passed it. The record receives only the address as a word,
// so a bad pointer would otherwise show up later, when the text is formatted.
const char *checked_string(const char *s) {
    if (s == nullptr) ERR_FATAL(0, 0, 0);
    return s;
}

// Turns a base and offset pair into the address of a table name, as one 32-bit argument word. Only
// the sum is checked, so an offset past its group prints a name of the next one: speed base 31
// plus 5 gives index 36, "NO_HSU_IFACE".
uint32_t name_word(uint32_t base, uint32_t offset) {
    return hsu_log_detail::word(hsu_log_name(base + offset));
}

// One record of n words with interrupts off; a log not created yet takes
// nothing.
void write(uint32_t kind, const char *fmt, uint32_t n, ...) {
    // The arguments are checked before interrupts go off, so the locked section holds nothing but
    // the ULog call.
    ulog_handle h = checked(kind, fmt);
    va_list ap;
    va_start(ap, n);
    {
        // The inner braces set how long interrupts stay off: the lock is released at their end,
        // before va_end. The logs were made without a lock of their own, so this is what keeps two
        // writers from mixing their records.
        zvrt::IntLock lock;
        // n tells ULog how many words to take from ap, so it must match the number of arguments
        // passed. Variable arguments carry no types, which is why every wrapper below hands over
        // uint32_t values only, pointers included.
        if (h != nullptr) ulog_realtime_vprintf(h, n, fmt, ap);
    }
    va_end(ap);
}

}  // namespace

}  // namespace hsu_log

using hsu_log::g;
using hsu_log::name_word;
using hsu_log::write;

extern "C" {

// Makes the log on the first call for a kind and does nothing on later ones, then announces the
// log in its own first line. A bad kind or a failed creation is fatal, so a caller can count on a
// usable handle on return.
void hsu_log_create(uint32_t kind) {
    if (kind >= HSU_LOG_KINDS) ERR_FATAL(kind, HSU_LOG_KINDS, 0);
    // Returning here also keeps the kind's size from being added to total_bytes a second time.
    if (g.kinds[kind] != nullptr) return;
    const hsu_log::KindInfo &k = hsu_log::kKinds[kind];
    ulog_handle h = nullptr;
    ULogResult r = ulog_realtime_init(&h, k.name, k.size, hsu_log::kUlogMemory, hsu_log::kUlogLockNone);
    // A log of that name made before (an earlier start of the stack) is taken over.
    if ((r != ULOG_SUCCESS && r != ULOG_ERR_EXISTS) || h == nullptr) ERR_FATAL(kind, uint32_t(r), 0);
    // The handle has to be stored before the announcement below, because hsu_log_str_2 looks it up
    // in this table and would drop the line while the entry is null.
    g.kinds[kind] = h;
    // Counted before the line is written, so the printed total includes this log. With "usb_bam"
    // (2048) created first and "usb_bus" (4096) next, the second line reports 6144.
    g.total_bytes += k.size;
    hsu_log_str_2(kind, "ulog_type %s, total_ulog %u, init_success", k.name, g.total_bytes);
}

// The query functions answer an unknown kind with null or 0 instead of a fatal error, unlike the
// writers.
ulog_handle hsu_log_handle(uint32_t kind) { return kind < HSU_LOG_KINDS ? g.kinds[kind] : nullptr; }

const char *hsu_log_kind_name(uint32_t kind) {
    return kind < HSU_LOG_KINDS ? hsu_log::kKinds[kind].name : nullptr;
}

uint32_t hsu_log_kind_size(uint32_t kind) { return kind < HSU_LOG_KINDS ? hsu_log::kKinds[kind].size : 0; }

uint32_t hsu_log_total_bytes(void) { return g.total_bytes; }

// The returned string is a constant of the table, so its address stays valid for as long as any
// log record refers to it.
const char *hsu_log_name(uint32_t index) {
    if (index >= HSU_LOG_NAMES) ERR_FATAL(index, HSU_LOG_NAMES, 0);
    return hsu_log::kNames[index];
}

// With no argument words, fmt is the whole message and must hold no conversions.
void hsu_log_0(uint32_t kind, const char *fmt) { write(kind, fmt, 0); }
void hsu_log_1(uint32_t kind, const char *fmt, uint32_t a1) { write(kind, fmt, 1, a1); }
void hsu_log_2(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2) { write(kind, fmt, 2, a1, a2); }
void hsu_log_3(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3) {
    write(kind, fmt, 3, a1, a2, a3);
}
// In all the numbered writers the digit is the count given to write(), and fmt must use that many
// 32-bit conversions.
void hsu_log_4(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    write(kind, fmt, 4, a1, a2, a3, a4);
}
void hsu_log_5(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
               uint32_t a5) {
    write(kind, fmt, 5, a1, a2, a3, a4, a5);
}
void hsu_log_6(uint32_t kind, const char *fmt, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
               uint32_t a5, uint32_t a6) {
    write(kind, fmt, 6, a1, a2, a3, a4, a5, a6);
}

// Checks the string and narrows its address to one word. It is expanded in the argument list, so a
// null string is fatal before write() looks at the kind or the format. The macro is removed after
// the last string writer.
#define HSU_LOG_S(s) hsu_log_detail::word(hsu_log::checked_string(s))
// The string itself is word 1, so the count passed on is one more than the number of values that
// follow it.
void hsu_log_str_1(uint32_t kind, const char *fmt, const char *s) { write(kind, fmt, 1, HSU_LOG_S(s)); }
void hsu_log_str_2(uint32_t kind, const char *fmt, const char *s, uint32_t a2) {
    write(kind, fmt, 2, HSU_LOG_S(s), a2);
}
void hsu_log_str_3(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3) {
    write(kind, fmt, 3, HSU_LOG_S(s), a2, a3);
}
void hsu_log_str_4(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4) {
    write(kind, fmt, 4, HSU_LOG_S(s), a2, a3, a4);
}
void hsu_log_str_5(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4, uint32_t a5) {
    write(kind, fmt, 5, HSU_LOG_S(s), a2, a3, a4, a5);
}
void hsu_log_str_6(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4, uint32_t a5, uint32_t a6) {
    write(kind, fmt, 6, HSU_LOG_S(s), a2, a3, a4, a5, a6);
}
// Seven words is the largest record the writers offer. HSU_ULOG spends the first on the function
// name, which leaves six for its caller.
void hsu_log_str_7(uint32_t kind, const char *fmt, const char *s, uint32_t a2, uint32_t a3,
                   uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7) {
    write(kind, fmt, 7, HSU_LOG_S(s), a2, a3, a4, a5, a6, a7);
}
#undef HSU_LOG_S

// The name is looked up while the arguments are evaluated, so an index outside the table is fatal
// even when the kind's log does not exist yet.
void hsu_log_name_1(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset) {
    write(kind, fmt, 1, name_word(base, offset));
}
void hsu_log_name_value(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset, uint32_t v) {
    write(kind, fmt, 2, name_word(base, offset), v);
}
// Each pair is resolved on its own, so the two names may come from different groups, for instance
// a BAM event and the BAM state it meets.
void hsu_log_name_name(uint32_t kind, const char *fmt, uint32_t base1, uint32_t offset1,
                       uint32_t base2, uint32_t offset2) {
    write(kind, fmt, 2, name_word(base1, offset1), name_word(base2, offset2));
}
void hsu_log_name_2values(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset,
                          uint32_t v1, uint32_t v2) {
    write(kind, fmt, 3, name_word(base, offset), v1, v2);
}
void hsu_log_name_name_value(uint32_t kind, const char *fmt, uint32_t base1, uint32_t offset1,
                             uint32_t base2, uint32_t offset2, uint32_t v) {
    write(kind, fmt, 3, name_word(base1, offset1), name_word(base2, offset2), v);
}
// The name takes the first word and the three values follow, so fmt starts with a %s and has four
// conversions in all.
void hsu_log_name_3values(uint32_t kind, const char *fmt, uint32_t base, uint32_t offset,
                          uint32_t v1, uint32_t v2, uint32_t v3) {
    write(kind, fmt, 4, name_word(base, offset), v1, v2, v3);
}

}  // extern "C"
