// The host's file access over subsystem 62 and plain command 89, answered
// by fs_diag_handle on the file system of a chip: layouts, the retransmit
// cache, the host tables, the access check of protected directories (also
// for names that do not exist yet), the security lock, host lengths and
// paths that do not fit the packet, the golden-copy and image jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag.h"
#include "efs.h"
#include "efs_image_job.h"
#include "efs_task.h"
#include "fs_diag.h"
#include "fs_task_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using fs_task_test::exists;
using fs_task_test::read_file;

// Both jobs are gated on this file: 53 and 57 are refused while it exists, and a copy or job that
// fails has to remove it again, or no later request would be accepted.
constexpr const char *kMarker = "/.efs_private/made_golden_copy";

// A packet the handler turns down comes back with a nonzero error and an empty rsp. A command that
// ran but failed has error 0 and carries its errno or status inside rsp, so tests must check the
// right one of the two.
struct Answer {
    Bytes rsp;
    uint8_t error;
};

// Gives the handler the largest answer buffer and cuts it to the returned length, so rsp.size() is
// the exact wire length and can be compared with the layout.
Answer send(const Bytes &req) {
    Bytes out(FS_DIAG_RSP_MAX);
    // Starts at a value that no test expects, so a handler that forgot to write the error would
    // not pass for success.
    uint8_t error = 0xEE;
    const uint32_t n = fs_diag_handle(req.data(), uint32_t(req.size()), out.data(), uint32_t(out.size()), &error);
    out.resize(n);
    return {out, error};
}

