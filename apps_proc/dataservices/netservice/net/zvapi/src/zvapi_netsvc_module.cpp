// The network-services (66197..66226) and DNS client (66247..66266) calls
// of user modules: texts and records copied in from the module's memory,
// results copied back, every module pointer checked before the call.
// Records that hold pointers (the host entry) have their module layout
// here: 32-bit module addresses where the kernel's record holds pointers.
#include <string.h>

#include <string>

#include "net_info.h"
#include "net_text.h"
#include "net_zvapi.h"
#include "zvapi_dnsc.h"
#include "zvapi_module_mem.h"

namespace {

using zvapi_mod::Args;
using zvapi_mod::in_module;
using zvapi_mod::text_in;

constexpr uint32_t kIfnameMax = 32;
constexpr uint32_t kNameMax = 255;   // a DNS name or an address text
// It also sizes the buffer in ntop: the longest IPv6 text takes 46 bytes with its terminator, so
// 64 holds either family.
constexpr uint32_t kAddrTextMax = 64;

// An optional interface name: 0 is none.
bool ifname_in(uint32_t va, std::string *out, const char **p) {
    *p = nullptr;
    // True with *p still null, so the caller tells "no interface" from a text that could not be
    // copied by the return value, not by *p.
    if (va == 0) return true;
    // *p points into *out on success, so the caller's string must outlive the kernel call that
    // uses *p.
    if (!text_in(va, kIfnameMax, out)) return false;
    *p = out->c_str();
    return true;
}

// ---- network services ------------------------------------------------------------------------
int32_t ipv4_config(const Args &a) {
    std::string ifname;
    if (!text_in(a[0], kIfnameMax, &ifname)) return -1;
    uint32_t v[3] = {};
    uint32_t *p[3] = {};
    // Words 2 to 4 are optional in-out values. A zero address leaves p[i] null, and the kernel
    // call gets a null pointer in that place.
    for (int i = 0; i < 3; ++i) {
        const uint32_t va = a[2 + i];
        if (va == 0) continue;
        // Reading the word takes in the module's value and also shows, before the call can change
        // anything, that the address is the module's.
        if (!zvapi_mod::read(va, &v[i])) return -1;
        p[i] = &v[i];
    }
    const int32_t rc = zvapi_Net_IPv4_Config(ifname.c_str(), int32_t(uint8_t(a[1])), p[0], p[1], p[2]);
    // Written back whatever rc is. A value the call left alone goes back as it was read.
    for (int i = 0; i < 3; ++i)
        if (p[i] != nullptr && !zvapi_mod::write(a[2 + i], v[i])) return -1;
    return rc;
}

int32_t add_prefix(const Args &a) {
    std::string ifname;
    uint8_t prefix[16];
    if (!text_in(a[0], kIfnameMax, &ifname) || !zvapi_mod::copy_in(prefix, a[1], sizeof prefix)) return -1;
    return zvapi_Net_IPv6_Add_Prefix(ifname.c_str(), prefix, a[2], a[3], a[4]);
}

// The result word is checked before the call and written even when the call fails, so the module
// finds 0 there unless the call set an id.
int32_t scope_id(const Args &a) {
    std::string ifname;
    if (!text_in(a[0], kIfnameMax, &ifname) || !in_module(a[1], 4)) return -1;
    uint32_t id = 0;
    const int32_t rc = zvapi_Net_IPv6_Get_Scope_ID(ifname.c_str(), &id);
    return zvapi_mod::write(a[1], id) ? rc : -1;
}

int32_t interface_exists(const Args &a) {
    std::string ifname;
    if (!text_in(a[0], kIfnameMax, &ifname)) return -1;
    return zvapi_Net_Interface_Exist(ifname.c_str());
}

int32_t pton(const Args &a) {
    std::string text;
    // Family 3 has a 16-byte address; any other value is treated as 4 bytes. The kernel buffer
    // holds 16, and only size bytes go out.
    const uint32_t size = a[0] == 3 ? 16 : 4;
    if (!text_in(a[1], kAddrTextMax, &text) || !in_module(a[2], size)) return -1;
    uint8_t addr[16] = {};
    const int32_t rc = ipstack::inet_pton(int(a[0]), text.c_str(), addr);
    // Only a result of 0 counts as success; on any other the module's buffer stays untouched.
    if (rc == 0 && !zvapi_mod::copy_out(a[2], addr, size)) return -1;
    return rc;
}

// The module's buffer address on success (the text is there), 0 otherwise.
int32_t ntop(const Args &a) {
    const uint32_t size = a[0] == 3 ? 16 : 4;
    const uint32_t len = a[3];
    uint8_t addr[16] = {};
    // The module's whole buffer of len bytes must be its own, even if the text turns out shorter.
    if (len == 0 || !zvapi_mod::copy_in(addr, a[1], size) || !in_module(a[2], len)) return 0;
    char text[kAddrTextMax] = {};
    // The limit is the smaller of the module's length and the kernel buffer: with len 16 the text
    // must fit in 16 bytes, with len 200 in 64. So what is copied out stays within the range
    // checked above.
    if (ipstack::inet_ntop(int(a[0]), addr, text, len < sizeof text ? len : sizeof text) == nullptr) return 0;
    return zvapi_mod::copy_out(a[2], text, uint32_t(strlen(text) + 1)) ? int32_t(a[2]) : 0;
}

// The address comes back in the result word itself, so there is no module buffer to check.
int32_t addr_of(const Args &a) {
    std::string text;
    if (!text_in(a[0], kAddrTextMax, &text)) return -1;
    return int32_t(ipstack::inet_addr(text.c_str()));
}

// One body for both ping calls, which differ only in their option and result records. Both records
// are copied as they lie in memory, so their layout must be the same for module and kernel.
template <typename In, typename Out>
int32_t ping_with(const Args &a, int (*fn)(const In *, Out *)) {
    In opts;
    // Zeroed because the record is written back even when the ping fails; fields the call did not
    // fill then reach the module as 0 instead of old stack contents.
    Out out{};
    if (!zvapi_mod::read(a[0], &opts) || !in_module(a[1], sizeof out)) return -1;
    const int32_t rc = fn(&opts, &out);
    return zvapi_mod::write(a[1], out) ? rc : -1;
}

// ---- DNS client --------------------------------------------------------------------------------
int32_t reshost(const Args &a, bool on_iface) {
    std::string name, ifname;
    const char *ifp = nullptr;
    ip46addr addr;
    if (!text_in(a[0], kNameMax, &name) || !zvapi_mod::read(a[1], &addr)) return -1;
    // Word 2 is looked at only for the interface variant; the plain call ignores it.
    if (on_iface && !ifname_in(a[2], &ifname, &ifp)) return -1;
    const int32_t rc = on_iface ? zvapi_Net_DNSc_Reshost_on_iface(name.c_str(), &addr, ifp)
                                : zvapi_Net_DNSc_Reshost(name.c_str(), &addr);
    return zvapi_mod::write(a[1], addr) ? rc : -1;
}

int32_t server_list(const Args &a) {
    zvapi_dnsc_servers out{};
    if (!in_module(a[0], sizeof out)) return -1;
    const int32_t rc = zvapi_Net_DNSc_Get_Server_List(&out, uint8_t(a[1]));
    return zvapi_mod::write(a[0], out) ? rc : -1;
}

int32_t add_server(const Args &a, bool on_iface) {
    std::string text, ifname;
    const char *ifp = nullptr;
    if (!text_in(a[0], kAddrTextMax, &text)) return -1;
    if (on_iface && !ifname_in(a[2], &ifname, &ifp)) return -1;
    return on_iface ? zvapi_Net_DNSc_Add_Server_on_iface(text.c_str(), a[1], ifp)
                    : zvapi_Net_DNSc_Add_Server(text.c_str(), a[1]);
}

// There is no text to copy here, so the interface name is in word 1, not in word 2 as for
// add_server.
int32_t del_server(const Args &a, bool on_iface) {
    std::string ifname;
    const char *ifp = nullptr;
    if (on_iface && !ifname_in(a[1], &ifname, &ifp)) return -1;
    return on_iface ? zvapi_Net_DNSc_Del_Server_on_iface(a[0], ifp) : zvapi_Net_DNSc_Del_Server(a[0]);
}

int32_t server_index(const Args &a) {
    std::string text, ifname;
    const char *ifp = nullptr;
    if (!text_in(a[0], kAddrTextMax, &text) || !in_module(a[1], 4) || !ifname_in(a[2], &ifname, &ifp)) return -1;
    uint32_t index = 0;
    const int32_t rc = zvapi_Net_DNSc_Get_Server_Index(text.c_str(), &index, ifp);
    return zvapi_mod::write(a[1], index) ? rc : -1;
}

// A module's host entry: module addresses of the name buffer, the (unused)
// aliases, and a list of up to five address text buffers.
struct ModuleHostent {
    uint32_t h_name;
    uint32_t h_aliases;
    int32_t h_addrtype;
    int32_t h_length;
    uint32_t h_addr_list;
};
constexpr int kHostAddrs = 5;

// Resolved into kernel buffers; the module's buffers are checked for what
// the answer needs before any of them is written.
int32_t host_by_name(const Args &a, bool with_family) {
    std::string name;
    ModuleHostent mh;
    // The family word, when present, moves the host entry's address from word 1 to word 2.
    const uint32_t out_va = with_family ? a[2] : a[1];
    const int32_t family = with_family ? int32_t(a[1]) : 2;
    if (!text_in(a[0], kNameMax, &name) || !zvapi_mod::read(out_va, &mh)) return -1;
    uint32_t list[kHostAddrs] = {};
    // All five slots, 20 bytes, are read at once, so the whole array must lie in the module's
    // memory even when it ends early.
    if (mh.h_addr_list != 0 && !zvapi_mod::copy_in(list, mh.h_addr_list, sizeof list)) return -1;
    char kname[kNameMax + 1] = {};
    char addrs[kHostAddrs][48] = {};
    char *klist[kHostAddrs + 1] = {};
    // The first zero slot ends the list: {A, B, 0, C, 0} gives the resolver two buffers and C is
    // never used. The extra element of klist keeps a null at the end when all five are given.
    for (int i = 0; i < kHostAddrs && list[i] != 0; ++i) klist[i] = addrs[i];
    zv_hostent host{};
    host.h_name = mh.h_name != 0 ? kname : nullptr;
    host.h_addr_list = mh.h_addr_list != 0 ? klist : nullptr;
    const int32_t rc = with_family ? zvapi_Net_DNSc_Host_By_Name2(name.c_str(), family, &host)
                                   : zvapi_Net_DNSc_Host_By_Name(name.c_str(), &host);
    // A failed lookup leaves the module's entry and buffers as they were.
    if (rc != 0) return rc;
    const uint32_t name_len = uint32_t(strlen(kname));
    if (mh.h_name != 0 && name_len > 0 && !in_module(mh.h_name, name_len)) return -1;
    for (int i = 0; i < kHostAddrs && klist[i] != nullptr; ++i)
        if (addrs[i][0] != 0 && !in_module(list[i], uint32_t(strlen(addrs[i]) + 1))) return -1;
    if (mh.h_name != 0 && !zvapi_mod::copy_out(mh.h_name, kname, name_len)) return -1;
    for (int i = 0; i < kHostAddrs && klist[i] != nullptr; ++i)
        if (addrs[i][0] != 0 && !zvapi_mod::copy_out(list[i], addrs[i], uint32_t(strlen(addrs[i]) + 1))) return -1;
    // Only the type and length are taken from the kernel's entry. The pointer fields of mh still
    // hold the module's own addresses, so no kernel pointer is written out.
    mh.h_addrtype = host.h_addrtype;
    mh.h_length = host.h_length;
    return zvapi_mod::write(out_va, mh) ? 0 : -1;
}

}  // namespace

