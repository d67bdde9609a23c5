/*
 * Blanks the IPC state between tests and runs a console command by its name, turning plain words
 * into the parameters its handler takes.
 */
#include "blv_ipc_testing.h"

#include <cstdlib>
#include <cstring>

#include "blv_ipc_state.h"

void blv_ipc_testing_forget() {
    using namespace blv_ipc_internal;
    std::memset(g_ipc.threads, 0, sizeof g_ipc.threads);
    g_ipc.thread_count = 0;
    g_ipc.probe = {"ALL", 0, 0, 0};
    g_ipc.initialised = false;
    std::memset(static_cast<void *>(&g_ipc.lock), 0, sizeof g_ipc.lock);
    std::memset(g_ipc.slots, 0, sizeof g_ipc.slots);
    std::memset(g_ipc.queues, 0, sizeof g_ipc.queues);
}

int blv_ipc_testing_command(const std::string &name, const std::vector<std::string> &words) {
    const zvcli_command_group &g = blv_ipc_internal::kConsoleGroup;
    for (uint32_t i = 0; i < g.row_count; ++i) {
        if (name != g.rows[i].name) continue;
        std::vector<std::string> texts = words;
        std::vector<zvcli_parameter> params;
        // Base 0 accepts decimal, 0x and leading-0 octal: "0x10" gives 16 with the flag 1, while
        // "12ab" gives 12 with the flag 0. The parameters point into texts, which outlives the
        // handler call.
        for (std::string &t : texts) {
            char *end = nullptr;
            const long v = std::strtol(t.c_str(), &end, 0);
            params.push_back({t.data(), int32_t(v), uint32_t(!t.empty() && *end == '\0')});
        }
        return g.rows[i].handler(uint32_t(params.size()), params.data());
    }
    return -1;
}
