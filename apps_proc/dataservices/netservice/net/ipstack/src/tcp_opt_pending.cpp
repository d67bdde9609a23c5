// PENDING: TCP control blocks are not built yet; no stream socket has one,
// so every TCP-only option answers "not connected" (9). TCP's own files
// replace this one.
#include "socket.h"
#include "tcp.h"

extern "C" int tcp_setopt(struct socket *, int, const void *, uint32_t) { return SOE_NOTCONN; }
extern "C" int tcp_getopt(struct socket *, int, void *, uint32_t *) { return SOE_NOTCONN; }