// Builds a request byte by byte. Each call returns the packet itself, so fields are chained in
// wire order and .b is taken at the end. Nothing is padded or aligned; a test that wants a
// malformed packet just leaves a field out or adds one.
struct Pkt {
    Bytes b;
    Pkt &u8(uint32_t v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    // u8 keeps the low byte only, so the wider writers need no masks and put the low byte first:
    // u32(0x12345678) appends 78 56 34 12, by way of u16(0x5678) and then u16(0x1234).
    Pkt &u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Pkt &u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Pkt &u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
    Pkt &str(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return *this;
    }
    // Adds no NUL, unlike str. It serves for file data, whose length travels in a field of its
    // own, and for paths that are meant to lack their terminator.
    Pkt &raw(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A counted path of the plain command.
    Pkt &counted(const std::string &s) { return u8(uint32_t(s.size() + 1)).str(s); }
};

// Four header bytes, the command number low byte first. The body of request and answer therefore
// starts at offset 4, from which the offsets in the subsystem tests are counted.
Pkt sub(uint16_t cmd) { return Pkt{{75, 62, uint8_t(cmd), uint8_t(cmd >> 8)}}; }
// The header is only two bytes here, and the answer has its status at offset 2, directly after
// them.
Pkt plain(uint8_t op) { return Pkt{{89, op}}; }

// Reads low byte first. A short answer gives 0xDEADBEEF instead of a read past the end, so a
// comparison with an expected value fails cleanly. A test for "greater than 0" would pass on it,
// which is why the size is asserted before such tests.
uint32_t u32at(const Bytes &b, size_t at) {
    if (b.size() < at + 4) return 0xDEADBEEFu;
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Subsystem answers: the errno after the header (and a sequence number).
uint32_t errno_of(const Answer &a) { return u32at(a.rsp, 4); }
// Sequenced commands echo a 16-bit number at offset 4, which pushes the errno from 4 to 6. Using
// errno_of on such an answer would mix the sequence number with half of the errno.
uint32_t seq_errno_of(const Answer &a) { return u32at(a.rsp, 6); }

// The answer holds the descriptor at offset 4 and the errno at 8, so errno_of would read the
// descriptor. Two calls with equal arguments in a row make identical packets and count as a
// retransmission.
Answer open_file(const std::string &path, uint32_t flags, uint32_t mode = 0644) {
    return send(sub(2).u32(flags).u32(mode).str(path).b);
}

// The handler keeps its state between calls, so it is reset before and after the body. A failed
// ASSERT inside the body only leaves the body's lambda, and the closing reset still runs. The lock
// is cleared at the start, in case an earlier test left it set.
void with_fs(const std::function<void()> &body) {
    fs_task_test::run({}, [&] {
        diag_set_security_lock(0);
        fs_diag_reset();
        body();
        fs_diag_reset();
    });
}

TEST(FsDiag, QueryAnswersTheSixConstantsAndHelloExchangesTheParameters) {
    with_fs([] {
        const Answer q = send(sub(1).b);
        ASSERT_EQ(q.error, 0);
        ASSERT_EQ(q.rsp.size(), 28u);
        const uint32_t want[6] = {256, 256, 0, 0, 50, 36};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(u32at(q.rsp, 4 + 4 * i), want[i]) << i;
        // One surplus byte is enough for error 21: a command without arguments must have exactly
        // the header's length.
        EXPECT_EQ(send(sub(1).u8(0).b).error, 21);

        Pkt hello = sub(0);
        // Ten words, so the answer is 4 + 10 * 4 = 44 bytes. Word n of the list is answered at
        // offset 4 + 4 * n: the 5 is word 6 and comes back at 28.
        for (uint32_t v : {0x1000u, 0x200000u, 7u, 7u, 7u, 7u, 5u, 6u, 7u, 0xFFu}) hello.u32(v);
        const Answer h = send(hello.b);
        ASSERT_EQ(h.rsp.size(), 44u);
        EXPECT_EQ(u32at(h.rsp, 4), 0x100000u);
        EXPECT_EQ(u32at(h.rsp, 40), 0u);
        // The first answer still shows 0x100000 at offset 4, the value from before the exchange.
        // The same bytes sent again show the result, so hello is not served from the retransmit
        // cache. For the second word the host's 0x200000 loses against 0x100000.
        const Answer h2 = send(hello.b);
        EXPECT_EQ(u32at(h2.rsp, 4), 0x1000u);       // the smaller one kept
        EXPECT_EQ(u32at(h2.rsp, 8), 0x100000u);
        EXPECT_EQ(u32at(h2.rsp, 28), 5u);           // taken from the host
        EXPECT_EQ(u32at(h2.rsp, 40), 0u);           // 0 AND the host's
    });
}

TEST(FsDiag, TheSameUnlinkPacketTwiceGetsTheSameAnswerAndUnlinksOnce) {
    with_fs([] {
        ASSERT_EQ(efs_put("/u", "1", 1, EFS_O_CREAT, 0644), 0);
        const Bytes unlink = sub(8).str("/u").b;
        const Answer a = send(unlink);
        EXPECT_EQ(errno_of(a), 0u);
        EXPECT_FALSE(exists("/u"));
        // The file is put back directly, not through the handler, which leaves the cached answer
        // in place. If the repeated packet ran the unlink again, this new file would be gone.
        ASSERT_EQ(efs_put("/u", "2", 1, EFS_O_CREAT, 0644), 0);
        const Answer b = send(unlink);   // a retransmission: answered from the cache
        EXPECT_EQ(b.rsp, a.rsp);
        EXPECT_TRUE(exists("/u"));
        // Another command in between clears the cache: the packet runs again.
        send(sub(15).str("/").b);
        EXPECT_EQ(errno_of(send(unlink)), 0u);
        EXPECT_FALSE(exists("/u"));
        // A missing name reports success.
        EXPECT_EQ(errno_of(send(sub(8).str("/none").b)), 0u);
    });
}

TEST(FsDiag, SixHostFilesAtMostReadWriteAndClose) {
    with_fs([] {
        ASSERT_EQ(efs_put("/f", "hello world", 11, EFS_O_CREAT, 0644), 0);
        for (uint32_t i = 0; i < 6; ++i) {
            // Each open differs (its mode): an identical packet would be a
            // retransmission, answered from the cache.
            const Answer a = open_file("/f", EFS_O_RDWR, 0600 + i);
            ASSERT_EQ(a.rsp.size(), 12u);
            EXPECT_EQ(u32at(a.rsp, 4), i);
            EXPECT_EQ(u32at(a.rsp, 8), 0u);
        }
        // Slots 0 to 5 are taken, so the open fails inside a normal answer: descriptor -1 and the
        // errno, with no packet error.
        const Answer seventh = open_file("/f", EFS_O_RDONLY);
        EXPECT_EQ(u32at(seventh.rsp, 4), 0xFFFFFFFFu);
        EXPECT_EQ(u32at(seventh.rsp, 8), FS_DIAG_ENOFILESLOT);

        // Arguments are descriptor, offset and data; the length of the data follows from the
        // packet's size. Offset 6 is the 'w' of "world". The write goes through descriptor 2 and
        // the read below through 3, so it also shows that both see one file.
        const Answer w = send(sub(5).u32(2).u32(6).raw("WORLD").b);
        ASSERT_EQ(w.rsp.size(), 20u);
        EXPECT_EQ(u32at(w.rsp, 12), 5u);
        // Read takes descriptor, count, offset. The 20 bytes before the data are the header and
        // four words: descriptor, offset, bytes read and errno.
        const Answer r = send(sub(4).u32(3).u32(2000).u32(0).b);
        ASSERT_EQ(r.rsp.size(), 20u + 11u);   // the count is capped, the answer cut to the bytes read
        EXPECT_EQ(std::string(r.rsp.begin() + 20, r.rsp.end()), "hello WORLD");
        EXPECT_EQ(u32at(send(sub(3).u32(3).b).rsp, 4), 0u);
        const Answer gone = send(sub(4).u32(3).u32(4).u32(1).b);
        EXPECT_EQ(u32at(gone.rsp, 8), 1u);          // the offset echoed
        EXPECT_EQ(u32at(gone.rsp, 12), 0xFFFFFFFFu);
        EXPECT_EQ(u32at(gone.rsp, 16), 9u);
        EXPECT_EQ(u32at(send(sub(3).u32(9).b).rsp, 4), 9u);
        // Hello closes every host file: a slot is free again.
        Pkt hello = sub(0);
        for (int i = 0; i < 10; ++i) hello.u32(0x100000);
        send(hello.b);
        // Slot 3 was free already, since it was closed above, so a successful open alone would
        // prove little. Getting descriptor 0 shows that hello released a slot that was still open.
        EXPECT_EQ(u32at(open_file("/f", 0).rsp, 4), 0u);
    });
}

TEST(FsDiag, ReaddirGivesDotDotDotThenEntriesAndOneAgainReopens) {
    with_fs([] {
        ASSERT_EQ(efs_mkdir("/d", 0755), 0);
        ASSERT_EQ(efs_put("/d/a", "x", 1, EFS_O_CREAT, 0644), 0);
        const Answer o = send(sub(11).str("/d").b);
        const uint32_t handle = u32at(o.rsp, 4);
        ASSERT_GE(handle, 1u);
        ASSERT_LE(handle, 4u);
        // An entry has 40 fixed bytes and then its name with a NUL, so even the empty name at the
        // end of the directory makes 41. The errno is at offset 12, the type at 16, the size at
        // 24.
        const auto entry = [&](int32_t seq) {
            const Answer a = send(sub(12).u32(handle).u32(uint32_t(seq)).b);
            EXPECT_GE(a.rsp.size(), 41u);
            return a;
        };
        const auto name = [](const Answer &a) { return std::string(reinterpret_cast<const char *>(&a.rsp[40])); };
        EXPECT_EQ(name(entry(1)), ".");
        EXPECT_EQ(u32at(entry(1).rsp, 16), 1u);   // a directory
        EXPECT_EQ(name(entry(2)), "..");
        const Answer a = entry(3);
        EXPECT_EQ(name(a), "a");
        EXPECT_EQ(u32at(a.rsp, 16), 0u);          // a regular file
        EXPECT_EQ(u32at(a.rsp, 24), 1u);          // its size
        const Answer end = entry(4);
        EXPECT_EQ(u32at(end.rsp, 12), 0u);
        EXPECT_EQ(name(end), "");
        EXPECT_EQ(name(entry(1)), ".");           // reopened
        // Sequence numbers start at 1, so 0 is refused with its own errno, although the handle is
        // valid.
        EXPECT_EQ(u32at(send(sub(12).u32(handle).u32(0).b).rsp, 12), FS_DIAG_EBADSEQ);
        // Handle 4 lies in the valid range but is not open. This relies on the open above having
        // returned a smaller handle, as it does after a reset.
        EXPECT_EQ(u32at(send(sub(12).u32(4).u32(1).b).rsp, 12), FS_DIAG_EBADDIR);
        const Answer closed = send(sub(13).u32(handle).b);
        EXPECT_EQ(u32at(closed.rsp, 4), 0u);
        EXPECT_EQ(send(sub(13).u32(handle).b).rsp, closed.rsp);   // a retransmission
        send(sub(15).str("/").b);                                 // clears the cache
        EXPECT_EQ(u32at(send(sub(13).u32(handle).b).rsp, 4), FS_DIAG_EBADDIR);
    });
}

TEST(FsDiag, DeleteTreeOnlyBelowPublic) {
    with_fs([] {
        ASSERT_EQ(efs_put("/public/x/y/z", "1", 1, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
        // The directory itself, its name with a trailing slash and a path that leaves it through
        // ".." are all refused with errno 1. Each request has another sequence number, so none of
        // them is taken for a repeat of the one before.
        EXPECT_EQ(seq_errno_of(send(sub(37).u16(7).str("/public").b)), 1u);
        EXPECT_EQ(seq_errno_of(send(sub(37).u16(8).str("/public/").b)), 1u);
        EXPECT_EQ(seq_errno_of(send(sub(37).u16(9).str("/public/../safe").b)), 1u);
        EXPECT_TRUE(exists("/public/x/y/z"));
        const Answer a = send(sub(37).u16(10).str("/public/x").b);
        // Header 4, sequence number 2, errno 4. The number 10 sent with the request comes back in
        // the low byte at offset 4.
        EXPECT_EQ(a.rsp.size(), 10u);
        EXPECT_EQ(a.rsp[4], 10);
        EXPECT_EQ(seq_errno_of(a), 0u);
        EXPECT_FALSE(exists("/public/x"));
        EXPECT_TRUE(exists("/public"));
    });
}

TEST(FsDiag, ProtectedPathsAreRefusedAlsoForNamesNotThereYet) {
    with_fs([] {
        ASSERT_EQ(efs_mkdir("/x", 0755), 0);
        // With this link a path can reach the protected directory without naming it, so a check on
        // the text alone would let /lnk/new pass.
        ASSERT_EQ(efs_symlink("/.efs_private", "/lnk"), 0);
        EXPECT_EQ(open_file("/.efs_private/x", EFS_O_RDWR).error, 19);
        EXPECT_EQ(open_file("/x/../.efs_private/new", EFS_O_RDWR | EFS_O_CREAT).error, 19);
        EXPECT_EQ(open_file("/lnk/new", EFS_O_WRONLY | EFS_O_CREAT).error, 19);
        // /nodir does not exist, so a lookup of the path stops there, yet the text comes to
        // /safe/new. The request must be refused all the same, not let through because it could
        // not be resolved.
        EXPECT_EQ(open_file("/nodir/../safe/new", EFS_O_WRONLY | EFS_O_CREAT).error, 19);
        EXPECT_EQ(send(sub(9).u16(0755).str("/safe/a").b).error, 19);
        EXPECT_EQ(send(sub(26).u32(1).u32(EFS_O_CREAT).raw("z").str("/lnk/put").b).error, 19);
        EXPECT_EQ(send(plain(0).counted("/safe/b").b).error, 19);
        EXPECT_FALSE(exists("/.efs_private/new"));
        EXPECT_FALSE(exists("/.efs_private/put"));
        EXPECT_FALSE(exists("/safe/a"));
        EXPECT_FALSE(exists("/safe/b"));
        // Elsewhere the same calls work.
        EXPECT_EQ(u32at(open_file("/x/../new", EFS_O_RDWR | EFS_O_CREAT).rsp, 8), 0u);
        EXPECT_TRUE(exists("/new"));
        EXPECT_EQ(errno_of(send(sub(9).u16(0755).str("/x/a/").b)), 0u);
        EXPECT_EQ(efs_is_directory("/x/a"), 1);
        // A path that cannot be judged counts as forbidden: null, and 257 characters, one more
        // than the longest path that can be made canonical.
        EXPECT_EQ(fs_diag_access_allowed(nullptr, 7), 0);
        EXPECT_EQ(fs_diag_access_allowed(std::string(257, 'a').c_str(), 7), 0);
    });
}

// A link whose target is not there yet names what a create through it
// makes: the check follows it (and the links in its text) to the end.
TEST(FsDiag, ACreateThroughADanglingLinkIntoAProtectedDirectoryIsRefused) {
    with_fs([] {
        ASSERT_EQ(efs_mkdir("/nv", 0755), 0);
        ASSERT_EQ(efs_mkdir("/zz", 0755), 0);
        // A decoy. The link texts below start with "zz/" and belong to /nv, where zz leads to the
        // root. A check that wrongly started them from the root would arrive at /zz/safe, an
        // existing and unprotected directory, and allow the create.
        ASSERT_EQ(efs_mkdir("/zz/safe", 0755), 0);
        ASSERT_EQ(efs_mkdir("/public", 0755), 0);
        ASSERT_EQ(efs_symlink("/", "/nv/zz"), 0);
        // Resolved step by step: "zz/safe/new" is taken from the link's own directory as
        // /nv/zz/safe/new, /nv/zz is a link to "/", and the create would end at /safe/new.
        ASSERT_EQ(efs_symlink("zz/safe/new", "/nv/dl"), 0);
        ASSERT_EQ(efs_symlink("zz/.efs_private/put", "/nv/dp"), 0);
        ASSERT_EQ(efs_symlink("/nv/zz/safe/plain", "/nv/dw"), 0);
        ASSERT_EQ(efs_symlink("zz/public/ok", "/nv/fine"), 0);
        struct Case {
            const char *what;
            Bytes req;
            const char *lands;
        };
        // The first packet of a plain write carries the sequence number, the "more follows" byte,
        // the total size and the path. The chunk's own length comes after the path, then the data:
        // here 9 announced and 9 sent, in one chunk.
        Pkt plain_first = plain(5).u8(0).u8(0).u8(1).u32(9).u32(0).counted("/nv/dw");
        plain_first.u16(9).raw("123456789");
        const std::vector<Case> cases = {
            {"open with create", sub(2).u32(EFS_O_RDWR | EFS_O_CREAT).u32(0644).str("/nv/dl").b, "/safe/new"},
            {"put", sub(26).u32(9).u32(EFS_O_CREAT).raw("123456789").str("/nv/dp").b, "/.efs_private/put"},
            {"plain write", plain_first.b, "/safe/plain"},
        };
        for (const Case &c : cases) {
            const Answer a = send(c.req);
            EXPECT_EQ(a.error, 19) << c.what;
            EXPECT_TRUE(a.rsp.empty()) << c.what;
            // The refusal has to come before any work: nothing may appear at the place where the
            // links end.
            EXPECT_FALSE(exists(c.lands)) << c.what;
        }
        // The same through a link whose end is not protected works.
        EXPECT_EQ(errno_of(send(sub(26).u32(2).u32(EFS_O_CREAT).raw("ok").str("/nv/fine").b)), 0u);
        EXPECT_EQ(read_file("/public/ok"), "ok");
    });
}

TEST(FsDiag, TheSecurityLockAnswers71ToBothTables) {
    with_fs([] {
        ASSERT_EQ(efs_put("/f", "1", 1, EFS_O_CREAT, 0644), 0);
        diag_set_security_lock(1);
        EXPECT_EQ(send(sub(1).b).error, 71);
        EXPECT_EQ(send(sub(8).str("/f").b).error, 71);
        EXPECT_EQ(send(plain(6).counted("/f").b).error, 71);
        // This request has no path at all, so the lock must be tested for the command itself and
        // not as part of the path check.
        EXPECT_EQ(send(plain(12).b).error, 71);
        EXPECT_TRUE(exists("/f"));
        diag_set_security_lock(0);
        const Answer a = send(plain(6).counted("/f").b);
        EXPECT_EQ(a.error, 0);
        EXPECT_EQ(a.rsp, (Bytes{89, 6, 0}));
        EXPECT_FALSE(exists("/f"));
    });
}

TEST(FsDiag, BadLengthsAndPathsChangeNothing) {
    with_fs([] {
        struct Case {
            const char *what;
            Bytes req;
            uint8_t error;
        };
        // Error 21 stands for lengths that do not add up, 20 for a packet of plausible length with
        // a bad path or operation. The first put claims 100 bytes where 6 follow. A length of -5
        // is 0xFFFFFFFB unsigned and could wrap when added to an offset. In the path of 61, the
        // count agrees with 60 characters and the NUL, but the path is too long.
        const std::vector<Case> cases = {
            {"put length past the packet", sub(26).u32(100).u32(EFS_O_CREAT).raw("abc").str("/p").b, 21},
            {"put negative length", sub(26).u32(uint32_t(-5)).u32(EFS_O_CREAT).raw("abc").str("/p").b, 21},
            {"put without room for the path", sub(26).u32(5).u32(EFS_O_CREAT).raw("abcde").b, 21},
            {"put path without NUL", sub(26).u32(1).u32(EFS_O_CREAT).raw("a/p").b, 20},
            {"sequenced put past the packet", sub(38).u32(64).u32(EFS_O_CREAT).u16(1).raw("abc").str("/p").b, 21},
            {"sequenced put negative", sub(38).u32(0x80000000u).u32(EFS_O_CREAT).u16(1).raw("abc").str("/p").b, 21},
            {"mkdir path without NUL", sub(9).u16(0755).raw("/p").b, 20},
            {"unlink path without NUL", sub(8).raw("/keep").b, 20},
            {"open too short", sub(2).u32(0x41).u32(0).b, 21},
            {"plain path without NUL", plain(0).u8(3).raw("/pp").b, 20},
            {"plain path longer than counted", plain(0).u8(3).raw("/p").u8(0).u8(0).b, 21},
            {"plain path of 61", plain(0).u8(61).raw(std::string(60, 'a')).u8(0).b, 20},
            {"plain unknown sub-operation", plain(9).counted("/p").b, 20},
            {"plain unknown sub-operation 200", plain(200).b, 20},
            {"plain one byte", Bytes{89}, 21},
        };
        // This is the target of the unlink without a NUL. It must survive, which shows that the
        // path was rejected before the unlink was tried.
        ASSERT_EQ(efs_put("/keep", "k", 1, EFS_O_CREAT, 0644), 0);
        for (const Case &c : cases) {
            const Answer a = send(c.req);
            EXPECT_EQ(a.error, c.error) << c.what;
            EXPECT_TRUE(a.rsp.empty()) << c.what;
        }
        EXPECT_FALSE(exists("/p"));
        EXPECT_FALSE(exists("/pp"));
        EXPECT_TRUE(exists("/keep"));
        // And the well-formed put and get.
        EXPECT_EQ(errno_of(send(sub(26).u32(3).u32(EFS_O_CREAT).raw("abc").str("/p").b)), 0u);
        EXPECT_EQ(read_file("/p"), "abc");
        const Answer g = send(sub(27).u32(3).u32(0).str("/p").b);
        // Header, byte count and errno take 12 bytes, and the 3 bytes of data follow.
        ASSERT_EQ(g.rsp.size(), 15u);
        EXPECT_EQ(std::string(g.rsp.begin() + 12, g.rsp.end()), "abc");
    });
}

TEST(FsDiag, PlainTransfersInChunksAndAWriteBeyondItsAnnouncedSizeFails) {
    with_fs([] {
        // 100 announced, 101 sent: status 11, nothing more written.
        Pkt first = plain(5).u8(0).u8(0).u8(1).u32(100).u32(0).counted("/w");
        first.u16(101).raw(std::string(101, 'x'));
        const Answer a = send(first.b);
        ASSERT_EQ(a.error, 0);
        ASSERT_EQ(a.rsp.size(), 4u);
        EXPECT_EQ(a.rsp[2], 11);

        // 300 bytes in two chunks, then read back in two.
        const std::string data = fs_task_test::pattern(300);
        Pkt w1 = plain(5).u8(0).u8(1).u8(1).u32(300).u32(0).counted("/w");
        w1.u16(256).raw(data.substr(0, 256));
        EXPECT_EQ(send(w1.b).rsp, (Bytes{89, 5, 0, 0}));
        // A follow-up packet has only its sequence number, the "more" byte, the chunk length and
        // the data. Path and total size come from the state the first packet left in the handler:
        // 256 + 44 makes the announced 300.
        Pkt w2 = plain(5).u8(1).u8(0);
        w2.u16(44).raw(data.substr(256));
        EXPECT_EQ(send(w2.b).rsp, (Bytes{89, 5, 0, 1}));
        EXPECT_EQ(read_file("/w"), data);
        // The same packet again is a retransmission; after another command
        // it is a follow-up without a transfer: error 20.
        EXPECT_EQ(send(w2.b).rsp, (Bytes{89, 5, 0, 1}));
        send(plain(7).counted("/w").b);
        EXPECT_EQ(send(w2.b).error, 20);

        const Answer r1 = send(plain(4).u8(0).counted("/w").b);
        // Two header bytes and the status, sequence number and "more", total size, chunk length,
        // then 256 bytes of data, which thus begin at offset 11.
        ASSERT_EQ(r1.rsp.size(), 3u + 2 + 4 + 2 + 256);
        EXPECT_EQ(r1.rsp[3], 0);   // sequence
        EXPECT_EQ(r1.rsp[4], 1);   // more
        EXPECT_EQ(u32at(r1.rsp, 5), 300u);
        EXPECT_EQ(send(plain(4).u8(2).b).error, 20);   // not the expected sequence number: reset
        send(plain(7).counted("/w").b);
        // The wrong sequence number dropped the transfer, so the read has to begin again with the
        // packet that names the path; asking for chunk 1 directly would find nothing to continue.
        const Answer again = send(plain(4).u8(0).counted("/w").b);
        ASSERT_EQ(again.rsp.size(), r1.rsp.size());
        const Answer r2 = send(plain(4).u8(1).b);
        // Later chunks leave out the total size, so the data begins at offset 7 instead of 11.
        ASSERT_EQ(r2.rsp.size(), 3u + 2 + 2 + 44);
        EXPECT_EQ(r2.rsp[4], 0);
        EXPECT_EQ(std::string(r1.rsp.begin() + 11, r1.rsp.end()) + std::string(r2.rsp.begin() + 7, r2.rsp.end()),
                  data);
    });
}

TEST(FsDiag, PlainListsStatAndFreeSpace) {
    with_fs([] {
        ASSERT_EQ(efs_mkdir("/l", 0755), 0);
        ASSERT_EQ(efs_mkdir("/l/sub", 0755), 0);
        ASSERT_EQ(efs_put("/l/f1", "abc", 3, EFS_O_CREAT, 0644), 0);
        // Operation 2 lists only the subdirectory and operation 3 only the file, though both are
        // in /l. Names are given as full paths, from offset 7.
        const Answer dirs = send(plain(2).counted("/l").b);
        ASSERT_EQ(dirs.rsp[2], 0);
        EXPECT_EQ(dirs.rsp[3], 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&dirs.rsp[7])), "/l/sub");
        const Answer files = send(plain(3).counted("/l").b);
        EXPECT_EQ(files.rsp[3], 1);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&files.rsp[7])), "/l/f1");
        const Answer st = send(plain(7).counted("/l/f1").b);
        ASSERT_EQ(st.rsp.size(), 15u);
        EXPECT_EQ(u32at(st.rsp, 11), 3u);
        const Answer missing = send(plain(7).counted("/l/none").b);
        // A failed plain command answers just header and status, so the fields after offset 2 may
        // be read only when the status is 0.
        EXPECT_EQ(missing.rsp, (Bytes{89, 7, 6}));
        const Answer df = send(plain(12).b);
        ASSERT_EQ(df.rsp.size(), 7u);
        EXPECT_GT(u32at(df.rsp, 3), 0u);
        const Answer next = send(plain(11).u32(0).counted("/l").b);
        ASSERT_GT(next.rsp.size(), 24u);
        EXPECT_EQ(next.rsp[2], 0);
        // /l holds two names, yet number 1 is already past the end: the subdirectory and the file
        // are not both handed out.
        EXPECT_EQ(send(plain(11).u32(1).counted("/l").b).rsp[2], 28);
    });
}

