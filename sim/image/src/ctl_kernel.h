// apps.ctl commands whose work calls the firmware (which takes the OS
// layer's mutexes and so must run on a kernel thread) hand it to one worker
// thread of the image. The worker serves once start-up is complete.
#pragma once

#include <functional>
#include <string>

// Creates the worker; called from the image's application-define step.
void ctl_kernel_start();

// Runs fn on the worker thread and waits for it. False when it did not end
// within timeout_ms (fn may still run later: it must own what it uses).
bool ctl_run_in_kernel(std::function<void()> fn, int timeout_ms);

// Runs report on the worker thread and puts its text in out; false, with
// out saying so, when the firmware did not answer within timeout_ms.
bool ctl_report_in_kernel(std::string (*report)(), int timeout_ms, std::string &out);
