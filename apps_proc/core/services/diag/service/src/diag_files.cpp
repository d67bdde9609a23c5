// The stored request files: ".DIAGCFG" (the event switch of the last
// command 96), ".DIAGIN" (requests prepared for the next start) and
// ".DIAGINTMP" (what the host sent while they were replayed), each replayed
// at start-up and then deleted.
#include <cstring>

#include "crc.h"
#include "diag_internal.h"
#include "efs.h"

namespace diag_internal {
namespace {

constexpr uint32_t kOpenNew = EFS_O_RDWR | EFS_O_CREAT | EFS_O_EXCL;
constexpr uint32_t kModeOwner = 0600;
constexpr uint32_t kChunk = 256;
constexpr uint8_t kCmdEventReport = 96;
constexpr uint32_t kCfgMax = 20;
const char *const kFiles[] = {DIAG_CFG_FILE, DIAG_IN_FILE, DIAG_IN_TMP_FILE};
constexpr int kStages = 3;

void close_and_delete(int &fd, const char *name) {
    if (fd >= 0 && efs_close(fd) != 0)
        MSG_LOG(MSG_LVL_ERROR, "closing a request file failed");
    fd = -1;
    if (efs_unlink(name) != 0 && efs_errno != EFS_ENOENT)
        MSG_LOG(MSG_LVL_ERROR, "deleting a request file failed: error %d", efs_errno);
}

// Appends a whole host buffer to the spool; false when it does not fit.
bool spool(const uint8_t *data, uint32_t count) {
    Files &f = g.files;
    if (f.spooled + count > DIAG_IN_TMP_MAX) return false;
    if (f.spool_fd < 0) {
        efs_unlink(DIAG_IN_TMP_FILE);   // an old spool is stale
        f.spool_fd = efs_open(DIAG_IN_TMP_FILE, kOpenNew, kModeOwner);
        if (f.spool_fd < 0) {
            MSG_LOG(MSG_LVL_ERROR, "the host's input cannot be kept: error %d", efs_errno);
            return true;   // dropped, as with no file system
        }
    }
    if (efs_write(f.spool_fd, data, count) != int32_t(count)) {
        MSG_LOG(MSG_LVL_ERROR, "spooling the host's input failed: error %d", efs_errno);
        close_and_delete(f.spool_fd, DIAG_IN_TMP_FILE);
        return true;
    }
    f.spooled += count;
    return true;
}

// Host input while the files are replayed: checked for a valid frame until
// the host has sent one, then kept whole in the spool for its own replay.
void host_input_while_replaying() {
    if (g.port == nullptr || g.port->rx_get == nullptr) return;
    Files &f = g.files;
    while (!f.spool_full) {
        uint32_t count = 0;
        const uint8_t *data = g.port->rx_get(&count);
        if (data == nullptr) return;
        bool keep = g.conn.load() & DIAG_CONN_HOST;
        if (!keep) {
            Input in{data, count, 0};
            uint32_t length;
            while (in.at < in.count)
                if (decode(g.rx, in, &length) == Decoded::kRequest) keep = true;
            if (keep) {
                // The buffer that holds the host's first request is kept
                // with it.
                host_connected();
            } else if (g.rx.used == 0 && !g.rx.escape && f.spool_fd >= 0) {
                close_and_delete(f.spool_fd, DIAG_IN_TMP_FILE);
            }
        }
        if (keep && !spool(data, count)) {
            // Full: this and later input stay with the port until normal
            // receiving resumes.
            f.spool_full = true;
            g.host_in = Input{data, count, 0};
            return;
        }
        if (g.port->rx_release) g.port->rx_release(data);
    }
}

}  // namespace

bool replay_step() {
    Files &f = g.files;
    if (f.done) return false;
    host_input_while_replaying();
    while (f.stage < kStages) {
        const char *name = kFiles[f.stage];
        if (f.fd < 0) {
            if (f.stage == 2) {
                // The spool is read now: later input waits in the port.
                f.spool_full = true;
                if (f.spool_fd >= 0) {
                    efs_close(f.spool_fd);
                    f.spool_fd = -1;
                }
            }
            f.fd = efs_open(name, EFS_O_RDONLY, 0);
            if (f.fd < 0) {
                ++f.stage;
                continue;
            }
            decoder_reset(f.dec);
        }
        const int32_t n = efs_read(f.fd, f.chunk, kChunk);
        if (n <= 0) {
            close_and_delete(f.fd, name);
            ++f.stage;
            continue;
        }
        Input in{f.chunk, uint32_t(n), 0};
        uint32_t length = 0;
        Decoded r = Decoded::kNone;
        while (in.at < in.count && (r = decode(f.dec, in, &length)) != Decoded::kRequest) {
        }
        if (r == Decoded::kRequest) {
            // The next read starts right after this request.
            if (in.at < in.count) efs_lseek(f.fd, -int32_t(in.count - in.at), EFS_SEEK_CUR);
            diagpkt_process_request(f.dec.out, uint16_t(length), nullptr, nullptr, 1);
            return true;
        }
    }
    f.done = true;
    if (f.spool_fd >= 0) close_and_delete(f.spool_fd, DIAG_IN_TMP_FILE);
    // Whatever the spool check left half-decoded starts afresh.
    decoder_reset(g.rx);
    return false;
}

void config_file_write(uint8_t on) {
    // One HDLC frame {96, switch, CRC low, CRC high, 0x7E}, escaped.
    const uint8_t body[2] = {kCmdEventReport, uint8_t(on ? 1 : 0)};
    const uint16_t crc = crc16_reflected_step(0, body, sizeof body);
    const uint8_t raw[4] = {body[0], body[1], uint8_t(crc), uint8_t(crc >> 8)};
    uint8_t frame[kCfgMax];
    uint32_t n = 0;
    for (uint8_t b : raw) {
        if (b == 0x7E || b == 0x7D) {
            frame[n++] = 0x7D;
            frame[n++] = uint8_t(b ^ 0x20);
        } else {
            frame[n++] = b;
        }
    }
    frame[n++] = 0x7E;
    if (efs_unlink(DIAG_CFG_FILE) != 0 && efs_errno != EFS_ENOENT)
        MSG_LOG(MSG_LVL_ERROR, "deleting the event switch file failed: error %d", efs_errno);
    const int fd = efs_open(DIAG_CFG_FILE, kOpenNew, kModeOwner);
    if (fd < 0) {
        MSG_LOG(MSG_LVL_ERROR, "the event switch cannot be stored: error %d", efs_errno);
        return;
    }
    if (efs_write(fd, frame, n) != int32_t(n))
        MSG_LOG(MSG_LVL_ERROR, "storing the event switch failed: error %d", efs_errno);
    efs_close(fd);
}

}  // namespace diag_internal
