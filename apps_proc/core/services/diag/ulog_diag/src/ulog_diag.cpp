// Subsystem 77: the host's access to the ULog logs. Logs are named by a
// diagnostic id handed out on the first request for a name; ids are never
// reused. Every request is {75, 77, 16-bit code} followed by 32-bit fields
// (the log name of code 1 is text).
#include "ulog_diag.h"

#include <cstring>
#include <initializer_list>

#include "byteorder.h"
#include "diagpkt.h"
#include "msg.h"
#include "ulog_core.h"
#include "ulog_diag_testing.h"
#include "ulog_parsers.h"
#include "zvrt_guard.h"

namespace {

// Lets the host name, list, read and control logs, and pass values or data to plug-ins. A name
// request trades a log's name for an id, and later requests give that id back for log_of to turn
// into the handle. handler picks the branch by the command byte; answers are built in a response
// packet and committed on the spot, while malformed or unknown requests return an error packet to
// the caller. g_access keeps the ids and the plug-ins, and its lock covers id lookups and changes
// to both tables.
constexpr uint32_t kHdr = sizeof(diagpkt_subsys_hdr_type);
constexpr uint32_t kMaxIds = 64;
constexpr uint32_t kMaxPlugins = 16;
constexpr uint32_t kNameMax = ULOG_MAX_NAME;
constexpr uint32_t kReadMax = 1024;
constexpr uint32_t kTextMin = 254;   // a text read goes on while more than this is free
constexpr uint32_t kReadRaw = 1;
// Status words of a read: raw answers carry 1, or 3 after an overrun; text answers carry 0, or 2
// after an overrun.
constexpr uint32_t kStatusRaw = 1, kStatusShort = 2, kStatusRawShort = 3;

// The low byte of the 16-bit code: 257 is 0x0101, so its command is 1. Values without an
// enumerator, such as 8 and 14, end in handler's default branch.
enum Code : uint8_t {
    kVersion = 0, kName = 1, kEnable = 2, kAllocate = 3, kList = 4, kRead = 5, kHeader = 6,
    kDisable = 7, kTransportRam = 9, kTransportStm = 10, kTransportStmAscii = 11,
    kPluginValue = 12, kPluginData = 13,
};

// One key holds one plug-in, with either value or data set and the other null. A request of the
// wrong sort for a key is therefore answered as if the key did not exist.
struct Plugin {
    uint32_t key;
    ulog_diag_value_handler value;
    ulog_diag_data_handler data;
};

// Both arrays fill from the front and only the entries below their counts are valid. An id is a
// position in ids, so entries must not be moved or removed while the host may still hold their
// ids.
struct Access {
    zvrt::LazyMutex lock;
    ulog_handle ids[kMaxIds];   // id n is ids[n - 1]
    uint32_t id_count;
    Plugin plugins[kMaxPlugins];
    uint32_t plugin_count;
};
Access g_access;

// Id 0 and ids not handed out yet give null. 0 is never a valid id, which lets id_of use it for
// "no room".
ulog_handle log_of(uint32_t id) {
    zvrt::MutexGuard held(g_access.lock.get());
    return id >= 1 && id <= g_access.id_count ? g_access.ids[id - 1] : nullptr;
}

// The id of the log, a new one the first time; 0 when no id is left.
uint32_t id_of(ulog_handle h) {
    zvrt::MutexGuard held(g_access.lock.get());
    for (uint32_t i = 0; i < g_access.id_count; ++i)
        if (g_access.ids[i] == h) return i + 1;
    // Checked only after the search, so a log that already has an id still gets it when all 64 are
    // taken.
    if (g_access.id_count == kMaxIds) return 0;
    g_access.ids[g_access.id_count++] = h;
    return g_access.id_count;
}

// A response of the request's code with its fields; committed.
uint8_t *respond(const uint8_t *req, uint32_t fields_len) {
    // The code is put together low byte first, so the answer repeats the full code of the request:
    // bytes 1, 1 give 257. Null when no packet could be allocated, in which case the callers send
    // nothing.
    return static_cast<uint8_t *>(
        diagpkt_subsys_alloc(ULOG_DIAG_SUBSYS, uint16_t(req[2] | req[3] << 8), kHdr + fields_len));
}

// Sends the words as little-endian 32-bit fields straight after the header; two words make a
// 12-byte answer.
void respond_words(const uint8_t *req, std::initializer_list<uint32_t> words) {
    uint8_t *rsp = respond(req, uint32_t(4 * words.size()));
    if (rsp == nullptr) return;
    uint32_t at = kHdr;
    for (uint32_t w : words) {
        le32_put(rsp + at, w);
        at += 4;
    }
    diagpkt_commit(rsp);
}

void name_request(const uint8_t *req, uint16_t len) {
    char name[kNameMax] = {};
    // handler has refused packets shorter than the header, so len - kHdr cannot wrap. One byte of
    // name stays free, so a long name is cut and a name sent without its NUL still ends.
    const uint32_t room = len - kHdr < kNameMax - 1 ? len - kHdr : kNameMax - 1;
    std::memcpy(name, req + kHdr, room);
    name[strnlen(name, room)] = '\0';
    const ulog_handle h = ulog_core_find(name);
    if (h == nullptr) {
        respond_words(req, {0, ULOG_DIAG_UNKNOWN_NAME});
        return;
    }
    const uint32_t id = id_of(h);
    if (id == 0) {
        respond_words(req, {0, ULOG_DIAG_NO_ID_ROOM});
        return;
    }
    // A host that names a log starts reading it afresh.
    ulog_core_reset_read(h);
    respond_words(req, {id, 0});
}

// The answer is {result, total, start, returned} and then the names in slots of 24 bytes. The host
// can ask again with a later start to get the names that did not fit.
void list_request(const uint8_t *req, uint32_t start) {
    uint8_t *rsp = respond(req, 16 + kReadMax);
    if (rsp == nullptr) return;
    uint32_t total = 0, returned = 0;
    char *names = reinterpret_cast<char *>(rsp + kHdr + 16);
    std::memset(names, 0, kReadMax);
    const ULogResult r = ulog_core_list_names_from(start, &total, kReadMax, &returned, names);
    le32_put(rsp + kHdr, uint32_t(r));
    le32_put(rsp + kHdr + 4, total);
    le32_put(rsp + kHdr + 8, start);
    le32_put(rsp + kHdr + 12, returned);
    // Cuts the packet to the slots in use: 2 names give 20 + 48 = 68 bytes. 1024 is no multiple of
    // 24, so a count of 43 would reach 1052 and is held to the 1044 bytes allocated.
    diagpkt_shorten(rsp, 20 + 24 * returned < kHdr + 16 + kReadMax ? 20 + 24 * returned
                                                                      : kHdr + 16 + kReadMax);
    diagpkt_commit(rsp);
}

// {status, length, data}: raw records (mode 1) or their text.
void read_request(const uint8_t *req, ulog_handle h, uint32_t mode) {
    uint8_t *rsp = respond(req, 8 + kReadMax);
    if (rsp == nullptr) return;
    uint8_t *data = rsp + kHdr + 8;
    // The text branch finds the end of what it has written by looking for the NUL, so the buffer
    // must start zeroed.
    std::memset(data, 0, kReadMax);
    uint32_t status, length = 0;
    if (mode == kReadRaw) {
        const ULogResult r = ulog_core_read(h, kReadMax, data, &length);
        status = r == ULOG_ERR_OVERRUN ? kStatusRawShort : kStatusRaw;
        le32_put(rsp + kHdr, status);
        le32_put(rsp + kHdr + 4, length);
        // A raw answer ends with its last data byte; unlike the text answer it has no closing NUL.
        diagpkt_shorten(rsp, kHdr + 8 + length);
        diagpkt_commit(rsp);
        return;
    }
    status = 0;
    uint32_t flags = 0;
    ulog_core_query(h, ULOG_QUERY_READ_FLAGS, &flags);
    // A log flagged as restarted is answered with status 0 and no text, and no record is taken
    // from it by this request.
    if (!(flags & ULOG_READ_FLAG_RESTARTED)) {
        static uint8_t record[kReadMax];   // the task's only: one request at a time
        char *text = reinterpret_cast<char *>(data);
        // With 1024 bytes of room and a minimum of 254, another record is taken while length is at
        // most 769, so each record has at least 255 bytes for its text.
        while (kReadMax - length > kTextMin) {
            uint32_t got = 0;
            const ULogResult r = ulog_core_read_ex(h, kReadMax, record, &got, 1);
            if (r == ULOG_ERR_OVERRUN) status = kStatusShort;
            // The first 4 bytes of a read are a word in front of the record, so 4 or fewer mean
            // that no record came. The parser below starts behind that word for the same reason.
            if (got <= 4) {
                if (length == 0) ulog_core_query(h, ULOG_QUERY_READ_FLAGS, &flags);
                break;
            }
            uint32_t padded = 0;
            ulog_parse_message(h, record + 4, text + length, kReadMax - length, &padded);
            // Counts the whole text again instead of adding up pieces. The limit of 1023 leaves
            // room for the NUL that the final size, 13 + length, includes: 4 header, 8 for the two
            // words, 1 NUL.
            length = uint32_t(strnlen(text, kReadMax - 1));
        }
    }
    le32_put(rsp + kHdr, status);
    le32_put(rsp + kHdr + 4, length);
    diagpkt_shorten(rsp, 13 + length);
    diagpkt_commit(rsp);
}

// offset is where in the header text to start: offset 5 of "head text" gives "text" with length 4.
// The packet is cut to one byte more than that length.
void header_request(const uint8_t *req, ulog_handle h, uint32_t offset) {
    uint8_t *rsp = respond(req, 8 + kReadMax);
    if (rsp == nullptr) return;
    uint32_t length = 0;
    char *text = reinterpret_cast<char *>(rsp + kHdr + 8);
    const ULogResult r = ulog_core_header_read(h, offset, text, kReadMax, &length);
    le32_put(rsp + kHdr, uint32_t(r));
    le32_put(rsp + kHdr + 4, length);
    diagpkt_shorten(rsp, kHdr + 8 + length + 1);
    diagpkt_commit(rsp);
}

// Takes no lock itself; register_plugin calls it with the lock already held.
const Plugin *plugin_of(uint32_t key) {
    for (uint32_t i = 0; i < g_access.plugin_count; ++i)
        if (g_access.plugins[i].key == key) return &g_access.plugins[i];
    return nullptr;
}

void *handler(void *request, uint16_t len) {
    if (request == nullptr) return nullptr;
    const auto *req = static_cast<const uint8_t *>(request);
    // Everything below reads the code and subtracts kHdr from len, so this check has to come
    // first.
    if (len < kHdr) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, len);
    const uint8_t code = req[2];
    // The 32-bit fields after the header; missing ones read 0.
    auto field = [&](uint32_t i) { return len >= kHdr + 4 * (i + 1) ? le32_get(req + kHdr + 4 * i) : 0u; };
    switch (code) {
    case kVersion: respond_words(req, {1, 0}); break;
    case kName: name_request(req, len); break;
    case kEnable: respond_words(req, {uint32_t(ulog_core_enable(log_of(field(0))))}); break;
    case kAllocate: respond_words(req, {uint32_t(ulog_core_allocate(log_of(field(0)), field(1)))}); break;
    case kList: list_request(req, field(0)); break;
    case kRead: {
        const ulog_handle h = log_of(field(0));
        if (h != nullptr) read_request(req, h, field(1));   // an unknown id: no answer
        break;
    }
    case kHeader: header_request(req, log_of(field(0)), field(1)); break;
    case kDisable: respond_words(req, {uint32_t(ulog_core_disable(log_of(field(0))))}); break;
    case kTransportRam: respond_words(req, {uint32_t(ulog_core_transport_ram(log_of(field(0))))}); break;
    case kTransportStm:
    case kTransportStmAscii: {
        // The protocol is one byte after the id.
        const uint32_t protocol = len >= kHdr + 5 ? req[kHdr + 4] : 0u;
        const ulog_handle h = log_of(field(0));
        respond_words(req, {uint32_t(code == kTransportStm ? ulog_core_transport_stm(h, protocol)
                                                           : ulog_core_transport_stm_ascii(h, protocol))});
        break;
    }
    case kPluginValue: {
        const Plugin *p = plugin_of(field(0));
        respond_words(req, {p && p->value ? uint32_t(p->value(field(1))) : ULOG_DIAG_NO_SUCH_KEY});
        break;
    }
    case kPluginData: {
        const uint32_t length = field(1);
        const Plugin *p = plugin_of(field(0));
        uint32_t result = ULOG_DIAG_NO_SUCH_KEY;
        // The length is judged before the key, so too long a length answers 15 even for an unknown
        // key. A packet too short to hold the length field reads it as 0, so the subtraction
        // wrapping below 12 bytes does not matter.
        if (length > ULOG_DIAG_DATA_MAX || length > uint32_t(len) - (kHdr + 8)) result = ULOG_DIAG_DATA_TOO_LONG;
        else if (p && p->data) result = uint32_t(p->data(req + kHdr + 8, length));
        respond_words(req, {result});
        break;
    }
    default:
        return diagpkt_err_rsp(DIAG_BAD_PARM_F, request, len);
    }
    // The answer, if any, was committed in its branch, so there is no packet left to hand back.
    return nullptr;
}

