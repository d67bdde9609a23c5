// The module calls through which the customer module reads what the
// connection manager knows and changes the settings it reads at its reset.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

#include "blv_print.h"
#include "cm_internal.h"
#include "cms.h"
#include "lte_cm.h"

// Each field is a byte or a char array, so there is no padding: 1 + 3 * 33 + 109 + 1 + 1 + 101 =
// 312.
static_assert(sizeof(ModemConnInfo) == 312, "the PDN settings record is 312 bytes");
// Each list takes 255 * 8 = 2040 bytes, which puts wcdma_count at 32 + 2040 = 2072 and the end at
// 2076 + 2040 = 4116.
static_assert(offsetof(LteNeighbours, service_type) == 8 && offsetof(LteNeighbours, lte_count) == 28 &&
                  offsetof(LteNeighbours, lte) == 32 && offsetof(LteNeighbours, wcdma_count) == 2072 &&
                  offsetof(LteNeighbours, wcdma) == 2076 && sizeof(LteNeighbours) == 4116,
              "the neighbour record's layout");
static_assert(offsetof(ModemConnInfo, user_name) == 34 && offsetof(ModemConnInfo, password) == 67 &&
                  offsetof(ModemConnInfo, apn) == 100 && offsetof(ModemConnInfo, pdp_type) == 209 &&
                  offsetof(ModemConnInfo, roaming_enable) == 210 && offsetof(ModemConnInfo, attach_apn) == 211,
              "the PDN settings record's fields lie where the module expects them");
static_assert(sizeof(OemPswInfo) == 20 && offsetof(OemPswInfo, band) == 16 && offsetof(OemPswInfo, roaming) == 18,
              "the service information record is 20 bytes");
// The explicit pad byte after the 8-bit MNC keeps cell_id at offset 4 in BsidInfo; BsidInfoEx
// reaches the same offset with its 16-bit MNC.
static_assert(sizeof(BsidInfo) == 8 && offsetof(BsidInfo, cell_id) == 4 && sizeof(BsidInfoEx) == 8,
              "the serving cell records are 8 bytes");

// The arguments are evaluated only while modem logging is on, so they must not carry side effects
// the caller needs.
#define MODEM_LOG(fmt, ...)                                                                                \
    do {                                                                                                   \
        if (blv_debug_level_get(BLV_LOG_MODEM)) {                                                          \
            const uint32_t ms_ = get_uptime_msecs();                                                       \
            blv_printf("[%u.%03u][%s] " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),                   \
                       blv_log_module_names[BLV_LOG_MODEM], ##__VA_ARGS__);                                \
        }                                                                                                  \
    } while (0)

namespace {

// A copy of a modem-information text, taken under the lock.
template <size_t N>
void copy_field(char (&out)[N], const char (&field)[N]) {
    // Both arrays share N, so a buffer of another width than the field does not compile: widening
    // a field in cm_modem_info means widening the local arrays here too. The lock ends with the
    // copy, and callers parse and print without it.
    zvrt::MutexGuard held(cm::lock());
    memcpy(out, field, N);
    out[N - 1] = '\0';
}

// An empty text, or one without leading digits, gives 0, so callers cannot tell a missing value
// from a real 0. Each call locks for itself; several calls in a row may therefore see different
// updates unless the caller holds the lock around them.
template <size_t N>
long number(const char (&field)[N]) {
    char t[N];
    copy_field(t, field);
    return strtol(t, nullptr, 10);
}

// A text that must end within a field of size bytes and stay one line of
// the settings file (a line end would add keys of its own).
bool fits(const char *text, size_t size) {
    // The order matters: memchr looks no further than the field, and strpbrk runs only once a
    // terminator is known to lie inside it. A 33-byte user name thus holds at most 32 characters.
    return memchr(text, '\0', size) != nullptr && strpbrk(text, "\r\n") == nullptr;
}

int pdn_int(const char *key) {
    // Starts at 0 so that a key for which cms_get_int writes nothing reads as 0.
    int v = 0;
    cms_get_int(cm::kPdnConf, key, &v);
    return v;
}

// A stored text into its record field: false (field emptied) when too long.
bool read_field(const char *key, char *field, size_t size) {
    // The value is read into a buffer of the settings' full value size and measured there, so an
    // overlong text is refused instead of cut. A failed read counts as success with an empty
    // field; only excess length gives false.
    char value[CMS_VALUE_MAX] = {};
    field[0] = '\0';
    if (cms_get_str(cm::kPdnConf, key, value) != 0) return true;
    const size_t n = strnlen(value, sizeof value);
    if (n >= size) {
        MODEM_LOG("%s is longer than %u characters: not read\n\r", key, unsigned(size - 1));
        return false;
    }
    memcpy(field, value, n + 1);
    return true;
}

}  // namespace

