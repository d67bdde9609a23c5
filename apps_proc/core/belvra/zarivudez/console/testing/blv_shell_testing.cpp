/*
 * Lets a test reset, start, lock and inspect the console through the shared g_shell; the thread
 * count is read under g_shell.lock, while the mode and the pool's free bytes are read without it.
 */
#include "blv_shell_testing.h"

#include "blv_shell_state.h"

using namespace blv_shell;

extern "C" {

void blv_shell_testing_forget(void) { forget_all(); }

// The pool comes first, and && skips init_state when it fails.
int blv_shell_testing_init(void) { return init_pool() && init_state() ? 0 : -1; }

uint32_t blv_shell_testing_pool_available(void) { return g_shell.pool_ready ? g_shell.pool.available : 0; }

uint32_t blv_shell_testing_mode(void) { return g_shell.mode; }

int blv_shell_testing_hold(int hold) {
    return int(hold != 0 ? tx_mutex_get(&g_shell.lock, TX_WAIT_FOREVER) : tx_mutex_put(&g_shell.lock));
}

uint32_t blv_shell_testing_threads(void) {
    if (tx_mutex_get(&g_shell.lock, TX_WAIT_FOREVER) != TX_SUCCESS) return 0;
    const uint32_t n = g_shell.threads;
    tx_mutex_put(&g_shell.lock);
    return n;
}

void blv_shell_testing_tool_vector_fails(int fails) { g_shell.tool_vector_fails = fails != 0; }

}  // extern "C"
