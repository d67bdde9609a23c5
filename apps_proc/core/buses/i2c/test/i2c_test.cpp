// The I2C master: the tag stream, the clock arithmetic, and transfers over
// the serial-engine model with its slaves, through the transaction layer,
// the application interface and the module services.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "busywait.h"
#include "clock_testing.h"
#include "dalsys_test_chip.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "i2c_api.h"
#include "i2c_dev.h"
#include "i2c_seq.h"
#include "i2c_testing.h"
#include "memory_map_testing.h"
#include "sim_zvup.h"
#include "ulog_text.h"
#include "zvapi_call.h"
#include "zvapi_dispatch.h"
#include "zvapi_i2c.h"
#include "hw_io.h"
#include "zvrt_module_test.h"
#include "zvup_hal.h"
#include "zvup_regs.h"

namespace {

const dsr_test::Records g_dsr_records;

constexpr uint32_t kEeprom = SIM_ZVUP_EEPROM_ADDR;
constexpr char kAppClock[] = "gcc_blsp1_zvup1_i2c_apps_clk";

// Collects what out_next yields until it returns false, without an engine. The already argument
// stands for bytes sent by earlier transfers.
std::vector<uint8_t> stream(const I2cSequence &s, bool hs = false, uint32_t already = 0) {
    i2c_seq::OutSeq o;
    i2c_seq::out_init(o, &s, hs);
    // Set after out_init, which clears the counter. It matters only modulo 4, for the padding
    // before a one-byte read.
    o.produced = already;
    std::vector<uint8_t> v;
    uint8_t b;
    while (i2c_seq::out_next(o, &b)) v.push_back(b);
    return v;
}

TEST(I2cTags, ChunksTagsAndPadding) {
    struct Case {
        const char *what;
        uint8_t dir;
        uint32_t length;
        uint32_t already;
        std::vector<uint8_t> head;   // the stream's first bytes (writes: without data)
        std::vector<uint32_t> chunks;
    };
    // The lengths sit around the chunk limit: 254 fits in one chunk, 256 splits into 253 and 3 to
    // avoid a tail of 2, and 300 into 254 and 46. The one-byte reads differ only in the bytes
    // already out: 3 needs one pad, 4 needs none.
    const Case cases[] = {
        {"300-byte read", I2C_READ_TRANSFER, 300, 0, {0x81, 0xA1}, {254, 46}},
        {"256-byte read", I2C_READ_TRANSFER, 256, 0, {0x81, 0xA1}, {253, 3}},
        {"254-byte read", I2C_READ_TRANSFER, 254, 0, {0x81, 0xA1}, {254}},
        {"zero-length write", I2C_WRITE_TRANSFER, 0, 0, {0x8A, 0xA0}, {}},
        {"one-byte read after three bytes", I2C_READ_TRANSFER, 1, 3, {0x96, 0x81, 0xA1}, {1}},
        {"one-byte read on a word boundary", I2C_READ_TRANSFER, 1, 4, {0x81, 0xA1}, {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> data(c.length, 0x5A);
        I2cBufDesc d{data.data(), c.length};
        I2cTransfer t{&d, c.length, kEeprom, c.dir, I2C_CTX_WHOLE};
        const I2cSequence s{&t, 1};
        const std::vector<uint8_t> v = stream(s, false, c.already);
        ASSERT_GE(v.size(), c.head.size());
        EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.begin() + c.head.size()), c.head);
        // What follows the head is a tag and a count for each chunk. A read sends no data, and the
        // one write here is empty, so the tail can be compared whole.
        std::vector<uint8_t> tail(v.begin() + c.head.size(), v.end());
        std::vector<uint8_t> want;
        for (size_t k = 0; k < c.chunks.size(); ++k) {
            // The transfer is a whole one, so its last chunk carries the read-with-stop tag 0x87
            // and those before it the plain 0x85.
            want.push_back(k + 1 < c.chunks.size() ? 0x85 : 0x87);
            want.push_back(uint8_t(c.chunks[k]));
        }
        EXPECT_EQ(tail, want);
        if (c.dir == I2C_READ_TRANSFER) {
            uint32_t out = 0, in = 0;
            i2c_seq::totals(s, false, &out, &in);
            // Compares the rounding in chunks() with the split expected above: the 256-byte read
            // must give 256 + 2 * 2 = 260.
            EXPECT_EQ(in, c.length + 2 * c.chunks.size());
        }
    }
}

TEST(I2cTags, ClockDividersAtNineteenPointTwoMegahertz) {
    struct Case {
        uint32_t khz, result, base, hs;
    };
    // At 19200 kHz the bases for 400 and 100 kHz fit 19200 / (2 * khz) - 3, which gives 21 and 93.
    // At 1001 kHz the base is again that of 400 and a second divider appears. The last two rows
    // expect the error results 6 and 7.
    const Case cases[] = {{400, 0, 21, 0}, {100, 0, 93, 0}, {1001, 0, 21, 5}, {3400, 6, 0, 0}, {3401, 7, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.khz);
        uint32_t base = 0, hs = 0;
        ASSERT_EQ(i2c_dev_test::divider(19200, c.khz, &base, &hs), c.result);
        // The divider outputs are not compared after an error, so the zeros in those rows are only
        // fillers.
        if (c.result != 0) continue;
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(hs, c.hs);
    }
}

// The input parser stores only inside the read transfers' descriptors,
// whatever the counts the engine echoes.
TEST(I2cTags, InputStaysInsideTheDescriptors) {
    // The two descriptors cover guard bytes 16 to 20 and 24 to 26. The gap of three between them
    // and the space on both sides must keep the 0xEE fill.
    uint8_t guard[64];
    memset(guard, 0xEE, sizeof guard);
    uint8_t *buf = guard + 16;
    // Ten bytes, but the descriptors (ended by an empty one) hold eight.
    I2cBufDesc d[3] = {{buf, 5}, {buf + 8, 3}, {nullptr, 0}};
    I2cTransfer t{d, 10, kEeprom, I2C_READ_TRANSFER, I2C_CTX_WHOLE};
    const I2cSequence s{&t, 1};
    i2c_seq::InSeq in;
    i2c_seq::in_init(in, &s);
    // Byte 0 is taken as the tag and byte 1 as the count, whose 255 must not matter. Bytes 2 to 11
    // are the ten data bytes, and from byte 12 on the parser is done and ignores its input.
    for (uint32_t k = 0; k < 40; ++k) i2c_seq::in_byte(in, uint8_t(k == 1 ? 255 : 0xA0 + k));
    EXPECT_EQ(in.state, uint32_t(i2c_seq::kInDone));
    // Of the ten data bytes, five go to the first descriptor and three to the second; the last two
    // have no place and are dropped.
    EXPECT_EQ(in.stored, 8u);
    for (uint32_t k = 0; k < 64; ++k) {
        const bool inside = (k >= 16 && k < 21) || (k >= 24 && k < 27);
        if (!inside) {
            EXPECT_EQ(guard[k], 0xEE) << k;
        }
    }
    EXPECT_EQ(buf[0], 0xA2);
    // The first descriptor takes input bytes 2 to 6, so the second one starts with byte 7, which
    // is 0xA7.
    EXPECT_EQ(buf[8], 0xA7);
}

// A fresh chip and driver framework; the body runs on a kernel thread.
void run(const std::function<void()> &body) {
    dalsys_test::run([&] {
        ulog_text::forget_all();
        busywait();
        clock_testing_reset();
        i2c_testing_forget();
        dsr_init();
        body();
    });
}

// A function that returns a value cannot use ASSERT, so a failure is only recorded here and the
// caller has to check for null before going on.
dal_device_handle open_instance(uint32_t n) {
    dal_device_handle h = nullptr;
    EXPECT_EQ(zvapi_I2CM_Open(n, &h), 0);
    return h;
}

// A time-out of 0 makes zvapi_I2CM_Transfer fill in its default. It goes into the local
// configuration, so nothing carries over to the next call.
int32_t transfer(dal_device_handle h, uint32_t addr, uint8_t *buf, uint32_t length, uint32_t flags,
                 uint32_t timeout_us = 0) {
    zvapi_I2CM_Config cfg{400, addr, 0, timeout_us, 0, 0};
    const zvapi_I2CM_Descriptor d{buf, length, 0, flags};
    return zvapi_I2CM_Transfer(h, &cfg, &d, 1, nullptr, nullptr);
}

// Register pointer, then the bytes.
int32_t write_at(dal_device_handle h, uint8_t reg, const std::vector<uint8_t> &bytes) {
    std::vector<uint8_t> v{reg};
    v.insert(v.end(), bytes.begin(), bytes.end());
    // The pointer and the bytes travel as one transfer, so the length is one more than the data:
    // 256 bytes make a write of 257, sent in chunks of 254 and 3.
    return transfer(h, kEeprom, v.data(), uint32_t(v.size()), ZVAPI_I2CM_FLAG_WRITE);
}

// Two separate transfers, each with its own stop, so this relies on the device keeping its
// register pointer between them. When the pointer write fails the read is skipped and the
// zero-filled vector comes back with the error.
std::vector<uint8_t> read_at(dal_device_handle h, uint8_t reg, uint32_t n, int32_t *result) {
    std::vector<uint8_t> v(n, 0);
    *result = transfer(h, kEeprom, &reg, 1, ZVAPI_I2CM_FLAG_WRITE);
    if (*result == 0) *result = transfer(h, kEeprom, v.data(), n, ZVAPI_I2CM_FLAG_READ);
    return v;
}

// Each write is checked twice, once in the model's memory and once by reading it back over the
// bus, so that an error made alike in both directions cannot hide.
TEST(I2cEngine, WritesAndReadsTheRegisterDevice) {
    run([] {
        dal_device_handle h = open_instance(1);
        ASSERT_NE(h, nullptr);
        // 64 bytes (FIFO mode), then 256 (block mode in both directions).
        for (uint32_t n : {64u, 256u}) {
            SCOPED_TRACE(n);
            std::vector<uint8_t> bytes(n);
            // Because 7 is odd, the 256 values of the long pattern are all different, and a byte
            // that is lost or shifted shows up in the comparison.
            for (uint32_t k = 0; k < n; ++k) bytes[k] = uint8_t(k * 7 + n);
            if (n == 256) {
                // 256 bytes after the pointer byte wrap onto the device's
                // 256 registers once.
                ASSERT_EQ(write_at(h, 0, bytes), 0);
            } else {
                ASSERT_EQ(write_at(h, 0x10, bytes), 0);
            }
            uint8_t model[256];
            sim_zvup_eeprom_read(0, model, 256);
            // Must match the register given to write_at above, as the model's copy is taken from
            // register 0.
            const uint32_t at = n == 256 ? 0 : 0x10;
            EXPECT_EQ(std::vector<uint8_t>(model + at, model + at + n), bytes);
            int32_t r = -1;
            EXPECT_EQ(read_at(h, uint8_t(at), n, &r), bytes);
            EXPECT_EQ(r, 0);
        }
        // 300 bytes: chunks of 254 and 46, the register pointer wrapping.
        int32_t r = -1;
        const std::vector<uint8_t> got = read_at(h, 0, 300, &r);
        ASSERT_EQ(r, 0);
        uint8_t model[256];
        sim_zvup_eeprom_read(0, model, 256);
        // The device has 256 registers, so byte 256 is register 0 again and byte 299 is register
        // 43.
        for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(got[k], model[k % 256]) << k;
        EXPECT_EQ(zvapi_I2CM_Close(h), 0);
    });
}

// Walks one device through a wrong direction, a missing slave and a power-off, and checks after
// the missing slave and the power-off that it can still be used.
TEST(I2cEngine, EngineResults) {
    run([] {
        dal_device_handle h = open_instance(1);
        ASSERT_NE(h, nullptr);
        uint8_t b[4] = {};
        I2cBufDesc d{b, 1};
        const I2cTransfer write{&d, 1, kEeprom, I2C_WRITE_TRANSFER, I2C_CTX_WHOLE};
        const I2cClntCfg cfg{400, 2500, 0, 0};
        uint32_t n = 0;
        // The transfer says write but goes to I2C_Read, which must refuse the mismatch.
        EXPECT_EQ(I2C_Read(h, &write, &cfg, &n), I2CDEV_ERR_DIRECTION);
        // A missing slave: its address is not acknowledged.
        EXPECT_EQ(transfer(h, 0x51, b, 1, ZVAPI_I2CM_FLAG_READ), int32_t(I2CDEV_ERR_STATUS + ZVUP_I2C_ST_ADDR_NACK));
        // The device still works.
        EXPECT_EQ(transfer(h, kEeprom, b, 1, ZVAPI_I2CM_FLAG_WRITE), 0);
        // Powered off: every transfer is refused.
        ASSERT_EQ(zvapi_I2CM_Power_Off(h), 0);
        const I2cTransfer read{&d, 1, kEeprom, I2C_READ_TRANSFER, I2C_CTX_WHOLE};
        EXPECT_EQ(I2C_Read(h, &read, &cfg, &n), I2CDEV_ERR_POWER_STATE);
        // Restores the reference that Power_Off gave back, so that the Close below is balanced.
        ASSERT_EQ(zvapi_I2CM_Power_On(h), 0);
        EXPECT_EQ(zvapi_I2CM_Close(h), 0);
    });
}

// SPI shares the engine: while it holds it an I2C transfer is refused and
// the registers stay as SPI set them; after it, I2C sets the engine up
// again for itself and reads what it wrote before.
TEST(I2cEngine, AnEngineSpiHoldsIsRefusedUntouchedAndSetUpAgainAfterIt) {
    run([] {
        dal_device_handle h = open_instance(1);
        ASSERT_NE(h, nullptr);
        // Puts a known value in the device while I2C still has the engine; the read at the end of
        // the test looks for it.
        ASSERT_EQ(write_at(h, 0x20, {0x5A}), 0);
        // The interface counts instances from 1 and the model counts engines from 0, so this is
        // the engine behind instance 1.
        const uint32_t base = SIM_ZVUP_BASE(0);
        int switched = 0;
        ASSERT_EQ(zvup_engine_take(base, ZVUP_MINI_CORE_SPI, &switched), 0u);
        // The write above left the engine set up for I2C, so taking it for SPI has to report a
        // change of owner.
        EXPECT_EQ(switched, 1);
        EXPECT_EQ(zvup_engine_take(base, ZVUP_MINI_CORE_I2C, nullptr), ZVUP_ENGINE_BUSY);
        zvup_set_mini_core(base, ZVUP_MINI_CORE_SPI);   // as SPI's transfer leaves it
        // Taken after SPI's setup and before the refused transfer, so that the comparison below
        // catches a refusal that comes only after registers were written.
        const uint32_t config = in_dword(base + ZVUP_CONFIG), modes = in_dword(base + ZVUP_IO_MODES);
        uint8_t b[1] = {0};
        EXPECT_EQ(transfer(h, kEeprom, b, 1, ZVAPI_I2CM_FLAG_READ), int32_t(I2CDEV_ERR_ENGINE_BUSY));
        EXPECT_EQ(in_dword(base + ZVUP_CONFIG), config);
        EXPECT_EQ(in_dword(base + ZVUP_IO_MODES), modes);
        // Must come before the next transfer, which would otherwise be refused as well.
        zvup_engine_give(base, ZVUP_MINI_CORE_SPI);
        int32_t r = -1;
        EXPECT_EQ(read_at(h, 0x20, 1, &r), std::vector<uint8_t>{0x5A});
        EXPECT_EQ(r, 0);
        // The data alone would not show who set the engine up, so the core selected in the
        // register is checked too.
        EXPECT_EQ(in_dword(base + ZVUP_CONFIG) & ZVUP_CONFIG_MINI_CORE_MASK,
                  ZVUP_MINI_CORE_I2C << ZVUP_CONFIG_MINI_CORE_SHIFT);
        EXPECT_EQ(zvapi_I2CM_Close(h), 0);
    });
}

TEST(I2cEngine, APolledReadThatOutrunsItsTimeOutIsAbortedAndTheBusCleared) {
    run([] {
        dal_device_handle h = open_instance(1);
        ASSERT_NE(h, nullptr);
        const uint8_t pattern[4] = {0x11, 0x22, 0x33, 0x44};
        // Written straight into the model, so the read after the recovery has known data to
        // return.
        sim_zvup_eeprom_write(0, pattern, 4);
        sim_zvup_eeprom_stall(1);
        uint8_t b[4] = {};
        // The time-out of 20 us replaces the default so that the stalled slave outlasts it.
        const int32_t r = transfer(h, kEeprom, b, 4, ZVAPI_I2CM_FLAG_READ, 20);
        // An aborted transfer returns the base code plus a set of bits. Taking the base away
        // leaves the bits, which are then tested one by one because others may be set as well.
        const uint32_t composite = uint32_t(r) - I2CDEV_ERR_ABORTED;
        EXPECT_NE(composite & (1u << 27), 0u) << std::hex << r;
        EXPECT_NE(composite & (1u << 29), 0u) << std::hex << r;
        // Bus active (status bit 8) when it was paused.
        EXPECT_NE(composite & (1u << 2), 0u) << std::hex << r;
        // The bus clear ended the slave's stretch: the next read works.
        const uint8_t ptr = 0;
        // The aborted read may have moved the register pointer, so it is set to 0 again before the
        // four bytes are compared. The cast is needed because the descriptor's buffer is not
        // const; a write only reads from it.
        EXPECT_EQ(transfer(h, kEeprom, const_cast<uint8_t *>(&ptr), 1, ZVAPI_I2CM_FLAG_WRITE), 0);
        EXPECT_EQ(transfer(h, kEeprom, b, 4, ZVAPI_I2CM_FLAG_READ), 0);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 4), std::vector<uint8_t>(pattern, pattern + 4));
        zvapi_I2CM_Close(h);
    });
}

