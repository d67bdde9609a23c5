// The client's file commands: the module's file system reached through
// its diagnostic subsystem 62, over a line the caller gives (the serial
// port in the tool, a fake in tests). pull and push keep several requests
// in flight: the module answers them in turn.
//
//   ls PATH              the entries of a directory (type, mode, size, name)
//   pull REMOTE LOCAL    a module file to a host file
//   push LOCAL REMOTE    a host file to a module file (created or replaced)
//   rm PATH              a file
//   mkdir PATH           a directory
//   stat PATH            mode, size, links and times of a name
//   df [PATH]            block size, blocks and free space (of "/" by default)
//   md5 PATH             the MD5 digest of a module file, as md5sum prints it
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "diag_client.h"

namespace diag_client {

// Sends one request and gives back its response; false when none came.
using Exchange = std::function<bool(const Bytes &request, Bytes *response)>;

// A line to the module: send puts one request on it (false: the line
// failed); next gives the next packet the line carries, false when none
// came within timeout_ms. progress, when set, hears how far a pull or push
// got (bytes done of total; done == total once at the end).
struct Link {
    std::function<bool(const Bytes &request)> send;
    std::function<bool(int timeout_ms, Bytes *packet)> next;
    int timeout_ms = 3000;
    std::function<void(uint64_t done, uint64_t total)> progress;
};

// True for the names above.
bool is_fs_command(const std::string &name);

// Runs one file command (args[0] its name): 0 done, 1 bad arguments or a
// host file that cannot be used, 2 no response, 3 the module refused (its
// error printed as text on err).
int fs_command(const std::vector<std::string> &args, const Link &link, FILE *out, FILE *err);
// The same over an exchange (each request's response, or none, at once).
int fs_command(const std::vector<std::string> &args, const Exchange &exchange, FILE *out, FILE *err);

// A wire error number of subsystem 62 as text ("no such file or directory").
std::string fs_wire_error(uint32_t e);

// The requests, for tests.
Bytes fs_request(uint16_t cmd, const Bytes &payload);

}  // namespace diag_client
