// The F3 RAM trace: records as the memory holds them, read back with the
// host's dump reader; the configuration's sources; the host's command.
#include "f3_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devcfg_builder.h"
#include "diag_testing.h"
#include "efs.h"
#include "f3_trace_testing.h"
#include "msg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A full descriptor at level HIGH, one at LOW, one above the five levels.
const msg_const_type kHigh = {{10, 5, MSG_LVL_HIGH}, "high %d %d %d", "trace.c"};
const msg_const_type kLow = {{11, 5, MSG_LVL_LOW}, "low", "trace.c"};
// Level 0x40 lies outside the five bits a detail byte can name, so only F3_TRACE_DETAIL_UPPER lets
// it through.
const msg_const_type kUpper = {{12, 5, 0x40}, "upper", "trace.c"};

// Runs a test body with the trace back at its defaults and the ring memory cleared. The write
// index returns to 0 when the ring is next initialised, which the first save does if nothing else
// has.
template <typename F>
void on_chip(F body) {
    dalsys_test::run([&] {
        efs_pending_reset();
        f3_trace_reset_for_test();
        body();
    });
}

// Reads the ring through its physical address, as a memory dump would, and not through the trace's
// own pointer.
const uint8_t *ring() { return static_cast<const uint8_t *>(sim_phys_to_virt(F3_TRACE_RING_PHYS)); }

// The offset at which the next record will start; the difference around a save is that record's
// length while the ring has not wrapped.
uint32_t index_now() {
    f3_trace_info i;
    f3_trace_get_info(&i);
    return i.write_index;
}

// Ring and header are parsed as one block, which works because the header lies directly after the
// ring.
diag_decode::ram_trace::Dump dump() {
    diag_decode::ram_trace::Dump d;
    std::string err;
    EXPECT_TRUE(diag_decode::ram_trace::parse(ring(), F3_TRACE_RING_SIZE + F3_TRACE_HEADER_SIZE, &d, &err)) << err;
    return d;
}

// Saves as kind 0, a full message. Without a packet the time stamp comes from the message
// service's clock.
void save(const msg_const_type &d, std::vector<uint32_t> args, const void *packet = nullptr) {
    f3_trace_save_msg(&d, args.data(), uint32_t(args.size()), packet, 0);
}

TEST(F3Trace, ArgumentsTakeTheFewestBytesThatHoldTheLargest) {
    struct Case {
        std::vector<uint32_t> args;
        uint32_t length;
        uint32_t width;
    };
    // The length is 10 fixed bytes, 6 of time stamp and the count times the width. In {5, 256, 7}
    // the 256 needs two bytes, so all three arguments take two and the record has 22; in the case
    // with -1 the 7 takes four bytes as well.
    const Case cases[] = {
        {{}, 16, 1},                         // magic, control, token, time stamp
        {{5, 200, 7}, 16 + 3, 1},
        {{5, 256, 7}, 16 + 6, 2},
        {{0x10000, 1}, 16 + 6, 3},
        {{7, uint32_t(-1)}, 16 + 8, 4},
        {{0x1000000}, 16 + 4, 4},
    };
    on_chip([&] {
        // The cases share one ring, so each is measured from the index it started at and looks
        // only at the newest record.
        for (const Case &c : cases) {
            SCOPED_TRACE(c.length);
            const uint32_t start = index_now();
            save(kHigh, c.args);
            EXPECT_EQ(index_now() - start, c.length);
            const diag_decode::ram_trace::Record r = dump().records.back();
            EXPECT_EQ(r.offset, start);
            EXPECT_EQ(r.args, c.args);
            EXPECT_TRUE(r.has_time);
            EXPECT_EQ(r.token, msg_desc_token(&kHigh));
            if (!c.args.empty()) {
                // Control bits 2 and 3 hold 4 less the width: three-byte arguments are stored as
                // 1, four-byte ones as 0.
                EXPECT_EQ(4 - ((r.control >> 2) & 3u), c.width);
            }
        }
    });
}

TEST(F3Trace, WithoutArgumentsTheCountIsZeroAndWithoutStampsTheRecordIs10Bytes) {
    on_chip([] {
        // 0xFE clears only the arguments bit. The three arguments passed are dropped and the count
        // field says 0, so the record ends after its stamp at 16.
        diag_f3_trace_set_config(1, 0xFE);   // no arguments
        save(kHigh, {1, 2, 3});
        EXPECT_EQ(index_now(), 16u);
        diag_decode::ram_trace::Record r = dump().records.back();
        EXPECT_TRUE(r.args.empty());
        EXPECT_EQ((r.control >> 8) & 0x1Fu, 0u);
        // 0xFC also clears the time bit, leaving magic, control word and token: 16 + 10 gives 26.
        diag_f3_trace_set_config(1, 0xFC);   // neither
        save(kHigh, {1, 2, 3});
        EXPECT_EQ(index_now(), 26u);
        EXPECT_FALSE(dump().records.back().has_time);
    });
}

