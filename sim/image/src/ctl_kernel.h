// apps.ctl commands whose work calls the firmware (which takes the OS
// layer's mutexes and so must run on a kernel thread) hand it to one worker
// thread of the image. The worker serves once start-up is complete.
#pragma once

#include <functional>

// Creates the worker; called from the image's application-define step.
void ctl_kernel_start();

// Runs fn on the worker thread and waits for it. False when it did not end
// within timeout_ms (fn may still run later: it must own what it uses).
bool ctl_run_in_kernel(std::function<void()> fn, int timeout_ms);
