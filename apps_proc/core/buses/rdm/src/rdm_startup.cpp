// The device mapper's start: its tables (from the serial I/O layer's
// start-up), the port map read back (group 7), and every mapped device
// opened on its service (group 7, last).
#include <cstring>
#include <new>

#include "ulog_core.h"
#include "ulog_front.h"
#include "efs.h"
#include "err.h"
#include "memheap.h"
#include "rdm_internal.h"
#include "zvrt_guard.h"

namespace rdm_internal {

namespace {

constexpr uint32_t kLogSize = 5120;
constexpr char kLogHeader[] = "Content-Type: text/tagged-log-1.0;";
constexpr uint32_t kFileMode = 0600;
constexpr uint8_t kOpenGroup = 0;   // the only registration group this system opens

// The 2048-byte file buffer comes from the heap only while it is used.
struct file_buffer {
    char *data = static_cast<char *>(sys_malloc(kFileSize));
    ~file_buffer() { sys_free(data); }
    file_buffer() = default;
    file_buffer(const file_buffer &) = delete;
    file_buffer &operator=(const file_buffer &) = delete;
};

void apply_row(void *, const file_row &r) {
    zvrt::MutexGuard held(&g.mutex);
    g.map[r.device] = {r.current, r.default_service, 1};
}

void row_too_long(void *, uint32_t line) {
    MSG_LOG(MSG_LVL_ERROR, "rdm: " RDM_CONFIG_FILE " line %u has a field over %u characters, skipped",
            line, kFieldMax);
}

// A service id as the file may have left it must name a service or none.
bool service_in_range(int8_t s) { return s >= RDM_SRVC_NONE && s < kServices; }

}  // namespace

void write_file() {
    file_buffer buf;
    if (buf.data == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "rdm: no memory to write " RDM_CONFIG_FILE);
        return;
    }
    int used;
    {
        zvrt::MutexGuard held(&g.mutex);
        used = format_config(std::span<char, kFileSize>(buf.data, kFileSize), g.map);
    }
    if (used < 0) {
        MSG_LOG(MSG_LVL_ERROR, "rdm: the map does not fit " RDM_CONFIG_FILE ", not written");
        return;
    }
    // A file that already holds this map stays as it is: the start-up opens
    // write the map at every boot, mostly unchanged, and a rewrite would
    // cost the file system a transaction for nothing.
    file_buffer cur;
    if (cur.data != nullptr && efs_get(RDM_CONFIG_FILE, cur.data, kFileSize) == int(kFileSize) &&
        std::memcmp(cur.data, buf.data, kFileSize) == 0)
        return;
    if (efs_put(RDM_CONFIG_FILE, buf.data, kFileSize, EFS_O_CREAT, kFileMode) != 0)
        MSG_LOG(MSG_LVL_ERROR, "rdm: writing " RDM_CONFIG_FILE " failed, error %d", efs_errno);
}

}  // namespace rdm_internal

using namespace rdm_internal;

extern "C" {

void rdm_init(void) {
    g.~rdm_state();
    new (&g) rdm_state{};
    if (zvrt_mutex_init(&g.mutex) != 0) ERR_FATAL(0, 0, 0);
    if (ulog_core_log_create(&g.log, "RDM Log", kLogSize, ULOG_ALLOC_DEFAULT, ULOG_LOCK_OS) !=
            ULOG_SUCCESS &&
        g.log == nullptr)
        ERR_FATAL(0, 0, 0);
    ulog_core_set_header(g.log, kLogHeader);
    init_tables(g.map, g.services);
    for (int d = 0; d < kDevices; ++d) g.devices[d] = kDeviceTable[d];
    g.req = {state::startup, kNoService, kNoDevice, kNoService, kNoDevice, nullptr, 0, 0};
}

void rdm_persistence(void) {
    file_buffer buf;
    if (buf.data == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "rdm: no memory to read " RDM_CONFIG_FILE ", defaults kept");
        return;
    }
    // A file of any other size fails the read: it is written anew.
    if (efs_get(RDM_CONFIG_FILE, buf.data, kFileSize) != int(kFileSize)) {
        MSG_LOG(MSG_LVL_HIGH, "rdm: " RDM_CONFIG_FILE " not read, error %d: written from the table",
                efs_errno);
        write_file();
        return;
    }
    const parse_sink sink = {apply_row, row_too_long, nullptr};
    if (!parse_config(std::span<const char>(buf.data, kFileSize), sink)) {
        MSG_LOG(MSG_LVL_HIGH, "rdm: " RDM_CONFIG_FILE " has another format version: written from the table");
        write_file();
        return;
    }
    MSG_LOG(MSG_LVL_MED, "rdm: port map read from " RDM_CONFIG_FILE);
}

void rdm_opens(void) {
    struct open_cmd {
        uint8_t service, device;
    };
    open_cmd opens[kDevices];
    uint32_t count = 0;
    {
        zvrt::MutexGuard held(&g.mutex);
        for (int d = RDM_SMD_DS_DEV; d <= RDM_SMD_DATA11_DEV; ++d) g.map[d].current = RDM_DATA_SRVC;
        g.map[RDM_MUX_PHYSICAL_DEV].current = RDM_DATA_MUX_SRVC;
        g.map[RDM_USB_MMC_DEV].current = RDM_SRVC_NONE;

        bool holds_one[kServices] = {};
        for (int d = 1; d < kDevices; ++d) {
            rdm_mapping &m = g.map[d];
            if (m.current == RDM_SRVC_NONE) continue;
            if (!service_in_range(m.current)) {
                m.current = RDM_SRVC_NONE;
                continue;
            }
            const rdm_service_record &s = g.services[m.current];
            if (s.group != kOpenGroup) continue;
            const bool stands = g.devices[d].available != 0 && compatible(m.current, d) &&
                                m.current != RDM_KIVA_SRVC && m.current != RDM_KIVA_EXTENDED_SRVC;
            // A single-device service keeps its lowest device only.
            const bool extra = s.kind == kKindSingle && holds_one[m.current];
            if (!stands || extra) {
                MSG_LOG(MSG_LVL_MED, "rdm: device %d dropped from service %d at start-up", d, m.current);
                m.current = RDM_SRVC_NONE;
                continue;
            }
            holds_one[m.current] = true;
            if (s.kind != kKindNone) {
                opens[count++] = {uint8_t(m.current), uint8_t(d)};
                g.startup_open[d] = true;
            }
        }
        g.req.startup_count = count;
        if (count == 0) g.req.st = state::idle;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (!send(opens[i].service, command::open, opens[i].device))
            startup_not_sent(opens[i].service, opens[i].device);
}

}  // extern "C"
