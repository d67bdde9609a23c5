// The start-up records the deferred-service workers take their priorities
// and stacks from, for tests that start the workers without the system's
// start-up table.
#pragma once

#include "rcinit_testing.h"

namespace dsr_test {

// The records in a table in use while the object lives.
class Records {
public:
    Records() : table_(false) {
        for (const char *name : {"dsr_isr_0", "dsr_isr_1", "dsr_isr_2", "dsr_isr_3"})
            table_.task(name, 0, 4, nullptr, 2048);
        for (const char *name : {"dsr_workloop_0", "dsr_workloop_1"})
            table_.task(name, 0, 147, nullptr, 2048);
        table_.use();
    }

private:
    rcinit_test::TestTable table_;
};

}  // namespace dsr_test