TEST(FsDiag, WireErrorsAndPlainStatusTables) {
    // One file system error, the errno it becomes in subsystem answers, and its status in each of
    // the two plain tables.
    struct Row {
        int32_t e;
        uint32_t wire;
        uint8_t a, b;
    };
    // Errors from 1000 up lose the 1000 on the wire, as 1028 becomes 28, while 5, 6 and 305 have
    // values of their own. Unknown ones such as 77 pass unchanged. A status table without an entry
    // gives 1, and the tables differ: 1036 is 1 in A but 13 in B.
    const Row rows[] = {{5, 22, 11, 11},     {1001, 1, 12, 12}, {1002, 2, 8, 6},   {1006, 6, 7, 5},
                        {1028, 28, 24, 22},  {1036, 36, 1, 13}, {305, 34, 1, 1},   {6, 12, 1, 1},
                        {0x8000, 0x8000, 1, 19}, {1122, 122, 1, 1}, {77, 77, 1, 1}};
    for (const Row &r : rows) {
        EXPECT_EQ(fs_diag_errno(r.e), r.wire) << r.e;
        EXPECT_EQ(fs_diag_status(r.e, FS_DIAG_STATUS_A), r.a) << r.e;
        EXPECT_EQ(fs_diag_status(r.e, FS_DIAG_STATUS_B), r.b) << r.e;
    }
}

