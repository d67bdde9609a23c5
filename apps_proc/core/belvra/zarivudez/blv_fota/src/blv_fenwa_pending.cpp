// PENDING: the first compression layer's codec is not built yet; a modem
// delta therefore stops at its first decompression with a failure. The
// first layer replaces this file.
#include "blv_fenwa.h"
#include "blv_print.h"

extern "C" int fenwafota(const char *, const char *, const char *, const char *) {
    blv_printf("Error: fenwa1 codec not available\r\n");
    return -1;
}
