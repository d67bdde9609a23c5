// The application file interface over the public file interface: its
// encodings, the suspend switch between threads, directory entries, and
// its module services through the service registry with a user module's
// memory. Built twice: over the file store in RAM and over the flash file
// system on the NAND model, started by its task.
#include "zvapi_fs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efs.h"
#include "zv_kernel_test.h"
#include "zv_rtos.h"
#include "zvapi_dispatch.h"
#include "zvrt_mem.h"
#include "zvrt_module_test.h"
#ifdef ZVAPI_FS_TEST_ON_FLASH
#include "zvapi_fs_flash_env.h"
// The suite names differ between the two builds, so a failing test's name tells which storage it
// ran on while the bodies stay the same.
#define ZVAPI_FS_SUITE ZvapiFsOnFlash
#define ZVAPI_FS_MODULE_SUITE ZvapiFsModuleOnFlash
#else
#include "zvapi_fs_test_env.h"
#define ZVAPI_FS_SUITE ZvapiFs
#define ZVAPI_FS_MODULE_SUITE ZvapiFsModule
#endif

namespace {

using zvrt_module_test::Module;

// Gives each test an empty file system and a fresh lock, so nothing suspended or stored carries
// over from an earlier one. The bodies are void lambdas: a failed ASSERT_ returns from the
// innermost lambda only.
template <typename F>
void in_kernel(F f) {
    zvapi_fs_test::with_file_system([&] { f(); });
}

// A module of the memory-map fixture, the registry bound.
template <typename F>
void as_module(F f) {
    // The memory map comes up before the module that lives in it, and the module object stays
    // alive until f returns. Tests reach its memory through the static Module::at, get and put, so
    // those calls belong inside f.
    in_kernel([&] {
        zvapi_fs_test::memory_map_up();
        zvapi_dispatch_init();
        Module module;
        f();
    });
}

// A listing's "." and ".." entries, which the flash file system gives.
bool is_dot(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Test pattern of n bytes. The i >> 8 term breaks the repetition that i * 13 alone has every 256
// bytes: with seed 1, byte 0 is 1 and byte 256 is 2, so a block copied to the wrong place shows
// up. A shorter pattern with the same seed is a prefix of a longer one, which the truncation check
// relies on.
std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 13 + seed + (i >> 8));
    return v;
}

// Replaces the file's contents and returns the count that the write stored. EXPECT_ is used since
// ASSERT_ cannot return from a function with a result. Open, write and close are all guarded
// calls, so this works only while access is not suspended.
int32_t write_file(const char *path, const std::vector<uint8_t> &data) {
    int32_t fd = -1, n = 0;
    EXPECT_EQ(zvapi_FS_Open(path, ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT | ZVAPI_FS_O_TRUNC, &fd), 0);
    EXPECT_EQ(zvapi_FS_Write(fd, data.data(), uint32_t(data.size()), &n), 0);
    EXPECT_EQ(zvapi_FS_Close(fd), 0);
    return n;
}

// Reads the file with a single call, so contents beyond 20,000 bytes would be cut off.
std::vector<uint8_t> read_file(const char *path) {
    int32_t fd = -1, n = 0;
    std::vector<uint8_t> v(20000);
    EXPECT_EQ(zvapi_FS_Open(path, 0, &fd), 0);
    EXPECT_EQ(zvapi_FS_Read(fd, v.data(), uint32_t(v.size()), &n), 0);
    EXPECT_EQ(zvapi_FS_Close(fd), 0);
    // A failed read stores -1 as its count; cast to size_t that would be a huge size, so anything
    // not positive gives an empty vector.
    v.resize(n > 0 ? size_t(n) : 0);
    return v;
}

// ---- encodings ---------------------------------------------------------------

