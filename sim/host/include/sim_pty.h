/*
 * A serial endpoint on the host: a pseudo-terminal whose far side programs
 * (terminal emulators, test scripts) open through a stable link
 * <run_dir>/tty/<name>. Received bytes are read by a host thread outside the
 * kernel scheduler and handed to a callback, which posts them to the device
 * model like a wire would.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <thread>

/* A pty in raw mode with its far end held open (so that the line survives
 * the programs that open and close it), linked at <run_dir>/tty/<name>
 * (replacing a stale link; no link for a null run_dir). 0, or -errno with a
 * message on stderr; nothing is left behind on failure. */
struct SimPtyEnds {
    int master = -1;
    int slave = -1;
    std::string device;   /* /dev/pts/N */
    std::string link;
};
int sim_pty_make(const char *run_dir, const char *name, SimPtyEnds *out);
/* Closes both ends and removes the link. */
void sim_pty_unmake(SimPtyEnds *ends);
/* Points <run_dir>/tty/<name> at device in one step (replacing a stale
 * link); the link's path goes to link_out when given. 0, or -errno with a
 * message on stderr. */
int sim_pty_link(const char *run_dir, const char *name, const std::string &device, std::string *link_out);

class SimPty {
public:
    /* Called on the reader thread with each chunk the far side wrote. */
    using Receiver = void (*)(void *ctx, const uint8_t *data, size_t length);

    SimPty() = default;
    ~SimPty() { close(); }
    SimPty(const SimPty &) = delete;
    SimPty &operator=(const SimPty &) = delete;

    /* Creates the pty (raw mode), points <run_dir>/tty/<name> at it
     * (replacing a stale link) and starts the reader. run_dir may be null:
     * no link. 0, or -errno with a message on stderr. */
    int open(const char *run_dir, const char *name, Receiver receiver, void *ctx);
    /* Sends bytes to the far side without blocking: returns how many were
     * taken (fewer when the pty's buffer is full, as a line with no one
     * reading it stalls), or -errno. */
    long write(const uint8_t *data, size_t length);
    /* Stops the reader, closes the pty and removes the link. */
    void close();

    const std::string &device_path() const { return device_; }  /* /dev/pts/N */
    const std::string &link_path() const { return link_; }

private:
    void reader();

    int master_ = -1;
    int slave_ = -1;    /* kept open so the line survives far-side hang-ups */
    int stop_fd_ = -1;
    Receiver receiver_ = nullptr;
    void *ctx_ = nullptr;
    std::string device_;
    std::string link_;
    std::thread thread_;
};
