// Each window is mapped between two inaccessible guard pages: an access just
// past either end of a region faults instead of reaching whatever memory the
// host placed beside it.
#include "sim_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kGuard = 4096;

size_t whole_pages(uint32_t size) { return (size_t(size) + kGuard - 1) & ~(kGuard - 1); }

// Reserves the window and its guards, then maps the window (fd -1:
// anonymous) over the middle of the reservation; MAP_FAILED with errno set
// on failure.
void *map_guarded(uint32_t size, int fd, uint32_t offset) {
    const size_t span = whole_pages(size) + 2 * kGuard;
    void *r = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return MAP_FAILED;
    void *at = static_cast<uint8_t *>(r) + kGuard;
    const int flags = MAP_SHARED | MAP_FIXED | (fd < 0 ? MAP_ANONYMOUS : 0);
    void *p = mmap(at, size, PROT_READ | PROT_WRITE, flags, fd, fd < 0 ? 0 : offset);
    if (p == MAP_FAILED) {
        const int e = errno;
        munmap(r, span);
        errno = e;
    }
    return p;
}

}  // namespace

int SimSharedRegion::open_file(const char *path, uint32_t offset, uint32_t size,
                               uint32_t file_size) {
    close();
    if (path == nullptr || size == 0 || offset % 4096 != 0 ||
        uint64_t(offset) + size > file_size) {
        fprintf(stderr, "shared region: bad window %#x+%#x of %s\n", offset, size,
                path ? path : "(null)");
        return -EINVAL;
    }
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        fprintf(stderr, "shared region: cannot open %s: %s\n", path, strerror(e));
        return -e;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_size < off_t(file_size) && ftruncate(fd, file_size) != 0)) {
        int e = errno;
        fprintf(stderr, "shared region: cannot size %s: %s\n", path, strerror(e));
        ::close(fd);
        return -e;
    }
    void *p = map_guarded(size, fd, offset);
    int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        fprintf(stderr, "shared region: cannot map %s: %s\n", path, strerror(e));
        return -e;
    }
    data_ = static_cast<uint8_t *>(p);
    size_ = size;
    return 0;
}

int SimSharedRegion::open_anonymous(uint32_t size) {
    close();
    if (size == 0) return -EINVAL;
    void *p = map_guarded(size, -1, 0);
    if (p == MAP_FAILED) return -errno;
    data_ = static_cast<uint8_t *>(p);
    size_ = size;
    return 0;
}

void SimSharedRegion::close() {
    if (data_ != nullptr) munmap(data_ - kGuard, whole_pages(size_) + 2 * kGuard);
    data_ = nullptr;
    size_ = 0;
}