extern "C" {

// Writes 16 bytes whatever the length of the number, so the buffer must have room for all of them.
// On NULL it only logs.
void at_readImei(char *buffer) {
    if (buffer == nullptr) {
        MODEM_LOG("the buf is NULL\n\r");
        return;
    }
    char t[16];
    copy_field(t, cm::info().imei);
    memcpy(buffer, t, sizeof t);
    MODEM_LOG("imei:%s\n\r", t);
}

void at_readImsi(char *buffer) {
    if (buffer == nullptr) {
        MODEM_LOG("the buf is NULL\n\r");
        return;
    }
    char t[16];
    copy_field(t, cm::info().imsi);
    memcpy(buffer, t, sizeof t);
    MODEM_LOG("imsi:%s\n\r", t);
}

// The buffer belongs to the calling thread: another thread's call does not disturb it, but the
// next call on the same thread overwrites the text behind the pointer returned earlier.
const char *at_readIccid(void) {
    // The caller copies it at once; the text lives with the manager.
    static thread_local char t[22];
    copy_field(t, cm::info().iccid);
    // Limits the result to 20 characters although the field has room for 21.
    t[20] = '\0';
    MODEM_LOG("ICCID:%s\n\r", t);
    return t;
}

int at_getSrvType(void) {
    const long v = number(cm::info().srv_type);
    MODEM_LOG("srv_type:%d\n\r", int(v));
    // Service types 1..4 pass through; anything else, an empty text included, becomes 0.
    return v >= 1 && v <= 4 ? int(v) : 0;
}

int at_isSimValid(void) {
    const long v = number(cm::info().sim_state);
    MODEM_LOG("sim status:%d\n\r", int(v));
    // Codes outside 0..9 all become 10. An empty text parses as 0 and is returned as 0, not as 10.
    return v >= 0 && v <= 9 ? int(v) : 10;
}

void at_getNetworkInfo(uint8_t *out) {
    if (out == nullptr) return;
    // The byte carries the magnitude without its sign: "-85" is reported as 85.
    const long v = number(cm::info().rssi);
    *out = uint8_t(v < 0 ? -v : v);
}

int at_GetECIO(void) { return 0; }

int at_ValNetGetIpAddress(uint32_t *out) {
    char t[46];
    copy_field(t, cm::info().wan);
    MODEM_LOG("IP:%s\n\r", t);
    in_addr a{};
    const uint32_t host = inet_pton(AF_INET, t, &a) == 1 ? ntohl(a.s_addr) : 0;
    if (out != nullptr) *out = host;
    if (host == 0) {
        MODEM_LOG("NO IP\n\r");
        return 32;
    }
    return 0;
}

void at_readBsidWithNeighbor(BsidInfo *info, uint8_t *count) {
    if (info == nullptr || count == nullptr) return;
    cm::cm_modem_info &m = cm::info();
    // The narrowing comes after parsing: an MNC of 410 is stored as 154 in its 8 bits, and a cell
    // id keeps its low 16 bits. count is the number of non-zero values among the four, not of
    // cells: 460, 0, 1234 and 7 give 3.
    const long v[4] = {number(m.mcc), number(m.mnc), number(m.cell_id), number(m.snr)};
    *info = BsidInfo{uint16_t(v[0]), uint8_t(v[1]), 0, uint16_t(v[2]), int16_t(v[3])};
    *count = uint8_t((v[0] != 0) + (v[1] != 0) + (v[2] != 0) + (v[3] != 0));
    MODEM_LOG("[MCC] %u\n\r[MNC] %u\n\r[CELL_ID] %u\n\r[SINR] %d\n\r[num] %d\n\r", unsigned(v[0]), unsigned(v[1]),
              unsigned(v[2]), int(v[3]), int(*count));
}

void at_readLteNeighbors(LteNeighbours *record) {
    if (record == nullptr) return;
    // Held for the whole fill so that the texts and the neighbour lists belong to one state.
    // number() takes the same lock again inside, so it has to be a lock its holder can take twice.
    zvrt::MutexGuard held(cm::lock());
    const cm::cm_modem_info &m = cm::info();
    const zvz7k_cell_location &l = cm::location();
    record->service_type = uint32_t(number(m.srv_type));
    record->mnc = uint32_t(number(m.mnc));
    record->mcc = uint32_t(number(m.mcc));
    record->lac = uint32_t(number(m.lac));
    record->tac = uint32_t(number(m.tac));
    // The capped count also bounds the loop, so list entries past it keep whatever the caller had
    // there.
    record->lte_count = l.lte_count < ZVZ7K_NEIGHBOURS_MAX ? l.lte_count : ZVZ7K_NEIGHBOURS_MAX;
    // The signed strength is stored in an unsigned field: -95 becomes 4294967201, and a reader
    // gets it back by converting to int32_t.
    for (uint32_t i = 0; i < record->lte_count; ++i) record->lte[i] = {l.lte[i].pci, uint32_t(l.lte[i].rsrp)};
    record->wcdma_count = l.wcdma_count < ZVZ7K_NEIGHBOURS_MAX ? l.wcdma_count : ZVZ7K_NEIGHBOURS_MAX;
    for (uint32_t i = 0; i < record->wcdma_count; ++i)
        record->wcdma[i] = {l.wcdma[i].cell_id, uint32_t(l.wcdma[i].strength)};
}

void at_readLteNeighborsWPN(WpnNeighbour *items, uint32_t *count) {
    if (items == nullptr || count == nullptr) return;
    zvrt::MutexGuard held(cm::lock());
    const cm::cm_modem_info &m = cm::info();
    const zvz7k_cell_location &l = cm::location();
    // Capped to the room the caller must provide. MCC, MNC and TAC come from the manager's own
    // texts and the timing advance from the location as a whole, so they repeat in each item; only
    // the cell id, EARFCN and the two levels differ.
    const uint32_t n = l.lte_count < WPN_NEIGHBOURS_MAX ? l.lte_count : WPN_NEIGHBOURS_MAX;
    for (uint32_t i = 0; i < n; ++i)
        items[i] = WpnNeighbour{uint16_t(number(m.mcc)), uint16_t(number(m.mnc)), uint16_t(number(m.tac)),
                                uint16_t(l.timing_advance), uint16_t(l.lte[i].pci), uint16_t(l.lte[i].earfcn),
                                l.lte[i].rsrp, l.lte[i].rsrq};
    *count = n;
}

// Takes everything but the MNC from the narrow call, then reads the MNC again at 16 bits, so 410
// stays 410 here. count still follows the narrow call's rule.
void at_readBsidWithNeighborEx(BsidInfoEx *info, uint8_t *count) {
    if (info == nullptr || count == nullptr) return;
    BsidInfo b{};
    at_readBsidWithNeighbor(&b, count);
    *info = BsidInfoEx{b.mcc, uint16_t(number(cm::info().mnc)), b.cell_id, b.sinr};
}

void at_OemPswInfoGet(OemPswInfo *info) {
    if (info == nullptr) return;
    cm::cm_modem_info &m = cm::info();
    // Built in a zeroed local, which also clears zero1 and zero2, and handed over in one
    // assignment. The fields are locked one at a time, so they may straddle an update.
    OemPswInfo r{};
    r.channel = uint16_t(number(m.channel));
    r.sid = uint16_t(number(m.sid));
    r.nid = uint16_t(number(m.nid));
    // While the GNSS engine holds the radio the cell is not the module's.
    r.base_id = zvz7k_request_gnss_holds_radio() != 0 ? 0xFFFF : uint16_t(number(m.cell_id));
    r.mcc = uint16_t(number(m.mcc));
    r.mnc = uint16_t(number(m.mnc));
    r.rx_power = int16_t(number(m.rx_power));
    r.tx_power = int16_t(number(m.tx_power));
    r.band = uint8_t(number(m.band));
    r.roaming = uint8_t(number(m.roaming));
    *info = r;
    MODEM_LOG("[MCC] %u\n\r[MNC] %u\n\r[UBAND] %u\n\r[CHANNEL] %u\n\r[BASE ID] %u\n\r[NID] %u\n\r[SID] %u\n\r"
              "[TX POWER] %d\n\r[RX POWER] %d\n\r[ROAMING] %d\n\r",
              r.mcc, r.mnc, r.band, r.channel, r.base_id, r.nid, r.sid, r.tx_power, r.rx_power, r.roaming);
}

int at_setWorkMode(int flag) {
    const int s = cm::shutdown_state();
    // Once shutdown is requested (1) or acknowledged (2), a request to switch on is turned into 0.
    // The return value is the mode that was set, not a success code.
    const int mode = flag != 0 && s != 1 && s != 2 ? 1 : 0;
    zvrt::MutexGuard held(cm::lock());
    cm::info().work_mode = mode;
    cm::info().work_mode_driven = 1;
    return mode;
}

void at_mountSIM(int flag) {
    MODEM_LOG("%s\n\r", flag != 0 ? "test sim on" : "test sim");
    // Value and pending flag change under one lock, so a reader holding it never pairs the flag
    // with an old value. A second call before the request is taken replaces the first.
    zvrt::MutexGuard held(cm::lock());
    cm::info().sim_request_value = flag != 0 ? 1 : 0;
    cm::info().sim_request_pending = 1;
}

void at_configModemSlotTime(uint16_t) {}

int at_setModemConnInfo(ModemConnInfo info) {
    // All checks come before the first store, so a refused record leaves the settings as they
    // were.
    if (!fits(info.attach_apn, sizeof info.attach_apn) || !fits(info.apn, sizeof info.apn) ||
        !fits(info.user_name, sizeof info.user_name) || !fits(info.password, sizeof info.password)) {
        MODEM_LOG("a text of the PDN settings does not end within its field or holds a line end: nothing stored\n\r");
        return -1;
    }
    // The same 0..2 ranges that read_pdn_context accepts; it would replace a value outside them
    // with 0.
    if (info.pdp_type > cm::CM_PDP_IPV4V6 || info.auth_type > 2) {
        MODEM_LOG("pdp type %u or auth type %u out of 0..2: nothing stored\n\r", unsigned(info.pdp_type),
                  unsigned(info.auth_type));
        return -1;
    }
    cms_set_str(cm::kPdnConf, "attach_Apn", info.attach_apn);
    cms_set_str(cm::kPdnConf, "apn", info.apn);
    cms_set_int(cm::kPdnConf, "authType", info.auth_type);
    cms_set_int(cm::kPdnConf, "pdpType", info.pdp_type);
    cms_set_str(cm::kPdnConf, "auth_name", info.user_name);
    cms_set_str(cm::kPdnConf, "auth_password", info.password);
    // Written on each accepted call; the record has no field for it.
    cms_set_int(cm::kPdnConf, "lte_switch", 1);
    cms_set_int(cm::kPdnConf, "roaming_enable", info.roaming_enable);
    memset(info.password, 0, sizeof info.password);
    return 0;
}

int at_readModemConnInfo(ModemConnInfo *info) {
    if (info == nullptr) return -1;
    // Starts from the caller's record so that the reserved bytes, which no setting fills, go back
    // unchanged.
    ModemConnInfo r = *info;
    r.auth_type = uint8_t(pdn_int("authType"));
    bool ok = read_field("auth_name", r.user_name, sizeof r.user_name);
    // read_field stands before "&& ok" so that it runs even after an earlier failure: one overlong
    // text empties its own field and the others are still read.
    ok = read_field("auth_password", r.password, sizeof r.password) && ok;
    ok = read_field("apn", r.apn, sizeof r.apn) && ok;
    r.pdp_type = uint8_t(pdn_int("pdpType"));
    r.roaming_enable = uint8_t(pdn_int("roaming_enable"));
    ok = read_field("attach_Apn", r.attach_apn, sizeof r.attach_apn) && ok;
    *info = r;
    MODEM_LOG("read_attachapn:%s\n\r", r.attach_apn);
    MODEM_LOG("read_apn:%s\n\r", r.apn);
    MODEM_LOG("read_username:%s\n\r", r.user_name);
    MODEM_LOG("read_password:%s\n\r", r.password[0] != '\0' ? "********" : "");
    MODEM_LOG("read_authtype:%d\n\r", r.auth_type);
    MODEM_LOG("read_pdptype:%d\n\r", r.pdp_type);
    MODEM_LOG("read_roaming_enable:%d\n\r", r.roaming_enable);
    // Clears the local copy only; the caller's record received the password above.
    memset(r.password, 0, sizeof r.password);
    return ok ? 0 : -1;
}

int at_setModemeDrx(uint8_t enable, uint8_t cycle_length, uint8_t ptw) {
    if (enable >= 2) {
        MODEM_LOG("Invalid edrx setting. Valid value range: 0/1\n\r");
        return -1;
    }
    if (cycle_length >= 16 || ptw >= 16) {
        MODEM_LOG("Invalid edrx setting. Valid value range: 0 - 15\n\r");
        return -1;
    }
    cms_set_int(cm::kLteCmConf, "ue_edrx_enable", enable);
    cms_set_int(cm::kLteCmConf, "ue_edrx_cycle_length", cycle_length);
    cms_set_int(cm::kLteCmConf, "ue_edrx_ptw", ptw);
    char t[8];
    // With the ranges checked above the longest text is "1:15:15", 7 characters and the
    // terminator, which exactly fills t and the edrx_config field copied below.
    snprintf(t, sizeof t, "%u:%u:%u", enable & 1u, cycle_length & 15u, ptw & 15u);
    MODEM_LOG("edrx_vlaue:%s\n\r", t);
    zvrt::MutexGuard held(cm::lock());
    memcpy(cm::info().edrx_config, t, sizeof t);
    return 0;
}

void at_getModemeDrx(uint8_t *enable, uint8_t *cycle_length, uint8_t *ptw) {
    char t[8];
    // Reads the values in use, not the edrx_config text at_setModemeDrx writes, so a set followed
    // at once by a get need not return the new values.
    copy_field(t, cm::info().edrx_in_use);
    MODEM_LOG("edrx:%s\n\r", t);
    int e = 0, c = 0, p = 0;
    // Unless all three numbers parse, the outputs are left untouched, so the caller should preset
    // them.
    if (t[0] == '\0' || sscanf(t, "%d:%d:%d", &e, &c, &p) != 3) return;
    if (enable != nullptr) *enable = uint8_t(e);
    if (cycle_length != nullptr) *cycle_length = uint8_t(c);
    if (ptw != nullptr) *ptw = uint8_t(p);
    MODEM_LOG("edrx_enabled:%u\n\redrx_cycle_length:%u\n\redrx_ptw:%u\n\r", unsigned(e), unsigned(c), unsigned(p));
}

int at_setPDN_RP(const uint16_t *values, int count) {
    if (values == nullptr || count < 0 || count > 255) return -1;
    // The text, not the limit of 255, bounds long lists: five-digit values take 6 * n - 1
    // characters, so 170 of them fit (1019) and 171 (1025) do not.
    char text[1024] = {};
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const int n = snprintf(text + used, sizeof text - used, i == 0 ? "%d" : ",%d", int(values[i]));
        // A result as large as the room left means the piece was cut. Returning here, before
        // either key is written, keeps the stored policy whole.
        if (n < 0 || size_t(n) >= sizeof text - used) return -1;
        used += size_t(n);
    }
    cms_set_int(cm::kPdnConf, "pdn_retry_policy_num", count);
    cms_set_str(cm::kPdnConf, "pdn_retry_policy", text);
    MODEM_LOG("at_setPDN_RP pdn_retry_policy_num = %d, pdn_retry_policy = %s\n\r", count, text);
    return 0;
}

int at_getPDN_RP(uint16_t *values, int count) {
    if (values == nullptr || count <= 0) return 0;
    char text[CMS_VALUE_MAX] = {};
    if (cms_get_str(cm::kPdnConf, "pdn_retry_policy", text) != 0) return 0;
    // Ends the text at 1023 characters, the most at_setPDN_RP can write, or at the buffer's end if
    // that comes first.
    text[1023 < sizeof text ? 1023 : sizeof text - 1] = '\0';
    int n = 0;
    char *save = nullptr;
    // The count comes from the text itself; pdn_retry_policy_num is not consulted. strtok_r skips
    // empty pieces, so "5,,7" gives two values, and pieces beyond count are dropped.
    for (char *piece = strtok_r(text, ",", &save); piece != nullptr && n < count; piece = strtok_r(nullptr, ",", &save))
        values[n++] = uint16_t(strtoul(piece, nullptr, 10));
    return n;
}

}  // extern "C"
