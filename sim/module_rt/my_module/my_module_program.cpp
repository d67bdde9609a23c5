// The code of the built-in test module "my module": every second it sends
// "my module: tick N" through the diagnostic module service. The same image
// loaded as "cli module" registers a console command group instead.
#include "my_module_program.h"

#include <atomic>

#include "fid_walk_program.h"
#include "gnss_listener_program.h"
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

// ---- "cli module": a console command group of its own ----
// Its start registers the group "cli_module" with one row, "echo", by
// module call 66403 and the memory for its commands (kind 9) by 66332, then
// sleeps. Its callback answers a command of the row with 2 (the console
// then prints the row's usage) when the words it finds in its memory are
// "a" and the number 0x10, and with 1 otherwise.
constexpr uint32_t kCliRegister = 66403, kModulePool = 66332, kCliMemoryKind = 9;
constexpr uint32_t kCliBlock = kScratch;           // argument block (10 words)
constexpr uint32_t kCliHandle = kScratch + 0x40;   // the group handle
constexpr uint32_t kCliGroup = kScratch + 0x50;    // {name, row count, rows}
constexpr uint32_t kCliRow = kScratch + 0x60;      // one row of six words
constexpr uint32_t kCliTexts = kScratch + 0x80;
constexpr uint32_t kCliMemory = kScratch + 0x200;
constexpr uint32_t kCliMemorySize = 0x100;

uint32_t cli_text(uint32_t *at, const char *text) {
    const uint32_t va = *at;
    uint32_t n = 0;
    while (text[n] != 0) ++n;
    module_write(va, text, n + 1);
    *at += n + 1;
    return va;
}

int32_t cli_call(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1) {
    const uint32_t block[10] = {a0, a1};
    module_write(kCliBlock, block, sizeof block);
    return module_call(id, w0, w1, kCliBlock);
}

uint32_t cli_main(const uint32_t *, uint32_t) {
    uint32_t at = kCliTexts;
    const uint32_t group[3] = {cli_text(&at, "cli_module"), 1, kCliRow};
    const uint32_t row[6] = {kOnCallback, 0, cli_text(&at, "echo"), cli_text(&at, "<word> <number>"),
                             cli_text(&at, "answers 2 for a and 0x10"), 0};
    module_write(kCliGroup, group, sizeof group);
    module_write(kCliRow, row, sizeof row);
    if (cli_call(kCliRegister, kCliHandle, 0, kCliGroup, kOnCallback) == 0)
        cli_call(kModulePool, module_read32(kCliHandle), kCliMemoryKind, kCliMemory, kCliMemorySize);
    for (;;) module_call(SIM_MODULE_REQ_SLEEP, 100, 0, 0);
}

// (handle, request, module value): request {row byte, 3 spare, count,
// words}, each word {text, value, integer flag}.
uint32_t cli_on_command(const uint32_t *args, uint32_t count) {
    if (count < 2) return 1;
    const uint32_t request = args[1];
    const uint32_t words = module_read32(request + 4), list = module_read32(request + 8);
    if ((module_read32(request) & 0xFF) != 1 || words != 2) return 1;
    char first[2] = {};
    module_read(module_read32(list), first, sizeof first);
    const bool number = module_read32(list + 12 + 8) != 0 && module_read32(list + 12 + 4) == 0x10;
    return first[0] == 'a' && first[1] == 0 && number ? 2 : 1;
}

const sim_module_function kCliFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, cli_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, cli_on_command},
};
const sim_module_program kCliProgram = {"cli module", kCliFunctions, 4};

const sim_module_function kFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, tick_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, on_callback},
};
const sim_module_program kProgram = {"my module", kFunctions, 4};

// The same code under the name the device application loads its customer
// module by, for runs that seed the test module's image as the customer's;
// the image made with the every-id walk's application id runs the walk, the
// one made with the GNSS listener's runs the listener (its callback too).
std::atomic<uint32_t> g_customer_id{0};
uint32_t customer_main(const uint32_t *args, uint32_t count) {
    g_customer_id = count >= 1 ? args[0] : 0;
    if (g_customer_id == FID_WALK_APPLICATION_ID) return fid_walk_main(args, count);
    if (g_customer_id == GNSS_LISTENER_APPLICATION_ID) return gnss_listener_main(args, count);
    return tick_main(args, count);
}
uint32_t customer_on_callback(const uint32_t *args, uint32_t count) {
    if (g_customer_id == GNSS_LISTENER_APPLICATION_ID) return gnss_listener_on_message(args, count);
    return on_callback(args, count);
}
const sim_module_function kCustomerFunctions[] = {
    {kShell, sim_module_lib_shell},
    {kStart, customer_main},
    {kCallbackLoop, sim_module_lib_callback_loop},
    {kOnCallback, customer_on_callback},
};
const sim_module_program kCustomerProgram = {"CUSTOMER module", kCustomerFunctions, 4};

}  // namespace

void my_module_program_register() {
    sim_module_program_register(&kProgram);
    sim_module_program_register(&kCustomerProgram);
    sim_module_program_register(&kCliProgram);
}
