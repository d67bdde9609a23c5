// Bytes typed at the console command interpreter, cut into chunks anywhere
// (escape sequences split, NUL and 0xFF bytes, overlong lines, numbers past
// 64 bits, unknown names): whatever comes, every handler gets at most 20
// words of at most 256 characters whose integer flags follow the rule, the
// tree of groups stays as registered and no command thread is left over.
#include <stdlib.h>
#include <string.h>

#include "fuzz_kernel_thread.h"
#include "zvcli.h"
#include "zvcli_testing.h"

namespace {

size_t g_printed;

int32_t check_words(uint32_t count, zvcli_parameter *params) {
    if (count > ZVCLI_WORDS_MAX - 1 || (count > 0 && params == nullptr)) abort();
    for (uint32_t i = 0; i < count; ++i) {
        const zvcli_parameter &p = params[i];
        if (p.text == nullptr || strlen(p.text) == 0 || strlen(p.text) > ZVCLI_LINE_MAX) abort();
        int32_t value = 0;
        const uint32_t valid = zvcli_parse_integer(p.text, &value);
        if (valid != p.value_valid || value != p.value) abort();
    }
    return count > 3 ? 2 : 0;
}
int32_t on_threaded(uint32_t count, zvcli_parameter *params) { return check_words(count, params); }

const zvcli_command_row kRows[] = {
    {check_words, 0, "alpha", "<a> <b>", "checks its words", nullptr},
    {check_words, 0, "beta", "", "checks its words", nullptr},
    {on_threaded, 1, "gamma", "", "checks its words in a thread", nullptr},
};
const zvcli_command_group kOuter = {"Net", 3, kRows};
const zvcli_command_group kInner = {"Deep", 2, kRows};

void count_printed(const char *, uint32_t length, void *) { g_printed += length; }

bool set_up() {
    zvcli_init();
    zvcli_output_observer_set(count_printed, nullptr);
    zvcli_group_handle outer = zvcli_group_add(nullptr, &kOuter);
    return outer != nullptr && zvcli_group_add(outer, &kInner) != nullptr &&
           zvcli_group_add(nullptr, &kInner) != nullptr;
}

void handle(const uint8_t *data, size_t size) {
    // The first byte sets the chunk length the rest is typed in.
    const size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t at = size > 0 ? 1 : 0; at < size; at += chunk) {
        const size_t n = size - at < chunk ? size - at : chunk;
        if (zvcli_input(uint32_t(n), text + at) != 0) abort();
    }
    // Ctrl-C and a carriage return end whatever is left, then back to the root.
    zvcli_input(2, "\x03\r");
    zvcli_input(5, "Root\r");
    for (int i = 0; i < 1000 && zvcli_testing_threads_running() != 0; ++i) zvrt_thread_sleep_ticks(1);
    if (zvcli_testing_threads_running() != 0 || zvcli_testing_group_count() != 2) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_kernel::run(data, size);
    return 0;
}