TEST(ZVAPI_FS_SUITE, FlagsPermissionsAndErrorNumbersMapAsTheInterfaceDefinesThem) {
    // Raw numbers instead of the ZVAPI_FS_O_ names pin the encoding itself. 0x00 and 0x01 both
    // mean read-only, and the bits in 0xFF80 have no counterpart and are dropped.
    const struct {
        uint32_t flags, open;
    } flags[] = {
        {0x02 | 0x08 | 0x20, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC},
        {0x00, EFS_O_RDONLY},
        {0x01, EFS_O_RDONLY},
        {0x04 | 0x40, EFS_O_RDWR | EFS_O_APPEND},
        {0x08 | 0x10, EFS_O_CREAT | EFS_O_EXCL},
        {0xFF80, 0},
    };
    for (const auto &c : flags) EXPECT_EQ(zvapi_FS_open_flags(c.flags), c.open) << c.flags;
    // The nine access bits run in the opposite order to the octal mode: bit i becomes 0400 >> i,
    // so 0x001 gives 0400, 0x100 gives 0001 and 0x007 gives 0700. Bits 9, 10 and 11 become 04000,
    // 02000 and 01000; bits 12 to 15 are dropped.
    const struct {
        uint32_t permissions, mode;
    } modes[] = {
        {0x1FF, 0777}, {0x800, 01000}, {0x1FF | 0x800, 01777}, {0x200, 04000}, {0x400, 02000},
        {0x001, 0400}, {0x100, 0001},  {0x007, 0700},          {0xF000, 0},
    };
    for (const auto &c : modes) EXPECT_EQ(zvapi_FS_mode(c.permissions), c.mode) << c.permissions;
    // Error numbers without a code of their own share -150020. 1003 lies between the mapped 1002
    // and 1006, which shows that single numbers are mapped and not ranges.
    const struct {
        int32_t error;
        zvapi_FS_status code;
    } errors[] = {
        {0, 0},           {4, -150015},     {5, -2},          {6, -3},          {1001, -150001},
        {1002, -7},       {1006, -12},      {1009, -150002},  {1013, -150003},  {1016, -6},
        {1018, -150004},  {1019, -150005},  {1020, -150006},  {1021, -150007},  {1024, -150008},
        {1026, -150009},  {1028, -150010},  {1029, -150011},  {1036, -150012},  {1039, -150013},
        {1040, -150014},  {1110, -9},       {1116, -150016},  {1122, -150017},  {0x8000, -150018},
        {305, -150020},   {-1, -150020},    {1003, -150020},
    };
    for (const auto &c : errors) EXPECT_EQ(zvapi_FS_status_of(c.error), c.code) << c.error;
}

TEST(ZVAPI_FS_SUITE, OpenWriteOnlyCreateTruncateMakesMode666AndEmptiesTheFile) {
    in_kernel([] {
        ASSERT_EQ(write_file("/f", bytes(100, 1)), 100);
        int32_t fd = -1;
        ASSERT_EQ(zvapi_FS_Open("/f", 0x02 | 0x08 | 0x20, &fd), 0);
        efs_stat_info st{};
        // The size is taken through the open handle before anything is written, so it is the open
        // itself that emptied the 100 bytes.
        ASSERT_EQ(zvapi_FS_Stat_With_Handle(fd, &st), 0);
        EXPECT_EQ(st.st_size, 0u);
        // Write-only: a read is refused (EBADF).
        int32_t n = 7;
        uint8_t b[4];
        EXPECT_EQ(zvapi_FS_Read(fd, b, 4, &n), -150002);
        // n was 7 before the call: a failed read overwrites the count with -1.
        EXPECT_EQ(n, -1);
        EXPECT_EQ(zvapi_FS_Close(fd), 0);
        ASSERT_EQ(zvapi_FS_Open("/new", 0x02 | 0x08 | 0x20, &fd), 0);
        ASSERT_EQ(zvapi_FS_Stat("/new", &st), 0);
        // The open call takes no permissions, so a file it creates gets a fixed mode, 0666.
        EXPECT_EQ(st.st_mode, EFS_S_IFREG | 0666);
        EXPECT_EQ(zvapi_FS_Close(fd), 0);
        // A missing file without create: -7, and the handle holds -1.
        fd = 5;
        EXPECT_EQ(zvapi_FS_Open("/none", 0, &fd), -7);
        EXPECT_EQ(fd, -1);
        // The last error is reported as the interface's mapped code, not as the file system's own
        // number.
        EXPECT_EQ(zvapi_FS_Last_Error(), -7);
        EXPECT_EQ(zvapi_FS_Open("/f", 0, nullptr), -2);
    });
}

