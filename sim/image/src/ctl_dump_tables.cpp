// apps.ctl "dump-tables": the crash-dump tables as a dump collector would
// find them after a crash, read from physical memory.
#include "ctl_dump_tables.h"

#include "sim_chip.h"
#include "sim_dump_tables.h"
#include "sim_kernel.h"

namespace {
constexpr int kHaltWaitMs = 2000;
}

void add_dump_table_commands(SimControlSocket &ctl) {
    ctl.add("dump-tables", "show the crash-dump cookie and the tables it leads to",
            [](std::string &out) {
                // Read with the processor halted, as a collector reads it:
                // never tables the firmware is part-way through writing.
                sim_cpu_halt(kHaltWaitMs);
                const sim_dump::Tables tables = sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR);
                sim_cpu_resume();
                out += sim_dump::format(tables);
                return true;
            });
}
