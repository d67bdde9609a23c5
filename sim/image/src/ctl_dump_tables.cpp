// apps.ctl "dump-tables": the crash-dump tables as a dump collector would
// find them after a crash, read from physical memory.
#include "sim_chip.h"
#include "sim_control.h"
#include "sim_dump_tables.h"

namespace {

SimControlRegistration g_dump_tables(
    "dump-tables", "show the crash-dump cookie and the tables it leads to",
    [](const std::string &, std::string &out) {
        out += sim_dump::format(sim_dump::read_tables(SIM_DUMP_COOKIE_ADDR));
        return true;
    });

}  // namespace
