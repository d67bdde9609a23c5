// Lock-free pool of equal blocks carved from a caller's buffer; the user
// serialises every call.
#include "err.h"
#include "osal_internal.h"

namespace {

constexpr char kPoolFile[] = "pool";
constexpr uint16_t kLineBadBlockSize = 15;
constexpr uint16_t kLineRaggedBuffer = 17;
constexpr uint16_t kLineMisalignedBuffer = 19;
constexpr uint16_t kLineNullPool = 22;
constexpr uint16_t kLineMisalignedBlock = 60;
constexpr uint16_t kLineForeignBlock = 64;

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

void *&link_of(void *block) { return *static_cast<void **>(block); }

}  // namespace

extern "C" {

int kernel_block_pool_init(kernel_block_pool *pool, void *buffer, uint32_t buffer_size,
                           uint32_t block_size) {
    // A free block carries the link to the next one, so it must hold a pointer.
    if (!power_of_two(block_size) || block_size < sizeof(void *))
        ERR_FATAL_AT(kPoolFile, kLineBadBlockSize, block_size, buffer_size, 0);
    if (buffer_size % block_size != 0) ERR_FATAL_AT(kPoolFile, kLineRaggedBuffer, block_size, buffer_size, 0);
    if (reinterpret_cast<uintptr_t>(buffer) % block_size != 0 || (!buffer && buffer_size))
        ERR_FATAL_AT(kPoolFile, kLineMisalignedBuffer, err_ptr_word(buffer), block_size, 0);
    if (!pool) ERR_FATAL_AT(kPoolFile, kLineNullPool, 0, 0, 0);

    auto *start = static_cast<uint8_t *>(buffer);
    // Each block points at the one below it; the top block is handed out first.
    void *below = nullptr;
    for (uint32_t off = 0; off < buffer_size; off += block_size) {
        link_of(start + off) = below;
        below = start + off;
    }
    pool->start = start;
    pool->free_head = below;
    pool->size = buffer_size;
    pool->block_size = block_size;
    return 0;
}

void *kernel_block_pool_alloc(kernel_block_pool *pool) {
    if (!pool || !pool->free_head) return nullptr;
    void *block = pool->free_head;
    pool->free_head = link_of(block);
    return block;
}

void kernel_block_pool_free(kernel_block_pool *pool, void *block) {
    auto addr = reinterpret_cast<uintptr_t>(block);
    if (!pool || addr % pool->block_size != 0)
        ERR_FATAL_AT(kPoolFile, kLineMisalignedBlock, err_ptr_word(block), 0, 0);
    auto start = reinterpret_cast<uintptr_t>(pool->start);
    if (addr < start || addr - start > pool->size - pool->block_size || pool->size == 0)
        ERR_FATAL_AT(kPoolFile, kLineForeignBlock, err_ptr_word(block), err_ptr_word(pool->start),
                     pool->size);
    link_of(block) = pool->free_head;
    pool->free_head = block;
}

}  // extern "C"
