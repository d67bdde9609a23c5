// The Net rows that read and change the stack's configuration: interfaces,
// IPv4 auto address, IPv6 router prefixes, routes, the DNS client and the
// packet-buffer profiles.
#include <stdio.h>
#include <string.h>

#include "net_demo.h"
#include "net_demo_state.h"
#include "net_info.h"
#include "net_text.h"
#include "netif.h"
#include "zvapi_dnsc.h"

using net_demo::int_value;
using ipstack::inet_addr;
using ipstack::inet_ntop;
using ipstack::inet_pton;
using net_demo::WordsRelease;

namespace {

// The stack's answer for an address it rejects; ifconfig_command gives it a message of its own,
// apart from other failures.
constexpr int kInvalidAddr = -20021;

// Turns a missing text into "", so that the string and address functions never get null. The index
// is not checked: callers must make sure that i is below count.
const char *word(const zvcli_parameter *params, uint32_t i) {
    return params[i].text != nullptr ? params[i].text : "";
}

// An unknown id gives an empty name, so the result can be printed without a null check.
const char *profile_name(uint32_t id) {
    switch (id) {
        case 1: return "PERFORMANCE";
        case 2: return "BEST EFFORT";
        case 3: return "MEMORY OPTIMIZIED";
        case 4: return "CUSTOM     ";
        default: return "";
    }
}

// Prints each part whose query succeeds and leaves out the others without a message. Only a failed
// allocation gives 1.
int ifconfig_show_interface(const char *name) {
    NET_PRINTF("%s:\n", name);
    auto *phys = static_cast<uint8_t *>(calloc(1, 8));
    if (phys == nullptr) {
        NET_PRINTF("Memory Allocation failure!! \n");
        return 1;
    }
    uint32_t len = 0;
    if (zvapi_Net_Interface_Get_Physical_Address(name, &phys, &len) == 0) {
        NET_PRINTF(" Phy Address: %02X", phys[0]);
        // The first byte is printed before the loop, so colons stand only between bytes. The bound
        // of 8 is the size of the buffer and holds whatever length the stack reports.
        for (uint32_t i = 1; i < len && i < 8; ++i) NET_PRINTF(":%02X", phys[i]);
        NET_PRINTF("\n");
    }
    free(phys);
    uint32_t addr = 0, mask = 0, gw = 0;
    // The second argument selects the operation: 0 here reads the settings into the three
    // variables, ifconfig_command passes 1 to set them, and autoipv4_command passes 3 with no
    // addresses.
    if (zvapi_Net_IPv4_Config(name, 0, &addr, &mask, &gw) == 0) {
        char a[20], m[20], g[20];
        inet_ntop(2, &addr, a, sizeof a);
        inet_ntop(2, &mask, m, sizeof m);
        inet_ntop(2, &gw, g, sizeof g);
        NET_PRINTF(" IPv4: %s  Subnet Mask: %s  Default Gateway: %s\n", a, m, g);
    }
    uint8_t global[16] = {}, ll[16] = {}, gw6[16] = {}, global2[16] = {};
    uint32_t ll_len = 0, global_len = 0, gw6_len = 0, global2_len = 0;
    // The arrays start zeroed and a link-local address starts with fe, so a zero first byte means
    // that none was filled in; the whole IPv6 block is then left out.
    if (zvapi_Net_IPv6_Get_Address(name, global, ll, gw6, global2, &ll_len, &global_len, &gw6_len, &global2_len) == 0 &&
        ll[0] != 0) {
        const struct {
            const char *label;
            const uint8_t *addr;
            uint32_t len;
        } lines[] = {{" Link-local IPv6 Address ..... : ", ll, ll_len},
                     {" Global IPv6 Address ......... : ", global, global_len},
                     {" Default Gateway  ............. : ", gw6, gw6_len},
                     {" Global IPv6 Address 2 ......... : ", global2, global2_len}};
        for (const auto &l : lines) {
            char text[48];
            inet_ntop(3, l.addr, text, sizeof text);
            // A length of 0 counts as not known, and the address is printed without "/length".
            if (l.len != 0) NET_PRINTF("%s%s/%d\n", l.label, text, int(l.len));
            else NET_PRINTF("%s%s\n", l.label, text);
        }
    }
    return 0;
}

// The route rows' shared procedure.
int32_t route_common(bool v6, uint32_t count, zvcli_parameter *params) {
    // An answer of 2 makes the task print the usage of the row. The words are released by the
    // callers, route_command and route6_command, not here.
    if (count == 0 || params == nullptr) {
        NET_PRINTF("route [-app <app id: 0/1>] /show/add/del command\n");
        return 2;
    }
    const char *op_word = word(params, 0);
    // 0 adds, 1 deletes and 2 lists; a word other than "add" or "del" lists.
    const int32_t op = strcmp(op_word, "add") == 0 ? 0 : strcmp(op_word, "del") == 0 ? 1 : 2;
    char ifname[24] = "";
    uint32_t dst4 = 0, mask4 = 0, gw4 = 0, plen = 0;
    uint8_t dst6[16] = {}, gw6[16] = {};
    // The words are operation, interface, destination, mask or prefix length, gateway. With the
    // operation alone, as in "route show", the name stays empty and the addresses zero; once an
    // interface is given, the rest must follow and parse, whatever the operation.
    if (count >= 2) {
        // Copies at most 23 characters, so the last byte keeps the zero it was initialised with
        // and the name is always terminated.
        strncpy(ifname, word(params, 1), sizeof ifname - 1);
        // This inet_pton answers 0 for success, unlike the POSIX function, which answers 1. The
        // destination buffer must match the family: 4 bytes for 2, 16 bytes for 3.
        if (count < 3 || inet_pton(v6 ? 3 : 2, word(params, 2), v6 ? static_cast<void *>(dst6) : &dst4) != 0) {
            NET_PRINTF("Bad Input Address");
            return 1;
        }
        if (!v6) {
            if (count < 4 || inet_pton(2, word(params, 3), &mask4) != 0) {
                NET_PRINTF("Invalid subnet mask\n");
                return 1;
            }
            if (count < 5 || inet_pton(2, word(params, 4), &gw4) != 0) {
                NET_PRINTF("Invalid gateway address\n");
                return 1;
            }
        } else {
            // A missing word becomes 0 and a negative one a huge unsigned number (-1 gives
            // 4294967295), so the single range check below refuses both.
            plen = count >= 4 ? uint32_t(params[3].value) : 0;
            if (plen < 1 || plen > 128) {
                NET_PRINTF("Invalid Mask Length\n");
                return 1;
            }
            if (count < 5 || inet_pton(3, word(params, 4), gw6) != 0) {
                NET_PRINTF("Invalid gateway address\n");
                return 1;
            }
        }
    }
    if (!v6) {
        auto *list = static_cast<zvapi_ip4_route_list *>(calloc(1, sizeof(zvapi_ip4_route_list)));
        if (list == nullptr || zvapi_Net_IPv4_Route(ifname, op, &dst4, &mask4, &gw4, list) != 0) {
            // Reached both when the allocation failed and when the call did; free accepts null, so
            // one path serves the two cases.
            free(list);
            NET_PRINTF("Route Command UnSuccessful");
            return 1;
        }
        if (op == 2) {
            NET_PRINTF(" Interface         Destination         SubnetMask         Next Hop \n");
            // The reported count is capped at the size of the array, so the loop cannot read
            // beyond the list.
            const uint32_t n = list->count < ZVAPI_IP4_ROUTES_MAX ? list->count : ZVAPI_IP4_ROUTES_MAX;
            for (uint32_t i = 0; i < n; ++i) {
                char d[20], m[20], h[20], name[21] = "";
                const zvapi_ip4_route_entry &e = list->route[i];
                inet_ntop(2, &e.dst, d, sizeof d);
                inet_ntop(2, &e.mask, m, sizeof m);
                inet_ntop(2, &e.next_hop, h, sizeof h);
                // The field is copied whole, with or without a terminator of its own; the zeros
                // left at the end of name end the text. The field must therefore stay shorter than
                // the 21 bytes of name.
                memcpy(name, e.ifname, sizeof e.ifname);
                NET_PRINTF("%s      %s      %s      %s", name, d, m, h);
                NET_PRINTF("\n");
            }
            if (n == 0) NET_PRINTF("No Destination based route present\n");
        }
        free(list);
        return 0;
    }
    auto *list = static_cast<zvapi_ip6_route_list *>(calloc(1, sizeof(zvapi_ip6_route_list)));
    // Same pattern as for IPv4, except that a prefix length takes the place of the mask.
    if (list == nullptr || zvapi_Net_IPv6_Route(ifname, op, dst6, &plen, gw6, list) != 0) {
        free(list);
        NET_PRINTF("Route Command UnSuccessful");
        return 1;
    }
    if (op == 2) {
        NET_PRINTF(" Interface              Destination              PrefixLen               NextHop             "
                   "RouterIndex\n");
        const uint32_t n = list->count < ZVAPI_IP6_ROUTES_MAX ? list->count : ZVAPI_IP6_ROUTES_MAX;
        for (uint32_t i = 0; i < n; ++i) {
            char d[130], h[130], name[21] = "";
            const zvapi_ip6_route_entry &e = list->route[i];
            inet_ntop(3, e.prefix, d, sizeof d);
            inet_ntop(3, e.next_hop, h, sizeof h);
            memcpy(name, e.ifname, sizeof e.ifname);
            NET_PRINTF("%s             %s             %d               %s             %d", name, d, int(e.prefix_len),
                       h, int(e.router_index));
            NET_PRINTF("\n");
        }
        if (n == 0) NET_PRINTF("No Destination based route present.\n");
    }
    free(list);
    return 0;
}

// Compares only the first n characters, so with n = 3 "add", "addsvr" and "addserver" all match,
// while "ad" does not. A new subcommand must differ from the others within the compared letters,
// as "sta" and "sto" do.
bool prefix_is(const char *w, const char *name, size_t n) { return strncmp(w, name, n) == 0; }

// Turns a stack result into a row's answer, 0 or 1. The failure line repeats the subcommand as it
// was typed, which may be a short form.
int32_t dnsc_ending(const char *sub, int rc) {
    if (rc != 0) {
        NET_PRINTF("%s failed\n", sub);
        return 1;
    }
    return 0;
}

bool iface_ok(const char *name) {
    if (dnsc_check_iface_name(name) == 0) return true;
    NET_PRINTF("%s\n", "Invalid Interface name\n");
    return false;
}

// Runs for "dnsc" without words. With the client stopped it still prints the servers, then answers
// 2 so that the usage follows.
int32_t dnsc_list() {
    const int started = zvapi_Net_DNSc_Is_Started();
    NET_PRINTF("DNS client is %s.\n", started ? "started" : "stopped");
    for (uint32_t i = 0; i < 4; ++i) {
        NET_PRINTF("rmnet_data%d:\n", int(i));
        zvapi_dnsc_servers list{};
        // If the query fails, the interface keeps its heading and the loop goes on with the next
        // one.
        if (zvapi_Net_DNSc_Get_Server_List(&list, i) != 0) continue;
        for (uint32_t s = 0; s < 4; ++s) {
            const ip46addr &a = list.server[s];
            // Type 0 marks an empty slot; otherwise the type is also the address family that
            // inet_ntop needs.
            if (a.type == 0) {
                NET_PRINTF("%d: ****\n", int(s));
                continue;
            }
            char text[48] = "";
            inet_ntop(a.type, a.type == 3 ? static_cast<const void *>(a.a.addr6) : &a.a.addr4, text, sizeof text);
            NET_PRINTF("%d: %s\n", int(s), text);
        }
    }
    return started ? 0 : 2;
}

// Needs at least three words. Exactly three mean IPv4; a fourth chooses "v4" (2) or "v6" (3), and
// another word gives 0. So "resolve host rmnet_data0 v6" gives 3.
int32_t family_of(uint32_t count, zvcli_parameter *params) {
    if (count == 3) return 2;
    const char *f = word(params, 3);
    return strcmp(f, "v4") == 0 ? 2 : strcmp(f, "v6") == 0 ? 3 : 0;
}

// The entries of h_addr_list are printed as text, not as the binary addresses of the usual
// hostent, and an entry starting with a zero byte counts as unused.
void print_hostent(const char *name, int rc, const zv_hostent &h) {
    if (rc != 0) {
        NET_PRINTF("Unable to resolve %s\n", name);
        return;
    }
    NET_PRINTF("h_len = %d \n ", int(h.h_length));
    NET_PRINTF("h_name = %s \n ", h.h_name);
    for (int i = 0; i < 5; ++i)
        if (h.h_addr_list[i][0] != 0) NET_PRINTF("h_addr_list[%d]:%s\n", i, h.h_addr_list[i]);
}

// Looks a name up into buffers allocated here: one for the name and five for address texts. After
// the family check there is a single way out, so the clean-up at the end covers each partial
// allocation.
int32_t dnsc_hostbyname(const char *sub, uint32_t count, zvcli_parameter *params) {
    const char *name = word(params, 1);
    const int32_t family = family_of(count, params);
    if (family == 0) return 0;
    // The buffers hold text: a dotted IPv4 address needs at most 16 bytes with its terminator, an
    // IPv6 one at most 46.
    const size_t addr_len = family == 2 ? 16 : 48;
    zv_hostent h{};
    h.h_addrtype = family;
    h.h_name = static_cast<char *>(calloc(1, 31));
    // calloc leaves the five pointers null, so when, say, the third address buffer fails, the
    // clean-up can still free all five entries.
    h.h_addr_list = h.h_name != nullptr ? static_cast<char **>(calloc(5, sizeof(char *))) : nullptr;
    bool ready = h.h_name != nullptr && h.h_addr_list != nullptr;
    if (h.h_name == nullptr) NET_PRINTF("tx_byte_allocate [h_name] failed!");
    else if (h.h_addr_list == nullptr) NET_PRINTF("tx_byte_allocate [h_addr_list] failed!");
    for (int i = 0; ready && i < 5; ++i) {
        h.h_addr_list[i] = static_cast<char *>(calloc(1, addr_len));
        if (h.h_addr_list[i] == nullptr) {
            NET_PRINTF("tx_byte_allocate [h_addr_list[%d]] failed!", i);
            ready = false;
        }
    }
    int rc = -1;
    if (ready) {
        // This call takes no family, so it is tried for IPv4 only. Its result is printed but then
        // overwritten: the second call decides the row's answer.
        if (family == 2) {
            NET_PRINTF("zvapi_Net_DNSc_Host_By_Name");
            rc = zvapi_Net_DNSc_Host_By_Name(name, &h);
            print_hostent(name, rc, h);
            // Without this, addresses left by the first call could be printed as answers of the
            // second.
            for (int i = 0; i < 5; ++i) memset(h.h_addr_list[i], 0, addr_len);
            memset(h.h_name, 0, 31);
        }
        NET_PRINTF("\nzvapi_Net_DNSc_Host_By_Name2\n");
        rc = zvapi_Net_DNSc_Host_By_Name2(name, family, &h);
        print_hostent(name, rc, h);
    }
    if (h.h_addr_list != nullptr)
        for (int i = 0; i < 5; ++i) free(h.h_addr_list[i]);
    free(h.h_addr_list);
    free(h.h_name);
    return dnsc_ending(sub, rc);
}

// Answers 1 when the text may be used, the reverse of the row functions, where 0 is success. A
// text of 48 characters passes and one of 49 is refused.
int32_t dnsc_server_text_ok(const char *text) {
    if (strlen(text) > 48) {
        NET_PRINTF("address cannot be more then 48 bytes\n");
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" int32_t dnsc_check_iface_name(const char *name) {
    if (name == nullptr) return -1;
    static const char *const kNames[] = {"rmnet_data0", "rmnet_data1", "rmnet_data2", "rmnet_data3"};
    // Eleven is the full length of each name, from the "r" to the digit.
    for (const char *n : kNames)
        if (strncmp(name, n, 11) == 0) return 0;
    return -1;
}

extern "C" int32_t autoipv4_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    // Declared before the first return, here and in the other rows, so that the early exits also
    // release the words' texts.
    WordsRelease release(count, params);
    if (count == 0 || params == nullptr) return 2;
    if (zvapi_Net_IPv4_Config(word(params, 0), 3, nullptr, nullptr, nullptr) != 0) {
        NET_PRINTF("Auto IPv4 failed\n");
        return 1;
    }
    return 0;
}

// The number of words chooses the action: none lists all interfaces, one shows that interface,
// three or four set a static address, mask and optional gateway. Other counts give the usage.
extern "C" int32_t ifconfig_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    // Makes missing parameters count as no words, so the code below may index params whenever
    // count is not 0.
    if (params == nullptr) count = 0;
    if (count == 0) {
        zvapi_ifname_entry list[ZVAPI_IFNAMES_MAX] = {};
        const int n = zvapi_Net_Get_All_Ifnames(list);
        if (n <= 0) return 2;
        // n is checked against the array as well, in case more interfaces exist than the list has
        // room for.
        for (int i = 0; i < n && i < int(ZVAPI_IFNAMES_MAX); ++i) {
            // Forces a terminator, since the name is used as a string from here on.
            list[i].name[sizeof list[i].name - 1] = 0;
            ifconfig_show_interface(list[i].name);
        }
        return 0;
    }
    if (count == 1) {
        if (zvapi_Net_Interface_Exist(word(params, 0)) == 1) {
            ifconfig_show_interface(word(params, 0));
            return 0;
        }
        NET_PRINTF("%s does not exist\n", word(params, 0));
        return 1;
    }
    if (count != 3 && count != 4) return 2;
    uint32_t addr = 0, mask = 0, gw = 0;
    if (inet_pton(2, word(params, 1), &addr) != 0) {
        NET_PRINTF("Invalid IP address\n");
        return 1;
    }
    if (inet_pton(2, word(params, 2), &mask) != 0) {
        NET_PRINTF("Invalid subnet mask\n");
        return 1;
    }
    if (count == 4 && inet_pton(2, word(params, 3), &gw) != 0) {
        NET_PRINTF("Invalid gateway address\n");
        return 1;
    }
    const int rc = zvapi_Net_IPv4_Config(word(params, 0), 1, &addr, &mask, count == 4 ? &gw : nullptr);
    if (rc == 0) return 0;
    if (rc == kInvalidAddr) NET_PRINTF("Invalid IP address\n");
    else NET_PRINTF("Static IPv4 configure failed\n");
    return 1;
}

