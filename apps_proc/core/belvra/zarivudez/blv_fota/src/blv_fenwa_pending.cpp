// PENDING: the two compression layers' codecs are not built yet; a modem
// delta therefore stops at its first decompression with a failure. The
// compression layers replace this file.
#include "blv_fenwa.h"
#include "blv_print.h"

extern "C" int fenwafota(const char *, const char *, const char *, const char *) {
    blv_printf("Error: fenwa1 codec not available\r\n");
    return -1;
}

extern "C" int fenwa2fota(const char *, const char *, const char *, const char *) {
    blv_printf("Error: fenwa2 codec not available\r\n");
    return -1;
}
