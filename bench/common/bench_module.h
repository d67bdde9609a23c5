// Benchmarks that run on a user module's thread: the module image (the
// built-in test module's raw form) loaded, mapped and started on a fresh
// chip under the name of a registered module program, whose start function
// runs the benchmark loop and then sets done.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "dalsys_test_chip.h"
#include "efs_pending_testing.h"
#include "kernel_boot.h"
#include "sim_module_rt.h"
#include "txm_module_load.h"
#include "zvapi_dispatch.h"
#include "zvrt_mem.h"

namespace bench_module {

inline std::vector<uint8_t> &image() {
    static std::vector<uint8_t> b;
    return b;
}

inline int read_image(void *, uint32_t off, void *buf, uint32_t len) {
    if (uint64_t(off) + len > image().size()) return -1;
    std::memcpy(buf, image().data() + off, len);
    return 0;
}

// Starts the module of program (its name) from the image at udom and waits
// until done is set; a module that does not start is the state's error.
inline void run(benchmark::State &state, const sim_module_program *program, const char *udom, const bool &done) {
    if (image().empty()) {
        std::ifstream f(udom, std::ios::binary);
        image().assign(std::istreambuf_iterator<char>(f), {});
    }
    sim_module_program_register(program);
    dalsys_test::run([&] {
        efs_pending_reset();
        zvrt_mem_init(0x81900000);
        // The heap's pages out of the physical pool, as start-up takes them.
        zvrt_heap_region_init();
        zvapi_dispatch_init();
        zvrt_txm_module_settings_set(0, 0);
        zvrt_txm_module_manager();
        static txm_module_instance m;
        std::memset(static_cast<void *>(&m), 0, sizeof m);
        txm_module_reader r{read_image, nullptr, 0, 0};
        if (txm_module_manager_image_load(&m, program->name, &r) != 0 || zvrt_txm_module_map_memory(&m) != 0 ||
            txm_module_manager_start(&m) != 0) {
            state.SkipWithError("the module did not start");
            return;
        }
        while (!done) tx_thread_sleep(1);
    });
}

}  // namespace bench_module
