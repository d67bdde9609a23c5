// Bytes typed at the live console, in AT mode and in the shell, cut into
// chunks anywhere (escape sequences split, NUL and 0xFF bytes, overlong
// lines, numbers past 64 bits, unknown names): whatever comes, no line
// longer than 255 characters reaches a handler or the AT centre, every
// word's integer flag follows the rule, and the console's pool has as many
// free bytes as before.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "blv_atc_testing.h"
#include "blv_reset_calls_testing.h"
#include "blv_shell.h"
#include "blv_shell_testing.h"
#include "blv_uart_testing.h"
#include "fuzz_kernel_thread.h"
#include "kernel_boot.h"
#include "zvrt_mem.h"

namespace {

uint32_t g_pool_free;

int32_t check_words(uint32_t count, zvcli_parameter *params) {
    if (count > ZVCLI_WORDS_MAX - 1 || (count > 0 && params == nullptr)) abort();
    for (uint32_t i = 0; i < count; ++i) {
        const zvcli_parameter &p = params[i];
        if (p.text == nullptr || strlen(p.text) == 0 || strlen(p.text) > BLV_SHELL_LINE_MAX) abort();
        int32_t value = 0;
        uint32_t valid = zvcli_parse_integer(p.text, &value);
        if (strcmp(p.text, "-") == 0) valid = 1;  // a lone minus is 0 here
        if (valid != p.value_valid || (valid != 0 && value != p.value)) abort();
    }
    return count > 3 ? 2 : count == 2 ? 1 : 0;
}

// Set-up only: command threads that wait, so that all five threads' stacks
// are taken from the pool before it is measured (ended threads' stacks
// serve the next ones and are never given back).
bool g_holding;
zvrt_signal g_release;
int32_t hold(uint32_t count, zvcli_parameter *params) {
    if (g_holding) zvrt_signal_wait(&g_release, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
    return check_words(count, params);
}

const zvcli_command_row kRows[] = {
    {check_words, 0, "alpha", "<a> <b>", "checks its words", nullptr},
    {check_words, 0, "beta", "", "checks its words", nullptr},
    {check_words, 1, "gamma", "", "checks its words in a thread", nullptr},
    {hold, 1, "hold", "", "waits in a thread", nullptr},
};
const zvcli_command_group kOuter = {"Net", 4, kRows};
const zvcli_command_group kInner = {"regression", 2, kRows};

// Reboot's system reset, held off: the run goes on.
void held_reset() {}

bool set_up() {
    // The orderly reset reads the flash partitions through the memory map.
    zvrt_mem_init(0x81900000);
    if (zvrt_heap_region_init() != 0) return false;
    blv_reset_calls_testing_use(held_reset, held_reset);
    if (blv_shell_testing_init() != 0) return false;
    zvcli_group_handle outer = blv_shell_register_group(nullptr, &kOuter);
    if (outer == nullptr || blv_shell_register_group(outer, &kInner) == nullptr ||
        blv_shell_register_group(nullptr, &kInner) == nullptr)
        return false;
    if (zvrt_signal_init_default(&g_release) != 0) return false;
    g_holding = true;
    blv_shell_input(4, "blv\r");
    for (uint32_t i = 0; i < ZVCLI_THREADS_MAX; ++i) blv_shell_input(10, "Net hold\r");
    g_holding = false;
    zvrt_signal_set(&g_release, 1);
    for (int i = 0; i < 1000 && blv_shell_testing_threads() != 0; ++i) zvrt_thread_sleep_ticks(1);
    blv_shell_input(5, "Exit\r");
    g_pool_free = blv_shell_testing_pool_available();
    return blv_shell_testing_threads() == 0 && blv_shell_testing_mode() == 0;
}

void handle(const uint8_t *data, size_t size) {
    blv_uart_pending_clear();
    blv_atc_pending_reset();
    // The first byte: bit 7 starts in the shell, the rest sets the chunk
    // length the input is typed in.
    const size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    if (size > 0 && (data[0] & 0x80) != 0) blv_shell_input(5, "\x03" "blv\r");
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t at = size > 0 ? 1 : 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        if (blv_shell_input(uint32_t(n), text + at) != 0) abort();
    }
    // Ctrl-C and a carriage return end whatever is left; back to AT mode.
    blv_shell_input(2, "\x03\r");
    for (int i = 0; i < 1000 && blv_shell_testing_threads() != 0; ++i) zvrt_thread_sleep_ticks(1);
    if (blv_shell_testing_mode() != 0) blv_shell_input(5, "Exit\r");
    if (blv_shell_testing_threads() != 0) abort();
    const std::string &requests = blv_atc_pending_requests();
    for (size_t at = 0; at < requests.size();) {
        const size_t end = requests.find('\n', at);
        if (end == std::string::npos || end - at > BLV_SHELL_LINE_MAX) abort();
        at = end + 1;
    }
    if (blv_shell_testing_pool_available() != g_pool_free) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
