// Fixed-size instance records, rewritten in place by instance id.
#include "lwm2m_fixed_records.h"

#include <vector>

#include "efs.h"
#include "lwm2m_log.h"

namespace lwm2m_fixed_records {

int store(const char *path, const uint8_t *record, size_t size) {
    const int fd = efs_open(path, EFS_O_RDWR | EFS_O_CREAT, 0644);
    if (fd < 0) return -1;
    std::vector<uint8_t> r(size);
    // Offset of the record to write: it grows by size for each whole record with another id. With
    // 10-byte records and the match in third place it stops at 20.
    int32_t at = 0;
    // The record with this id, else the end (a short tail is overwritten).
    for (;;) {
        const int32_t n = efs_read(fd, r.data(), uint32_t(size));
        if (n != int32_t(size) || id_of(r.data()) == id_of(record)) break;
        at += int32_t(size);
    }
    // The read that ended the loop on a match has moved the file position past that record, so the
    // seek back must come before the write.
    const bool ok = efs_lseek(fd, at, EFS_SEEK_SET) == at && efs_write(fd, record, uint32_t(size)) == int32_t(size);
    efs_close(fd);
    return ok ? 0 : -2;
}

bool has_mandatory(int count, const lwm2m_data_t *data, std::initializer_list<uint16_t> ids) {
    for (uint16_t m : ids) {
        bool present = false;
        for (int k = 0; k < count; k++) present = present || data[k].id == m;
        if (present) continue;
        LWM2M_LOG_ERROR("LWM2M_LOG: failed for mandatory resource id %d ", int(m));
        return false;
    }
    return true;
}

// The file is opened without the create flag, so one that store has not made yet gives -1.
int load(const char *path, size_t size, Take take, void *arg) {
    const int fd = efs_open(path, EFS_O_RDONLY, 0);
    if (fd < 0) return -1;
    std::vector<uint8_t> r(size);
    int rc = 0;
    for (;;) {
        const int32_t n = efs_read(fd, r.data(), uint32_t(size));
        if (n == 0) break;
        if (n != int32_t(size)) {
            rc = -2;
            break;
        }
        // Records taken before a refusal or a short read stay taken; nothing is undone here.
        if (!take(arg, r.data())) {
            rc = -3;
            break;
        }
    }
    efs_close(fd);
    return rc;
}

}  // namespace lwm2m_fixed_records
