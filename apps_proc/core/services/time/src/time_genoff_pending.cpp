// STAND-IN FOR THE TIME-OF-DAY SERVICE, until its own issue builds the time
// bases: that replaces this file, and no caller changes.
//
// No base is ever initialised here, so every get reads 0 (the clock not
// set) in the unit asked for, and sets are ignored.
#include <string.h>

#include "time_genoff.h"
#include "time_svc.h"

extern "C" void time_genoff_operation(time_genoff_args *args) {
    if (args == nullptr || args->value == nullptr) return;
    if ((args->operation & (TIME_GENOFF_OP_GET | TIME_GENOFF_OP_GET_HELD)) == 0) return;
    if (args->unit == TIME_GENOFF_UNIT_JULIAN) memset(args->value, 0, sizeof(time_julian));
    else memset(args->value, 0, sizeof(uint64_t));
}