TEST(FsDiag, GoldenCopyAndImageJobsEndWithError1001AndGiveTheMarkerBack) {
    with_fs([] {
        EXPECT_EQ(efs_image_job_request("/", 5), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        // The task cannot run the job while this thread holds the sync lock:
        // the first request stays pending.
        fs_sync_lock();
        EXPECT_EQ(efs_image_job_request("/", EFS_IMAGE_JOB_GOLDEN), 0);
        // Only one job may be outstanding, whatever its kind, so the second request fails without
        // disturbing the first.
        EXPECT_EQ(efs_image_job_request("/", EFS_IMAGE_JOB_LIST0), -1);
        EXPECT_EQ(efs_errno, EFS_EALREADY);
        uint32_t state = 0;
        EXPECT_EQ(efs_image_job_status("/", &state), 0);
        EXPECT_EQ(state, EFS_IMAGE_JOB_RUNNING);
        fs_sync_unlock();
        // The number of polls is limited, so a job that never ends fails the test instead of
        // hanging it. The loop must stop at the first DONE, because that state is reported once
        // and the next query fails.
        for (int i = 0; i < 3000 && state != EFS_IMAGE_JOB_DONE; ++i) {
            zvrt_sleep(192000);
            efs_image_job_status("/", &state);
        }
        EXPECT_EQ(state, EFS_IMAGE_JOB_DONE);
        EXPECT_EQ(efs_image_job_status("/", &state), -1);
        EXPECT_EQ(efs_errno, EFS_EPERM);

        // Command 53: the marker is taken, the copy fails, the marker goes.
        EXPECT_FALSE(exists(kMarker));
        EXPECT_EQ(seq_errno_of(send(sub(53).u16(1).str("/").b)), 1u);
        EXPECT_FALSE(exists(kMarker));
        // With the marker there, 53 answers 1 without running the copy.
        ASSERT_EQ(efs_put(kMarker, "\1\0\0\0", 4, EFS_O_CREAT, 0444), 0);
        EXPECT_EQ(seq_errno_of(send(sub(53).u16(2).str("/").b)), 1u);
        EXPECT_TRUE(exists(kMarker));
        ASSERT_EQ(efs_unlink(kMarker), 0);

        // Command 57 with kind 2 is accepted; 58 then reports state 2, errno 1.
        const Answer job = send(sub(57).u16(3).u8(2).str("/").b);
        ASSERT_EQ(job.rsp.size(), 11u);
        EXPECT_EQ(job.rsp[6], 1);
        EXPECT_EQ(u32at(job.rsp, 7), 0u);
        Answer st;
        for (int i = 0; i < 3000; ++i) {
            // Each poll has a new sequence number; equal packets would be answered from the cache
            // and the state would never seem to change. The numbers end at 3003, well below the
            // 9000 used afterwards.
            st = send(sub(58).u16(uint16_t(4 + i)).str("/").b);
            if (st.rsp.size() == 11 && st.rsp[6] == 2) break;
            zvrt_sleep(192000);
        }
        ASSERT_EQ(st.rsp.size(), 11u);
        EXPECT_EQ(st.rsp[6], 2);
        EXPECT_EQ(u32at(st.rsp, 7), 1u);
        // The failed job gave the marker back: the host may ask again.
        EXPECT_FALSE(exists(kMarker));
        EXPECT_EQ(send(sub(57).u16(9000).u8(3).str("/").b).rsp[6], 1);
        // While the marker is there, a job is refused.
        EXPECT_TRUE(exists(kMarker));
        const Answer refused = send(sub(57).u16(9001).u8(2).str("/").b);
        EXPECT_EQ(refused.rsp[6], 0);
        EXPECT_EQ(u32at(refused.rsp, 7), 1u);
    });
}

TEST(FsDiag, StatMd5StatvfsAndSequencedCalls) {
    with_fs([] {
        ASSERT_EQ(efs_put("/m", "abc", 3, EFS_O_CREAT, 0644), 0);
        const Answer md5 = send(sub(43).u16(5).str("/m").b);
        // Header 4, sequence number 2, errno 4 and the 16 digest bytes from offset 10. The
        // expected value is the well-known MD5 of "abc".
        ASSERT_EQ(md5.rsp.size(), 26u);
        const uint8_t want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                  0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
        EXPECT_EQ(Bytes(md5.rsp.begin() + 10, md5.rsp.end()), Bytes(want, want + 16));
        const Answer st = send(sub(15).str("/m").b);
        ASSERT_EQ(st.rsp.size(), 32u);
        EXPECT_EQ(u32at(st.rsp, 12), 3u);
        const Answer none = send(sub(15).str("/none").b);
        EXPECT_EQ(errno_of(none), 2u);
        // A failed stat still has its full layout with zeros in it; an answer cut short would read
        // as 0xDEADBEEF here.
        EXPECT_EQ(u32at(none.rsp, 12), 0u);
        const Answer vfs = send(sub(19).str("/").b);
        ASSERT_EQ(vfs.rsp.size(), 48u);
        EXPECT_GT(u32at(vfs.rsp, 20), 0u);   // f_bsize
        EXPECT_EQ(send(sub(42).u16(1).str("/").b).rsp.size(), 86u);
        const Answer sync = send(sub(48).u16(2).str("/").b);
        ASSERT_EQ(sync.rsp.size(), 14u);
        EXPECT_EQ(u32at(sync.rsp, 10), 306u);
        // Truncates to a 32-bit length of 1; command 50 below does the same with a 64-bit length,
        // here 0.
        EXPECT_EQ(seq_errno_of(send(sub(40).u16(3).u32(1).str("/m").b)), 0u);
        EXPECT_EQ(read_file("/m"), "a");
        EXPECT_EQ(seq_errno_of(send(sub(50).u16(4).u64(0).str("/m").b)), 0u);
        EXPECT_EQ(read_file("/m"), "");
        EXPECT_EQ(send(sub(32).b).rsp.size(), 122u);
        EXPECT_EQ(send(sub(33).b).rsp.size(), 4u);
        EXPECT_EQ(seq_errno_of(send(sub(44).u16(1).str("/").b)), 1u);
        EXPECT_EQ(send(sub(47).u16(1).str("/").b).rsp.size(), 58u);
        EXPECT_EQ(errno_of(send(sub(20).u8(1).str("/m").b)), 22u);
    });
}

}  // namespace