TEST(F3Trace, ARecordStarting3BytesBeforeTheEndWrapsAndSetsTheFlag) {
    on_chip([] {
        diag_f3_trace_set_config(1, 0xF8);   // 10-byte records
        // 6552 records of 10 bytes fill 65520; the 13-byte record after them ends at 65533, three
        // bytes before the end, without wrapping.
        for (int i = 0; i < 6552; ++i) save(kHigh, {});
        diag_f3_trace_set_config(1, 0xF9);   // arguments on: 10 + 3
        save(kHigh, {1, 2, 3});
        ASSERT_EQ(index_now(), F3_TRACE_RING_SIZE - 3);
        f3_trace_info i;
        f3_trace_get_info(&i);
        EXPECT_EQ(i.wrapped, 0);
        diag_f3_trace_set_config(1, 0xFB);   // and the time stamp: 16 + 3
        save(kHigh, {0xA, 0xB, 0xC});
        f3_trace_get_info(&i);
        EXPECT_EQ(i.wrapped, 1);
        // 65533 + 19 is 65552, which less the ring's 65536 leaves 16.
        EXPECT_EQ(i.write_index, 16u);
        // The magic's third byte is the ring's last; the record goes on at 0.
        EXPECT_EQ(ring()[F3_TRACE_RING_SIZE - 1], 0x5A);
        // The magic is stored low byte first: B6, 6B and 5A take the last three bytes, and A5
        // falls on offset 0.
        EXPECT_EQ(ring()[0], 0xA5);
        const diag_decode::ram_trace::Dump d = dump();
        ASSERT_FALSE(d.records.empty());
        EXPECT_EQ(d.records.back().offset, F3_TRACE_RING_SIZE - 3);
        EXPECT_EQ(d.records.back().args, (std::vector<uint32_t>{0xA, 0xB, 0xC}));
        EXPECT_TRUE(d.wrapped);
        // The oldest whole record is the first after the newest's end.
        EXPECT_EQ(d.records.front().offset, 20u);
    });
}

TEST(F3Trace, LevelsAndPacketsDecideWhatIsKept) {
    on_chip([] {
        // 0x0B >> 3 leaves level mask 1, and bit 2 is clear, so of the three messages only the LOW
        // one passes.
        diag_f3_trace_set_config(1, 0x0B);   // arguments, stamps, level bit 0 only
        save(kHigh, {});
        save(kLow, {});
        save(kUpper, {});
        std::vector<uint32_t> tokens;
        for (const auto &r : dump().records) tokens.push_back(r.token);
        EXPECT_EQ(tokens, (std::vector<uint32_t>{msg_desc_token(&kLow)}));
        // 0x0F adds bit 2, which makes the mask 0xFFFFFFE1; level 0x40 is now inside it.
        diag_f3_trace_set_config(1, 0x0F);   // and every bit above the five
        save(kUpper, {});
        EXPECT_EQ(dump().records.back().token, msg_desc_token(&kUpper));
        EXPECT_EQ(dump().records.size(), 2u);
        // Only what went into a packet, whatever its level; its time stamp.
        diag_f3_trace_set_config(F3_TRACE_CONTROL_ON | F3_TRACE_CONTROL_PACKETS_ONLY, 0x0B);
        // The LOW level is accepted by the detail byte, yet the message is dropped: in this mode
        // the packet alone decides.
        save(kLow, {});
        EXPECT_EQ(dump().records.size(), 2u);
        uint8_t packet[16] = {126};
        // The trace keeps the stamp from bit 16 up, in six bytes. The low 16 bits are zero here so
        // that the value read back equals the one put in.
        const uint64_t ts = 0x0000123456780000ull;
        std::memcpy(packet + 4, &ts, 8);
        // HIGH is not in the level mask, but with a packet the mask is not looked at. The stamp is
        // copied from offset 4 of the packet.
        save(kHigh, {}, packet);
        ASSERT_EQ(dump().records.size(), 3u);
        EXPECT_EQ(dump().records.back().timestamp, ts);
        // Off: nothing.
        diag_f3_trace_set_config(0, 0xFF);
        save(kHigh, {});
        EXPECT_EQ(dump().records.size(), 3u);
    });
}

