// The client's file commands against a module written from the wire
// layout of subsystem 62 (a few files in a map): the requests they send,
// what they print, and the module's errors shown as text.
#include "diag_fs_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

using namespace diag_client;

namespace {

// Reads a 32-bit field stored low byte first; the caller must make sure that four bytes exist at
// that position. Each byte is widened before its shift, so a top byte of 0x80 or more does not
// overflow a signed int.
uint32_t get32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Keeps its files across commands, so a test can set them up, run several commands and then look
// at contents and command order. Requests have a four-byte header with the command in bytes 2 and
// 3; the arguments start at byte 4.
struct FakeModule {
    std::map<std::string, std::string> files;
    std::map<uint32_t, std::string> open;   // slot -> name
    std::vector<uint16_t> commands;
    bool silent = false;
    bool refuse = false;
    int writes_left = -1;   // then silent (a line or module lost mid-transfer)

    // Returning false means that no answer comes, which is different from an answer that carries
    // an error. Requests met with silence are not added to commands.
    bool operator()(const Bytes &req, Bytes *rsp) {
        if (silent) return false;
        const uint16_t cmd = uint16_t(req[2] | req[3] << 8);
        // The counter is tested before it is lowered: starting from 4, four writes see 4, 3, 2 and
        // 1 and go through, and the fifth sees 0 and turns the module silent. A negative value
        // sets no limit.
        if (cmd == 5 && writes_left >= 0 && writes_left-- == 0) silent = true;
        // Checked again so that the write which used up the count is itself lost: it changes no
        // file and gets no answer.
        if (silent) return false;
        commands.push_back(cmd);
        // Command 0 is still answered, so a client gets its session and meets the refusal at its
        // first file command.
        if (refuse && cmd != 0) {
            *rsp = Bytes{19};
            rsp->insert(rsp->end(), req.begin(), req.begin() + std::min<size_t>(16, req.size()));
            return true;
        }
        // Answers begin with the request's own four header bytes, by which the client recognizes
        // them.
        Bytes r(req.begin(), req.begin() + 4);
        // Reads up to the terminating zero, which the request has to include.
        const auto path = [&](size_t at) { return std::string(reinterpret_cast<const char *>(&req[at])); };
        switch (cmd) {
        case 0: r.insert(r.end(), 40, 0); break;
        case 2: {
            const std::string p = path(12);
            const uint32_t flags = get32(req, 4);
            // Without flag 0x40 a missing file is not created: the answer is slot 0xFFFFFFFF with
            // error 2. Flag 0x200 below empties the file, or enters it in the map as an empty one.
            if (!files.count(p) && !(flags & 0x40)) {
                put32(r, 0xFFFFFFFFu);
                put32(r, 2);
                break;
            }
            if (flags & 0x200) files[p].clear();
            const uint32_t slot = uint32_t(open.size());
            open[slot] = p;
            put32(r, slot);
            put32(r, 0);
            break;
        }
        case 3: open.erase(get32(req, 4)); put32(r, 0); break;
        case 4: {
            const std::string &data = files[open[get32(req, 4)]];
            const uint32_t count = get32(req, 8), off = get32(req, 12);
            // An offset past the end yields no bytes; substr would throw there. A count reaching
            // past the end is cut: 100 bytes asked at offset 1 of "abc" give "bc".
            const std::string part = off < data.size() ? data.substr(off, count) : "";
            put32(r, get32(req, 4));
            // The offset is repeated in the answer, so one that arrives out of turn still tells
            // which part of the file it holds.
            put32(r, off);
            put32(r, uint32_t(part.size()));
            put32(r, 0);
            r.insert(r.end(), part.begin(), part.end());
            break;
        }
        case 5: {
            std::string &data = files[open[get32(req, 4)]];
            const uint32_t off = get32(req, 8);
            const std::string chunk(req.begin() + 12, req.end());
            // The file grows first because writes may come in any order and replace throws when
            // the offset lies past the end. 100 bytes at offset 200 of an empty file make it 300
            // long, with zeros before them until their own write comes. Repeating a write leaves
            // the same contents, so a resent request does no damage.
            if (data.size() < off + chunk.size()) data.resize(off + chunk.size());
            data.replace(off, chunk.size(), chunk);
            put32(r, get32(req, 4));
            put32(r, off);
            put32(r, uint32_t(chunk.size()));
            put32(r, 0);
            break;
        }
        case 8: put32(r, files.erase(path(4)) ? 0 : 2); break;
        case 11: put32(r, 1); put32(r, 0); break;
        case 12: {
            // Entries count from 1: 1 is ".", 2 is "..", and 3 is the first file. With one file,
            // entry 4 is past the end and is answered with an empty name and zero mode. The
            // directory asked for is not looked at, so all files are listed.
            const uint32_t seq = get32(req, 8);
            std::vector<std::string> names = {".", ".."};
            for (const auto &f : files) names.push_back(f.first.substr(1));
            put32(r, 1);
            put32(r, seq);
            put32(r, 0);
            const bool have = seq <= names.size();
            put32(r, have && seq > 2 ? 0 : 1);
            // 0x81A4 is octal 100644, a regular file, and 0x41ED is octal 040755, a directory.
            put32(r, have ? (seq > 2 ? 0x81A4 : 0x41ED) : 0);
            put32(r, have && seq > 2 ? uint32_t(files[names[seq - 1] == "." ? "" : "/" + names[seq - 1]].size()) : 0);
            r.insert(r.end(), 12, 0);
            if (have) r.insert(r.end(), names[seq - 1].begin(), names[seq - 1].end());
            r.push_back(0);
            break;
        }
        case 13: put32(r, 0); break;
        case 14: {
            // The second path starts after the first one's terminating zero: "/cfg.part" has 9
            // characters from byte 4, so the target begins at 4 + 9 + 1 = 14.
            const std::string from = path(4), to = path(4 + from.size() + 1);
            if (!files.count(from)) {
                put32(r, 2);
                break;
            }
            // An existing target is replaced, which is what a push relies on in its last step.
            files[to] = files[from];
            files.erase(from);
            put32(r, 0);
            break;
        }
        case 15:
            put32(r, files.count(path(4)) ? 0 : 2);
            put32(r, 0x81A4);
            put32(r, uint32_t(files.count(path(4)) ? files[path(4)].size() : 0));
            r.insert(r.end(), 16, 0);
            break;
        case 19:
            put32(r, 0);
            // 40 and 50 differ so that mixing up available and free blocks would show in the
            // printed line; 40 blocks of 2048 give its 81920 bytes.
            for (uint32_t v : {7u, 0u, 0u, 2048u, 100u, 40u, 50u, 0u, 0u, 0u}) put32(r, v);
            break;
        case 43:
            r.push_back(req[4]);
            r.push_back(req[5]);
            put32(r, 0);
            // Multiples of 17 give 00, 11, 22 up to ff, a fixed digest whatever the file holds. It
            // checks how the digest is printed, not how it is computed.
            for (int i = 0; i < 16; ++i) r.push_back(uint8_t(i * 17));
            break;
        // An unknown command is recorded but gets no answer.
        default: return false;
        }
        *rsp = r;
        return true;
    }
};

struct Captured {
    // The tests below expect 0 for success, 1 for wrong arguments, 2 when the module does not
    // answer and 3 when it answers with an error.
    int status;
    std::string out, err;
};

// A command run over an exchange or a line, its output kept.
template <class Line>
Captured capture(const std::vector<std::string> &args, const Line &line) {
    char *o = nullptr, *e = nullptr;
    size_t on = 0, en = 0;
    FILE *out = open_memstream(&o, &on), *err = open_memstream(&e, &en);
    const int st = fs_command(args, line, out, err);
    // The streams must be closed before the buffers are read: open_memstream sets pointer and size
    // only on a flush or close. The buffers then belong to the caller, hence the two calls to
    // free.
    std::fclose(out);
    std::fclose(err);
    Captured c{st, std::string(o, on), std::string(e, en)};
    free(o);
    free(e);
    return c;
}

Captured run_cmd(FakeModule &m, const std::vector<std::string> &args) {
    // The module is captured by reference, so changes made by one command are seen by the next.
    return capture(args, Exchange([&](const Bytes &q, Bytes *r) { return m(q, r); }));
}

TEST(DiagFsClient, ListsPushesPullsAndShowsModuleErrorsAsText) {
    FakeModule m;
    m.files["/a"] = "abc";
    Captured c = run_cmd(m, {"ls", "/"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "- 0644          3 a\n");
    EXPECT_EQ(m.commands.front(), 0);   // a new session first

    const std::string dir = ::testing::TempDir();
    const std::string local = dir + "/fs_client_" + std::to_string(getpid());
    std::string big(2500, '\0');
    // Since 7 is odd, the pattern runs through all 256 byte values, zeros and line ends included,
    // so a transfer that treated the data as text would fail.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the push reads it.
    std::ofstream(local, std::ios::binary) << big;
    c = run_cmd(m, {"push", local, "/big"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(m.files["/big"], big);
    EXPECT_EQ(c.out, "/big: 2500 bytes\n");
    const std::string back = local + ".back";
    c = run_cmd(m, {"pull", "/big", back});
    EXPECT_EQ(c.status, 0) << c.err;
    std::ifstream in(back, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), big);

    c = run_cmd(m, {"md5", "/big"});
    EXPECT_EQ(c.out, "00112233445566778899aabbccddeeff  /big\n");
    c = run_cmd(m, {"df"});
    EXPECT_EQ(c.out, "/: block size 2048, 100 blocks, 50 free, 40 available (81920 bytes)\n");
    c = run_cmd(m, {"stat", "/none"});
    EXPECT_EQ(c.status, 3);
    EXPECT_EQ(c.err, "diag_client: /none: no such file or directory\n");
    c = run_cmd(m, {"pull", "/none", back});
    EXPECT_EQ(c.status, 3);
    c = run_cmd(m, {"rm", "/big"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(m.files.count("/big"), 0u);

    m.refuse = true;
    c = run_cmd(m, {"push", local, "/safe/x"});
    EXPECT_EQ(c.status, 3);
    EXPECT_EQ(c.err, "diag_client: error 19: refused (protected path)\n");
    m.refuse = false;
    m.silent = true;
    EXPECT_EQ(run_cmd(m, {"ls", "/"}).status, 2);
    // The module is still silent, yet the status is 1 and not 2: wrong arguments are found before
    // any answer is needed.
    EXPECT_EQ(run_cmd(m, {"pull", "/x"}).status, 1);
    EXPECT_EQ(run_cmd(m, {"df", "/", "/"}).status, 1);
    unlink(local.c_str());
    unlink(back.c_str());
    EXPECT_EQ(fs_wire_error(0x40000009), "no free file slot on the module");
}

// A push goes to the name with ".part" and is renamed onto the target at
// the end: one cut short leaves the target as it was.
TEST(DiagFsClient, APushCutShortLeavesTheTargetAsItWas) {
    FakeModule m;
    m.files["/cfg"] = "old contents";
    const std::string local = ::testing::TempDir() + "/fs_client_cut_" + std::to_string(getpid());
    const std::string data(30000, 'n');   // 8 writes: the fifth is lost
    std::ofstream(local, std::ios::binary) << data;
    // Four writes are answered and stored, then the module stays silent for everything that
    // follows, including any attempt to clean up.
    m.writes_left = 4;
    Captured c = run_cmd(m, {"push", local, "/cfg"});
    EXPECT_EQ(c.status, 2) << c.err;
    EXPECT_EQ(m.files["/cfg"], "old contents");
    EXPECT_EQ(std::count(m.commands.begin(), m.commands.end(), 14), 0);

    // Silence lasts until it is cleared here. The second push then runs against a module that
    // still holds what the first one wrote.
    m.silent = false;
    m.writes_left = -1;
    c = run_cmd(m, {"push", local, "/cfg"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(m.files["/cfg"], data);
    EXPECT_EQ(m.files.count("/cfg.part"), 0u);
    // The rename has to be the very last command, after all data is written; any earlier and a cut
    // could leave a partial target.
    EXPECT_EQ(m.commands.back(), 14);
    unlink(local.c_str());
    EXPECT_EQ(fs_wire_error(777), "error 777");
}

// A line to the fake module that takes requests as they come and answers
// them only when the client waits: all it was sent since, in turn, or
// reversed; every lose-th request is lost on the way.
struct PipeLine {
    FakeModule &m;
    bool reverse = false;
    // With 5, requests 5, 10, 15 and so on are dropped; 0 drops none. Resent requests count too,
    // so a repeat can be lost as well.
    int lose = 0;
    std::vector<Bytes> sent;
    std::deque<Bytes> answers;
    size_t most_in_flight = 0;
    int requests = 0;
    std::vector<std::pair<uint64_t, uint64_t>> progress;

    // The three functions keep a pointer to this object, so it must stay in place and outlive the
    // link.
    Link link() {
        Link l;
        l.send = [this](const Bytes &q) {
            // A lost request still reports success, as on a real line: the sender can learn of the
            // loss only from the missing answer.
            if (lose == 0 || ++requests % lose != 0) sent.push_back(q);
            return true;
        };
        l.next = [this](int, Bytes *p) {
            if (answers.empty()) {
                // Measured before the queue is emptied: the number of requests sent since the last
                // batch was answered is what the client had outstanding.
                most_in_flight = std::max(most_in_flight, sent.size());
                // The requests themselves are reversed, so the module also carries them out
                // backwards and the last write of a batch lands first.
                if (reverse) std::reverse(sent.begin(), sent.end());
                for (const Bytes &q : sent) {
                    Bytes r;
                    if (m(q, &r)) answers.push_back(r);
                }
                sent.clear();
            }
            // Reports a timeout at once, without waiting, so the runs with losses stay quick.
            if (answers.empty()) return false;
            *p = answers.front();
            answers.pop_front();
            return true;
        };
        l.progress = [this](uint64_t done, uint64_t total) { progress.emplace_back(done, total); };
        return l;
    }
};

Captured run_on(PipeLine &line, const std::vector<std::string> &args) { return capture(args, line.link()); }

// Pull and push keep several requests in flight and come out byte-exact
// whether the answers come in turn, out of turn, or some requests are
// lost and sent again; the progress ends at the whole size.
TEST(DiagFsClient, PullAndPushKeepSeveralRequestsInFlight) {
    // The size is odd, so pieces of any even size end with a short one.
    std::string data(300001, '\0');
    // The fixed seed gives the same data on each run, and random bytes make a piece at the wrong
    // offset show up, which a repeating pattern might hide.
    std::mt19937 rng(7);
    for (char &ch : data) ch = char(rng());
    const std::string local = ::testing::TempDir() + "/fs_client_flight_" + std::to_string(getpid());
    std::ofstream(local, std::ios::binary) << data;
    struct Case {
        bool reverse;
        int lose;
    };
    for (const Case k : {Case{false, 0}, Case{true, 0}, Case{false, 5}}) {
        SCOPED_TRACE(std::to_string(k.reverse) + " " + std::to_string(k.lose));
        FakeModule m;
        PipeLine line{m, k.reverse, k.lose};
        Captured c = run_on(line, {"push", local, "/big"});
        EXPECT_EQ(c.status, 0) << c.err;
        // Compared inside EXPECT_TRUE so that a failure does not print 300,001 bytes twice.
        EXPECT_TRUE(m.files["/big"] == data);
        EXPECT_EQ(c.out, "/big: 300001 bytes\n");
        EXPECT_GT(line.most_in_flight, 1u);
        ASSERT_FALSE(line.progress.empty());
        EXPECT_EQ(line.progress.back(), std::make_pair(uint64_t(300001), uint64_t(300001)));

        // Cleared so that the checks after the pull cannot pass on values left by the push. The
        // count of requests runs on, so losses continue in step.
        line.most_in_flight = 0;
        line.progress.clear();
        const std::string back = local + ".back";
        c = run_on(line, {"pull", "/big", back});
        EXPECT_EQ(c.status, 0) << c.err;
        std::ifstream in(back, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) == data);
        EXPECT_GT(line.most_in_flight, 1u);
        ASSERT_FALSE(line.progress.empty());
        EXPECT_EQ(line.progress.back(), std::make_pair(uint64_t(300001), uint64_t(300001)));
        unlink(back.c_str());
    }
    unlink(local.c_str());
}

}  // namespace