namespace {

TEST(FsImageJob, AnImageIsRoundedToBlocksOf512AndOneMoreWhenItEndsOnOne) {
    fs_task_test::run({}, [] {
        const char *f1 = "/oem_1/home/oem_1_file_1";   // 24 characters: an entry of 6 + 25 + data
        EXPECT_EQ(efs_file_list_contains(f1, 1), 1);
        EXPECT_EQ(efs_file_list_contains(f1, 2), 0);
        EXPECT_EQ(efs_file_list_contains(f1, 3), 0);
        // Registration fails for list number 3 and for a list without any names.
        EXPECT_EQ(efs_file_list_register(3, 1, &f1), -1);
        EXPECT_EQ(efs_file_list_register(0, 0, &f1), -1);
        struct Case {
            uint32_t data;
            uint32_t length;
        };
        // The header takes 512 bytes and the entry 31 plus the data. With 481 the entry is 512,
        // the image ends exactly at 1024 and gets one block more: 1536. With 400 it ends at 943
        // and is rounded to 1024. With 482 it ends at 1025, which needs 1536.
        for (const Case &c : {Case{481, 1536}, Case{400, 1024}, Case{482, 1536}}) {
            const std::string data = fs_task_test::pattern(c.data, c.data);
            ASSERT_EQ(efs_put(f1, data.data(), c.data, EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
            // The fill of 0x11 tells bytes the builder never touched from those it sets to 0xFF.
            // The image starts at offset 100, so the checks also show that the space in front of
            // it is cleared.
            std::vector<uint8_t> region(4096 + 100, 0x11);
            const uint32_t n = efs_image_build(region.data(), uint32_t(region.size()), 100, 1, 9);
            EXPECT_EQ(n, c.length) << c.data;
            const uint8_t *img = region.data() + 100;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(img), 8), "FSGImage");
            // The signature is repeated in the last 8 bytes of the 512-byte header.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(img + 504), 8), "FSGImage");
            EXPECT_EQ(u32at(Bytes(img, img + 40), 8), 1u);    // version
            EXPECT_EQ(u32at(Bytes(img, img + 40), 12), 9u);   // generation
            EXPECT_EQ(u32at(Bytes(img, img + 40), 16), 1u);   // row
            EXPECT_EQ(u32at(Bytes(img, img + 40), 28), 1u);   // stored
            EXPECT_EQ(u32at(Bytes(img, img + 40), 32), 1u);   // the second file is missing
            EXPECT_EQ(img[36], 0xFF);
            EXPECT_EQ(region[0], 0xFF);                        // before the image
            // The first entry starts right after the header. Its name length, 25, includes the
            // NUL; the name follows the 6 fixed bytes at 518, and the data comes at 518 + 25 = 543
            // without padding.
            EXPECT_EQ(img[512] | img[513] << 8, 25);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(img + 518)), f1);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(img + 543), c.data), data);
        }
        // Too small a region: nothing.
        std::vector<uint8_t> small(600);
        // The header alone would fit into 600 bytes, but the file of 482 bytes needs 1536. The
        // result is 0, not the length of a partial image.
        EXPECT_EQ(efs_image_build(small.data(), uint32_t(small.size()), 0, 1, 0), 0u);
    });
}

}  // namespace
