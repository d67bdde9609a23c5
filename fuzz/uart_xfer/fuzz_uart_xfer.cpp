// The image-transfer receiver of debug UART 1 fed any host bytes (sizes of
// 0, past the target, wrapping at 2^32; names overlong, with '/' or "..";
// bytes that stop early and run into the time-out). The device answers only
// "OK" and "SM", ends with "SM" whenever it fails and with five "OK" only
// when it succeeds, and creates nothing in the file system's root but a
// plain file of the name the host gave (removed after each input).
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "blv_uart.h"
#include "blv_uart_testing.h"
#include "blv_uart_xfer.h"
#include "blv_uart_xfer_testing.h"
#include "efs.h"
#include "fuzz_flash_session.h"
#include "zv_rtos.h"

namespace {

constexpr uint32_t kTimeoutMs = 20;
constexpr uint32_t kRing = 12288;

std::set<std::string> root_entries() {
    std::set<std::string> names;
    EFSDIR *d = efs_opendir("/");
    if (d == nullptr) abort();
    while (efs_dir_entry *e = efs_readdir(d)) names.insert(e->d_name);
    efs_closedir(d);
    return names;
}

void handle(const uint8_t *data, size_t size, fs_device_testing::Fixture &) {
    const std::set<std::string> before = root_entries();
    blv_uart_pending_clear();
    if (!blv_uart_xfer_testing::start(kTimeoutMs)) abort();
    // Typed as the line delivers it, while the receiver still reads.
    for (size_t at = 0; at < size && !blv_uart_xfer_testing::done();) {
        const uint32_t room = kRing - blv_uart_rx_available();
        const size_t n = size - at < room ? size - at : room;
        if (n == 0) {
            tx_thread_sleep(1);
            continue;
        }
        blv_uart_pending_type(reinterpret_cast<const char *>(data) + at, uint32_t(n));
        at += n;
    }
    const int result = blv_uart_xfer_testing::finish();

    const std::string answers = blv_uart_pending_text();
    if (answers.empty() || answers.size() % 2 != 0) abort();
    for (size_t i = 0; i < answers.size(); i += 2) {
        const std::string a = answers.substr(i, 2);
        if (a != "OK" && a != "SM") abort();
        if (a == "SM" && i + 2 != answers.size()) abort();   // a refusal ends the exchange
    }
    if (result == 0 && answers != "OKOKOKOKOK") abort();
    if (result != 0 && (result != -1 || answers.substr(answers.size() - 2) != "SM")) abort();

    // The name the host gave, when it got that far.
    std::string name;
    if (size >= 14 && size >= 14u + data[13]) name.assign(reinterpret_cast<const char *>(data) + 14, data[13]);
    for (const std::string &e : root_entries()) {
        if (before.count(e) != 0) continue;
        if (e != name || name.find('/') != std::string::npos || name == "." || name == "..") abort();
        efs_unlink(("/" + e).c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_flash::start(handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 200000) return 0;
    fuzz_flash::run(data, size);
    return 0;
}
