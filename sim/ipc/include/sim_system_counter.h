/*
 * The chip's 19.2 MHz system counter as every processor reads it.
 *
 * On the chip one always-on counter serves all processors. Here the image
 * counts the host's monotonic clock (CLOCK_MONOTONIC) from an origin taken
 * when its kernel starts; the chip publishes that origin in the counter's
 * page of the shared file, and the other processors' stand-ins read the
 * same count from it: the power processor arms the CPU's wake-up for the
 * time the image wrote into the wake-up block.
 *
 * The page: a 64-bit origin in nanoseconds of the host's monotonic clock
 * at count 0 (0: no counter published, a virtual-time run), written and
 * read whole.
 */
#pragma once

#include <stdint.h>
#include <time.h>

namespace sim_counter {

constexpr uint64_t kHz = 19200000;
constexpr uint32_t kOriginOffset = 0;

// The host's monotonic clock in nanoseconds.
inline uint64_t host_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Nanoseconds to counts (12 counts per 625 ns), rounded down as the image's
// counter is.
inline uint64_t counts_of_ns(uint64_t ns) { return ns / 625 * 12 + ns % 625 * 12 / 625; }
// The first nanosecond at which the counter reads counts.
inline uint64_t ns_of_counts(uint64_t counts) { return counts / 12 * 625 + (counts % 12 * 625 + 11) / 12; }

inline void publish(uint8_t *page, uint64_t origin_ns) {
    __atomic_store_n(reinterpret_cast<uint64_t *>(page + kOriginOffset), origin_ns, __ATOMIC_RELEASE);
}
inline uint64_t origin(const uint8_t *page) {
    return __atomic_load_n(reinterpret_cast<const uint64_t *>(page + kOriginOffset), __ATOMIC_ACQUIRE);
}
// The counter now, 0 when none is published.
inline uint64_t now(const uint8_t *page) {
    const uint64_t o = origin(page), ns = host_ns();
    return o == 0 || ns < o ? 0 : counts_of_ns(ns - o);
}

}  // namespace sim_counter
