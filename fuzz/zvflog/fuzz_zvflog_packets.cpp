// Units of any shape for the flash-log service's dispatcher: every type,
// length fields from 0 to 65,535 in units of 0 to 600 bytes, packet numbers
// that wrap, names with ".." or zero bytes. Nothing crashes or reads past a
// unit, nothing is made outside "/datatx/", and a hello after the input is
// answered with 1.
//
// Input: a list of units, each a 16-bit little-endian length (taken modulo
// 601) and its bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "efs.h"
#include "efs_pending_testing.h"
#include "fuzz_kernel_thread.h"
#include "zvflog.h"
#include "zvflog_testing.h"

namespace {

bool set_up() {
    efs_pending_reset();
    return true;
}

// Every entry of the root but "datatx" was made by the input.
bool only_datatx_at_root() {
    EFSDIR *d = efs_opendir("/");
    if (d == nullptr) return true;
    bool ok = true;
    while (efs_dir_entry *e = efs_readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "datatx") ok = false;
    }
    efs_closedir(d);
    return ok;
}

void handle(const uint8_t *data, size_t size) {
    zvflog_testing_forget();
    efs_pending_reset();
    efs_mkdir("/datatx", 0777);
    size_t at = 0;
    std::vector<uint8_t> unit;
    while (at + 2 <= size) {
        const size_t len = (size_t(data[at]) | size_t(data[at + 1]) << 8) % 601;
        at += 2;
        const size_t take = len < size - at ? len : size - at;
        // The unit alone in its own allocation: a read past it is caught.
        unit.assign(data + at, data + at + take);
        at += take;
        Zvflog_Process_Input_Data(uint32_t(unit.size()), unit.empty() ? nullptr : unit.data());
        if (!only_datatx_at_root()) __builtin_trap();
    }
    const uint8_t hello[12] = {0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Zvflog_Process_Input_Data(sizeof hello, hello);
    if (zvflog_testing_last_answer() != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 20000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
