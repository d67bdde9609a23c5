// Whole small files read into one heap buffer, as the client's readers
// take them.
#include <cstring>

#include "efs.h"
#include "lwm2m_client_app.h"
#include "lwm2m_log.h"
#include "memheap.h"

// Reads a file whole into a heap buffer one byte larger than the file, so that the content can end
// in a zero byte. On success the caller owns both the buffer and the still open descriptor. On
// failure the result is null, a descriptor that was opened is closed again, and both outputs stay
// untouched.
extern "C" char *process_cfg_utility_open_file(const char *path, size_t *length, int *fd) {
    if (path == nullptr || length == nullptr || fd == nullptr) return nullptr;
    const int f = efs_open(path, EFS_O_RDONLY, 0);
    if (f < 0) {
        LWM2M_LOG_ERROR("access %s failure", path);
        return nullptr;
    }
    const int32_t size = efs_lseek(f, 0, EFS_SEEK_END);
    if (size <= 0 || efs_lseek(f, 0, EFS_SEEK_SET) != 0) {
        LWM2M_LOG_ERROR("Failed to open config file!!");
        efs_close(f);
        return nullptr;
    }
    auto *buffer = static_cast<char *>(sys_malloc(size_t(size) + 1));
    if (buffer == nullptr) {
        LWM2M_LOG_ERROR("malloc memory failure for read config file!!");
        efs_close(f);
        return nullptr;
    }
    int32_t got = 0;
    // A read may deliver fewer bytes than asked for, so each turn continues behind what has
    // already arrived.
    while (got < size) {
        const int32_t n = efs_read(f, buffer + got, uint32_t(size - got));
        if (n <= 0) break;
        got += n;
    }
    if (got <= 0) {
        LWM2M_LOG_ERROR("Failed to read from config file!!");
        sys_free(buffer);
        efs_close(f);
        return nullptr;
    }
    buffer[got] = '\0';
    *length = size_t(got);
    *fd = f;
    return buffer;
}
