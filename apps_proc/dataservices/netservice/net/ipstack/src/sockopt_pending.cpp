// PENDING: socket options are not built yet; every option the socket calls
// do not handle themselves answers "option not supported" (16). The
// options' own file replaces this one.
#include "socket.h"

extern "C" int so_setopt(socket *, int, int, const void *, uint32_t) { return SOE_NOPROTOOPT; }
extern "C" int so_getopt(socket *, int, int, void *, uint32_t *) { return SOE_NOPROTOOPT; }
