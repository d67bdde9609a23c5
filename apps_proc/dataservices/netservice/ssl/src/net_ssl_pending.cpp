// PENDING: the TLS interface is not built yet; its start succeeds and it keeps
// the stack's callback without using it. The TLS objects' file replaces it.
#include "net_ssl.h"

namespace {
ssl_stack_notify_fn g_notify;
}

extern "C" int ssl_stack_init(void) { return 0; }
extern "C" void ssl_stack_notify_set(ssl_stack_notify_fn fn) { g_notify = fn; }
