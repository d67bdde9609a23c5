// The socket calls of user modules (66167..66196). A module's addresses,
// data and descriptor sets are copied into kernel buffers before the call
// and the results copied back after it, so the stack never holds a module
// pointer (a module stopped during a blocking receive leaves nothing
// dangling).
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "net_zvapi.h"
#include "socket.h"
#include "zvapi_module_mem.h"

namespace {

using zvapi_mod::Args;
using zvapi_mod::copy_in;
using zvapi_mod::copy_out;
using zvapi_mod::in_module;

constexpr uint32_t kSocketFirst = 66167;
// Options whose value is a function the stack would call with its lock
// held, or a kernel record: never from a module.
constexpr int32_t kRefusedOptions[] = {17, 4119, 4121};
// The most data one call moves; a larger request is cut (a stream takes
// the rest on the next call, a datagram beyond it is truncated).
constexpr uint32_t kMaxData = 65535;
constexpr uint32_t kMaxOption = 256;

// A module's descriptor set: a count and 16 descriptors.
struct ModuleSet {
    uint32_t count;
    int32_t desc[ZV_FD_SETSIZE];
};

bool refused_option(int32_t option) {
    return std::find(std::begin(kRefusedOptions), std::end(kRefusedOptions), option) != std::end(kRefusedOptions);
}

// An address the module gives: [va, va + len) in its memory, copied whole
// into a kernel record (the stack reads at most SO_ADDR_RECORD bytes).
struct AddrIn {
    uint8_t bytes[SO_ADDR_RECORD] = {};
    int32_t len = 0;
    bool load(uint32_t va, int32_t l) {
        if (l <= 0 || !in_module(va, uint32_t(l))) return false;
        len = std::min<int32_t>(l, SO_ADDR_RECORD);
        return copy_in(bytes, va, uint32_t(len));
    }
};

// An address the call answers: the module's length word and a buffer of
// that length, both checked before the call; the address and length
// written back after it.
struct AddrOut {
    uint8_t bytes[SO_ADDR_RECORD] = {};
    uint32_t va = 0, len_va = 0;
    int32_t len = 0;
    bool load(uint32_t addr, uint32_t len_addr) {
        va = addr;
        len_va = len_addr;
        if (len_va == 0) return va == 0;
        if (!zvapi_mod::read(len_va, &len) || len < 0) return false;
        if (va == 0) return false;
        return in_module(va, uint32_t(std::max<int32_t>(len, 1)));
    }
    bool given() const { return len_va != 0; }
    int32_t room() const { return std::min<int32_t>(len, SO_ADDR_RECORD); }
    bool store(int32_t got) const {
        const int32_t n = std::min(got, len);
        return copy_out(va, bytes, uint32_t(std::max<int32_t>(n, 0))) && zvapi_mod::write(len_va, n);
    }
};

struct Heap {
    uint8_t *p;
    explicit Heap(uint32_t n) : p(static_cast<uint8_t *>(malloc(n != 0 ? n : 1))) {}
    ~Heap() { free(p); }
    Heap(const Heap &) = delete;
    Heap &operator=(const Heap &) = delete;
};

int32_t recv_from(uint32_t fd, uint32_t buf, uint32_t len, uint32_t flags, uint32_t from, uint32_t from_len) {
    if (int32_t(len) < 1 || !in_module(buf, len)) return -1;
    AddrOut addr;
    if (!addr.load(from, from_len)) return -1;
    const uint32_t n = std::min(len, kMaxData);
    Heap data(n);
    if (data.p == nullptr) return -1;
    int32_t room = addr.room();
    const int32_t got = zvapi_recv_from(int32_t(fd), data.p, int32_t(n), int32_t(flags),
                                        addr.given() ? addr.bytes : nullptr, addr.given() ? &room : nullptr);
    if (got > 0 && !copy_out(buf, data.p, uint32_t(got))) return -1;
    if (got >= 0 && addr.given() && !addr.store(room)) return -1;
    return got;
}

int32_t send_to(uint32_t fd, uint32_t buf, uint32_t len, uint32_t flags, uint32_t to, uint32_t to_len) {
    if (int32_t(len) < 1 || !in_module(buf, len)) return -1;
    AddrIn addr;
    if (to != 0 && !addr.load(to, int32_t(to_len))) return -1;
    const uint32_t n = std::min(len, kMaxData);
    Heap data(n);
    if (data.p == nullptr || !copy_in(data.p, buf, n)) return -1;
    return zvapi_sendto(int32_t(fd), data.p, int32_t(n), int32_t(flags), to != 0 ? addr.bytes : nullptr,
                        to != 0 ? addr.len : 0);
}

int32_t set_option(const Args &a) {
    const int32_t option = int32_t(a[2]), len = int32_t(a[4]);
    if (refused_option(option) || len < 0 || uint32_t(len) > kMaxOption) return -1;
    uint8_t value[kMaxOption];
    if (a[3] == 0) return zvapi_setsockopt(int32_t(a[0]), int32_t(a[1]), option, nullptr, len);
    if (!copy_in(value, a[3], uint32_t(len)) || (len == 0 && !in_module(a[3], 1))) return -1;
    return zvapi_setsockopt(int32_t(a[0]), int32_t(a[1]), option, value, len);
}

int32_t get_option(const Args &a) {
    const int32_t option = int32_t(a[2]);
    int32_t len = 0;
    if (refused_option(option) || !zvapi_mod::read(a[4], &len) || len <= 0 || !in_module(a[3], uint32_t(len)))
        return -1;
    uint8_t value[kMaxOption] = {};
    int32_t room = std::min<int32_t>(len, kMaxOption);
    const int32_t rc = zvapi_getsockopt(int32_t(a[0]), int32_t(a[1]), option, value, &room);
    room = std::clamp<int32_t>(room, 0, std::min<int32_t>(len, kMaxOption));
    if (!copy_out(a[3], value, uint32_t(room)) || !zvapi_mod::write(a[4], room)) return -1;
    return rc;
}

int32_t name_of(const Args &a, int32_t (*fn)(int32_t, void *, int32_t *)) {
    AddrOut addr;
    if (a[1] == 0 || a[2] == 0 || !addr.load(a[1], a[2])) return -1;
    int32_t room = addr.room();
    const int32_t rc = fn(int32_t(a[0]), addr.bytes, &room);
    if (rc == 0 && !addr.store(room)) return -1;
    return rc;
}

int32_t accept(const Args &a) {
    AddrOut addr;
    if ((a[1] != 0) != (a[2] != 0) || !addr.load(a[1], a[2])) return -1;
    int32_t room = addr.room();
    const int32_t fd = zvapi_accept(int32_t(a[0]), addr.given() ? addr.bytes : nullptr,
                                    addr.given() ? &room : nullptr);
    if (fd >= 0 && addr.given() && !addr.store(room)) {
        // the module cannot learn the descriptor: the connection goes
        zvapi_socketclose(fd);
        return -1;
    }
    return fd;
}

// ---- descriptor sets -------------------------------------------------------------------------
// A module's set as the kernel's: each descriptor's socket, in order; false
// when a descriptor names no socket or the set is not the module's.
bool set_in(uint32_t va, ModuleSet *mset, zv_fd_set *kset) {
    if (!zvapi_mod::read(va, mset)) return false;
    memset(kset, 0, sizeof *kset);
    const uint32_t n = std::min<uint32_t>(mset->count, ZV_FD_SETSIZE);
    for (uint32_t i = 0; i < n; ++i) {
        socket *so = sock_desc_to_socket(mset->desc[i]);
        if (so == nullptr) return false;
        kset->fd_array[i] = so;
    }
    kset->fd_count = n;
    return true;
}

// The kernel's set back as descriptors: each socket's descriptor as the
// module gave it (or extra, for the one a call added).
bool set_out(uint32_t va, const ModuleSet &given, const zv_fd_set &kset, int32_t extra = -1) {
    ModuleSet out{};
    for (uint32_t i = 0; i < kset.fd_count && i < ZV_FD_SETSIZE; ++i) {
        int32_t desc = extra;
        for (uint32_t j = 0; j < std::min<uint32_t>(given.count, ZV_FD_SETSIZE); ++j)
            if (sock_desc_to_socket(given.desc[j]) == kset.fd_array[i]) {
                desc = given.desc[j];
                break;
            }
        out.desc[out.count++] = desc;
    }
    return zvapi_mod::write(va, out);
}

int32_t set_op(uint32_t id, const Args &a) {
    // 66181 empties whatever the set held
    if (id == kSocketFirst + 14) return zvapi_mod::write(a[0], ModuleSet{}) ? 0 : -1;
    ModuleSet mset;
    zv_fd_set kset;
    if (!set_in(a[1], &mset, &kset)) return -1;
    switch (id - kSocketFirst) {
    case 15: {   // 66182: remove
        const int32_t rc = zvapi_fd_clr(int32_t(a[0]), &kset);
        return rc == 0 && !set_out(a[1], mset, kset) ? -1 : rc;
    }
    case 16: {   // 66183: add
        const int32_t rc = zvapi_fd_set(int32_t(a[0]), &kset);
        return rc == 0 && !set_out(a[1], mset, kset, int32_t(a[0])) ? -1 : rc;
    }
    default:   // 66184: member?
        return zvapi_fd_isset(int32_t(a[0]), &kset);
    }
}

int32_t select(const Args &a) {
    ModuleSet msets[3];
    zv_fd_set ksets[3];
    zv_fd_set *sets[3] = {};
    for (int k = 0; k < 3; ++k) {
        if (a[k] == 0) continue;
        if (!set_in(a[k], &msets[k], &ksets[k])) return -1;
        sets[k] = &ksets[k];
    }
    const int32_t rc = zvapi_select(sets[0], sets[1], sets[2], int32_t(a[3]));
    for (int k = 0; k < 3; ++k)
        if (sets[k] != nullptr && !set_out(a[k], msets[k], ksets[k])) return -1;
    return rc;
}

}  // namespace

