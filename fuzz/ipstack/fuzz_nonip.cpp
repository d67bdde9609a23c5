// Downlink messages of any size (0 to 16,384 bytes) and split for a non-IP
// socket, read back in pieces of any size: nothing crashes or reads past a
// buffer, a message that does not fit is refused whole, and once the socket
// is read empty every pool has its free count of before.
//
// Input: records of byte 0 the reader's buffer size (x 64, 0: 1 byte),
// bytes 1-2 the message's length (modulo 16,385), byte 3 whether to read
// before the next message; the message's bytes are the input's, repeated.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "net_ssl.h"
#include "socket.h"

namespace {

uint32_t g_free[PK_MAX_POOLS];
socket *g_so;

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    g_so = t_socket(SO_AF_INET, SOCK_NONIP_T, 0);
    if (g_so == nullptr) return false;
    fuzz_ipstack_pool_free_counts(g_free);
    return true;
}

void read_all(uint32_t room) {
    std::vector<uint8_t> buf(room);
    uint8_t from[28];
    uint32_t from_len = sizeof from;
    while (t_recvfrom(g_so, buf.data(), int32_t(room), SO_MSG_DONTWAIT, from, &from_len) >= 0) {
        if (from_len != 0) __builtin_trap();   // non-IP data has no sender
        from_len = sizeof from;
    }
    (void)t_errno(g_so);
}

void handle(const uint8_t *data, size_t size) {
    if (size == 0) return;
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint32_t room = data[at] == 0 ? 1u : uint32_t(data[at]) * 64u;
        const uint32_t len = (uint32_t(data[at + 1]) << 8 | data[at + 2]) * 7u % 16385u;
        netbuf *pkt = pkt_chain_alloc(len, 0);
        if (pkt != nullptr) {
            uint32_t k = 0;
            for (netbuf *b = pkt; b != nullptr; b = b->next)
                for (uint32_t i = 0; i < b->len; ++i, ++k) b->data[i] = data[k % size];
            net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
            const uint32_t before = g_so->rcv.cc;
            net_resource_unlock(NET_LOCK_STACK);
            if (ssl_raw_input(pkt, g_so) != 0) {
                // refused whole: only when it would not fit
                if (uint64_t(before) + len < 32768u) __builtin_trap();
                pk_free(pkt);
            }
        }
        if (data[at + 3] & 1) read_all(room);
    }
    read_all(16384);
    fuzz_ipstack_release_and_check_pools(g_free);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
