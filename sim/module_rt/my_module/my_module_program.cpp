// The code of the built-in test module "my module": every second it sends
// "my module: tick N" through the diagnostic module service.
#include "my_module_program.h"

#include "my_module_layout.h"
#include "sim_module_rt.h"

namespace {

using namespace my_module;

constexpr uint32_t kMsgSend = 65702;   // F3 message, word0 descriptor, word1 count
constexpr uint32_t kTicksPerSecond = 100;

uint32_t tick_main(const uint32_t *, uint32_t) {
    for (uint32_t n = 1;; ++n) {
        module_call(SIM_MODULE_REQ_SLEEP, kTicksPerSecond, 0, 0);
        module_write32(kScratch, n);
        module_call(kMsgSend, kTickDesc, 1, kScratch);
    }
}

uint32_t on_callback(const uint32_t *args, uint32_t count) {
    return count >= 2 ? args[0] + args[1] : 0;
}

const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, tick_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_callback},
};
const sim_module_program kProgram = {"my module", kFunctions, 4};

}  // namespace

void my_module_program_register() { sim_module_program_register(&kProgram); }
