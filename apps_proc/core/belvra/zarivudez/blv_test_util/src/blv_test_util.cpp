// Peripheral, network and messaging rows of "blv_utility".
#include "blv_test_util.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "blv_print.h"
#include "blv_sms.h"
#include "lte_cm.h"
#include "net_info.h"
#include "util_rows.h"
#include "zv_rtos.h"
#include "zvapi_dnsc.h"

namespace {

using blv_util::kFail;
using blv_util::kOk;
using blv_util::kUsage;
using blv_util::word_is;
// The largest value of the 16-bit length field in an IPv4 header.
constexpr int32_t kMaxPingSize = 65535;
// Ends a ping run at once when the plain ping returns it, and selects the message when setting an
// IPv4 address fails.
constexpr int32_t kInvalidAddress = -20021;
constexpr int kBindFailed = -2;
// Of the failures to read IPv4 settings, this is the one show_interface reports; it goes on to
// IPv6 after it.
constexpr int kStackNotResponding = -20023;
// The stack copies up to 8 bytes of a link address.
constexpr uint32_t kLinkAddressRoom = 8;

// Works in two passes: first the level of each module, then one test line for each module that is
// switched on, so the reader can see which ones would print.
void dbglog_show() {
    blv_printf("--- all dbglog configs ---\n\r");
    for (uint32_t i = 0; i < BLV_LOG_MODULE_COUNT; ++i)
        blv_printf("[%d] %s = %d\n\r", int(i), blv_log_module_keys[i], int(blv_debug_level_get(i)));
    blv_printf("--- test all dbglog ---\n\r");
    for (uint32_t i = 0; i < BLV_LOG_MODULE_COUNT; ++i) {
        if (blv_debug_level_get(i) == 0) continue;
        const uint32_t ms = get_uptime_msecs();
        // Uptime is shown as seconds and three-digit milliseconds: 12045 ms prints as 12.045.
        blv_printf("[%u.%03u][%s] [%d] msg test\n\r", unsigned(ms / 1000), unsigned(ms % 1000), blv_log_module_names[i],
                   int(i));
    }
}

// The host as an IPv4 address in network order: dotted, or resolved.
bool ping_target(const char *host, uint32_t *address) {
    in_addr a{};
    // A dotted address is taken as it is, without a name lookup or the "Ping" line.
    if (inet_pton(AF_INET, host, &a) == 1) {
        *address = a.s_addr;
        return true;
    }
    ip46addr resolved{};
    // Just addr4 is read below, so an answer of another type is treated like a failed lookup.
    if (zvapi_Net_DNSc_Reshost(host, &resolved) != 0 || resolved.type != 2) {
        blv_printf("Cannot resolve %s\n\r", host);
        return false;
    }
    a.s_addr = resolved.a.addr4;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    blv_printf("Ping %s (%s):\n\r", host, text);
    *address = a.s_addr;
    return true;
}

// One interface: its name, link address, IPv4 settings and, when it has a
// link-local address, its IPv6 addresses. 0, or 1 without memory.
int32_t show_interface(const char *name) {
    blv_printf("%s:\n\r", name);
    uint8_t *link = static_cast<uint8_t *>(calloc(1, kLinkAddressRoom));
    if (link == nullptr) {
        blv_printf("Memory Allocation failure!! \n\r");
        return kFail;
    }
    uint32_t link_length = 0;
    if (zvapi_Net_Interface_Get_Physical_Address(name, &link, &link_length) == 0 && link_length > 0) {
        blv_printf(" Phy Address: %02X", link[0]);
        // Bounded by the reported length and by the buffer, so a longer address is cut to 8 bytes.
        for (uint32_t i = 1; i < link_length && i < kLinkAddressRoom; ++i) blv_printf(":%02X", link[i]);
        blv_printf("\n\r");
    }
    // Freed before the remaining queries, so the returns below have nothing to release.
    free(link);
    uint32_t v4[3] = {};   // address, mask, gateway
    const int rc = zvapi_Net_IPv4_Config(name, ZVAPI_IPV4_GET, &v4[0], &v4[1], &v4[2]);
    if (rc == 0) {
        char text[3][INET_ADDRSTRLEN] = {};
        for (int i = 0; i < 3; ++i) inet_ntop(AF_INET, &v4[i], text[i], sizeof text[i]);
        blv_printf(" IPv4: %s  Subnet Mask: %s  Default Gateway: %s\n\r", text[0], text[1], text[2]);
    } else if (rc == kStackNotResponding) {
        blv_printf("KF is not responding, operation failed");
        blv_printf("\n\r");
    }
    uint8_t v6[4][16] = {};   // global, link-local, gateway, second global
    uint32_t prefix[4] = {};  // link-local, global, gateway, second global
    // The addresses and the prefixes come in different orders: link-local is address 1 but prefix
    // 0, global is address 0 but prefix 1. The index pairs in kLines undo this and must change
    // along with the arguments. A link-local address starts with FE, so a first byte of 0 means
    // there is none.
    if (zvapi_Net_IPv6_Get_Address(name, v6[0], v6[1], v6[2], v6[3], &prefix[0], &prefix[1], &prefix[2],
                                   &prefix[3]) != 0 ||
        v6[1][0] == 0)
        return kOk;
    static const struct {
        const char *label;
        int address, prefix;
    } kLines[] = {{" Link-local IPv6 Address ..... : ", 1, 0},
                  {" Global IPv6 Address ......... : ", 0, 1},
                  {" Default Gateway  ............. : ", 2, 2},
                  {" Global IPv6 Address 2 ......... : ", 3, 3}};
    for (const auto &line : kLines) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, v6[line.address], text, sizeof text);
        // A prefix of 0 counts as not given and the "/n" is left out. An address that was not
        // filled in stays all zero and prints as "::".
        if (prefix[line.prefix] != 0)
            blv_printf("%s%s/%d\n\r", line.label, text, int(prefix[line.prefix]));
        else
            blv_printf("%s%s\n\r", line.label, text);
    }
    return kOk;
}

}  // namespace

