#include "hsu_log_testing.h"

#include "hsu_log_internal.h"
#include "ulog_testing.h"

namespace hsu_log_test {
void reset() {
    ulog_testing_forget_all();
    hsu_log::reset();
}
}  // namespace hsu_log_test
