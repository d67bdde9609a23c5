// apps.ctl "dump-tables": the crash-dump tables as a dump collector would
// find them after a crash, read from physical memory.
#include "ctl_dump_tables.h"

#include "sim_chip.h"
#include "sim_dump_tables.h"

void add_dump_table_commands(SimControlSocket &ctl) {
    ctl.add("dump-tables", "show the crash-dump cookie and the tables it leads to",
            [](const std::string &, std::string &out) {
                out += sim_dump::format(sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR));
                return true;
            });
}