TEST(ZVAPI_FS_SUITE, DirectoriesTakeTheMappedPermissionsAndSeekOriginsAreChecked) {
    in_kernel([] {
        efs_stat_info st{};
        ASSERT_EQ(zvapi_FS_Mk_Dir("/d", 0x1FF), 0);
        ASSERT_EQ(zvapi_FS_Stat("/d", &st), 0);
        // 0x1FF sets all nine access bits, hence 0777; below, 0x800 alone gives 01000 with no
        // access bits.
        EXPECT_EQ(st.st_mode, EFS_S_IFDIR | 0777);
        ASSERT_EQ(zvapi_FS_Mk_Dir("/s", 0x800), 0);
        ASSERT_EQ(zvapi_FS_Stat("/s", &st), 0);
        EXPECT_EQ(st.st_mode, EFS_S_IFDIR | 01000);
        EXPECT_EQ(zvapi_FS_Mk_Dir("/d", 0x1FF), -12);   // exists
        EXPECT_EQ(zvapi_FS_Rm_Dir("/s"), 0);
        EXPECT_EQ(zvapi_FS_Stat("/s", &st), -7);
        ASSERT_EQ(write_file("/d/f", bytes(50, 2)), 50);
        EXPECT_EQ(zvapi_FS_Rm_Dir("/d"), -150013);       // not empty
        EXPECT_EQ(zvapi_FS_Rename("/d/f", "/d/g"), 0);
        EXPECT_EQ(read_file("/d/g"), bytes(50, 2));
        EXPECT_EQ(zvapi_FS_Truncate("/d/g", 10), 0);
        EXPECT_EQ(read_file("/d/g"), bytes(10, 2));
        int32_t fd = -1;
        ASSERT_EQ(zvapi_FS_Open("/d/g", 0, &fd), 0);
        int64_t pos = 99;
        // An origin the interface does not accept is refused with the position left as it was, 99.
        // Compare the negative target further down, which has the same result code but stores -1.
        EXPECT_EQ(zvapi_FS_Seek(fd, 0, 0x06, &pos), -2);
        EXPECT_EQ(pos, 99);
        // The file is 10 bytes long after the truncation: 3 back from the end is 7, 2 further is
        // 9, and 4 from the start is 4 wherever the position was.
        EXPECT_EQ(zvapi_FS_Seek(fd, -3, ZVAPI_FS_SEEK_END, &pos), 0);
        EXPECT_EQ(pos, 7);
        EXPECT_EQ(zvapi_FS_Seek(fd, 2, ZVAPI_FS_SEEK_CUR, &pos), 0);
        EXPECT_EQ(pos, 9);
        EXPECT_EQ(zvapi_FS_Seek(fd, 4, ZVAPI_FS_SEEK_SET, &pos), 0);
        EXPECT_EQ(pos, 4);
        EXPECT_EQ(zvapi_FS_Seek(fd, -5, ZVAPI_FS_SEEK_SET, &pos), -2);
        EXPECT_EQ(pos, -1);
        EXPECT_EQ(zvapi_FS_Seek(fd, 0, 0, nullptr), -2);
        efs_statvfs_info vfs{};
        EXPECT_EQ(zvapi_FS_Statvfs("/", &vfs), 0);
        EXPECT_GT(vfs.f_bsize, 0u);
        EXPECT_EQ(zvapi_FS_Close(fd), 0);
        // The handle is dead after the first close, so the second one gets the bad-handle code
        // -150002.
        EXPECT_EQ(zvapi_FS_Close(fd), -150002);
        EXPECT_EQ(zvapi_FS_Unlink("/d/g"), 0);
        EXPECT_EQ(zvapi_FS_Unlink("/d/g"), -7);
    });
}

// ---- directory entries -----------------------------------------------------------

