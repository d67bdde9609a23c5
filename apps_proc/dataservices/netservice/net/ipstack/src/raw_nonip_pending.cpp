// PENDING: raw IP and non-IP data sockets are not built yet; their request
// entries answer "not supported" (4), so such sockets cannot be made. Their
// own files replace this one.
#include "socket.h"

extern "C" int rawip_usrreq(socket *, int, netbuf *, void *, uint32_t) { return SOE_OPNOTSUPP; }
extern "C" int nonip_usrreq(socket *, int, netbuf *, void *, uint32_t) { return SOE_OPNOTSUPP; }
