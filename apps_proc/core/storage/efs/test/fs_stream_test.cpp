// Buffered streams and rollback files on the file system of a chip: a
// protected stream cut before its close leaves the file as it was at the
// next start, a file made by a cut transaction goes, a damaged rollback
// file is dropped; the read-ahead of a buffered stream, modes, seeks; the
// ring streams' buffer sizes, hand-off and round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "efs.h"
#include "efs_stream.h"
#include "efs_task.h"
#include "fs_rollback.h"
#include "fs_task_test_util.h"
#include "zv_power_cut.h"

namespace {

using fs_task_test::exists;
using fs_task_test::names;
using fs_task_test::pattern;
using fs_task_test::read_file;

// Writes a whole file in one call, creating it if needed. An ASSERT that fails here leaves this
// helper but not the calling test, which carries on with the failure recorded.
void put(const char *path, const std::string &data) {
    ASSERT_EQ(efs_put(path, data.data(), uint32_t(data.size()), EFS_O_CREAT | EFS_O_AUTODIR, 0644), 0);
}

// Overwrites bytes of an existing file through a descriptor of its own. The open neither creates
// nor truncates, so the rest of the file stays; the read-ahead test uses this to change a file
// behind an open stream's back.
void write_at(const char *path, uint32_t at, const std::string &data) {
    const int fd = efs_open(path, EFS_O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(efs_lseek(fd, int32_t(at), EFS_SEEK_SET), int32_t(at));
    ASSERT_EQ(efs_write(fd, data.data(), uint32_t(data.size())), int32_t(data.size()));
    efs_close(fd);
}

TEST(FsStream, AProtectedStreamCutBeforeItsCloseLeavesTheOldBytesAndSize) {
    zv_test::FlashImage image;
    // Both runs use the same image, so the second is the next start of the same chip and sees what
    // the first left on the flash.
    const fs_task_test::Options o = fs_task_test::on(image.path());
    const std::string before = pattern(3000, 7);
    fs_task_test::run(o, [&] {
        put("/r", before);
        put("/ring", before);
        // The u in the mode asks for a transaction: until the close, the stream's changes can be
        // undone from a rollback file.
        EFS_EFILE *f = efs_efopen("/r", "r+u");
        ASSERT_NE(f, nullptr);
        const std::string a(50, 'A'), b(50, 'B'), c(500, 'C');
        ASSERT_EQ(efs_efseek(f, 100, EFS_SEEK_SET), 0);
        ASSERT_EQ(efs_efwrite(a.data(), 1, 50, f), 50u);
        ASSERT_EQ(efs_efseek(f, 100, EFS_SEEK_SET), 0);
        // The same 50 bytes are written twice. An undo that restored the bytes from before the
        // second write would bring back the A's, so the replay has to end at the contents from
        // before the first one.
        ASSERT_EQ(efs_efwrite(b.data(), 1, 50, f), 50u);
        ASSERT_EQ(efs_efseek(f, 0, EFS_SEEK_END), 0);
        // Appending grows the file from 3000 to 3500 bytes, so the undo has to bring back the
        // length as well as the bytes.
        ASSERT_EQ(efs_efwrite(c.data(), 1, 500, f), 500u);
        EXPECT_EQ(efs_efflush(f), 0);
        // The ring stream does the same.
        EFS_FS_STREAM *r = efs_fs_fopen("/ring", "r+u");
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(efs_fs_fseek(r, 100, EFS_SEEK_SET), 0);
        ASSERT_EQ(efs_fs_fwrite(a.data(), 1, 50, r), 50u);
        ASSERT_EQ(efs_fs_fseek(r, 100, EFS_SEEK_SET), 0);
        ASSERT_EQ(efs_fs_fwrite(b.data(), 1, 50, r), 50u);
        ASSERT_EQ(efs_fs_fseek(r, 0, EFS_SEEK_END), 0);
        ASSERT_EQ(efs_fs_fwrite(c.data(), 1, 500, r), 500u);
        ASSERT_EQ(efs_fs_fseek(r, 0, EFS_SEEK_CUR), 0);   // drains the ring
        // A new file made under a transaction.
        EFS_EFILE *n = efs_efopen("/made", "wu");
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(efs_efwrite("new", 1, 3, n), 3u);
        // The changes are on the flash; the streams are never closed.
        std::string now = before;
        // The expected contents hold the B's at 100 to 149 and the 500 C's at the end. Checking
        // them here proves that there is something to undo at the next start.
        now.replace(100, 50, b);
        now += c;
        EXPECT_EQ(read_file("/r"), now);
        EXPECT_EQ(read_file("/ring"), now);
        EXPECT_TRUE(exists("/made"));
        // One rollback file for each of the three open transactions.
        EXPECT_EQ(names(FS_ROLLBACK_DIR).size(), 3u);
        // Pushes the changed files and their rollback files out to the flash. Without it the old
        // contents might come back just because the changes were never stored, and the test would
        // prove nothing.
        ASSERT_EQ(efs_sync("/"), 0);
    });
    // No replay is called here: the start-up itself has undone the cut transactions before this
    // body runs, and has removed their rollback files.
    fs_task_test::run(o, [&] {
        EXPECT_EQ(read_file("/r"), before);
        EXPECT_EQ(read_file("/ring"), before);
        EXPECT_FALSE(exists("/made"));
        EXPECT_TRUE(names(FS_ROLLBACK_DIR).empty());
    });
}

TEST(FsStream, AClosedStreamKeepsItsChangeAndLeavesNoRollbackFile) {
    fs_task_test::run({}, [] {
        put("/k", pattern(1000));
        EFS_EFILE *f = efs_efopen("/k", "r+u");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(efs_efwrite("xyz", 1, 3, f), 3u);
        // The close commits: it removes the rollback file, so the replay below finds nothing to
        // undo. A file left behind would make that replay put the old first three bytes back.
        EXPECT_EQ(efs_efclose(f), 0);
        std::string want = pattern(1000);
        want.replace(0, 3, "xyz");
        EXPECT_EQ(read_file("/k"), want);
        EXPECT_TRUE(names(FS_ROLLBACK_DIR).empty());
        EXPECT_EQ(fs_rollback_replay(), 0);
        EXPECT_EQ(read_file("/k"), want);
    });
}

TEST(FsStream, ATruncatingProtectedOpenKeepsTheOldBytesForTheReplay) {
    fs_task_test::run({}, [] {
        // Truncation would lose all 5000 bytes at once, so they must be saved before the open
        // returns, not at the first write.
        const std::string old = pattern(5000, 3);
        put("/t", old);
        EFS_EFILE *f = efs_efopen("/t", "wu");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_file("/t"), "");
        ASSERT_EQ(efs_efwrite("short", 1, 5, f), 5u);
        // As at the next start, with the stream cut.
        EXPECT_EQ(fs_rollback_replay(), 0);
        EXPECT_EQ(read_file("/t"), old);
    });
}

TEST(FsStream, ARollbackFileShorterThanItsHeaderIsRemovedTouchingNothing) {
    fs_task_test::run({}, [] {
        put("/victim", "keep me");
        // 39 bytes that begin like a header naming /victim.
        std::string damaged = "R/O/L/L/B/A/C/K/";
        // 16 bytes of magic plus 23 zeros make 39, one short of the 40-byte header.
        damaged += std::string(23, '\0');
        put(FS_ROLLBACK_DIR "/00000007.rbk", damaged);
        // A header with a wrong magic and a record: nothing restored either.
        std::string bad(40, '\0');
        // The magic is wrong in one letter, X for K. Byte 38 holds 7, the length of the path
        // appended after the header.
        bad.replace(0, 16, "R/O/L/L/B/A/C/X/");
        bad[38] = 7;
        bad += "/victim";
        put(FS_ROLLBACK_DIR "/00000008.rbk", bad);
        // Damaged files are not reported as an error: the replay returns 0, removes them and
        // leaves the file they name alone.
        EXPECT_EQ(fs_rollback_replay(), 0);
        EXPECT_EQ(read_file("/victim"), "keep me");
        EXPECT_TRUE(names(FS_ROLLBACK_DIR).empty());
        // A plain file where the directory belongs is replaced by it.
        ASSERT_EQ(efs_rmdir(FS_ROLLBACK_DIR), 0);
        put(FS_ROLLBACK_DIR, "x");
        EXPECT_EQ(fs_rollback_replay(), 0);
        EXPECT_EQ(efs_is_directory(FS_ROLLBACK_DIR), 1);
    });
}

TEST(FsStream, ModesOpenAsTheyShould) {
    fs_task_test::run({}, [] {
        put("/m", "0123456789");
        // The b is accepted and may stand before the plus.
        EFS_EFILE *f = efs_efopen("/m", "rb+");
        ASSERT_NE(f, nullptr);
        char b[4] = {};
        EXPECT_EQ(efs_efread(b, 1, 3, f), 3u);
        EXPECT_EQ(std::string(b, 3), "012");
        // The write follows the read with no seek between them. It must land at position 3, where
        // the caller stopped reading, so ab replaces the digits 3 and 4.
        EXPECT_EQ(efs_efwrite("ab", 1, 2, f), 2u);
        EXPECT_EQ(efs_efclose(f), 0);
        EXPECT_EQ(read_file("/m"), "012ab56789");

        EFS_EFILE *r = efs_efopen("/m", "r");
        ASSERT_NE(r, nullptr);
        // Zero items are written and the stream takes on an error state, which also stops the read
        // below although the mode allows reading.
        EXPECT_EQ(efs_efwrite("z", 1, 1, r), 0u);
        EXPECT_EQ(efs_errno, EFS_EBADF);
        EXPECT_EQ(efs_efread(b, 1, 1, r), 0u);   // the error stays until the close
        EXPECT_EQ(efs_efclose(r), 0);

        // A mode has to start with a known letter: empty text, an unknown letter and a leading
        // plus are each refused before any stream is handed out.
        for (const char *bad : {"", "x", "+r", "q+"}) {
            EXPECT_EQ(efs_efopen("/m", bad), nullptr) << bad;
            EXPECT_EQ(efs_errno, EFS_EINVAL) << bad;
        }
        EXPECT_EQ(efs_efopen("/m", nullptr), nullptr);
        EFS_EFILE *a = efs_efopen("/m", "a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(efs_efwrite("END", 1, 3, a), 3u);
        EXPECT_EQ(efs_efclose(a), 0);
        EXPECT_EQ(read_file("/m"), "012ab56789END");
        const int fd = efs_open("/m", EFS_O_RDONLY, 0);
        // A transaction can't be asked for on a descriptor that is already open. The refused call
        // doesn't take the descriptor over, so the test still closes it.
        EXPECT_EQ(efs_efdopen(fd, "ru"), nullptr);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        efs_close(fd);

        std::vector<EFS_EFILE *> all;
        for (uint32_t i = 0; i < EFS_EFILE_MAX; ++i) {
            EFS_EFILE *s = efs_efopen("/m", "r");
            // Leaves the loop at the first refusal, so that the error number checked below is the
            // one of that failed open.
            if (s == nullptr) break;
            all.push_back(s);
        }
        // The descriptors run out before the streams do.
        EXPECT_LT(all.size(), size_t(EFS_EFILE_MAX));
        EXPECT_EQ(efs_errno, EFS_EMFILE);
        for (EFS_EFILE *s : all) EXPECT_EQ(efs_efclose(s), 0);
    });
}

TEST(FsStream, ABufferedReadFillsTheBufferAndSeeksInsideItOnlyMoveTheCursor) {
    fs_task_test::run({}, [] {
        const std::string data = pattern(8192, 5);
        put("/b", data);
        EFS_EFILE *f = efs_efopen("/b", "r");
        ASSERT_NE(f, nullptr);
        std::vector<char> buf(512);
        // The buffer is the caller's memory and the stream keeps using it, so it has to live until
        // the close at the end of this body.
        ASSERT_EQ(efs_esetvbuf(f, buf.data(), EFS_IOFBF, 512), 0);
        char out[16];
        // Ten bytes are asked for, but the stream reads 512 from the file to fill its buffer.
        ASSERT_EQ(efs_efread(out, 1, 10, f), 10u);
        EXPECT_EQ(std::string(out, 10), data.substr(0, 10));
        // The file changes underneath: what the buffer read ahead stays.
        write_at("/b", 0, std::string(600, 'N'));
        ASSERT_EQ(efs_efread(out, 1, 10, f), 10u);
        EXPECT_EQ(std::string(out, 10), data.substr(10, 10));
        EXPECT_EQ(std::string(buf.data(), 512), data.substr(0, 512));
        // Position 2 lies inside the buffer, so the old bytes are returned and the file isn't read
        // again. The four bytes read then leave the position at 6.
        ASSERT_EQ(efs_efseek(f, 2, EFS_SEEK_SET), 0);
        ASSERT_EQ(efs_efread(out, 1, 4, f), 4u);
        EXPECT_EQ(std::string(out, 4), data.substr(2, 4));
        EXPECT_EQ(efs_eftell(f), 6);
        // Position 590 is outside the buffer, so this read goes to the file and gets its last ten
        // N's, 590 to 599.
        ASSERT_EQ(efs_efseek(f, 590, EFS_SEEK_SET), 0);
        ASSERT_EQ(efs_efread(out, 1, 10, f), 10u);
        EXPECT_EQ(std::string(out, 10), std::string(10, 'N'));
        // Three refused seeks: an unknown origin, a position before the start, and one at 2 to the
        // 33rd, beyond what 32 bits can hold.
        EXPECT_EQ(efs_efseek(f, 0, 7), -1);
        EXPECT_EQ(efs_efseek(f, -1, EFS_SEEK_SET), -1);
        EXPECT_EQ(efs_efseek64(f, int64_t(1) << 33, EFS_SEEK_SET), -1);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
        EXPECT_EQ(efs_efclose(f), 0);
    });
}

TEST(FsStream, BufferedWritesReachTheFileOnFlushAndClose) {
    fs_task_test::run({}, [] {
        EFS_EFILE *f = efs_efopen("/w", "w");
        ASSERT_NE(f, nullptr);
        std::vector<char> buf(256);
        ASSERT_EQ(efs_esetvbuf(f, buf.data(), EFS_IOFBF, 256), 0);
        const std::string data = pattern(1000, 9);
        // 100 bytes fit into the 256-byte buffer, so the file stays empty until more is written.
        ASSERT_EQ(efs_efwrite(data.data(), 1, 100, f), 100u);
        EXPECT_EQ(read_file("/w"), "");
        ASSERT_EQ(efs_efwrite(data.data() + 100, 1, 900, f), 900u);
        // A null stream flushes the open streams, this one among them.
        EXPECT_EQ(efs_efflush(nullptr), 0);
        EXPECT_EQ(read_file("/w"), data);
        // One item of four bytes: the result counts items, so it is 1, while the position moves on
        // by 4, from 1000 to 1004.
        ASSERT_EQ(efs_efwrite("tail", 4, 1, f), 1u);
        EXPECT_EQ(efs_eftell(f), 1004);
        EXPECT_EQ(efs_efclose(f), 0);
        EXPECT_EQ(read_file("/w"), data + "tail");
    });
}

TEST(FsStream, RingStreamsBufferSizesHandOffAndRoundTrip) {
    fs_task_test::run({}, [] {
        EFS_FS_STREAM *s = efs_fs_fopen("/ring", "w+");
        ASSERT_NE(s, nullptr);
        // Nothing has been written yet, so the free space equals the size of the whole ring. The
        // sizes below are derived from it.
        const uint32_t ring = efs_fs_free_space(s);
        EXPECT_GT(ring, 0u);
        // 3000 is not a power of two, and the other two are a size that is too large and one that
        // is too small. An eighth of the first ring is accepted afterwards.
        for (uint32_t bad : {3000u, 0x200000u, ring / 32}) {
            EXPECT_EQ(efs_fs_setvbuf(s, 0, nullptr, bad), -1) << bad;
            EXPECT_EQ(efs_errno, EFS_EINVAL) << bad;
        }
        ASSERT_EQ(efs_fs_setvbuf(s, 0, nullptr, ring / 8), 0);
        EXPECT_EQ(efs_fs_free_space(s), ring / 8);
        // More than the ring holds: drained as it fills.
        const std::string data = pattern(3 * ring / 8 + 123, 4);
        ASSERT_EQ(efs_fs_fwrite(data.data(), 1, uint32_t(data.size()), s), data.size());
        EXPECT_EQ(efs_fs_ftell(s), int32_t(data.size()));
        // The seek stands between writing and reading: what is still in the ring has to reach the
        // file before it can be read back.
        ASSERT_EQ(efs_fs_fseek(s, 0, EFS_SEEK_SET), 0);
        std::string back(data.size(), '\0');
        EXPECT_EQ(efs_fs_fread(back.data(), 1, uint32_t(back.size()), s), data.size());
        EXPECT_EQ(back, data);

        EFS_FS_STREAM *t = efs_fs_fopen("/ring2", "w");
        ASSERT_NE(t, nullptr);
        const zvrt_thread self = zvrt_thread_get_id();
        ASSERT_EQ(efs_fs_set_writer(s, self, 0x1, self, 0x2), 0);
        // One stream at a time can have a writer, so the second is refused until the first one's
        // is cleared. The same call then succeeds.
        EXPECT_EQ(efs_fs_set_writer(t, self, 0x4, self, 0x8), -1);
        EXPECT_EQ(efs_fs_clear_writer(s), 0);
        EXPECT_EQ(efs_fs_set_writer(t, self, 0x4, self, 0x8), 0);
        EXPECT_EQ(efs_fs_clear_writer(t), 0);
        char b;
        EXPECT_EQ(efs_fs_fread(&b, 1, 1, t), 0u);   // a write-only stream
        EXPECT_EQ(efs_errno, EFS_EBADF);
        EXPECT_EQ(efs_fs_fclose(t), 0);
        EXPECT_EQ(efs_fs_fclose(s), 0);
        EXPECT_EQ(read_file("/ring"), data);
        // Ring streams refuse append mode, although the buffered streams accept it.
        EXPECT_EQ(efs_fs_fopen("/ring", "a"), nullptr);
        EXPECT_EQ(efs_errno, EFS_EINVAL);
    });
}

}  // namespace

namespace {

// Shared by the test and the consumer thread. It lives on the test's stack, so the test must not
// leave before the thread has set its last flag; the flags are volatile so that both waiting loops
// read them afresh.
struct Consumer {
    EFS_FS_STREAM *stream;
    volatile bool stop;
    volatile bool stopped;
};

void consumer_entry(void *arg) {
    auto *c = static_cast<Consumer *>(arg);
    fs_os_signal *sig = efs_fs_stream_signal();
    while (!c->stop) {
        fs_osal_signal_wait(sig, 0x2);
        // Cleared before the drain, so a signal raised while draining stays set and causes another
        // pass. Clearing it afterwards could lose that signal and leave bytes in the ring.
        fs_osal_signal_clear(nullptr, sig, 0x2);
        // The flag is tested again after the wait, since the wake-up may have been the request to
        // stop.
        if (!c->stop) efs_fs_drain(c->stream);
    }
    // The thread's last access to the shared struct; after it the test may let the struct go.
    c->stopped = true;
}

TEST(FsStream, ASecondThreadWritesTheRingToFlashForItsProducer) {
    fs_task_test::run({}, [] {
        EFS_FS_STREAM *s = efs_fs_fopen("/handoff", "w");
        ASSERT_NE(s, nullptr);
        Consumer c{s, false, false};
        ASSERT_NE(zvrt_test::spawn("consumer", 150, consumer_entry, &c), nullptr);
        // This thread is the producer, woken by 0x1, and 0x2 is the bit the consumer waits for.
        ASSERT_EQ(efs_fs_set_writer(s, zvrt_thread_get_id(), 0x1, nullptr, 0x2), 0);
        const uint32_t ring = efs_fs_free_space(s);
        // More than three rings of data, so the writes can't all fit and the producer depends on
        // the consumer making room.
        const std::string data = pattern(3 * ring + 777, 11);
        // In pieces, as a log writer would.
        for (size_t at = 0; at < data.size(); at += 1000) {
            // Pieces of 1000 bytes, except that the last takes whatever is left.
            const uint32_t n = uint32_t(std::min<size_t>(1000, data.size() - at));
            ASSERT_EQ(efs_fs_fwrite(data.data() + at, 1, n, s), n);
        }
        EXPECT_EQ(efs_fs_clear_writer(s), 0);   // waits until the consumer emptied the ring
        EXPECT_EQ(efs_fs_free_space(s), ring);
        // Set before the signal, so that the woken thread already sees it and ends without
        // draining again.
        c.stop = true;
        fs_osal_signal_set(nullptr, efs_fs_stream_signal(), 0x2);
        // Bounded, so a stuck consumer fails the test and doesn't hang it. The clock runs at 19.2
        // million ticks a second, so each sleep is 10 ms and the limit 30 s.
        for (int i = 0; i < 3000 && !c.stopped; ++i) zvrt_sleep(192000);
        EXPECT_TRUE(c.stopped);
        // Closed once the consumer has ended, so no drain can still be using the stream.
        EXPECT_EQ(efs_fs_fclose(s), 0);
        EXPECT_EQ(read_file("/handoff"), data);
    });
}

}  // namespace