TEST(ZVAPI_FS_SUITE, IterationEndsWithZeroAnAllZeroRecordAndTheErrorNumberUnchanged) {
    in_kernel([] {
        ASSERT_EQ(zvapi_FS_Mk_Dir("/list", 0x1FF), 0);
        ASSERT_EQ(write_file("/list/one", bytes(3, 3)), 3);
        zvapi_FS_Iter_Handle it = nullptr;
        ASSERT_EQ(zvapi_FS_Iter_Open("/list", &it), 0);
        ASSERT_NE(it, nullptr);
        // An error number left by an earlier call.
        efs_stat_info st{};
        // This failure sets the error number to EFS_ENOENT. The checks below expect it to survive
        // both a delivered entry and the end of the listing, so a caller must not take a nonzero
        // error number for a failed iteration.
        ASSERT_EQ(zvapi_FS_Stat("/missing", &st), -7);
        zvapi_FS_Dir_Entry e;
        // The fill before each call exposes bytes the call leaves unwritten. The loop also stops
        // at the end of a listing, since the empty name there is not a dot entry.
        do {
            std::memset(&e, 0xEE, sizeof e);
            ASSERT_EQ(zvapi_FS_Iter_Next(it, &e), 0);
        } while (is_dot(e.name));
        EXPECT_STREQ(e.name, "one");
        EXPECT_EQ(e.stat_mask, 0u);
        EXPECT_EQ(e.name[sizeof e.name - 1], 0);
        EXPECT_EQ(efs_errno, EFS_ENOENT);
        std::memset(&e, 0xEE, sizeof e);
        ASSERT_EQ(zvapi_FS_Iter_Next(it, &e), 0);
        // Both an entry and the end return 0, so the zeroed record is what marks the end. The
        // comparison covers the whole record, where any 0xEE left over would fail it.
        const zvapi_FS_Dir_Entry zero{};
        EXPECT_EQ(0, std::memcmp(&e, &zero, sizeof e));
        EXPECT_EQ(efs_errno, EFS_ENOENT);
        EXPECT_EQ(zvapi_FS_Iter_Next(it, nullptr), -2);
        EXPECT_EQ(zvapi_FS_Iter_Close(it), 0);
        // A closed iterator: an error, and its code.
        EXPECT_EQ(zvapi_FS_Iter_Next(it, &e), -2);
        EXPECT_EQ(zvapi_FS_Iter_Close(nullptr), -2);
        EXPECT_EQ(zvapi_FS_Iter_Open("/list/one", &it), -150006);   // not a directory
        EXPECT_EQ(zvapi_FS_Iter_Open("/list", nullptr), -2);
    });
}

// ---- the suspend switch ----------------------------------------------------------

TEST(ZVAPI_FS_SUITE, WhileSuspendedWritesAreRefusedAtOnceAndReadsGoOn) {
    in_kernel([] {
        ASSERT_EQ(write_file("/s", bytes(20, 4)), 20);
        int32_t fd = -1;
        ASSERT_EQ(zvapi_FS_Open("/s", ZVAPI_FS_O_RDWR, &fd), 0);
        EXPECT_EQ(zvapi_FS_is_suspended(), 0u);
        // Sets the suspended bit and takes the mutex on this thread. A ThreadX mutex can be taken
        // again by its owner, so what refuses this thread's own writes below is the bit, not the
        // lock.
        ASSERT_EQ(zvapi_FS_suspend(), 0u);
        EXPECT_EQ(zvapi_FS_is_suspended(), 1u);
        // A second suspend does not wait for the lock this thread holds.
        EXPECT_EQ(zvapi_FS_suspend(), 0u);
        int32_t n = 77;
        // A refused write returns before it touches the count, so n stays 77, unlike the -1 of a
        // failed read.
        EXPECT_EQ(zvapi_FS_Write(fd, "x", 1, &n), ZVAPI_FS_SUSPENDED);
        EXPECT_EQ(n, 77);
        // Close is a guarded call too: the handle stays open through the suspension, which the
        // read below depends on, and has to be closed after the resume.
        for (zvapi_FS_status s : {zvapi_FS_Unlink("/s"), zvapi_FS_Mk_Dir("/m", 0x1FF), zvapi_FS_Close(fd),
                                  zvapi_FS_Rename("/s", "/t"), zvapi_FS_Truncate("/s", 0)})
            EXPECT_EQ(s, ZVAPI_FS_SUSPENDED);
        std::vector<uint8_t> b(20);
        EXPECT_EQ(zvapi_FS_Read(fd, b.data(), 20, &n), 0);
        EXPECT_EQ(n, 20);
        EXPECT_EQ(b, bytes(20, 4));
        efs_stat_info st{};
        EXPECT_EQ(zvapi_FS_Stat("/s", &st), 0);
        EXPECT_EQ(st.st_size, 20u);
        // Suspending does not nest. The second suspend found the bit set and took no lock, so one
        // resume releases everything; the next finds the bit clear and returns 0 without touching
        // the mutex.
        EXPECT_EQ(zvapi_FS_resume(), 0u);
        EXPECT_EQ(zvapi_FS_resume(), 0u);   // not suspended
        EXPECT_EQ(zvapi_FS_Write(fd, "x", 1, &n), 0);
        EXPECT_EQ(n, 1);
        EXPECT_EQ(zvapi_FS_Close(fd), 0);
    });
}

