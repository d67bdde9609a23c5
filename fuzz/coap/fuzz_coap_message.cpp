// Any datagram, parsed with the heap and with a small module pool; what
// parses is sized and written back, and what is written parses again to the
// same bytes. Nothing is read past the datagram (it sits in a block of its
// own size), nothing is written past the length bound, and the heap and the
// pool are back to their counts after each input.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>

#include "coap_message.h"
#include "fuzz_kernel_thread.h"
#include "memheap.h"

namespace {

alignas(16) uint8_t g_pool_memory[768];
TX_BYTE_POOL g_pool;
uint32_t g_pool_free;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void release(zvapi_Coap_Packet_t &m, TX_BYTE_POOL *pool) {
    coap_message_free_options(&m, pool);
    coap_mem_free(pool, m.payload);
    m.payload = nullptr;
}

// The message written into a block of exactly the bound.
std::unique_ptr<uint8_t[]> write(zvapi_Coap_Packet_t &m, uint32_t &n) {
    const uint32_t bound = coap_message_length_bound(&m);
    std::unique_ptr<uint8_t[]> out(new uint8_t[bound > 0 ? bound : 1]);
    const int32_t written = coap_serialize_message(&m, out.get());
    check(written >= 4 && uint32_t(written) == bound);
    n = uint32_t(written);
    return out;
}

void one(const uint8_t *data, size_t size, TX_BYTE_POOL *pool) {
    zvapi_Coap_Packet_t m{};
    const int rc = coap_message_parse(&m, data, uint32_t(size), pool);
    if (rc != COAP_OK) {
        check(rc == COAP_BAD_REQUEST || rc == COAP_PROXYING_NOT_SUPPORTED || rc == COAP_NO_MEMORY);
        check(m.option_order == nullptr && m.payload == nullptr && m.uri_path == nullptr);
        return;
    }
    uint32_t n1 = 0;
    const auto first = write(m, n1);
    release(m, pool);

    // Written once, the message is stable: it reads back and writes the same.
    zvapi_Coap_Packet_t again{};
    const int rc2 = coap_message_parse(&again, first.get(), n1, pool);
    if (rc2 == COAP_NO_MEMORY) return;   // the small pool may not hold it twice over
    check(rc2 == COAP_OK);
    uint32_t n2 = 0;
    const auto second = write(again, n2);
    check(n2 == n1 && std::memcmp(first.get(), second.get(), n1) == 0);
    release(again, pool);
}

void handle(const uint8_t *data, size_t size) {
    // A block of exactly the datagram's size: any read past it is caught.
    std::unique_ptr<uint8_t[]> d(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(d.get(), data, size);
    const uint32_t heap_before = memheap_used_bytes(sys_memheap());
    one(d.get(), size, nullptr);
    check(memheap_used_bytes(sys_memheap()) == heap_before);
    one(d.get(), size, &g_pool);
    check(g_pool.available == g_pool_free);
    check(memheap_used_bytes(sys_memheap()) == heap_before);
}

bool set_up() {
    if (tx_byte_pool_create(&g_pool, "module", g_pool_memory, sizeof g_pool_memory) != TX_SUCCESS) return false;
    g_pool_free = g_pool.available;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
