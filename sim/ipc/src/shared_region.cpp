#include "sim_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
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
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -errno;
    data_ = static_cast<uint8_t *>(p);
    size_ = size;
    return 0;
}

void SimSharedRegion::close() {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}
