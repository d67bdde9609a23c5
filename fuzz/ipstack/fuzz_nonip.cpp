// Downlink messages of any size (0 to 16,384 bytes) for a non-IP socket,
// through the data-call service's downlink callback (with the right or a
// wrong handle, the downlink event or another) or straight to the receive
// routine as a split chain, read back in pieces of any size: nothing
// crashes or reads past a buffer, a message is taken only when it fits
// beside what is held (and then counted as taken), and once the socket is
// read empty every pool has its free count of before.
//
// Input: records of byte 0 the reader's buffer size (x 64, 0: 1 byte),
// bytes 1-2 the message's length (modulo 16,385), byte 3 flags (0x1 read
// before the next message, 0x2 another event, 0x4 another handle, 0x8 to
// the receive routine as a chain); the message's bytes are the input's,
// repeated.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dss_netctrl.h"
#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "ipstack_internal.h"
#include "net_ssl.h"
#include "socket.h"

namespace {

constexpr uint32_t kHandle = 0x5A17, kLimit = 32768;

uint32_t g_free[PK_MAX_POOLS];
socket *g_so;

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    g_so = t_socket(SO_AF_INET, SOCK_NONIP_T, 0);
    if (g_so == nullptr || ipstack_internal::nonip_set_handle_for_tests(g_so, kHandle) != 0) return false;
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

uint32_t held() {
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    const uint32_t n = g_so->rcv.cc;
    net_resource_unlock(NET_LOCK_STACK);
    return n;
}

// The message as the data-call service hands it over: a buffer of its
// allocator (none for an empty message) that the callback frees.
void downlink(const uint8_t *data, size_t size, uint32_t len, uint8_t flags) {
    void *copy = nullptr;
    if (len > 0) {
        copy = dss_netctrl_malloc(len, __LINE__);
        if (copy == nullptr) return;
        for (uint32_t k = 0; k < len; ++k) static_cast<uint8_t *>(copy)[k] = data[k % size];
    }
    dss_evt_payload payload{copy, len};
    nonip_stats before{}, after{};
    nonip_stats_get(&before);
    const uint32_t held_before = held();
    ipstack_internal::nonip_downlink_entry()(flags & 0x4 ? kHandle + 1 : kHandle, g_so,
                                             flags & 0x2 ? ZVAPI_DSS_EVT_NET_NEWADDR_E : ZVAPI_DSS_EVT_NIPD_DL_DATA_E,
                                             &payload);
    nonip_stats_get(&after);
    const bool taken = after.dl_taken != before.dl_taken;
    const bool wanted = (flags & 0x6) == 0 && len > 0;
    // taken only when meant for the socket and it fits, and then whole
    if (taken && (!wanted || uint64_t(held_before) + len >= kLimit || held() != held_before + len)) __builtin_trap();
    if (!taken && held() != held_before) __builtin_trap();
}

void to_receive_routine(const uint8_t *data, size_t size, uint32_t len) {
    netbuf *pkt = pkt_chain_alloc(len, 0);
    if (pkt == nullptr) return;
    uint32_t k = 0;
    for (netbuf *b = pkt; b != nullptr; b = b->next)
        for (uint32_t i = 0; i < b->len; ++i, ++k) b->data[i] = data[k % size];
    const uint32_t before = held();
    if (ssl_raw_input(pkt, g_so) != 0) {
        // refused whole: only when it would not fit
        if (uint64_t(before) + len < kLimit) __builtin_trap();
        pk_free(pkt);
    }
}

void handle(const uint8_t *data, size_t size) {
    if (size == 0) return;
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const uint32_t room = data[at] == 0 ? 1u : uint32_t(data[at]) * 64u;
        const uint32_t len = (uint32_t(data[at + 1]) << 8 | data[at + 2]) * 7u % 16385u;
        const uint8_t flags = data[at + 3];
        if (flags & 0x8)
            to_receive_routine(data, size, len);
        else
            downlink(data, size, len, flags);
        if (flags & 0x1) read_all(room);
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