extern "C" int32_t zvapi_netsvc_dispatch(NET_ZVAPI_HANDLER_ARGS) {
    // Handlers index the words in this order, so a[0] and a[1] are word0 and word1, and the
    // parameter a0 is a[2].
    const Args a{{word0, word1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9}};
    switch (id) {
    case 66197: return ipv4_config(a);
    case 66198: return zvapi_Net_Ping(a[0], a[1]);
    case 66203: return add_prefix(a);
    case 66204: return scope_id(a);
    case 66207: return interface_exists(a);
    case 66208: return pton(a);
    case 66209: return ntop(a);
    case 66210: return addr_of(a);
    case 66211:
    case 66212:
    case 66213: return zvapi_mod::netbuf_call(id, a);
    case 66217: return ping_with<zvapi_ping_opts, zvapi_ping_result>(a, zvapi_Net_Ping_With_Result);
    case 66219: return ping_with<zvapi_ping_opts_mask, zvapi_ping_result_ttl>(a, zvapi_Net_Ping_With_Options);
    // the other numbers (routes, IPv6 addresses and ping without options,
    // interface lists, buffer profiles) have no operation
    // for modules
    default: return -1;
    }
}

extern "C" int32_t zvapi_dns_dispatch(NET_ZVAPI_HANDLER_ARGS) {
    const Args a{{word0, word1, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9}};
    switch (id) {
    case 66247: return zvapi_Net_DNSc_Is_Started();
    case 66248: return zvapi_Net_DNSc_Command(int32_t(uint8_t(a[0])));
    // Only the low 8 bits of the word count: 0x101 is passed on as 1.
    case 66249: return reshost(a, false);
    case 66250: return reshost(a, true);
    case 66251: return server_list(a);
    case 66252: return add_server(a, false);
    case 66253: return add_server(a, true);
    case 66254: return del_server(a, false);
    case 66255: return del_server(a, true);
    case 66256: return host_by_name(a, false);
    case 66257: return host_by_name(a, true);
    case 66258: return server_index(a);
    case 66259: return zvapi_Net_DNSc_Set_Client_timeout(a[0]);
    // Also reached by 66260 to 66266, which lie in the DNS range but have no case here.
    default: return -1;
    }
}
