// apps.ctl commands whose work calls the firmware (which takes the OS
// layer's mutexes and so must run on a kernel thread) hand it to the
// workers of the image: the jobs run one at a time, in order, once start-up
// is complete; one whose caller gave up, or that has run for a second, no
// longer holds the next.
#pragma once

#include <functional>
#include <string>

// Creates the worker; called from the image's application-define step.
void ctl_kernel_start();

// Runs fn on a worker thread and waits for it. False when it did not end
// within timeout_ms: fn may still be running (it must own what it uses), or
// never runs when it had not begun.
bool ctl_run_in_kernel(std::function<void()> fn, int timeout_ms);

// As ctl_run_in_kernel, but a power-collapsed processor is not woken for
// fn: it runs after the processor's next wake-up (a look at the firmware's
// state, which cannot change while it sleeps).
bool ctl_run_in_kernel_at_wakeup(std::function<void()> fn, int timeout_ms);

// Runs report on a worker thread and puts its text in out; false, with
// out saying so, when the firmware did not answer within timeout_ms.
bool ctl_report_in_kernel(std::string (*report)(), int timeout_ms, std::string &out);
