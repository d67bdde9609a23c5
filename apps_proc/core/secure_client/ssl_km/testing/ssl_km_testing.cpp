/*
 * Empties the kept object without releasing it or locking the mutex, so that the next use opens a
 * new one.
 */
#include "ssl_km_testing.h"

#include "ssl_km_internal.h"

extern "C" void ssl_km_testing_forget(void) { ssl_km::g_km.obj = zvtee_object{}; }