TEST(F3Trace, TheHeaderFollowsTheRingWithItsOwnPhysicalAddressAndTheVersion) {
    on_chip([] {
        save(kHigh, {1, 2, 3});
        const diag_decode::ram_trace::Dump d = dump();
        // The address would be 0 if the trace had fallen back to its ordinary memory, so this also
        // shows that the ring lies at the physical address.
        EXPECT_EQ(d.header_address, F3_TRACE_HEADER_PHYS);
        EXPECT_EQ(d.version, ZV_IMAGE_VERSION);
        // The host tool finds the texts in the image.
        diag_decode::Image image;
        std::string err;
        // The descriptors are constants of this test program, so its own executable serves as the
        // image in which the tokens are looked up.
        ASSERT_TRUE(image.load("/proc/self/exe", &err)) << err;
        const std::string line = diag_decode::ram_trace::format(d.records.back(), &image);
        // Line, level, subsystem and format all come from kHigh through the token; the record
        // itself holds only the token and the arguments 1, 2 and 3.
        EXPECT_NE(line.find("trace.c:10 HIGH ss=5: high 1 2 3"), std::string::npos) << line;
    });
}

TEST(F3Trace, MessagesOfTheMessageServiceReachTheTraceWithTheirDescriptors) {
    on_chip([] {
        diag_f3_trace();   // installs the save in the message service
        diagbuf_init();
        msg_init();
        diagbuf_set_service_initialized(1);
        MSG(9, MSG_LVL_ERROR, "seen by the trace %d", 42);     // no mask set: not sent
        MSG_HASHED(9, MSG_LVL_ERROR, "hashed too %d", 43);
        diag_decode::Image image;
        std::string err;
        ASSERT_TRUE(image.load("/proc/self/exe", &err)) << err;
        const diag_decode::ram_trace::Dump d = dump();
        ASSERT_EQ(d.records.size(), 2u);
        EXPECT_NE(diag_decode::ram_trace::format(d.records[0], &image).find("ss=9: seen by the trace 42"),
                  std::string::npos);
        // Kind 1 marks the hashed form; its text is still found because the record carries a
        // descriptor token in the same way.
        EXPECT_EQ(d.records[1].kind, 1u);
        EXPECT_NE(diag_decode::ram_trace::format(d.records[1], &image).find("hashed too 43"), std::string::npos);
        diagbuf_set_service_initialized(0);
        // The save function is a setting of the message service, outside what
        // f3_trace_reset_for_test restores, so it is taken out here.
        msg_set_trace_save(nullptr);
    });
}

// ---- the configuration's sources --------------------------------------------

constexpr devcfg::prop kOffProps[] = {devcfg::number("diag_f3_trace_control", 0),
                                      devcfg::number("diag_f3_trace_detail", 0xFF)};
// The detail property is 0xFF although control is 0, so a test can tell clearing the detail byte
// from copying it.
constexpr std::array kOffDevices = {devcfg::named("diag_f3_trace", kOffProps)};
constexpr dal_props_db kOffDb = devcfg::database<kOffDevices>::db(nullptr);
constexpr dal_db_select kOffSelect[] = {{0x2013, &kOffDb, {}}, {0, nullptr, {}}};

TEST(F3TraceConfig, TheDeviceConfigurationSetsItOrSwitchesItOff) {
    on_chip([] {
        // Differs from the system's settings in both bytes, so the checks below can only pass if
        // the device configuration was applied.
        diag_f3_trace_set_config(0x03, 0x0B);
        diag_f3_trace_devcfg();   // the system's: on, every level
        f3_trace_info i;
        f3_trace_get_info(&i);
        EXPECT_EQ(i.control, 1);
        EXPECT_EQ(i.detail, 0xFF);
        EXPECT_EQ(i.source, F3_TRACE_SOURCE_DEVCFG);
        f3_trace_reset_for_test();
        dal_sys_config_set(kOffSelect);
        diag_f3_trace_devcfg();
        f3_trace_get_info(&i);
        EXPECT_EQ(i.control, 0);
        // Zero and not the property's 0xFF: with the on bit clear, both bytes are cleared before
        // the detail property is asked for.
        EXPECT_EQ(i.detail, 0);
        EXPECT_EQ(i.source, F3_TRACE_SOURCE_NONE);   // the source stays
    });
}

