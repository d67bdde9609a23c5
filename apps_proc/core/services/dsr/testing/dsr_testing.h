// The start-up records the deferred-service workers take their priorities
// and stacks from, for tests that start the workers without the system's
// start-up table.
#pragma once

#include "rcinit_testing.h"

namespace dsr_test {

// The workers' records, added to a test's table.
inline void add_records(rcinit_test::TestTable &t) {
    for (const char *name : {"dsr_isr_0", "dsr_isr_1", "dsr_isr_2", "dsr_isr_3"}) t.task(name, 0, 4, nullptr, 2048);
    for (const char *name : {"dsr_workloop_0", "dsr_workloop_1"}) t.task(name, 0, 147, nullptr, 2048);
}

// The records in a table in use while the object lives.
class Records {
public:
    Records() : table_(false) {
        add_records(table_);
        table_.use();
    }

private:
    rcinit_test::TestTable table_;
};

}  // namespace dsr_test
