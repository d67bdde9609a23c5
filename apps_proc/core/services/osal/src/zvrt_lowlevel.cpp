// Interrupt lock, context tests, atomic helpers and bounded copies.
#include <cstring>

#include "osal_internal.h"

namespace {

// Wraps the kernel's interrupt control and context word, the compiler's atomic builtins and two
// length-limited copies behind plain C calls. The context tests tell a running thread from a
// handler and from kernel start-up, and the lock and wait calls elsewhere in the layer rely on
// them to refuse a wait that could not end. The atomics come in a relaxed family and a fully
// ordered one, and a caller picks by whether other memory must be seen in step with the word.
bool kernel_initialising(uint32_t state) {
    return state == TX_INITIALIZE_IN_PROGRESS || state == TX_INITIALIZE_ALMOST_DONE;
}

// One core: the plain helpers need atomicity against interrupts only, the
// full-barrier family orders memory on both sides.
constexpr int kRelaxed = __ATOMIC_RELAXED;
// Sequentially consistent order, for words that publish or guard other data; the relaxed order
// protects just the word itself.
constexpr int kFull = __ATOMIC_SEQ_CST;

}  // namespace

extern "C" {

// Returns the posture found before masking. Hand that same value to zvrt_intlock_restore,
// innermost first, so that a nested pair leaves interrupts masked for the outer one.
uint32_t zvrt_intlock_save(void) { return tx_interrupt_control(TX_INT_DISABLE); }

void zvrt_intlock_restore(uint32_t saved) { tx_interrupt_control(saved); }

int zvrt_in_interrupt_context(void) {
    uint32_t state = tx_thread_system_state();
    // The state word is zero in a thread and nonzero in a handler, but also nonzero while the
    // kernel starts up. Start-up is excluded so that set-up code may take mutexes without being
    // treated as a handler.
    return state != 0 && !kernel_initialising(state);
}

int zvrt_interrupts_disabled(void) {
    // Start-up reports "not disabled" whatever the posture, so zvrt_mutex_lock then follows its
    // ordinary path instead of the one that is fatal on a busy mutex.
    if (kernel_initialising(tx_thread_system_state())) return 0;
    return zv_rtos_interrupt_posture() == TX_INT_DISABLE;
}

// The change, then a full barrier. ThreadSanitizer models no fences: under
// it the change itself is fully ordered.
#ifdef __SANITIZE_THREAD__
uint32_t os_atomic_inc_return(volatile uint32_t *target) {
    return __atomic_add_fetch(target, 1u, kFull);
}

uint32_t os_atomic_dec_return(volatile uint32_t *target) {
    return __atomic_sub_fetch(target, 1u, kFull);
}
#else
uint32_t os_atomic_inc_return(volatile uint32_t *target) {
    uint32_t v = __atomic_add_fetch(target, 1u, kRelaxed);
    // The result is kept in v before the fence, so the caller gets the value its own change
    // produced, not a later reread.
    __atomic_thread_fence(kFull);
    return v;
}

uint32_t os_atomic_dec_return(volatile uint32_t *target) {
    uint32_t v = __atomic_sub_fetch(target, 1u, kRelaxed);
    __atomic_thread_fence(kFull);
    return v;
}
#endif

uint32_t os_atomic_exchange(volatile uint32_t *target, uint32_t v) {
    __atomic_exchange_n(target, v, kRelaxed);
    return v;
}

uint32_t os_atomic_add_fetch(volatile uint32_t *target, uint32_t v) {
    return __atomic_add_fetch(target, v, kRelaxed);
}

uint32_t os_atomic_read(const volatile uint32_t *target) {
    return __atomic_load_n(target, kRelaxed);
}

volatile uint32_t *kernel_bitmap_set_atomic(volatile uint32_t *bitmap, uint32_t bit) {
    // Bit 37 falls in word 37 / 32 = 1 under mask 1 << 5 = 0x20. The bitmap's length is not known
    // here, so the caller must keep bit within it.
    volatile uint32_t *word = bitmap + bit / 32;
    __atomic_fetch_or(word, 1u << (bit % 32), kRelaxed);
    return word;
}

volatile uint32_t *kernel_bitmap_clear_atomic(volatile uint32_t *bitmap, uint32_t bit) {
    volatile uint32_t *word = bitmap + bit / 32;
    __atomic_fetch_and(word, ~(1u << (bit % 32)), kRelaxed);
    return word;
}

volatile uint32_t *kernel_atomic_add(volatile uint32_t *counter, uint32_t v) {
    __atomic_fetch_add(counter, v, kRelaxed);
    return counter;
}

int kernel_atomic_cas(volatile uint32_t *target, uint32_t expected, uint32_t desired) {
    // The strong form fails just when the word differs from expected. The builtin writes the value
    // it found into the local copy of expected, so the caller learns success or failure but not
    // the value.
    return __atomic_compare_exchange_n(target, &expected, desired, false, kRelaxed, kRelaxed);
}

// This group returns the word as it was before the change, while the _return group below gives it
// afterwards. With 5 in the word and v = 3, os_atomic_add yields 5 and os_atomic_add_return yields
// 8.
uint32_t os_atomic_add(volatile uint32_t *t, uint32_t v) { return __atomic_fetch_add(t, v, kFull); }
uint32_t os_atomic_sub(volatile uint32_t *t, uint32_t v) { return __atomic_fetch_sub(t, v, kFull); }
uint32_t os_atomic_or(volatile uint32_t *t, uint32_t v) { return __atomic_fetch_or(t, v, kFull); }
uint32_t os_atomic_and(volatile uint32_t *t, uint32_t v) { return __atomic_fetch_and(t, v, kFull); }
uint32_t os_atomic_xor(volatile uint32_t *t, uint32_t v) { return __atomic_fetch_xor(t, v, kFull); }
// Stores ~(old & v): 0b1100 with 0b1010 leaves ~0b1000, which is 0xFFFFFFF7.
uint32_t os_atomic_nand(volatile uint32_t *t, uint32_t v) { return __atomic_fetch_nand(t, v, kFull); }
uint32_t os_atomic_add_return(volatile uint32_t *t, uint32_t v) { return __atomic_add_fetch(t, v, kFull); }
uint32_t os_atomic_sub_return(volatile uint32_t *t, uint32_t v) { return __atomic_sub_fetch(t, v, kFull); }
uint32_t os_atomic_or_return(volatile uint32_t *t, uint32_t v) { return __atomic_or_fetch(t, v, kFull); }
uint32_t os_atomic_and_return(volatile uint32_t *t, uint32_t v) { return __atomic_and_fetch(t, v, kFull); }
uint32_t os_atomic_xor_return(volatile uint32_t *t, uint32_t v) { return __atomic_xor_fetch(t, v, kFull); }
uint32_t os_atomic_nand_return(volatile uint32_t *t, uint32_t v) { return __atomic_nand_fetch(t, v, kFull); }

int os_atomic_cas(volatile uint32_t *target, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(target, &expected, desired, false, kFull, kFull);
}

uint32_t os_atomic_cmpxchg(volatile uint32_t *target, uint32_t expected, uint32_t desired) {
    // On a mismatch the builtin overwrites expected with the current word; on success expected
    // already equals the old word. Either way the caller detects success by comparing the result
    // with what it passed in.
    __atomic_compare_exchange_n(target, &expected, desired, false, kFull, kFull);
    return expected;  // the word as found
}

uint32_t os_atomic_xchg(volatile uint32_t *target, uint32_t v) {
    return __atomic_exchange_n(target, v, kFull);
}

void os_atomic_clear_release(volatile uint32_t *target) {
    // Release order makes the writes done before this call visible to whoever acquires the zero,
    // as needed when the word serves as a lock flag.
    __atomic_store_n(target, 0u, __ATOMIC_RELEASE);
}

// A null side copies nothing rather than faulting.
size_t memcpy_bounded(void *dst, size_t dst_size, const void *src, size_t src_size) {
    // The smaller size wins: 12 source bytes into an 8-byte destination copy 8 and return 8, so a
    // result below src_size tells the caller of a cut. The two ranges must not overlap.
    size_t n = dst_size < src_size ? dst_size : src_size;
    if (n == 0 || dst == nullptr || src == nullptr) return 0;
    std::memcpy(dst, src, n);
    return n;
}

size_t memsmove(void *dst, size_t dst_size, const void *src, size_t src_size) {
    size_t n = dst_size < src_size ? dst_size : src_size;
    if (n == 0 || dst == nullptr || src == nullptr) return 0;
    // Same limits as memcpy_bounded, but overlapping ranges are allowed.
    std::memmove(dst, src, n);
    return n;
}

}  // extern "C"