extern "C" int32_t prefix_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    if (count < 5 || params == nullptr) return 2;
    uint8_t prefix[16] = {};
    // The prefix is parsed before the stack is called, so a mistyped one changes nothing.
    if (inet_pton(3, word(params, 1), prefix) != 0) {
        NET_PRINTF("Invalid IPv6 prefix\n");
        return 1;
    }
    if (zvapi_Net_IPv6_Add_Prefix(word(params, 0), prefix, uint32_t(params[2].value), uint32_t(params[3].value),
                                  uint32_t(params[4].value)) != 0) {
        NET_PRINTF("Setting router prefix failed\n");
        return 1;
    }
    return 0;
}

extern "C" int32_t route_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    return route_common(false, count, params);
}

extern "C" int32_t route6_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    return route_common(true, count, params);
}

// Picks the subcommand by its first letters and checks its words before calling the stack. A wrong
// number of words mostly gives 2 for the usage, a bad value or a failed call 1.
extern "C" int32_t dnsc_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    if (count == 0 || params == nullptr) return dnsc_list();
    const char *sub = word(params, 0);
    int32_t n = 0;
    if (prefix_is(sub, "addsvr", 3)) {
        if (count < 3) return 2;
        // The server address is word 1 and the interface word 2, as for get_svr_id; delsvr instead
        // takes the interface first and the server id second.
        if (!iface_ok(word(params, 2)) || !dnsc_server_text_ok(word(params, 1))) return 1;
        // Without a fourth word no particular slot is asked for.
        uint32_t slot = ZVAPI_DNSC_ANY_SLOT;
        if (count != 3) {
            if (!int_value(params[3], &n)) {
                NET_PRINTF("%s\n", "Invalid server id\n");
                return 1;
            }
            slot = uint32_t(n);
        }
        const int rc = zvapi_Net_DNSc_Add_Server_on_iface(word(params, 1), slot, word(params, 2));
        // These lines only add the reason; dnsc_ending still prints the general failure line and
        // turns the code into 1.
        if (rc == -20021) NET_PRINTF("Invalid server address\n");
        else if (rc == -20022) NET_PRINTF("Failed to get scope id\n");
        else if (rc == -20024) {
            NET_PRINTF("Max v4/v6 servers already present for this Interface\n");
            NET_PRINTF("Max 2 v4/v6 servers allowed per Interface\n");
        } else if (rc == -12) NET_PRINTF("Server is already added\n");
        return dnsc_ending(sub, rc);
    }
    if (prefix_is(sub, "get_svr_id", 10)) {
        if (count != 3) return 2;
        if (!iface_ok(word(params, 2)) || !dnsc_server_text_ok(word(params, 1))) return 1;
        uint32_t index = 0xFFFF;
        const int rc = zvapi_Net_DNSc_Get_Server_Index(word(params, 1), &index, word(params, 2));
        if (rc == 0) NET_PRINTF("\nServer is added at index : %d\n", int(index));
        else if (rc == -20021) NET_PRINTF("\nInvalid server address\n");
        else if (rc == -2) NET_PRINTF("\nInvalid parameters passed\n");
        else NET_PRINTF("\nServer not present\n");
        return dnsc_ending(sub, rc);
    }
    if (prefix_is(sub, "delsvr", 3)) {
        if (count < 3) return 2;
        if (!iface_ok(word(params, 1))) return 1;
        if (!int_value(params[2], &n)) {
            NET_PRINTF("%s\n", "Invalid server id\n");
            return 1;
        }
        return dnsc_ending(sub, zvapi_Net_DNSc_Del_Server_on_iface(uint32_t(n), word(params, 1)));
    }
    if (prefix_is(sub, "start", 3)) {
        // The result of the start is kept while the timeout is set, and it alone decides the
        // answer.
        const int rc = zvapi_Net_DNSc_Command(ZVAPI_DNSC_START);
        NET_PRINTF("setting timeout value = 2000ms\n");
        zvapi_Net_DNSc_Set_Client_timeout(2000);
        return dnsc_ending(sub, rc);
    }
    if (prefix_is(sub, "stop", 3)) return dnsc_ending(sub, zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP));
    if (prefix_is(sub, "settimeout", 7)) {
        // Anything but exactly one value restores the default of 2000 ms and counts as success.
        if (count != 2) {
            NET_PRINTF("timeout value set to default 2000ms\n ");
            zvapi_Net_DNSc_Set_Client_timeout(2000);
            return 0;
        }
        if (!int_value(params[1], &n)) {
            NET_PRINTF("Invalid settimeout integer value\n");
            return 1;
        }
        NET_PRINTF("new timeout value = %lu ms\n", static_cast<unsigned long>(uint32_t(n)));
        return dnsc_ending(sub, zvapi_Net_DNSc_Set_Client_timeout(uint32_t(n)));
    }
    const bool resolve = prefix_is(sub, "resolve", 3);
    if (resolve || prefix_is(sub, "hostbyname", 3)) {
        if (count < 3) return 2;
        // Checked before the interface, so with the client stopped a bad interface name goes
        // unreported.
        if (!zvapi_Net_DNSc_Is_Started()) {
            NET_PRINTF("DNS client is not started yet.\n");
            return 1;
        }
        if (!iface_ok(word(params, 2))) return 1;
        if (!resolve) return dnsc_hostbyname(sub, count, params);
        ip46addr addr{};
        // The wanted family goes in through the type field, and the same field is read after the
        // call to choose between the IPv6 bytes and the IPv4 word.
        addr.type = uint16_t(family_of(count, params));
        const int rc = zvapi_Net_DNSc_Reshost_on_iface(word(params, 1), &addr, word(params, 2));
        if (rc != 0) {
            NET_PRINTF("Unable to resolve %s\n", word(params, 1));
        } else {
            char text[48] = "";
            inet_ntop(addr.type, addr.type == 3 ? static_cast<const void *>(addr.a.addr6) : &addr.a.addr4, text,
                      sizeof text);
            NET_PRINTF("\n%s --> %s\n", word(params, 1), text);
        }
        return dnsc_ending(sub, rc);
    }
    NET_PRINTF("Invalid subcommand: %s\n", sub);
    return 2;
}

