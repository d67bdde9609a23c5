// The flash-log service's state: one record for the system, guarded by its
// service lock; the receive ring shared with the serial driver's context.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <string_view>

#include "dsm.h"
#include "efs.h"
#include "zvapi_fs.h"
#include "dsm_pool.h"
#include "dsm_queue.h"
#include "msg.h"
#include "sio.h"
#include "zvapi_ftl.h"
#include "zvflog.h"
#include "zvrt.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace zvflog {

constexpr uint32_t kSlots = 10;
constexpr uint32_t kPathField = 256;      // path, text, module and application names
constexpr uint32_t kLongField = 1024;     // saved path, credential name
constexpr uint32_t kPageBytes = 2048;     // one logical page of a flash push
constexpr uint32_t kRingBit = 1u, kStopBit = 2u;

// A packet as the host's header describes it; the payload is the bytes the
// unit holds after the header, never more.
struct zvflog_packet {
    uint8_t session = 0;
    uint8_t type = 0;
    uint16_t number = 0;
    uint32_t total = 0;
    std::string_view payload;
};

struct zvflog_app_record {
    zvflog_app_record *next = nullptr;
    uint32_t handle = 0;
    char name[kPathField] = {};
    uint16_t count = 0;
    uint16_t threshold = 10;
    uint16_t capacity = 1024;
    zvrt_mutex lock{};
    char *buffer = nullptr;   // capacity + 1 bytes
};

struct FlashWrite {
    zvapi_FTL_handle handle = nullptr;
    uint8_t *page = nullptr;
    uint32_t next_page = 0;
    uint32_t in_page = 0;
    uint32_t written = 0;
};

struct State {
    uint8_t session = 0;
    uint32_t received = 0;
    uint32_t total = 0;
    uint16_t last = 0;
    std::string path;
    uint8_t host_log = 0;
    uint8_t push_complete = 0;
    std::string saved_path;
    int32_t push_fd = -1;
    std::string cert_name;
    std::string partition;
    FlashWrite flash;
    zvrt_mutex lock{};
    bool lock_made = false;
};

struct Ring {
    uint8_t data[kSlots][ZVFLOG_UNIT_BYTES];
    uint16_t bytes[kSlots];
    uint32_t write = 0, read = 0;
    std::atomic<uint32_t> free{kSlots};
    std::atomic<uint32_t> units{0};   // units received
    std::atomic<uint32_t> lost{0};    // units that found no free slot
    std::atomic<uint32_t> handled{0}; // units the thread has dispatched
    zvrt_signal signal{};
    bool signal_made = false;
    std::atomic<bool> stopped{false};   // the thread's loop has ended
};

struct Port {
    sio_stream_id stream = SIO_NO_STREAM;
    dsm_watermark tx_wm{};
    q_head tx_q{};
    dsm_pool pool{};
    uint8_t *pool_block = nullptr;
    dsm_pool *open_param = nullptr;
    zvrt_thread thread = nullptr;
};

extern State g_state;
extern Ring g_ring;
extern Port g_port;
extern zvflog_app_record *g_apps;

// Answers a request: its session byte, the result, nothing else.
void respond(uint8_t session, uint8_t result);
// Builds and sends one packet (nothing when it does not fit an item).
void zvflog_send_packet(uint8_t session, uint8_t type, uint16_t number, uint32_t total, const void *payload,
                 uint32_t length);

// A name the host gives below a directory: relative, no empty, "." or ".."
// components, no zero byte, at most max characters.
bool safe_name(std::string_view name, size_t max);

// Logging.
zvflog_app_record *find_app_by_name(std::string_view name);
int32_t zvflog_flush_to_file(zvflog_app_record *app);
std::string log_path(const char *name);
std::string log_dir(const char *name);
void forget_apps();

// Commands kept in their own file.
void process_flash_push(const zvflog_packet &p);
void release_flash();
void process_module_load(const zvflog_packet &p, uint32_t source);
void zvflog_process_module_stop(const zvflog_packet &p);
void forget_modules();

// The file calls of the service, with the application file interface's
// open flags and results (0 or -1).
inline int32_t fs_open(const char *path, uint32_t flags, int32_t *fd) {
    uint32_t f = EFS_O_RDONLY;
    if (flags & ZVAPI_FS_O_RDWR) f = EFS_O_RDWR;
    else if (flags & ZVAPI_FS_O_WRONLY) f = EFS_O_WRONLY;
    if (flags & ZVAPI_FS_O_CREAT) f |= EFS_O_CREAT;
    if (flags & ZVAPI_FS_O_TRUNC) f |= EFS_O_TRUNC;
    if (flags & ZVAPI_FS_O_APPEND) f |= EFS_O_APPEND;
    *fd = efs_open(path, f, 0644);
    return *fd < 0 ? -1 : 0;
}
inline int32_t fs_read(int32_t fd, void *buf, uint32_t n, int32_t *got) {
    *got = efs_read(fd, buf, n);
    return *got < 0 ? -1 : 0;
}
inline int32_t fs_write(int32_t fd, const void *buf, uint32_t n, int32_t *put) {
    *put = efs_write(fd, buf, n);
    return *put < 0 ? -1 : 0;
}
inline int32_t fs_seek(int32_t fd, int64_t offset, uint32_t, int64_t *pos) {
    *pos = efs_lseek(fd, int32_t(offset), 0);
    return *pos < 0 ? -1 : 0;
}
inline int32_t fs_close(int32_t fd) { return efs_close(fd) == 0 ? 0 : -1; }
inline int32_t fs_unlink(const char *path) { return efs_unlink(path) == 0 ? 0 : -1; }
inline int32_t fs_mkdir(const char *path, uint32_t mode) { return efs_mkdir(path, mode) == 0 ? 0 : -1; }
inline int32_t fs_stat(const char *path, efs_stat_info *st) { return efs_stat(path, st) == 0 ? 0 : -1; }
inline int32_t fs_fstat(int32_t fd, efs_stat_info *st) { return efs_fstat(fd, st) == 0 ? 0 : -1; }

}  // namespace zvflog
