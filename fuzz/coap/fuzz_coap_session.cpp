// Any datagram a server sends, dispatched into a connected CoAP session
// that has two confirmable requests outstanding (one with a token, one
// without): matching, acknowledging, answering parse failures and the
// request callback. Nothing crashes; every received message is freed by
// whoever it reached; with the transactions dropped after each input the
// heap and the stack's packet pools are as before.
//
// Input: the datagram.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>

#include "coap_session.h"
#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "memheap.h"
#include "zvrt_mem.h"

namespace {

coap_session g_session;
zvrt_mutex g_mutex;
uint32_t g_free[PK_MAX_POOLS];

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void on_complete(zvapi_Coap_Session_Hdl_t, coap_transaction_result *r, zvapi_Coap_Packet_t *response) {
    check(r != nullptr);
    coap_message_free(response, nullptr);
}

int32_t on_request(zvapi_Coap_Session_Hdl_t, zvapi_Coap_Packet_t *m, void *) {
    coap_message_free(m, nullptr);
    return 0;
}

zvapi_Coap_Packet_t g_requests[2];

void add_request(int i, uint16_t mid, uint8_t token_len) {
    zvapi_Coap_Packet_t *m = &g_requests[i];
    coap_message_init(m, COAP_TYPE_CON, 1, mid);
    const uint8_t token[4] = {1, 2, 3, 4};
    coap_transaction_params p{&g_session, token, m, token_len};
    coap_transaction *t = transaction_new(&p);
    check(t != nullptr);
    t->callback = on_complete;
    t->peer = g_session.conn;
    t->retransCounter = 2;
    t->retransTime = 2000;
}

void handle(const uint8_t *data, size_t size) {
    std::unique_ptr<uint8_t[]> d(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(d.get(), data, size);
    const uint32_t heap_before = memheap_used_bytes(sys_memheap());
    add_request(0, 0x1234, 4);
    add_request(1, 0x1235, 0);
    coap_handle_packet(&g_session, d.get(), uint32_t(size), g_session.conn);
    while (g_session.transactions != nullptr) transaction_remove(&g_session, g_session.transactions);
    check(g_session.transaction_count == 0);
    for (zvapi_Coap_Packet_t &m : g_requests) coap_message_free_options(&m, nullptr);
    check(memheap_used_bytes(sys_memheap()) == heap_before);
    fuzz_ipstack_release_and_check_pools(g_free);
}

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = __builtin_bswap32(0x0A00020Fu);
    info.gateway.v4 = __builtin_bswap32(0x0A000202u);
    info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data1", &info, 1500) != 0) return false;
    if (zvrt_mutex_init(&g_mutex) != 0) return false;
    g_session.fd = -1;
    g_session.mutex = &g_mutex;
    g_session.handle = 1;
    g_session.max_retransmissions = 4;
    g_session.ack_timeout_s = 2;
    g_session.ack_random_factor = 1.5;
    g_session.max_latency_s = 100;
    g_session.exchange_lifetime_s = coap_exchange_lifetime(&g_session);
    g_session.request_cb = on_request;
    // What the session answers goes out on a link nobody attached.
    coap_connection_config cfg{};
    cfg.sec_mode = COAP_SEC_NONE;
    cfg.family = COAP_FAMILY_IPV4;
    cfg.peer_host = "10.0.2.2";
    cfg.peer_port = 5683;
    if (connection_create(&g_session, &cfg) != COAP_CONN_OK) return false;
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
