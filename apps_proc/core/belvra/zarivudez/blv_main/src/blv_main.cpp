// The device application's start-up hooks. The early groups have nothing
// of the application to start: their hooks only mark its place in them.
#include "blv_main.h"

extern "C" {

int blv_rcinit_0(void) { return 0; }
int blv_rcinit_1(void) { return 0; }
int blv_rcinit_2(void) { return 0; }
int blv_rcinit_3(void) { return 0; }
int blv_rcinit_4(void) { return 0; }
int blv_rcinit_5(void) { return 0; }

}  // extern "C"