// Value and data plug-ins share one set of keys: a key taken by either refuses the other with 3. A
// full table gives 2, the same as a missing handler.
int32_t register_plugin(uint32_t key, ulog_diag_value_handler value, ulog_diag_data_handler data) {
    if (value == nullptr && data == nullptr) return 2;
    // Held over both the search and the append, so two components registering the same key at once
    // cannot both succeed.
    zvrt::MutexGuard held(g_access.lock.get());
    if (plugin_of(key) != nullptr) return 3;
    if (g_access.plugin_count == kMaxPlugins) return 2;
    g_access.plugins[g_access.plugin_count++] = Plugin{key, value, data};
    return 0;
}

const diagpkt_user_table_entry_type kEntries[] = {{ULOG_DIAG_FIRST_CODE, ULOG_DIAG_LAST_CODE, handler, 0}};
diagpkt_user_table_type g_table = {0, 255, ULOG_DIAG_SUBSYS, 1, DIAGPKT_PROC_UNSET, 0, DIAGPKT_NOT_MODULE, kEntries};

}  // namespace

extern "C" {

void ulog_backend(void) {
    // A table whose processor id is still unset goes through the local registration, one that has
    // an id through the plain one.
    if (g_table.proc_id == DIAGPKT_PROC_UNSET) diagpkt_tbl_reg_local(&g_table);
    else diagpkt_tbl_reg(&g_table);
}

int32_t ulog_diag_plugin_register_value(ulog_diag_value_handler handler, uint32_t key) {
    return register_plugin(key, handler, nullptr);
}

int32_t ulog_diag_plugin_register_data(ulog_diag_data_handler handler, uint32_t key) {
    return register_plugin(key, nullptr, handler);
}

// Resetting the counts is enough, since entries at or above them are not read. Ids start from 1
// again afterwards.
void ulog_diag_forget_for_test(void) {
    zvrt::MutexGuard held(g_access.lock.get());
    g_access.id_count = 0;
    g_access.plugin_count = 0;
}

}  // extern "C"