TEST(I2cInterface, InstancesFlagsTimeOutAndPower) {
    run([] {
        // A value other than null, so the later check for null proves that a failed Open cleared
        // it. Instances 0 and 25 return before that point, and the attach failure for 13 is what
        // clears it.
        dal_device_handle h = reinterpret_cast<dal_device_handle>(1);
        EXPECT_EQ(zvapi_I2CM_Open(0, &h), ZVAPI_I2CM_ERR_INSTANCE);
        EXPECT_EQ(zvapi_I2CM_Open(25, &h), ZVAPI_I2CM_ERR_INSTANCE);
        // Instance 13 is inside the range but has no device id of its own, so it fails at the
        // attach and not at the argument check.
        EXPECT_EQ(zvapi_I2CM_Open(13, &h), ZVAPI_I2CM_ERR_ATTACH);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(zvapi_I2CM_Open(5, &h), ZVAPI_I2CM_ERR_ATTACH);   // no properties
        h = open_instance(1);
        ASSERT_NE(h, nullptr);
        uint8_t b[2] = {0, 0};
        // Flags: 12 is a read, 0 and 3 neither.
        zvapi_I2CM_Config cfg{400, kEeprom, 0, 0, 0, 0};
        zvapi_I2CM_Descriptor d{b, 1, 0, 12};
        EXPECT_EQ(zvapi_I2CM_Transfer(h, &cfg, &d, 1, nullptr, nullptr), 0);
        // The configuration started with 0, so this shows that the default is written back to the
        // caller's structure.
        EXPECT_EQ(cfg.byte_timeout_us, ZVAPI_I2CM_DEFAULT_BYTE_TIMEOUT_US);
        for (uint32_t flags : {0u, 3u}) {
            d.flags = flags;
            EXPECT_EQ(zvapi_I2CM_Transfer(h, &cfg, &d, 1, nullptr, nullptr), ZVAPI_I2CM_ERR_INVALID);
        }
        // The descriptor still holds the refused flags 3 from the loop, so these results also show
        // that the null checks come before the flag check.
        EXPECT_EQ(zvapi_I2CM_Transfer(nullptr, &cfg, &d, 1, nullptr, nullptr), ZVAPI_I2CM_ERR_NULL_HANDLE);
        EXPECT_EQ(zvapi_I2CM_Transfer(h, nullptr, &d, 1, nullptr, nullptr), ZVAPI_I2CM_ERR_NULL_CONFIG);
        EXPECT_EQ(zvapi_I2CM_Transfer(h, &cfg, nullptr, 1, nullptr, nullptr), ZVAPI_I2CM_ERR_NULL_DESCRIPTOR);
        // Open, Power_On, Power_Off: still powered; Close powers it off.
        clock_testing_state s{};
        ASSERT_EQ(clock_testing_get(kAppClock, &s), 0);
        // The clock's reference count stands for the power state: one Open holds one reference.
        EXPECT_EQ(s.refs, 1u);
        ASSERT_EQ(zvapi_I2CM_Power_On(h), 0);
        ASSERT_EQ(zvapi_I2CM_Power_Off(h), 0);
        ASSERT_EQ(clock_testing_get(kAppClock, &s), 0);
        EXPECT_EQ(s.refs, 1u);
        EXPECT_EQ(zvapi_I2CM_Close(h), 0);
        ASSERT_EQ(clock_testing_get(kAppClock, &s), 0);
        EXPECT_EQ(s.refs, 0u);
        EXPECT_EQ(zvapi_I2CM_Close(nullptr), 0);
    });
}

