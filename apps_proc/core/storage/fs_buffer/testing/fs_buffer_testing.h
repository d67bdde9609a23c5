// The buffer layer over the real page manager on the 64-block partition of
// the NAND model (2048-byte pages), as the file system starts it: the page
// manager and the 30 page buffers from the start-up arena.
//
//   fs_device_testing::run({}, [](fs_device_testing::Fixture &) {
//       fs_buffer_testing::Stack s;          // start (creates the bitmap)
//       s.b->ops->begin(s.b); ... s.b->ops->end(s.b);
//       fs_buffer_testing::Stack again;      // a restart on the same flash
//   });
#pragma once

#include <string.h>

#include "fs_buffer.h"
#include "fs_device_testing.h"
#include "fs_pm.h"

namespace fs_buffer_testing {

constexpr uint32_t kPageSize = fs_device_testing::kPageSize;

struct Stack {
    fs_device_t dev = nullptr;
    fs_pm *pm = nullptr;
    fs_buffer *b = nullptr;
    uint8_t *buffers[FS_BUFFER_SLOTS] = {};

    explicit Stack(bool read_only = false) {
        fs_malloc_open();
        dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
        if (dev == nullptr) return;
        for (uint8_t *&p : buffers) p = static_cast<uint8_t *>(fs_align_malloc(kPageSize));
        memset(static_cast<void *>(&fs_pm_object), 0, sizeof fs_pm_object);
        pm = read_only ? fs_pm_init_read_only(&fs_pm_object, dev) : fs_pm_init(&fs_pm_object, dev);
        if (pm == nullptr) return;
        b = read_only ? fs_buffer_init_read_only(&fs_buffer_object, pm, kPageSize, buffers)
                      : fs_buffer_init(&fs_buffer_object, pm, kPageSize, buffers);
    }
    const fs_buffer_ops *ops() const { return b->ops; }
    uint32_t special(uint32_t n) const { return b->ops->get_special(b, n); }
    // One transaction around f.
    template <typename F>
    void txn(F &&f) {
        b->ops->begin(b);
        f();
        b->ops->end(b);
    }
};

}  // namespace fs_buffer_testing