// What the second thread and the test share. stage is 0 until the suspend returns, 1 while that
// thread holds the lock and 2 once it has resumed; result starts at 99 so that the 0 seen later
// must come from the suspend.
struct Suspender {
    TX_THREAD thread;
    TX_SEMAPHORE go_on;
    uint8_t stack[8192];
    volatile int stage = 0;
    uint32_t result = 99;
};
// The thread's entry is a lambda without captures, as a plain function pointer requires, so it
// finds its data through this pointer.
Suspender *g_suspender;

// Every step relies on priorities instead of delays: in ThreadX a lower number is more urgent, so
// the suspender runs as soon as it is ready, and this thread goes on only when the suspender
// blocks or ends.
TEST(ZVAPI_FS_SUITE, SuspendWaitsForAGuardedCallAlreadyUnderWay) {
    in_kernel([] {
        // Static storage keeps the 8 KB stack off this thread's own stack. It is initialised only
        // once, so stage is set again for a repeated run.
        static Suspender s;
        s.stage = 0;
        g_suspender = &s;
        tx_semaphore_create(&s.go_on, "go on", 0);
        // This thread is inside a guarded call.
        ASSERT_EQ(zvapi_FS_enter(), 0u);
        // A more urgent thread suspends: it waits for the call to finish.
        tx_thread_create(
            &s.thread, "suspender",
            [](uint32_t) {
                Suspender &t = *g_suspender;
                // Sets the bit first and then blocks on the mutex the test thread holds. New calls
                // are therefore turned away while the one under way can still finish.
                t.result = zvapi_FS_suspend();
                t.stage = 1;
                // The lock has to be released by the thread that took it, so the suspender parks
                // here and does the resume itself.
                tx_semaphore_get(&t.go_on, TX_WAIT_FOREVER);
                zvapi_FS_resume();
                t.stage = 2;
            },
            0, s.stack, sizeof s.stack, zv_test::kBodyPriority - 5, zv_test::kBodyPriority - 5,
            TX_NO_TIME_SLICE, TX_AUTO_START);
        // The suspender has already run up to the mutex by now; 0 means it is still waiting inside
        // the suspend.
        EXPECT_EQ(s.stage, 0);
        // New guarded calls are refused already.
        EXPECT_EQ(zvapi_FS_is_suspended(), 1u);
        EXPECT_EQ(zvapi_FS_Mk_Dir("/x", 0x1FF), ZVAPI_FS_SUSPENDED);
        zvapi_FS_leave();
        // The suspender took the lock as the call left.
        EXPECT_EQ(s.stage, 1);
        EXPECT_EQ(s.result, 0u);
        // The refusal has to come without waiting. If this queued on the mutex the test would
        // hang, as the put that lets the suspender resume comes later on this same thread.
        EXPECT_EQ(zvapi_FS_enter(), 1u);
        EXPECT_EQ(zvapi_FS_Mk_Dir("/x", 0x1FF), ZVAPI_FS_SUSPENDED);
        tx_semaphore_put(&s.go_on);
        EXPECT_EQ(s.stage, 2);
        // Success also shows that neither refused call made the directory; otherwise this would
        // answer -12, exists.
        EXPECT_EQ(zvapi_FS_Mk_Dir("/x", 0x1FF), 0);
        // ThreadX deletes only threads that have completed or been terminated, so the terminate
        // comes first.
        tx_thread_terminate(&s.thread);
        tx_thread_delete(&s.thread);
    });
}

// ---- module services -------------------------------------------------------------

constexpr uint32_t kData = zvrt_module_test::kData, kDataEnd = zvrt_module_test::kDataEnd;
// Scratch places in the module's data. kOut lies only 0x100 bytes after kPath, so a longer path
// runs into it.
constexpr uint32_t kPath = kData + 0x100, kOut = kData + 0x200, kBuf = kData + 0x1000;