extern "C" {

int32_t blv_util_dbglog(uint32_t count, zvcli_parameter *params) {
    if (count == 0) return kUsage;
    if (word_is(params[0], "show")) {
        dbglog_show();
        return kOk;
    }
    if (word_is(params[0], "loadconf")) {
        // The levels are reloaded before the listing, so it shows the values now in force.
        blv_debug_level_load();
        dbglog_show();
        return kOk;
    }
    const bool on = word_is(params[0], "on");
    // on is false both for "off" and for an unknown word, so the second comparison tells them
    // apart. The count is checked here because "show" and "loadconf" take no type, while the loop
    // below reads params[1].
    if ((!on && !word_is(params[0], "off")) || count < 2) return kUsage;
    for (uint32_t i = 0; i < BLV_LOG_MODULE_COUNT; ++i) {
        if (strcmp(params[1].text, blv_log_module_keys[i]) != 0) continue;
        blv_debug_level_set(i, on ? 1 : 0);
        blv_printf("dbglog [%s] -> %s\n\r", blv_log_module_names[i], on ? "ON" : "OFF");
        return kOk;
    }
    // An unknown type is answered with this line and 0, so the usage text is not printed.
    blv_printf("dbglog type not found\n\r");
    return kOk;
}

// Options are read first, then the size is checked, the host resolved and the pings sent one after
// another. Lost replies do not change the result: a run that reaches the summary returns 0.
int32_t blv_util_ping(uint32_t count, zvcli_parameter *params) {
    if (count == 0) return kUsage;
    int32_t pings = 1, size = 64, timeout_ms = 1000;
    bool detailed = false;
    uint32_t source = 0;
    // params[0] is the host. An option is looked at only if a word follows it, so a trailing "-c"
    // is ignored. For "host -c 3" the count is 3: i = 1 finds "-c" and takes params[2].
    for (uint32_t i = 1; i + 1 < count; ++i) {
        const zvcli_parameter &value = params[i + 1];
        // A value that is not a number leaves the default in place, but it is still skipped as the
        // option's value.
        const bool numeric = value.value_valid != 0;
        if (word_is(params[i], "-c")) {
            if (numeric) pings = value.value;
        } else if (word_is(params[i], "-s")) {
            if (numeric) size = value.value;
        } else if (word_is(params[i], "-w")) {
            if (numeric) timeout_ms = value.value;
            // The plain ping call takes no timeout or source, so "-w" and "-B" both switch to the
            // call that takes the full options.
            detailed = true;
        } else if (word_is(params[i], "-B")) {
            in_addr a{};
            if (inet_pton(AF_INET, value.text, &a) != 1) return kFail;
            source = a.s_addr;
            detailed = true;
        } else {
            continue;   // an unknown word is skipped
        }
        // Steps over the value, so it is not read as an option itself.
        ++i;
    }
    if (size > kMaxPingSize) {
        blv_printf("Size should be <= %d\n\r", int(kMaxPingSize));
        return kFail;
    }
    // Negative values become 0 before the casts to unsigned below, where -1 would turn into
    // 4294967295.
    if (size < 0) size = 0;
    if (timeout_ms < 0) timeout_ms = 0;
    uint32_t address = 0;
    // With no pings to send the host is not resolved, so even an unknown name gets the empty
    // summary.
    if (pings > 0 && !ping_target(params[0].text, &address)) return kFail;
    char shown[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, shown, sizeof shown);
    // The memory comes from malloc, so the deleter is free; each return below releases it.
    std::unique_ptr<zvapi_ping_result, decltype(&free)> result(nullptr, free);
    if (detailed && pings > 0) {
        result.reset(static_cast<zvapi_ping_result *>(malloc(sizeof(zvapi_ping_result))));
        if (result == nullptr) {
            blv_printf("Failed to allocate memory\n\r");
            return kFail;
        }
    }
    const zvapi_ping_opts opts = {address, source, uint32_t(size), uint32_t(timeout_ms)};
    int64_t sum = 0;
    // The minimum starts at the largest int32_t so that the first reply replaces it. The sum is 64
    // bits wide, so long runs do not overflow it.
    int32_t replies = 0, min_ms = 2147483647, max_ms = 0;
    for (int32_t seq = 1; seq <= pings; ++seq) {
        const uint32_t start = get_uptime_msecs();
        bool answered = false;
        if (detailed) {
            const int rc = zvapi_Net_Ping_With_Result(&opts, result.get());
            answered = rc == 0;
            if (!answered) {
                if (result->type > 0)
                    blv_printf("ICMP Error is %s\n\r", result->text);
                else if (rc == kBindFailed)
                    blv_printf("Bind failed for provided src. \n\r");
                else
                    blv_printf("Request timed out\n\r");
            }
        } else {
            const int rc = zvapi_Net_Ping(address, uint32_t(size));
            // An invalid address would fail every time, so the run stops here without a summary.
            // Other failures count as a lost reply and the loop goes on.
            if (rc == kInvalidAddress) {
                blv_printf("Invalid IP address\n\r");
                return kFail;
            }
            answered = rc == 0;
            if (!answered) blv_printf("Request timed out\n\r");
        }
        if (answered) {
            // Unsigned subtraction stays right when the uptime counter wraps: from 4294967290 to 4
            // is 10 ms.
            const int32_t ms = int32_t(get_uptime_msecs() - start);
            blv_printf("%d bytes from %s: seq=%d time=%u ms\n\r", int(size), shown, int(seq), unsigned(ms));
            min_ms = std::min(min_ms, ms);
            max_ms = std::max(max_ms, ms);
            sum += ms;
            ++replies;
        }
        // The pause lies between pings, so three pings wait twice and the summary follows the last
        // one directly.
        if (seq < pings) tx_thread_sleep(100);   // 1000 ms in ticks of 10 ms
    }
    // The average counts answered pings only and drops the fraction: 10 and 15 ms give 12.
    blv_printf("Min RTT %ld ms Avg RTT %ld ms Max RTT %ld ms\n\r", long(min_ms), long(replies > 0 ? sum / replies : 0),
               long(max_ms));
    return kOk;
}

// The number of words selects the action: none lists all interfaces, one shows that interface,
// three or four set address, mask and optionally gateway.
int32_t blv_util_ifconfig(uint32_t count, zvcli_parameter *params) {
    if (count == 0) {
        zvapi_ifname_entry names[ZVAPI_IFNAMES_MAX] = {};
        // The reported number is capped at the array's size, which keeps the loop inside names.
        const int n = std::min(zvapi_Net_Get_All_Ifnames(names), int(ZVAPI_IFNAMES_MAX));
        if (n <= 0) return kUsage;
        int32_t rc = kOk;
        for (int i = 0; i < n; ++i) {
            // Ends the name inside its array, since it is passed on as a C string.
            names[i].name[sizeof names[i].name - 1] = '\0';
            // A failure on one interface is remembered, but the others are still shown.
            if (show_interface(names[i].name) != kOk) rc = kFail;
        }
        return rc;
    }
    if (count == 1) {
        if (zvapi_Net_Interface_Exist(params[0].text) == 1) return show_interface(params[0].text);
        blv_printf("%s does not exist\n\r", params[0].text);
        return kFail;
    }
    if (count != 3 && count != 4) return kUsage;
    static const char *const kInvalid[] = {"Invalid IP address\n\r", "Invalid subnet mask\n\r",
                                           "Invalid gateway address\n\r"};
    uint32_t v4[3] = {};   // address, mask, gateway
    // Word i + 1 fills v4[i], because params[0] is the interface. Three words give address and
    // mask; a fourth gives the gateway. kInvalid follows the same order, and nothing is set until
    // all words have been parsed.
    for (uint32_t i = 0; i + 1 < count; ++i) {
        if (inet_pton(AF_INET, params[i + 1].text, &v4[i]) != 1) {
            blv_printf("%s", kInvalid[i]);
            return kFail;
        }
    }
    const int rc = zvapi_Net_IPv4_Config(params[0].text, ZVAPI_IPV4_SET, &v4[0], &v4[1], count == 4 ? &v4[2] : nullptr);
    if (rc == 0) return kOk;
    blv_printf("%s", rc == kInvalidAddress ? "Invalid IP address\n\r" : "Static IPv4 configure failed\n\r");
    return kFail;
}

int32_t blv_util_modem_edrx_set(uint32_t count, zvcli_parameter *params) {
    if (count != 3) {
        blv_printf("not support parameter\r\n");
        return kUsage;
    }
    // The values are unsigned after the cast, so the upper bounds below are enough: -1 becomes 255
    // and is refused.
    const uint8_t enabled = uint8_t(params[0].value), cycle = uint8_t(params[1].value), ptw = uint8_t(params[2].value);
    if (enabled < 2 && cycle < 16 && ptw < 16) {
        at_setModemeDrx(enabled, cycle, ptw);
        return kOk;
    }
    if (enabled >= 2)
        blv_printf("Invalid edrx setting. Valid value range: 0/1\n\r");
    else
        blv_printf("Invalid edrx setting. Valid value range: 0 - 15\n\r");
    return kUsage;
}

int32_t blv_util_sms_send_msg(uint32_t count, zvcli_parameter *params) {
    // The count is tested first, so params is not read when words are missing. The first character
    // may be a digit or a plus.
    bool number_ok = count == 2 && params[0].text[0] != '\0' &&
                     (isdigit(uint8_t(params[0].text[0])) || params[0].text[0] == '+');
    // Starts at the second character, since the first is already checked. The empty string keeps
    // the loop away from params when the count is wrong, and the cast keeps negative char values
    // out of isdigit.
    for (const char *c = count == 2 ? params[0].text + 1 : ""; number_ok && *c != '\0'; ++c)
        number_ok = isdigit(uint8_t(*c)) != 0;
    if (!number_ok) {
        blv_printf("Usage:sms_send_msg <sender_number> <test_message>\n\r");
        return kFail;
    }
    blv_printf("Start to Test SMS Sending...\n\r");
    blv_printf("Send SMS to %s...\n\r", params[0].text);
    if (at_sendMessage(params[0].text, params[1].text) == 1) {
        blv_printf("Send SMS Pass\n\r");
        return kOk;
    }
    blv_printf("Send SMS Failed\n\r");
    return kFail;
}

}  // extern "C"
