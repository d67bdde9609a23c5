// The code of the built-in test module "my module": every second it sends
// "my module: tick N" through the diagnostic module service.
#include "my_module_program.h"

#include "fid_walk_program.h"
#include "my_module_layout.h"
#include "sim_module_rt.h"

namespace {

using namespace my_module;

constexpr uint32_t kMsgSend = 65702;   // F3 message, word0 descriptor, word1 count
constexpr uint32_t kTicksPerSecond = 100;

// The start function's code, instruction by instruction, keeping the
// registers as the instructions do.
uint32_t tick_main(const uint32_t *, uint32_t) {
    sim_module_regs *r = module_regs();
    module_exec(kStart);
    r->r[4] = 0;
    for (;;) {
        module_exec(kLoop);
        r->r[4] += 1;
        module_exec(kLoopMov);
        r->r[0] = r->r[4];
        module_exec(kLoopCall);
        r->r[14] = kLoopBack;
        // tick: sleeps a second and sends "my module: tick N".
        module_exec(kTick);
        r->r[1] = kTicksPerSecond;
        module_call(SIM_MODULE_REQ_SLEEP, r->r[1], 0, 0);
        module_write32(kScratch, r->r[0]);
        module_call(kMsgSend, kTickDesc, 1, kScratch);
        module_exec(kTickReturn);
        module_exec(r->r[14]);   // b loop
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

// The same code under the name the device application loads its customer
// module by, for runs that seed the test module's image as the customer's;
// the image made with the every-id walk's application id runs the walk.
uint32_t customer_main(const uint32_t *args, uint32_t count) {
    if (count >= 1 && args[0] == FID_WALK_APPLICATION_ID) return fid_walk_main(args, count);
    return tick_main(args, count);
}
const sim_module_function kCustomerFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, customer_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_callback},
};
const sim_module_program kCustomerProgram = {"CUSTOMER module", kCustomerFunctions, 4};

}  // namespace

void my_module_program_register() {
    sim_module_program_register(&kProgram);
    sim_module_program_register(&kCustomerProgram);
}