void put_string(uint32_t va, const std::string &s) { std::memcpy(Module::at(va), s.c_str(), s.size() + 1); }

// A module's request by number through the registry: its first two words
// and the argument block's first words.
int32_t module_call(uint32_t id, uint32_t w0 = 0, uint32_t w1 = 0, std::initializer_list<uint32_t> args = {}) {
    // Words not given stay 0. The arguments are copied without a bound check, so a caller must
    // pass at most ZVAPI_ARG_WORDS of them.
    uint32_t block[ZVAPI_ARG_WORDS] = {};
    size_t i = 0;
    for (uint32_t a : args) block[i++] = a;
    // The registry takes an index counted from its first service number, not the number itself.
    return zvapi_dispatch_call(id - ZVAPI_DISPATCH_FIRST_ID, w0, w1, block);
}

TEST(ZVAPI_FS_MODULE_SUITE, AModuleOpensWritesAndReadsAFileBackByServiceNumber) {
    as_module([] {
        put_string(kPath, "/mod.bin");
        Module::put(kOut, int32_t(-5));
        ASSERT_EQ(module_call(ZVAPI_FS_OPEN, kPath, 0x02 | 0x08 | 0x20, {kOut}), 0);
        const int32_t fd = Module::get<int32_t>(kOut);
        ASSERT_GE(fd, 0);
        // 3,000 bytes: more than one chunk of the kernel's copy.
        const auto data = bytes(3000, 5);
        std::memcpy(Module::at(kBuf), data.data(), data.size());
        ASSERT_EQ(module_call(ZVAPI_FS_WRITE, uint32_t(fd), kBuf, {3000, kOut}), 0);
        EXPECT_EQ(Module::get<int32_t>(kOut), 3000);
        ASSERT_EQ(module_call(ZVAPI_FS_CLOSE, uint32_t(fd)), 0);
        // Stat through the module: the size.
        ASSERT_EQ(module_call(ZVAPI_FS_STAT, kPath, kOut), 0);
        EXPECT_EQ(Module::get<efs_stat_info>(kOut).st_size, 3000u);
        ASSERT_EQ(module_call(ZVAPI_FS_OPEN_WITH_MODE, kPath, 0, {0x1FF, kOut}), 0);
        const int32_t rfd = Module::get<int32_t>(kOut);
        // Clears the bytes the write was made from, so that the comparison sees only what the read
        // delivered. The read asks for 4,000 bytes and gets the 3,000 there are.
        std::memset(Module::at(kBuf), 0, 4000);
        ASSERT_EQ(module_call(ZVAPI_FS_READ, uint32_t(rfd), kBuf, {4000, kOut}), 0);
        EXPECT_EQ(Module::get<int32_t>(kOut), 3000);
        EXPECT_EQ(std::vector<uint8_t>(Module::at(kBuf), Module::at(kBuf) + 3000), data);
        // Seek: the position as 64 bits.
        Module::put(kOut, int64_t(-9));
        // The -9 put before fills the upper word with ones, so a store of only 32 bits would not
        // read back as 100.
        ASSERT_EQ(module_call(ZVAPI_FS_SEEK, uint32_t(rfd), 100, {ZVAPI_FS_SEEK_SET, kOut}), 0);
        EXPECT_EQ(Module::get<int64_t>(kOut), 100);
        ASSERT_EQ(module_call(ZVAPI_FS_STAT_WITH_HANDLE, uint32_t(rfd), kOut), 0);
        EXPECT_EQ(Module::get<efs_stat_info>(kOut).st_size, 3000u);
        ASSERT_EQ(module_call(ZVAPI_FS_CLOSE, uint32_t(rfd)), 0);
        EXPECT_EQ(module_call(ZVAPI_FS_CLOSE, uint32_t(rfd)), -150002);
        EXPECT_EQ(module_call(ZVAPI_FS_LAST_ERROR), -150002);
        // Names.
        put_string(kPath + 0x40, "/dir");
        EXPECT_EQ(module_call(ZVAPI_FS_MK_DIR, kPath + 0x40, 0x1FF), 0);
        put_string(kPath + 0x80, "/dir/moved.bin");
        EXPECT_EQ(module_call(ZVAPI_FS_RENAME, kPath, kPath + 0x80), 0);
        EXPECT_EQ(module_call(ZVAPI_FS_TRUNCATE, kPath + 0x80, 10), 0);
        ASSERT_EQ(module_call(ZVAPI_FS_STATVFS, kPath + 0x40, kOut), 0);
        EXPECT_GT(Module::get<efs_statvfs_info>(kOut).f_bsize, 0u);
        EXPECT_EQ(module_call(ZVAPI_FS_UNLINK, kPath + 0x80), 0);
        // Succeeds only because the unlink before it emptied the directory.
        EXPECT_EQ(module_call(ZVAPI_FS_RM_DIR, kPath + 0x40), 0);
        EXPECT_EQ(module_call(ZVAPI_FS_UNLINK, kPath + 0x80), -7);
    });
}

