// Image transfer over debug UART 1: the header steps, the choice of the
// targets, and the bytes received into them piece by piece.
#include "blv_uart_xfer.h"

#include <stdio.h>
#include <string.h>

#include "blv_board.h"
#include "blv_ffile.h"
#include "blv_print.h"
#include "blv_uart.h"
#include "byteorder.h"
#include "efs.h"
#include "fw_env.h"
#include "memheap.h"

namespace {

constexpr uint32_t kPiece = 4096;
constexpr uint32_t kMaxImages = 16;
constexpr uint32_t kCountOffset = 88;
constexpr uint32_t kEntryOffset = 92;
constexpr uint32_t kTypeModem = 2;
constexpr uint32_t kTypePaging = 15;
constexpr char kJointMagic[16] = "#BELVRA JOINT#";   // and two zero bytes
constexpr char kLlos[] = "/belvra_fw/llos";
constexpr char kSizeKey[] = "uart_receive_file_size";   // bytes the last transfer received

struct Target {
    char name[BLV_UART_XFER_NAME_MAX + 2];   // an alias, or a file's path
    bool partition;
    uint32_t length;
};

void answer(const char *two) { blv_uart_tx_direct(two, 2); }

int refuse() {
    answer("SM");
    return -1;
}

bool receive(uint8_t *buffer, uint32_t n, uint32_t timeout_ms) {
    return blv_uart_rx(reinterpret_cast<char *>(buffer), n, timeout_ms) == int(n);
}

// Letters, digits, '.', '_' and '-', and not a name of the directory itself.
bool plain_file_name(const char *name) {
    if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (const char *p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Bytes a target can take: a partition's size, or the file system's free space.
uint64_t room(const Target &t) {
    if (t.partition) {
        FFILE *f = ffopen(t.name, "r");
        if (f == nullptr) return 0;
        const uint64_t size = uint64_t(ffsize(f));
        ffclose(f);
        return size;
    }
    efs_statvfs_info info{};
    if (efs_statvfs("/", &info) != 0) return 0;
    return uint64_t(info.f_bavail) * info.f_bsize;
}

void set_target(Target &t, const char *name, bool partition, uint32_t length) {
    snprintf(t.name, sizeof t.name, "%s", name);
    t.partition = partition;
    t.length = length;
}

// The single target a name stands for; false for a name of no allowed form.
bool single_target(const char *name, uint32_t size, Target &t) {
    if (strcmp(name, "apps") == 0) {
        set_target(t, blv_boot_select_get() == 0 ? "apps1" : "apps0", true, size);
    } else if (strcmp(name, "llos") == 0) {
        set_target(t, kLlos, false, size);
    } else if (blv_ffile_partition(name) != nullptr) {
        set_target(t, name, true, size);
    } else if (plain_file_name(name)) {
        char path[BLV_UART_XFER_NAME_MAX + 2];
        snprintf(path, sizeof path, "/%s", name);
        set_target(t, path, false, size);
    } else {
        return false;
    }
    return true;
}

// The joint header's images: the targets and their lengths, which with the
// header fill the size exactly and each fit its partition. -1 for a header
// whose count is out of range, -2 for any other refusal.
int joint_targets(const uint8_t *header, uint32_t size, Target *targets, uint32_t *count) {
    if (blv_uart_joint_header_check(header) != 0) return -2;
    const uint32_t n = le32_get(header + kCountOffset);
    if (n < 1 || n > kMaxImages) return -1;
    const char digit = blv_modem_select_get() == 0 ? '1' : '0';
    uint64_t sum = BLV_JOINT_HEADER_SIZE;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t type = le32_get(header + kEntryOffset + 8 * i);
        const uint32_t length = le32_get(header + kEntryOffset + 8 * i + 4);
        char alias[24];
        if (type == kTypeModem)
            snprintf(alias, sizeof alias, "modem%c", digit);
        else if (type == kTypePaging)
            snprintf(alias, sizeof alias, "zvdsp_paging%c", digit);
        else
            return -2;
        for (uint32_t j = 0; j < i; ++j)
            if (strcmp(targets[j].name, alias) == 0) return -2;   // one image per partition
        set_target(targets[i], alias, true, length);
        if (length > room(targets[i])) return -2;
        sum += length;
    }
    if (sum != size) return -2;
    *count = n;
    return 0;
}

// Receives a target's length into it. The bytes received (those of a piece
// that did not arrive whole too); *failed when the transfer must stop.
// -1 when the target cannot be opened.
int64_t receive_target(const Target &t, uint32_t timeout_ms, uint8_t *buffer, bool *failed) {
    FFILE *f = nullptr;
    int fd = -1;
    if (t.partition)
        f = ffopen(t.name, "w");
    else
        fd = efs_open(t.name, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    if (f == nullptr && fd < 0) return -1;
    int64_t received = 0;
    for (uint32_t left = t.length; left > 0;) {
        const uint32_t piece = left < kPiece ? left : kPiece;
        uint32_t got = piece;
        if (!receive(buffer, piece, timeout_ms)) {
            // What arrived of the piece is kept and counted.
            const uint32_t avail = blv_uart_rx_available();
            got = avail < piece ? avail : piece;
            if (got > 0 && !receive(buffer, got, 1)) got = 0;
            *failed = true;
        }
        const bool written = got == 0 || (f != nullptr ? ffwrite(buffer, 1, got, f) == got
                                                       : efs_write(fd, buffer, got) == int32_t(got));
        received += got;
        if (!written) *failed = true;
        if (*failed) break;
        left -= piece;
    }
    if (f != nullptr) ffclose(f);
    if (fd >= 0) efs_close(fd);
    return received;
}

// The transfer itself, with the receive ring held.
int receive_file(uint32_t timeout_ms);

}  // namespace

extern "C" {

int blv_uart_joint_header_check(const uint8_t *header) {
    if (header == nullptr) return -1;
    if (memcmp(header, kJointMagic, sizeof kJointMagic) != 0) return -1;
    return le32_get(header + 16) == 1 ? 0 : -1;
}

int blv_uart_receive_file(uint32_t timeout_ms) {
    // The live console reads the same line: it waits while the transfer runs.
    if (blv_uart_rx_claim() != 0) return refuse();
    const int result = receive_file(timeout_ms);
    blv_uart_rx_release();
    return result;
}

}  // extern "C"

namespace {

int receive_file(uint32_t timeout_ms) {
    blv_uart_rx_flush();
    uint8_t word[9];
    if (!receive(word, 9, timeout_ms) || memcmp(word, "Connected", 9) != 0) return refuse();
    // A transfer has begun: until its bytes are counted, the size recorded
    // is not the last transfer's, so a refused header reports nothing
    // received rather than what an earlier transfer brought.
    if (fw_getenv_int(kSizeKey, 0) != 0) fw_setenv_int(kSizeKey, 0);
    answer("OK");
    if (!receive(word, 4, timeout_ms)) return refuse();
    const uint32_t size = uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3];
    answer("OK");
    if (!receive(word, 1, timeout_ms)) return refuse();
    const uint32_t name_length = word[0];
    if (name_length < 1 || name_length > BLV_UART_XFER_NAME_MAX) return refuse();
    answer("OK");
    char name[BLV_UART_XFER_NAME_MAX + 1] = {};
    if (!receive(reinterpret_cast<uint8_t *>(name), name_length, timeout_ms)) return refuse();
    if (memchr(name, '\0', name_length) != nullptr) return refuse();

    Target targets[kMaxImages];
    uint32_t count = 1;
    const bool joint = strcmp(name, "modem") == 0;
    if (joint) {
        if (size < BLV_JOINT_HEADER_SIZE) return refuse();
    } else if (!single_target(name, size, targets[0]) || size > room(targets[0])) {
        return refuse();
    }
    answer("OK");

    uint8_t *buffer = static_cast<uint8_t *>(sys_malloc(kPiece > BLV_JOINT_HEADER_SIZE ? kPiece : BLV_JOINT_HEADER_SIZE));
    if (buffer == nullptr) return refuse();
    int64_t received = 0;
    bool failed = false;
    if (joint) {
        if (!receive(buffer, BLV_JOINT_HEADER_SIZE, timeout_ms)) {
            sys_free(buffer);
            return refuse();
        }
        received = BLV_JOINT_HEADER_SIZE;
        if (joint_targets(buffer, size, targets, &count) != 0) {
            sys_free(buffer);
            return refuse();
        }
    }
    for (uint32_t i = 0; i < count && !failed; ++i) {
        const int64_t r = receive_target(targets[i], timeout_ms, buffer, &failed);
        if (r < 0) {
            sys_free(buffer);
            return refuse();
        }
        received += r;
    }
    sys_free(buffer);
    fw_setenv_int(kSizeKey, int(received));
    if (!failed && received == int64_t(size)) {
        answer("OK");
        return 0;
    }
    return refuse();
}

}  // namespace

