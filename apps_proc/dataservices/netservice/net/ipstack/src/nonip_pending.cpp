// PENDING: non-IP data sockets are not built yet (they need the data-call
// interface's non-IP send and downlink registration); their request entry
// answers "not supported" (4), so such sockets cannot be made. Their own
// file replaces this one.
#include "socket.h"

extern "C" int nonip_usrreq(socket *, int, netbuf *, void *, uint32_t) { return SOE_OPNOTSUPP; }