TEST(ZVAPI_FS_MODULE_SUITE, UnusedAndUnknownNumbersAnswerNotSupportedAndUnknown) {
    as_module([] {
        for (uint32_t id : {65850u, 65851u, 65852u}) EXPECT_EQ(module_call(id, kPath, kOut), -8) << id;
        for (uint32_t id : {65854u, 65900u, 65935u}) EXPECT_EQ(module_call(id, kPath, kOut), -150019) << id;
    });
}

TEST(ZVAPI_FS_MODULE_SUITE, RangesPastTheModuleKernelAddressesAndUnendedPathsAreRefusedTouchingNothing) {
    as_module([] {
        const auto data = bytes(200, 6);
        ASSERT_EQ(write_file("/k", data), 200);
        int32_t kfd = -1;
        // Opened for both directions, so that the bad addresses are the only reason for the reads
        // and writes below to fail.
        ASSERT_EQ(zvapi_FS_Open("/k", ZVAPI_FS_O_RDWR, &kfd), 0);
        Module::put(kOut, int32_t(0x11223344));
        // kDataEnd is the address of the module's last byte, not the one after it: 100 bytes from
        // kDataEnd - 99 just fit and 101 do not.
        std::memset(Module::at(kDataEnd - 99), 0x5A, 100);
        const uint32_t kernel = zvrt_module_test::kKernelData;
        // Buffers: past the module's end, a kernel address, a wrap, none.
        const struct {
            uint32_t buf, count, out;
        } bad[] = {
            {kDataEnd - 99, 101, kOut},   {kDataEnd - 99, 0x10000, kOut}, {kernel, 16, kOut},
            {0xFFFFFFF0u, 0x20, kOut},     {0, 16, kOut},                 {kBuf, 16, kernel},
            {kBuf, 16, kDataEnd - 2},      {kBuf, 16, 0},
        };
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a check of the end address alone would
        // miss it. The last three rows have a good buffer and a bad place for the count, which
        // must be found before any data moves: four bytes from kDataEnd - 2 end one past the
        // module.
        for (const auto &b : bad) {
            for (uint32_t id : {ZVAPI_FS_READ, ZVAPI_FS_WRITE})
                EXPECT_EQ(module_call(id, uint32_t(kfd), b.buf, {b.count, b.out}), -2) << id << " " << b.buf;
        }
        // Nothing read, written or stored.
        EXPECT_EQ(Module::get<int32_t>(kOut), 0x11223344);
        EXPECT_EQ(Module::at(kDataEnd - 99)[0], 0x5A);
        EXPECT_EQ(Module::at(kDataEnd)[0], 0x5A);
        int64_t pos = -1;
        // A seek by 0 reports where the handle stands. Position 0 shows that no refused call
        // reached the file, even for a moment.
        EXPECT_EQ(zvapi_FS_Seek(kfd, 0, ZVAPI_FS_SEEK_CUR, &pos), 0);
        EXPECT_EQ(pos, 0);
        EXPECT_EQ(read_file("/k"), data);
        // A buffer that ends exactly at the module's end is fine.
        ASSERT_EQ(module_call(ZVAPI_FS_READ, uint32_t(kfd), kDataEnd - 99, {100, kOut}), 0);
        EXPECT_EQ(Module::get<int32_t>(kOut), 100);
        EXPECT_EQ(0, std::memcmp(Module::at(kDataEnd - 99), data.data(), 100));
        EXPECT_EQ(zvapi_FS_Close(kfd), 0);

        // Paths: no NUL within 257 bytes, one past the end, a kernel address.
        std::memset(Module::at(kPath), 'a', 300);
        EXPECT_EQ(module_call(ZVAPI_FS_OPEN, kPath, 0x02 | 0x08, {kOut}), -2);
        // This byte is also the first one of kOut, so the handle the next open stores can
        // overwrite the NUL; the path is put afresh before kPath is used again.
        Module::at(kPath)[256] = 0;   // 256 characters and the NUL
        // -7 and not -2: the longest path passes the check and the file system then finds no such
        // file.
        EXPECT_EQ(module_call(ZVAPI_FS_OPEN, kPath, 0, {kOut}), -7);
        // The module's last byte is a character without a NUL after it, so the path would go on
        // outside the module.
        Module::at(kDataEnd)[0] = 'z';
        EXPECT_EQ(module_call(ZVAPI_FS_UNLINK, kDataEnd), -2);
        put_string(kDataEnd - 2, "/k");   // ends on the module's last byte
        EXPECT_EQ(module_call(ZVAPI_FS_STAT, kDataEnd - 2, kOut), 0);
        EXPECT_EQ(module_call(ZVAPI_FS_UNLINK, kernel), -2);
        // The first path is good, so the second must be checked before the rename starts.
        EXPECT_EQ(module_call(ZVAPI_FS_RENAME, kDataEnd - 2, kernel), -2);
        // Out records that do not fit: nothing is stored.
        put_string(kPath, "/k");
        EXPECT_EQ(module_call(ZVAPI_FS_STAT, kPath, kDataEnd - 20), -2);
        EXPECT_EQ(module_call(ZVAPI_FS_STATVFS, kPath, kernel), -2);
        // Four bytes remain from kDataEnd - 3, enough for a 32-bit value but not for the 64-bit
        // position.
        EXPECT_EQ(module_call(ZVAPI_FS_SEEK, 0, 0, {0, kDataEnd - 3}), -2);
        // An open whose handle cannot be stored creates nothing.
        put_string(kPath, "/not-made");
        // Only two bytes remain for the four-byte handle. The place has to be checked before the
        // open, or the file would exist although the call failed.
        EXPECT_EQ(module_call(ZVAPI_FS_OPEN, kPath, 0x02 | 0x08, {kDataEnd - 1}), -2);
        efs_stat_info st{};
        EXPECT_EQ(zvapi_FS_Stat("/not-made", &st), -7);
        EXPECT_EQ(read_file("/k"), data);
    });
}

