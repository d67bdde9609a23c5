// What a CoAP server may send to the demo's session, with application 0
// holding a block-wise upload, a Block2 download or an observation in
// flight: Block1/Block2 numbers and sizes out of order, the more flag
// without payload, unknown options of any length, payloads that would pass
// the 2,048-byte buffers, the server's own block-wise PUT on "/test". Each
// datagram goes the way the "coap" task takes it (matched to a transaction
// and its callback, or to the session callback). And word lists of any
// shape for the "coap" row. Nothing crashes or writes past a buffer; after
// each datagram the application's block state is consistent; after each
// input the sessions are deleted with no socket, packet buffer or heap
// byte left behind.
//
// Input: byte 0 bit 0 set: the rest is up to 8 console lines for the row
// (bit 1 the application; a word "L" becomes 2,088 characters). Else bits 1-2 pick what is in flight (0 nothing,
// 1 upload, 2 download, 3 observation), byte 1 the block size, bytes 2-3
// the upload's length; then datagrams, each a 2-byte length, a flag byte
// (bit 0: takes the id of the request in flight) and the bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "coap_demo.h"
#include "coap_session.h"
#include "fuzz_console_words.h"
#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "memheap.h"
#include "scm.h"
#include "zvcli.h"

namespace {

uint32_t g_free[PK_MAX_POOLS];

void check(bool ok) {
    if (!ok) __builtin_trap();
}

int32_t row(const std::vector<std::string> &words, uint32_t app = 0) {
    std::vector<zvcli_parameter> params = fuzz_console::parameters(words);
    const int32_t rc = coap_command(uint32_t(params.size()), params.empty() ? nullptr : params.data(), app);
    check(rc >= 0 && rc <= 2);
    check(fuzz_console::all_released(params));
    return rc;
}

// The block state as the callbacks and commands must leave it.
void check_state(uint32_t app) {
    coap_demo_view v{};
    coap_demo_view_of(app, &v);
    check(v.block1_total <= COAP_DEMO_BUFFER);
    check(v.block1_put <= v.block1_total);
    check(v.block2_received < COAP_DEMO_BUFFER && v.block2_text[v.block2_received] == 0);
    check(v.downlink_received < COAP_DEMO_BUFFER);
    check(memchr(v.uri_path, 0, sizeof v.uri_path) != nullptr);
}

bool connect(uint32_t app) {
    return row({"create_session"}, app) == 0 &&
           row({"create_connection", "-d", "10.0.2.2", "-dp", "5683", "-m", "2"}, app) == 0;
}

void end_sessions() {
    for (uint32_t app = 0; app < COAP_DEMO_APPS; ++app) {
        row({"delete_session"}, app);
        coap_demo_view v{};
        coap_demo_view_of(app, &v);
        check(v.session == 0);
    }
}

const uint16_t kSizes[8] = {16, 32, 64, 128, 256, 512, 1024, 24};

// What application 0 has in flight before the server speaks.
void start(uint8_t kind, uint8_t size_pick, uint16_t length) {
    const std::string size = std::to_string(kSizes[size_pick % 8]);
    if (kind == 1) {
        row({"init_message", "-t", "0", "-m", "3"});
        row({"set_header", "-t", "0", "-v", "test", "-l", "4"});
        row({"set_header", "-t", "8", "-v", size, "-l", "1"});
        const uint16_t len = uint16_t(length % (COAP_DEMO_BUFFER + 1));
        std::string payload(len > 0 ? len : 1, 'p');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
        row({"send_message", "-m", "4660", "-p", payload, "-L", std::to_string(len)});
    } else if (kind == 2) {
        row({"init_message", "-t", "0", "-m", "1"});
        row({"set_header", "-t", "0", "-v", "large"});
        row({"set_header", "-t", "9", "-v", size});
        row({"send_message", "-m", "4660"});
    } else if (kind == 3) {
        row({"init_message", "-t", "0", "-m", "1"});
        row({"set_header", "-t", "0", "-v", "obs"});
        row({"set_header", "-t", "6", "-v", "0", "-l", "3"});
        row({"send_message", "-m", "4660"});
    }
    check_state(0);
}

// One datagram, taken as the "coap" task takes it.
void deliver(std::vector<uint8_t> d, bool in_flight_id) {
    coap_demo_view v{};
    coap_demo_view_of(0, &v);
    coap_session *s = coap_session_lookup(v.session);
    check(s != nullptr);
    coap_session_lock(s->mutex);
    if (in_flight_id && d.size() >= 4 && s->transactions != nullptr) {
        d[2] = uint8_t(s->transactions->mID >> 8);
        d[3] = uint8_t(s->transactions->mID);
    }
    coap_handle_packet(s, d.data(), uint32_t(d.size()), s->conn);
    coap_session_unlock(s->mutex);
    check_state(0);
}

void scenario(const uint8_t *data, size_t size) {
    if (size < 4) return;
    if (!connect(0)) __builtin_trap();
    start(uint8_t(data[0] >> 1 & 3), data[1], uint16_t(data[2] << 8 | data[3]));
    size_t at = 4;
    for (int n = 0; n < 16 && at + 3 <= size; ++n) {
        size_t len = size_t(data[at] << 8 | data[at + 1]);
        const bool in_flight_id = (data[at + 2] & 1) != 0;
        at += 3;
        if (len > size - at) len = size - at;
        deliver(std::vector<uint8_t>(data + at, data + at + len), in_flight_id);
        at += len;
    }
}

void words(const uint8_t *data, size_t size) {
    const uint32_t app = data[0] >> 1 & 1;
    if (!connect(app)) __builtin_trap();
    // Up to 8 lines, each a command of the row.
    size_t from = 1;
    for (int n = 0; n < 8 && from < size; ++n) {
        const uint8_t *end = static_cast<const uint8_t *>(memchr(data + from, '\n', size - from));
        const size_t to = end != nullptr ? size_t(end - data) : size;
        std::vector<std::string> w = fuzz_console::words(data + from, to - from, 20);
        from = to + 1;
        // "L" stands for a word past the upload buffer.
        for (std::string &s : w)
            if (s == "L") s = std::string(COAP_DEMO_BUFFER + 40, 'w');
        // Connections that would wait on a handshake are left to the peer
        // tests.
        bool handshake = false;
        for (size_t i = 0; i + 1 < w.size(); ++i)
            if (w[0] == "create_connection" && w[i] == "-m" && w[i + 1] != "2") handshake = true;
        if (handshake) continue;
        row(w, app);
        check_state(app);
    }
}

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const int32_t sockets = fuzz_ipstack_sockets_open();
    const uint32_t heap = memheap_used_bytes(sys_memheap());
    if ((data[0] & 1) != 0) words(data, size);
    else scenario(data, size);
    end_sessions();
    check(fuzz_ipstack_sockets_open() == sockets);
    check(memheap_used_bytes(sys_memheap()) == heap);
    fuzz_ipstack_release_and_check_pools(g_free);
}

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    if (scm_init() != 0) return false;   // the secure world's random draws: session handles
    netif_addr_info info{};
    info.family = NET_AF_INET;
    info.addr.v4 = __builtin_bswap32(0x0A00020Fu);
    info.gateway.v4 = __builtin_bswap32(0x0A000202u);
    info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
    if (netif_config_addrs("rmnet_data0", &info, 1500) != 0) return false;
    // What the demo sends leaves on the link and is gone.
    netif *link = if_find("rmnet_data0");
    if (link == nullptr) return false;
    link->pkt_send = [](netbuf *p) {
        pk_free(p);
        return 0;
    };
    coap_init();
    // One round first, so that what is made once (locks, the stack's
    // socket records) counts as there before.
    if (!connect(0)) return false;
    end_sessions();
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 6000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
