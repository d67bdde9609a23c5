// PENDING: the module call that runs an AT command for the message loop is not built yet; it fails without sending.
#include "blv_atc.h"

extern "C" int at_VirtualATCmd(const char *command) {
    (void)command;
    return -1;
}
