// Word lists of any shape for the work of the Net rows, as a console line
// hands them over, against the stack started in process: addresses,
// prefixes, family words, numbers past 32 bits, long words, missing values.
// Whatever the words, nothing crashes or reads past a word, every word's
// text is released, and no socket is left open.
//
// Input: byte 0 picks the row; the rest is the line, split at blanks into
// at most 20 words. Rows that wait on the network (echoes, lookups, the
// socket tests past their checks) get words that end them before any
// wait: a count of 0 for the pings; the lookups and socket tests are left
// to their unit tests.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_console_words.h"
#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "net_demo.h"
#include "zvcli.h"

namespace {

using Work = int32_t (*)(uint32_t, zvcli_parameter *, uint32_t);

const Work kRows[] = {ping_command,    ping6_command,   ping3_command,  ping6_3_command, cat4_toggle_command,
                      autoipv4_command, ifconfig_command, prefix_command, dnsc_command,    profile_command,
                      route_command,   route6_command,  set_sock_opt_command};

bool set_up() {
    if (!fuzz_ipstack_sockets_up()) return false;
    netif_addr_info info{};
    info.family = NET_AF_INET;
    const uint8_t me[4] = {10, 0, 2, 15}, gw[4] = {10, 0, 2, 2};
    memcpy(&info.addr.v4, me, 4);
    memcpy(&info.gateway.v4, gw, 4);
    info.subnet_mask = __builtin_bswap32(0xFFFFFF00u);
    return netif_config_addrs("rmnet_data0", &info, 1500) == 0;
}

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    const size_t row = data[0] % (sizeof kRows / sizeof kRows[0]);
    std::vector<std::string> words = fuzz_console::words(data + 1, size - 1, 20);
    const bool ping = row <= 3;
    if (ping) {
        // the host must be an address (no lookup), and no echo is sent
        if (words.empty()) return;
        // "x" is the value of a dangling option, then the count 0 wins
        words.resize(words.size() < 16 ? words.size() : 16);
        words.push_back("x");
        words.push_back("-c");
        words.push_back("0");
    }
    if (row == 8 && !words.empty()) {
        const std::string sub = words[0].substr(0, 3);
        if (sub == "res" || sub == "hos" || sub == "sta") return;   // lookups wait for servers
    }
    std::vector<zvcli_parameter> params = fuzz_console::parameters(words);
    const int32_t before = fuzz_ipstack_sockets_open();
    const int32_t rc = kRows[row](uint32_t(params.size()), params.empty() ? nullptr : params.data(), data[0] & 1);
    if (rc < 0 || rc > 2) __builtin_trap();
    if (!fuzz_console::all_released(params)) __builtin_trap();
    if (fuzz_ipstack_sockets_open() != before) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
