// PENDING: module socket services are not built yet; every start fails as a failed start
// of it does, with its line where it prints one, and start-up goes on
// without it. Its own component replaces this file.
#include "blv_socket.h"

#include "blv_print.h"

extern "C" {

int blv_udp_resend_init(void) {
    return -1;
}

}  // extern "C"
