/*
 * Gives tests a view into g_cli, the interpreter's shared state: the two counts and the refusal
 * switch hold g_cli.lock while they touch it, whereas the reset goes through interpreter calls
 * without taking the lock itself.
 */
#include "zvcli_testing.h"

#include "zvcli_state.h"

using zvcli::g_cli;

extern "C" uint32_t zvcli_testing_group_count(void) {
    zvrt::MutexGuard held(g_cli.lock.get());
    uint32_t n = 0;
    for (const zvcli::zvcli_group_node *c = g_cli.root.first_child; c != nullptr; c = c->next_sibling) ++n;
    return n;
}

extern "C" uint32_t zvcli_testing_threads_running(void) {
    zvrt::MutexGuard held(g_cli.lock.get());
    return g_cli.threads;
}

extern "C" void zvcli_testing_refuse(int refuse) {
    zvrt::MutexGuard held(g_cli.lock.get());
    g_cli.refuse_nodes = refuse != 0;
}

extern "C" void zvcli_testing_reset(void) {
    zvcli::forget_all();
    zvcli_output_observer_set(nullptr, nullptr);
    zvcli_module_path_set(nullptr);
}
