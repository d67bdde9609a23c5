/*
 * Looks up a task's priority and stack size by exact name in a small constant table. Both look-ups
 * share one linear search, and a name not in the table gives 0.
 */
#include "timer_deps.h"

#include <cstring>

namespace timer_tmp {

namespace {
struct record {
    const char *name;
    int32_t priority;
    uint32_t stack;
};
constexpr record kRecords[] = {{"timer", 11, 4096}, {"tmr_slave1", 15, 4096}};

const record *find(const char *name) {
    for (const record &r : kRecords)
        if (std::strcmp(r.name, name) == 0) return &r;
    return nullptr;
}
}  // namespace

int32_t rcinit_lookup_prio(const char *name) {
    const record *r = find(name);
    return r ? r->priority : 0;
}

uint32_t rcinit_lookup_stksz(const char *name) {
    const record *r = find(name);
    return r ? r->stack : 0;
}

}  // namespace timer_tmp
