/*
 * A serial function's host end on a pty the launcher holds (so that it
 * outlives each boot): bytes a host program writes come out of the
 * receiver, bytes the function sends go into the pty. A pty has no DTR
 * line: it follows whether a host program has the pty open, as a host's
 * serial driver raises DTR on the first open and drops it at the last
 * close (inotify on the pty device sees both; one instance for all the
 * endpoints of the process, the host allowing few). An open is seen before the
 * first byte written after it is handed on. The line can be forced to 0 or
 * 1 and given back to the opens ("auto").
 *
 * Endpoints are found by name ("usb-ser6") by the serial port that uses
 * them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimSerialEndpoint {
public:
    /* Called on the reader thread. */
    using Receiver = void (*)(void *ctx, const uint8_t *data, size_t length);
    using LineChange = void (*)(void *ctx, bool dtr);
    using Room = void (*)(void *ctx);

    SimSerialEndpoint() = default;
    ~SimSerialEndpoint() { close(); }
    SimSerialEndpoint(const SimSerialEndpoint &) = delete;
    SimSerialEndpoint &operator=(const SimSerialEndpoint &) = delete;

    /* Joins the pty whose master is fd (non-blocking from now on) under
     * name and starts the reader. 0, or -errno with a message on stderr. */
    int join(const char *name, int master_fd);
    /* Joins several endpoints as join() each, with one look over the host's
     * open files for all of them. 0, or the first failure's -errno (none of
     * them joined). */
    struct Join {
        SimSerialEndpoint *endpoint;
        const char *name;
        int master_fd;
    };
    static int join_all(const Join *joins, size_t count);
    void close();

    /* Where received bytes and DTR changes go (null: dropped). */
    void set_receiver(Receiver receiver, LineChange line_change, void *ctx);
    /* Stops (false) or resumes handing on what host programs write. */
    void set_reading(bool on);
    /* Sends without blocking: the count taken, or -errno. When the pty
     * took less than all, the room notice (if set) is called on the reader
     * thread once it has room again. */
    long write(const uint8_t *data, size_t length);
    void set_room_notice(Room room, void *ctx);

    bool dtr();
    /* 0 or 1 forces the line, -1 gives it back to the opens. */
    void set_dtr_override(int mode);
    /* "dtr 1 (auto, 1 open), port open": the line and whether the serial
     * port serves the endpoint. */
    std::string describe();

    /* The pty's device (/dev/pts/N), for a link to it. */
    std::string device();

    static SimSerialEndpoint *find(const char *name);

private:
    int watch(const char *name, int master_fd);
    void start(int opens);
    void reader();
    static void apply_watch_events();
    void deliver_lines();

    std::mutex mu_;
    std::string name_;
    std::string device_;
    int master_ = -1;
    int wd_ = -1;                 // its watch in the shared instance
    std::vector<bool> lines_;     // line changes its reader has to deliver
    int stop_fd_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> paused_{false};
    std::atomic<bool> want_room_{false};
    Room room_ = nullptr;
    void *room_ctx_ = nullptr;
    int opens_ = 0;
    int override_ = -1;
    Receiver receiver_ = nullptr;
    LineChange line_change_ = nullptr;
    void *ctx_ = nullptr;
    std::thread thread_;
};