// Shared between the test's thread and the callbacks, hence the atomics. There is one result slot
// for each asynchronous write and one more for the read that follows them.
struct AsyncSeen {
    std::atomic<uint32_t> calls{0};
    std::atomic<bool> hold{true};
    uint32_t results[I2C_ASYNC_RECORDS + 1] = {};
};

// Stores the results in the order in which the callbacks arrive, not by request. The bound keeps
// an unexpected extra call from writing past the array.
void async_done(uint32_t result, void *arg) {
    auto *seen = static_cast<AsyncSeen *>(arg);
    const uint32_t n = seen->calls.fetch_add(1);
    if (n < I2C_ASYNC_RECORDS + 1) seen->results[n] = result;
    // The first callback holds the routine (and its record) until released.
    while (n == 0 && seen->hold.load()) tx_thread_sleep(1);
}

TEST(I2cInterface, AsynchronousRequestsKeepTheirRecordUntilTheyEnd) {
    run([] {
        dal_device_handle h = open_instance(1);
        ASSERT_NE(h, nullptr);
        const uint8_t pattern[3] = {0x41, 0x42, 0x43};
        sim_zvup_eeprom_write(0x20, pattern, 3);
        AsyncSeen seen;
        const I2cClntCfg cfg{400, 2500, 0, 0};
        // Each write sends just this byte, which sets the register pointer to 0x20. The read later
        // in the test depends on it, as it sends no pointer of its own.
        uint8_t ptr = 0x20;
        I2cBufDesc wd{&ptr, 1};
        const I2cTransfer w{&wd, 1, kEeprom, I2C_WRITE_TRANSFER, I2C_CTX_WHOLE};
        I2cIoRes res[I2C_ASYNC_RECORDS] = {};
        // Takes every record there is, so the next request has to be refused instead of waiting.
        for (uint32_t k = 0; k < I2C_ASYNC_RECORDS; ++k)
            ASSERT_EQ(I2C_AsyncWrite(h, &w, &cfg, &res[k], async_done, &seen), 0u) << k;
        I2cIoRes extra{};
        EXPECT_EQ(I2C_AsyncWrite(h, &w, &cfg, &extra, async_done, &seen), I2CDRV_ERR_NO_RECORD);
        // Let the routine run: the first callback holds its record.
        while (seen.calls.load() == 0) tx_thread_sleep(1);
        // A record is still in use while its callback runs, so a callback that has started but not
        // returned does not make room for a new request.
        EXPECT_EQ(I2C_AsyncWrite(h, &w, &cfg, &extra, async_done, &seen), I2CDRV_ERR_NO_RECORD);
        // Lets the first callback return, after which the remaining requests can finish.
        seen.hold = false;
        while (seen.calls.load() < I2C_ASYNC_RECORDS) tx_thread_sleep(1);
        for (uint32_t k = 0; k < I2C_ASYNC_RECORDS; ++k) {
            EXPECT_EQ(seen.results[k], 0u);
            // Counts the data byte alone, although the stream for such a write is 5 bytes long
            // with its tags, count and address.
            EXPECT_EQ(res[k].uOutByteCnt, 1u);
        }
        // A read: the callback comes with the data in place.
        uint8_t got[3] = {};
        I2cBufDesc rd{got, 3};
        const I2cTransfer r{&rd, 3, kEeprom, I2C_READ_TRANSFER, I2C_CTX_WHOLE};
        I2cIoRes rres{};
        ASSERT_EQ(I2C_AsyncRead(h, &r, &cfg, &rres, async_done, &seen), 0u);
        while (seen.calls.load() < I2C_ASYNC_RECORDS + 1) tx_thread_sleep(1);
        EXPECT_EQ(rres.nOperationResult, 0u);
        // Like the output count, this leaves out the tag and the count that come back with the
        // three data bytes.
        EXPECT_EQ(rres.uInByteCnt, 3u);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(pattern, pattern + 3));
        // Argument checks.
        EXPECT_EQ(I2C_AsyncRead(h, &r, &cfg, nullptr, async_done, &seen), I2CDRV_ERR_NULL_RESULT);
        EXPECT_EQ(I2C_AsyncRead(h, &r, &cfg, &rres, nullptr, &seen), I2CDRV_ERR_NULL_CALLBACK);
        // A null callback argument is an error too, so a caller with no context still has to pass
        // some pointer.
        EXPECT_EQ(I2C_AsyncRead(h, &r, &cfg, &rres, async_done, nullptr), I2CDRV_ERR_NULL_ARGUMENT);
        zvapi_I2CM_Close(h);
    });
}

