// The tracer's state (one record, guarded by its mutex; writers read it
// without the lock).
#pragma once

#include <stdint.h>

#include <atomic>

#include "dal.h"
#include "tracer.h"
#include "zvrt.h"

namespace tracer {

// A client's entry, in this order.
struct ClientEntry {
    uint32_t port;        // its stimulus port's address
    uint8_t entity;
    uint8_t protocol;
    uint8_t zero[2];      // the first half of entity 1's context word
    uint16_t context;
};

struct PoolPort {
    std::atomic<uint32_t> in_use;
    uint32_t port;
};

struct RateLimiter {
    std::atomic<uint32_t> bytes;
    std::atomic<uint32_t> limit;          // bytes per millisecond, 0: none
    std::atomic<uint64_t> window_start;   // 19.2 MHz counts
    uint32_t ticks_per_ms;
};

struct State {
    bool mutex_made;
    zvrt_mutex mutex;
    bool initialised;
    bool ready;
    bool on;
    uint32_t entities[8];
    uint32_t entity_count;
    uint32_t events[4];
    uint32_t event_count;
    volatile uint32_t *config;
    tracer_client_node *clients;
    dal_device_handle ports;
    uint32_t port_a, port_b;
    PoolPort pool[4];
    std::atomic<uint32_t> pool_next, pool_used, pool_max;
    uint32_t pool_failed;
    RateLimiter rate;
};
extern State g;

}  // namespace tracer

struct tracer_client_node {
    tracer::ClientEntry *entry;
    uint32_t entry_size;
    tracer_client_node *prev;
    tracer_client_node *next;
};
