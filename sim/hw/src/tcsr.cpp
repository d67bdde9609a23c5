/*
 * Models hardware mutexes as words in memory it is given, one every stride_ bytes, where 0 means
 * free and another value names the owner; atomic operations let concurrent users contend for them.
 */
#include "tcsr.h"

volatile uint32_t *TcsrMutexes::word(uint32_t offset) const {
    if (words_ == nullptr || offset % stride_ != 0 || offset / stride_ >= count_) return nullptr;
    return words_ + offset / stride_;
}

uint32_t TcsrMutexes::read32(uint32_t offset) {
    volatile uint32_t *w = word(offset);
    return w ? __atomic_load_n(w, __ATOMIC_SEQ_CST) : 0;
}

void TcsrMutexes::write32(uint32_t offset, uint32_t value) {
    volatile uint32_t *w = word(offset);
    if (w == nullptr) return;
    const uint32_t owner = value & 0xFFu;
    if (owner == 0) {
        __atomic_store_n(w, 0u, __ATOMIC_SEQ_CST);
        return;
    }
    // Taken only when free; a held mutex keeps its owner.
    uint32_t expected = 0;
    // If another owner got in first the exchange fails silently, so a caller learns the outcome by
    // reading the word back.
    __atomic_compare_exchange_n(w, &expected, owner, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