TEST(I2cInterface, ModuleCallsUseOnlyTheModulesOwnHandlesRecordsAndBuffers) {
    using zvapi_test::call;
    using zvrt_module_test::Module;
    run([] {
        kernel_boot_test::memory_map_up(0x81900000);
        zvapi_dispatch_init();
        // Opened directly and not through the dispatcher, so it has no module record. Its value is
        // used below as a number the module must not be able to use.
        dal_device_handle kernel_handle = open_instance(1);   // not the module's
        ASSERT_NE(kernel_handle, nullptr);
        Module m;
        constexpr uint32_t kHandle = zvrt_module_test::kData;
        // The module's data area holds the handle word first, then the configuration, the
        // descriptor and the buffer at fixed offsets.
        constexpr uint32_t kCfg = kHandle + 0x10, kDesc = kHandle + 0x40, kBuf = kHandle + 0x100;
        ASSERT_EQ(call(ZVAPI_I2CM_OPEN, 1, kHandle), 0);
        // The open returns only a status; the number for the later calls is what it stored at
        // kHandle.
        const uint32_t handle = Module::get<uint32_t>(kHandle);
        Module::put(kCfg, zvapi_I2CM_Config{400, kEeprom, 0, 0, 0, 0});
        // The first byte is the register pointer 0x30 and the other three are data, which is why
        // the comparison below starts at bytes + 1.
        const uint8_t bytes[4] = {0x30, 0x61, 0x62, 0x63};
        memcpy(Module::at(kBuf), bytes, 4);
        // The four words follow ModuleDescriptor: buffer, length, reserved and flags.
        const uint32_t write_desc[4] = {kBuf, 4, 0, ZVAPI_I2CM_FLAG_WRITE};
        Module::put(kDesc, write_desc);
        ASSERT_EQ(call(ZVAPI_I2CM_TRANSFER, handle, 0, {kCfg, kDesc}), 0);
        uint8_t model[3];
        sim_zvup_eeprom_read(0x30, model, 3);
        EXPECT_EQ(std::vector<uint8_t>(model, model + 3), std::vector<uint8_t>(bytes + 1, bytes + 4));
        // The default time-out went into the kernel's copy only.
        EXPECT_EQ(Module::get<zvapi_I2CM_Config>(kCfg).byte_timeout_us, 0u);
        struct Case {
            const char *what;
            uint32_t handle, cfg, desc;
            uint32_t buf, length;
            int32_t result;
        };
        // The first address after the module's data. A 4-byte buffer at end - 2 has two bytes
        // inside, and the 16-byte descriptor at end - 8 has its first half inside, so both start
        // validly and must fail on their length.
        const uint32_t end = zvrt_module_test::kDataEnd + 1;
        const Case cases[] = {
            {"zero length", handle, kCfg, kDesc, kBuf, 0, ZVAPI_I2CM_ERR_INVALID},
            {"kernel buffer", handle, kCfg, kDesc, zvrt_module_test::kKernelData, 4, ZVAPI_I2CM_ERR_MODULE_BUFFER},
            {"buffer past the module's end", handle, kCfg, kDesc, end - 2, 4, ZVAPI_I2CM_ERR_MODULE_BUFFER},
            {"null buffer", handle, kCfg, kDesc, 0, 4, ZVAPI_I2CM_ERR_MODULE_BUFFER},
            {"handle never opened", handle + 1, kCfg, kDesc, kBuf, 4, ZVAPI_I2CM_ERR_NULL_HANDLE},
            {"a kernel handle", uint32_t(uintptr_t(kernel_handle)), kCfg, kDesc, kBuf, 4, ZVAPI_I2CM_ERR_NULL_HANDLE},
            {"null configuration", handle, 0, kDesc, kBuf, 4, ZVAPI_I2CM_ERR_NULL_CONFIG},
            {"kernel configuration", handle, zvrt_module_test::kKernelData, kDesc, kBuf, 4,
             ZVAPI_I2CM_ERR_MODULE_BUFFER},
            {"null descriptor", handle, kCfg, 0, kBuf, 4, ZVAPI_I2CM_ERR_NULL_DESCRIPTOR},
            {"descriptor past the module's end", handle, kCfg, end - 8, kBuf, 4, ZVAPI_I2CM_ERR_MODULE_BUFFER},
        };
        // Values other than zero, so that a transfer that went through by mistake would change
        // them with the zeros from the buffer.
        const uint8_t before[4] = {0xA0, 0xA1, 0xA2, 0xA3};
        sim_zvup_eeprom_write(0, before, 4);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const uint32_t desc[4] = {c.buf, c.length, 0, ZVAPI_I2CM_FLAG_WRITE};
            // Written afresh for each case. The cases with a bad descriptor address do not read
            // it, as their address points elsewhere.
            Module::put(kDesc, desc);
            memset(Module::at(kBuf), 0, 4);   // a write of register 0 if it went
            EXPECT_EQ(call(ZVAPI_I2CM_TRANSFER, c.handle, 0, {c.cfg, c.desc}), c.result);
            uint8_t now[4];
            sim_zvup_eeprom_read(0, now, 4);
            // The error code alone would not show that nothing reached the bus, so the registers
            // are compared after each case.
            EXPECT_EQ(memcmp(now, before, 4), 0);
        }
        // A number that was never given out is reported differently by the two services: power on
        // calls it invalid, close a null handle.
        EXPECT_EQ(call(ZVAPI_I2CM_POWER_ON, handle + 1), ZVAPI_I2CM_ERR_INVALID);
        EXPECT_EQ(call(ZVAPI_I2CM_CLOSE, handle + 1), ZVAPI_I2CM_ERR_NULL_HANDLE);
        EXPECT_EQ(call(ZVAPI_I2CM_CLOSE, handle), 0);
        // The first close removed the record, so the same number is unknown the second time.
        EXPECT_EQ(call(ZVAPI_I2CM_CLOSE, handle), ZVAPI_I2CM_ERR_NULL_HANDLE);
        // The module's calls with this handle were refused, so it is still open and is closed here
        // by its owner.
        zvapi_I2CM_Close(kernel_handle);
    });
}

}  // namespace
