// Reading a firmware ULog as text from the control socket.
#pragma once

#include <string>

#include "ulog.h"

// Every record the log holds, one line each without its time stamp;
// reading takes them. Runs on a kernel thread (the log's lock may be an OS
// mutex).
std::string ctl_ulog_drain(ulog_handle log);
