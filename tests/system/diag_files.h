// diag_client on the module's diagnostic port for the tests of files from
// the host (DIAG_CLIENT_BIN names the tool).
#pragma once

#include <string>
#include "zv_build_file.h"

#include "chip_runner.h"

namespace system_test {

// The command line of diag_client with these arguments, 5 s for each answer.
inline std::string diag_client(const ChipRunner &r, const std::string &args) {
    return std::string(DIAG_CLIENT_BIN) + " --port " + r.dir() + "/tty/usb-diag --timeout 5000 " + args;
}

// Until the module answers the file system's query (subsystem 62, command
// 1) on its diagnostic port, for at most a minute.
inline bool files_answering(const ChipRunner &r) {
    const int64_t deadline = now_ms() + 60000;
    while (now_ms() < deadline)
        if (run(diag_client(r, "\"4b 3e u16:1\"")).status == 0) return true;
    return false;
}

}  // namespace system_test
