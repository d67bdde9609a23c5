// The start-up arena of fs_malloc and the format-upgrade flags.
#include "fs_malloc.h"

#include "err.h"

namespace {

// Hands out start-up memory from one static array by moving an offset forward, and keeps the
// upgrade steps as bits of one word. Blocks are not freed singly: opening the arena again sets the
// offset to 0 and reuses the whole array, so older pointers must be dropped by then.
constexpr const char *kFile = "fs_public";

struct Arena {
    alignas(FS_PAGE_BUFFER_ALIGN) uint8_t bytes[FS_MALLOC_ARENA_SIZE];
    uint32_t offset;
    bool open;
};
Arena g_arena;

void *allocate(uint32_t size, uint32_t alignment, bool must) {
    void *p = fs_malloc(size, alignment);
    if (p == nullptr && must) ERR_FATAL_IN(kFile, size, alignment, g_arena.offset);
    return p;
}

void check_step(uint32_t n) {
    if (n > 31) ERR_FATAL_IN(kFile, n, 0, 0);
}

}  // namespace

extern "C" {

uint32_t fs_upgrade_flags;

void fs_malloc_open(void) {
    g_arena.offset = 0;
    g_arena.open = true;
}

void fs_malloc_close(void) { g_arena.open = false; }

void *fs_malloc(uint32_t size, uint32_t alignment) {
    // A power of two shares no bit with the number below it, while 3 & 2 is 2 and therefore fatal.
    if (alignment != 0 && (alignment & (alignment - 1)) != 0) ERR_FATAL_IN(kFile, alignment, 0, 0);
    if (!g_arena.open) ERR_FATAL_IN(kFile, size, 0, 0);
    // The sum is made in 64 bits so that a huge size cannot wrap past the limit check.
    uint64_t at = g_arena.offset;
    // Rounds up: offset 3 with alignment 128 gives 130, masked to 128.
    if (alignment > 1) at = (at + alignment - 1) & ~uint64_t(alignment - 1);
    if (at + size > FS_MALLOC_ARENA_SIZE) return nullptr;
    g_arena.offset = uint32_t(at + size);
    return g_arena.bytes + at;
}

void *fs_align_malloc(uint32_t size) { return allocate(size, FS_PAGE_BUFFER_ALIGN, true); }
void *fs_align_malloc_try(uint32_t size) { return allocate(size, FS_PAGE_BUFFER_ALIGN, false); }
void *fs_malloc_unaligned(uint32_t size) { return allocate(size, 0, true); }
uint32_t fs_malloc_used(void) { return g_arena.offset; }

void fs_upgrade_set(uint32_t n) {
    check_step(n);
    fs_upgrade_flags |= 1u << n;
}

void fs_upgrade_clear(uint32_t n) {
    check_step(n);
    fs_upgrade_flags &= ~(1u << n);
}

int fs_upgrade_test(uint32_t n) {
    check_step(n);
    return (fs_upgrade_flags >> n) & 1u;
}

int fs_upgrade_all_clear(void) { return fs_upgrade_flags == 0; }
void fs_upgrade_reset(void) { fs_upgrade_flags = 0; }

}  // extern "C"
