/*
 * Replaces the store's whole shared state, mutex included, with a fresh value.
 */
#include "cms_testing.h"

#include "cms_state.h"

void cms_testing_forget() { cms_internal::g_cms = {}; }