TEST(F3TraceConfig, NvItemsOverrideAndTheirListFilesAreMade) {
    on_chip([] {
        // Even with no item to read, this call writes the list files checked below.
        diag_f3_trace_nvcfg();   // no items: nothing changes
        f3_trace_info i;
        f3_trace_get_info(&i);
        EXPECT_EQ(i.source, F3_TRACE_SOURCE_NONE);
        const std::string line = "/nv/item_files/f3_trace/config/f3_trace_detail\n";
        std::string list(line.size(), '\0');
        // List files are numbered from the group's first item, so number 1 names the detail item.
        // The buffer is exactly as long as the expected line, newline included.
        ASSERT_EQ(efs_get("/nv/item_files/conf/f3_trace1.conf", list.data(), uint32_t(list.size())),
                  int(line.size()));
        EXPECT_EQ(list, line);
        // Items equal to the current setting leave the source.
        uint8_t control = 1, detail = 0xFF;
        ASSERT_EQ(efs_put("/nv/item_files/f3_trace/config/f3_trace_control", &control, 1, 0x80042, 0x1FF), 0);
        ASSERT_EQ(efs_put("/nv/item_files/f3_trace/config/f3_trace_detail", &detail, 1, 0x80042, 0x1FF), 0);
        diag_f3_trace_nvcfg();
        f3_trace_get_info(&i);
        EXPECT_EQ(i.source, F3_TRACE_SOURCE_NONE);
        detail = 0x0B;
        ASSERT_EQ(efs_put("/nv/item_files/f3_trace/config/f3_trace_detail", &detail, 1, 0x80042, 0x1FF), 0);
        diag_f3_trace_nvcfg();
        f3_trace_get_info(&i);
        EXPECT_EQ(i.source, F3_TRACE_SOURCE_NV);
        EXPECT_EQ(i.detail, 0x0B);
        // 0x0B >> 3 is 1, and with bit 2 clear no upper level is added.
        EXPECT_EQ(i.level_mask, 1u);
        uint8_t b = 0;
        // Both reads are refused before a file is opened, for the size and for the index. The
        // group was registered by diag_f3_trace_nvcfg above.
        EXPECT_EQ(f3_trace_nv_read(F3_TRACE_NV_DETAIL, 2, &b), 1u);   // not its size
        EXPECT_EQ(f3_trace_nv_read(7, 1, &b), 1u);                    // no such item
    });
}

// ---- the host's command ----------------------------------------------------

using diag_testing::ask;
using diag_testing::put32;
using diag_testing::subsys;

// Builds the 4-byte header and three words, 16 bytes in all; cut shortens the request to test the
// length checks.
Bytes config_request(uint32_t version, uint32_t control, uint32_t detail, size_t cut = 16) {
    Bytes r = subsys(18, 526);
    put32(r, version);
    put32(r, control);
    put32(r, detail);
    r.resize(cut);
    return r;
}

TEST(F3TraceCommand, Command526SetsTheConfigurationAndChecksItsRequest) {
    diag_testing::with_diag([] {
        f3_trace_reset_for_test();
        diag_f3_trace();
        // Seven bytes do not reach past the version word, a length error. With 8 or 15 bytes the
        // version 0 is accepted but a setting is incomplete, a parameter error.
        EXPECT_EQ(ask(config_request(0, 1, 0x0B, 7))[0], DIAG_BAD_LEN_F);
        EXPECT_EQ(ask(config_request(0, 1, 0x0B, 8))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(config_request(0, 1, 0x0B, 15))[0], DIAG_BAD_PARM_F);
        EXPECT_EQ(ask(config_request(1, 1, 0x0B))[0], DIAG_BAD_PARM_F);
        f3_trace_info i;
        f3_trace_get_info(&i);
        // None of the four refused requests may have touched the configuration, so the source is
        // still the one after the reset.
        EXPECT_EQ(i.source, F3_TRACE_SOURCE_NONE);
        // The whole reply is compared: the command's header, then the 32-bit status 0. The words
        // have bits above the low byte set to show that these are ignored.
        EXPECT_EQ(ask(config_request(0, 0x101, 0x20B)), subsys(18, 526, {0, 0, 0, 0}));
        f3_trace_get_info(&i);
        EXPECT_EQ(i.control, 1);   // the low bytes
        EXPECT_EQ(i.detail, 0x0B);
        EXPECT_EQ(i.source, F3_TRACE_SOURCE_DIAG);
        msg_set_trace_save(nullptr);
    });
}

}  // namespace
