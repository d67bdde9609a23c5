// A serial function's host end on a pty: a program opening the pty raises
// DTR before its first bytes are handed on, the last close drops it, and
// the control socket's override forces the line and gives it back.
#include "sim_serial_endpoint.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_pty.h"

namespace {

// What the endpoint handed on, in order: "dtr 1", "dtr 0" or the bytes.
struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
    static void bytes(void *ctx, const uint8_t *data, size_t n) {
        auto *self = static_cast<Events *>(ctx);
        std::lock_guard<std::mutex> g(self->mu);
        self->seen.emplace_back(reinterpret_cast<const char *>(data), n);
        self->cv.notify_all();
    }
    static void line(void *ctx, bool dtr) {
        auto *self = static_cast<Events *>(ctx);
        std::lock_guard<std::mutex> g(self->mu);
        self->seen.push_back(dtr ? "dtr 1" : "dtr 0");
        self->cv.notify_all();
    }
    std::vector<std::string> wait_for(size_t n) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::seconds(60), [&] { return seen.size() >= n; });
        return seen;
    }
};

TEST(SimSerialEndpoint, AnOpenRaisesDtrBeforeItsBytesAndTheLastCloseDropsIt) {
    SimPtyEnds pty;
    ASSERT_EQ(0, sim_pty_make(nullptr, "usb-test", &pty));
    SimSerialEndpoint ep;
    ASSERT_EQ(0, ep.join("usb-test", pty.master));
    EXPECT_EQ(&ep, SimSerialEndpoint::find("usb-test"));
    Events ev;
    ep.set_receiver(Events::bytes, Events::line, &ev);
    EXPECT_FALSE(ep.dtr());

    const int fd = open(pty.device.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "abc", 3));
    EXPECT_EQ((std::vector<std::string>{"dtr 1", "abc"}), ev.wait_for(2));
    EXPECT_TRUE(ep.dtr());
    // The host reads what the function sends.
    ASSERT_EQ(2, ep.write(reinterpret_cast<const uint8_t *>("ok"), 2));
    char buf[8] = {};
    ASSERT_EQ(2, read(fd, buf, sizeof buf));
    EXPECT_STREQ("ok", buf);
    close(fd);
    EXPECT_EQ("dtr 0", ev.wait_for(3).back());

    // Forced up with nobody there, given back to the opens.
    ep.set_dtr_override(1);
    EXPECT_EQ("dtr 1", ev.wait_for(4).back());
    EXPECT_NE(std::string::npos, ep.describe().find("dtr 1 (forced, 0 opens), port open"));
    ep.set_dtr_override(-1);
    EXPECT_EQ("dtr 0", ev.wait_for(5).back());
    ep.close();
    EXPECT_EQ(nullptr, SimSerialEndpoint::find("usb-test"));
    sim_pty_unmake(&pty);
}

// Endpoints joined together: a pty another program had open before the
// join starts with DTR up, one nobody holds with it down, and the other
// program's close drops it. A join that fails leaves none of them joined.
TEST(SimSerialEndpoint, JoinedTogetherEachCountsTheOpensMadeBefore) {
    SimPtyEnds held_pty, free_pty;
    ASSERT_EQ(0, sim_pty_make(nullptr, "usb-held", &held_pty));
    ASSERT_EQ(0, sim_pty_make(nullptr, "usb-free", &free_pty));
    // Another program holds usb-held open until told to end.
    int ready[2], end[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(end));
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Only its own open: not the ends this process holds.
        for (const SimPtyEnds *p : {&held_pty, &free_pty})
            for (int fd : {p->master, p->slave})
                if (fd >= 0) close(fd);
        const int fd = open(held_pty.device.c_str(), O_RDWR | O_NOCTTY);
        char c = fd >= 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        if (read(end[0], &c, 1) < 0) _exit(1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);

    // A pipe is no pty: the whole join fails and the endpoint before it
    // is not joined either.
    {
        SimSerialEndpoint a, bad;
        const SimSerialEndpoint::Join joins[] = {{&a, "usb-held", held_pty.master}, {&bad, "usb-bad", end[0]}};
        EXPECT_LT(SimSerialEndpoint::join_all(joins, 2), 0);
        EXPECT_EQ(nullptr, SimSerialEndpoint::find("usb-held"));
    }

    SimSerialEndpoint held, free;
    const SimSerialEndpoint::Join joins[] = {{&held, "usb-held", held_pty.master},
                                             {&free, "usb-free", free_pty.master}};
    ASSERT_EQ(0, SimSerialEndpoint::join_all(joins, 2));
    EXPECT_EQ(&held, SimSerialEndpoint::find("usb-held"));
    EXPECT_EQ(&free, SimSerialEndpoint::find("usb-free"));
    EXPECT_TRUE(held.dtr());
    EXPECT_NE(std::string::npos, held.describe().find("dtr 1 (auto, 1 open)"));
    EXPECT_FALSE(free.dtr());
    Events ev;
    held.set_receiver(Events::bytes, Events::line, &ev);
    ASSERT_EQ(1, write(end[1], "x", 1));
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    EXPECT_EQ((std::vector<std::string>{"dtr 0"}), ev.wait_for(1));
    EXPECT_FALSE(held.dtr());
    held.close();
    free.close();
    for (int fd : {ready[0], ready[1], end[0], end[1]}) close(fd);
    sim_pty_unmake(&held_pty);
    sim_pty_unmake(&free_pty);
}

// A pty the host program does not read fills up: after each write it took
// only part of, the endpoint tells once the pty has room again (a host that
// waits on it need not look again by the clock), and not before.
TEST(SimSerialEndpoint, AFullPtyTellsWhenItHasRoomAgain) {
    SimPtyEnds pty;
    ASSERT_EQ(0, sim_pty_make(nullptr, "usb-room", &pty));
    SimSerialEndpoint ep;
    ASSERT_EQ(0, ep.join("usb-room", pty.master));
    struct Room {
        std::mutex mu;
        std::condition_variable cv;
        int told = 0;
        bool wait_for(int n, std::chrono::milliseconds d) {
            std::unique_lock<std::mutex> g(mu);
            return cv.wait_for(g, d, [&] { return told >= n; });
        }
    } room;
    ep.set_room_notice(
        [](void *ctx) {
            auto *r = static_cast<Room *>(ctx);
            std::lock_guard<std::mutex> g(r->mu);
            ++r->told;
            r->cv.notify_all();
        },
        &room);
    const int fd = open(pty.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Written until a short write is not followed by room (the pty's own
    // buffers fill in steps): each short write before it was told of.
    const std::vector<uint8_t> block(4096, 'x');
    size_t sent = 0;
    int shorts = 0;
    for (;;) {
        const long n = ep.write(block.data(), block.size());
        ASSERT_GE(n, 0);
        sent += size_t(n);
        if (n == long(block.size())) continue;
        if (shorts == 0) {
            std::lock_guard<std::mutex> g(room.mu);
            EXPECT_EQ(0, room.told);   // nothing to tell before a short write
        }
        ++shorts;
        if (!room.wait_for(shorts, std::chrono::milliseconds(200))) break;
    }
    // The program reads: room again, told once more.
    std::vector<uint8_t> buf(1 << 16);
    for (size_t got = 0; got < sent;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n > 0) got += size_t(n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(room.wait_for(shorts, std::chrono::seconds(30)));
    EXPECT_EQ(shorts, room.told);
    close(fd);
    ep.close();
    sim_pty_unmake(&pty);
}

}  // namespace