extern "C" int32_t profile_command(uint32_t count, zvcli_parameter *params, uint32_t) {
    WordsRelease release(count, params);
    if (count == 0 || params == nullptr) return 2;
    const char *sub = word(params, 0);
    if (prefix_is(sub, "custom", 3)) {
        if (count < 2) return 2;
        // Only the low byte is kept, so n is at most 255 and 2 * n + 2 at most 512, far from
        // overflow.
        const uint32_t n = uint8_t(params[1].value);
        // Each row takes two words after the subcommand and the number: with n = 2 the line needs
        // six, as in "custom 2 size count size count".
        if (count < 2 * n + 2) return 2;
        // At least one row is allocated, because calloc of zero elements may return null, which
        // would look like a failure.
        auto *rows = static_cast<pk_pool_row *>(calloc(n != 0 ? n : 1, sizeof(pk_pool_row)));
        if (rows == nullptr) return 2;
        for (uint32_t k = 0; k < n; ++k) {
            // Row 0 reads words 2 and 3, row 1 words 4 and 5. All are within count thanks to the
            // check above.
            rows[k].size = uint32_t(params[2 + 2 * k].value);
            rows[k].count = uint32_t(params[3 + 2 * k].value);
        }
        const int rc = zvapi_Net_Set_Custom_Buf_Profile(rows, n);
        // The array goes away as soon as the call returns, whatever its result, so the profile
        // must not rely on this memory later.
        free(rows);
        return rc != 0 ? 1 : 0;
    }
    if (prefix_is(sub, "set", 2)) {
        if (count < 2) return 2;
        const uint32_t id = uint8_t(params[1].value);
        if (zvapi_Net_Set_Buf_Profile(id) != 0) return 1;
        NET_PRINTF("Active Profile : %s\n", profile_name(id));
        return 0;
    }
    if (prefix_is(sub, "get", 2)) {
        // The call points rows at a table that this row only reads and does not free.
        const pk_pool_row *rows = nullptr;
        uint32_t n = 0, id = 0;
        if (zvapi_Net_Get_Buf_Profile(&rows, &n, &id) != 0) return 1;
        // An empty table is not an error: nothing is printed and the answer is 0.
        if (n == 0 || rows == nullptr) return 0;
        NET_PRINTF(" \n Profile : %s\n", profile_name(id));
        NET_PRINTF(" BufSize     Count\n");
        for (uint32_t i = 0; i < n; ++i) NET_PRINTF("%8d  %8d\n", int(rows[i].size), int(rows[i].count));
        return 0;
    }
    return 0;
}
