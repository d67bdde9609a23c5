// PENDING: the adaptation-layer task is not built yet. Until it is, a
// command runs at once on the caller's thread (under the giant lock when
// asked); from an interrupt handler, which cannot run it, it is fatal.
#include "hsu_al_task.h"

#include "err.h"
#include "hsu_os_abstract.h"
#include "zvrt.h"

namespace {

void run_now(hsu_al_task_command fn, void *arg, bool locked) {
    if (fn == nullptr || zvrt_in_interrupt_context()) ERR_FATAL(locked, 0, 0);
    if (locked) hsu_os_giant_lock(__FILE_NAME__, __LINE__);
    fn(arg);
    if (locked) hsu_os_giant_unlock();
}

}  // namespace

extern "C" {

void hsu_al_task_queue_command(hsu_al_task_command fn, void *arg) { run_now(fn, arg, true); }

void hsu_al_task_queue_command_unlocked(hsu_al_task_command fn, void *arg) { run_now(fn, arg, false); }

}  // extern "C"