TEST(ZVAPI_FS_MODULE_SUITE, AModuleWriteWhileSuspendedIsRefused) {
    as_module([] {
        put_string(kPath, "/w");
        ASSERT_EQ(module_call(ZVAPI_FS_OPEN, kPath, 0x04 | 0x08, {kOut}), 0);
        const int32_t fd = Module::get<int32_t>(kOut);
        // Suspended directly on the thread that also makes the module's calls; the module services
        // go through the same switch.
        ASSERT_EQ(zvapi_FS_suspend(), 0u);
        EXPECT_EQ(module_call(ZVAPI_FS_WRITE, uint32_t(fd), kBuf, {10, kOut}), ZVAPI_FS_SUSPENDED);
        // Opening is guarded whatever the flags, so even a read-only open is refused while reads
        // through an open handle continue.
        EXPECT_EQ(module_call(ZVAPI_FS_OPEN, kPath, 0, {kOut}), ZVAPI_FS_SUSPENDED);
        EXPECT_EQ(module_call(ZVAPI_FS_READ, uint32_t(fd), kBuf, {10, kOut}), 0);
        // End of file at once: the refused write left the new file empty.
        EXPECT_EQ(Module::get<int32_t>(kOut), 0);
        ASSERT_EQ(zvapi_FS_resume(), 0u);
        EXPECT_EQ(module_call(ZVAPI_FS_WRITE, uint32_t(fd), kBuf, {10, kOut}), 0);
        EXPECT_EQ(Module::get<int32_t>(kOut), 10);
        EXPECT_EQ(module_call(ZVAPI_FS_CLOSE, uint32_t(fd)), 0);
    });
}

}  // namespace