extern "C" int32_t zvapi_socket_dispatch(NET_ZVAPI_HANDLER_ARGS) {
    const Args a{{word0, word1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9}};
    switch (id) {
    case 66167:
        // raw sockets of every protocol would see all traffic
        if (int32_t(a[2]) == 255) return -1;
        return zvapi_socket(int32_t(a[0]), int32_t(a[1]), int32_t(a[2]));
    case 66168:
    case 66171: {
        AddrIn addr;
        if (!addr.load(a[1], int32_t(a[2]))) return -1;
        return (id == 66168 ? zvapi_bind : zvapi_connect)(int32_t(a[0]), addr.bytes, addr.len);
    }
    case 66169: return zvapi_listen(int32_t(a[0]), int32_t(a[1]));
    case 66170: return accept(a);
    case 66172: return set_option(a);
    case 66173: return get_option(a);
    case 66174: return zvapi_socketclose(int32_t(a[0]));
    case 66175: return zvapi_errno(int32_t(a[0]));
    case 66176: return recv_from(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 66177: return recv_from(a[0], a[1], a[2], a[3], 0, 0);
    case 66178: return send_to(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 66179: return send_to(a[0], a[1], a[2], a[3], 0, 0);
    case 66180: return select(a);
    case 66181:
    case 66182:
    case 66183:
    case 66184: return set_op(id, a);
    case 66185: return name_of(a, zvapi_getsockname);
    case 66186: return name_of(a, zvapi_getpeername);
    case 66187: return zvapi_shutdown(int32_t(a[0]), int32_t(a[1]));
    default: return -1;
    }
}

namespace {
uint32_t g_sockets = NET_ZVAPI_SOCKETS_DEFAULT;
}

extern "C" void zvapi_socket_table_size_set(int32_t size) {
    g_sockets = size >= 1 && size <= NET_ZVAPI_SOCKETS_MAX ? uint32_t(size) : NET_ZVAPI_SOCKETS_DEFAULT;
}
extern "C" uint32_t zvapi_socket_table_size(void) { return g_sockets; }
