// Ports of the host's loopback for the servers a test starts.
//
// Each test process claims a block of its own on first use, held until it
// exits: tests running side by side never pick the same port, and the block
// lies outside the range the kernel hands out to connecting sockets, so a
// connection elsewhere on the machine cannot take it either.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint16_t kZvTestPorts = 64;   // ports in a process's block

// The first port of this process's block (the same on every call). A test
// uses zv_test_port_base() + 0 .. kZvTestPorts - 1.
uint16_t zv_test_port_base();

// True once a socket on this machine listens on port (TCP) or is bound to
// it (UDP), as the kernel's socket tables show: how a test knows that a
// server it started is ready.
bool zv_test_port_bound(uint16_t port);

// The folder of the blocks' lock files, shared by every user's tests.
inline constexpr const char *kZvTestPortsDir = "/tmp/zv_test_ports";

// The descriptor of the lock file at path (made if missing), locked; -1
// when another process holds it. A holder removes the file while it still
// holds it: a lock taken on a file that is no longer the one at the path
// is let go and the path's own tried again.
int zv_test_lock_file(const std::string &path);
