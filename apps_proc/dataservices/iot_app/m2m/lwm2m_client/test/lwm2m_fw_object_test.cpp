// The Firmware Update object against the applications' notices, its state
// file and the waiting thread, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blv_fota_app.h"
#include "blv_uart_testing.h"
#include "efs.h"
#include "lwm2m_app.h"
#include "lwm2m_app_observe_testing.h"
#include "lwm2m_client_app.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_fw_objects.h"
#include "lwm2m_object_common.h"
#include "lwm2m_object_test_values.h"
#include "lwm2m_objects.h"
#include "lwm2m_std_objects.h"
#include "zvrt.h"

namespace {

using namespace lwm2m_object_test;
namespace notices = lwm2m_app_observe_test;

// Each test runs its body inside run(), with make() first and drop() last. The helpers call the
// object's own callbacks directly, so no message is encoded or parsed. set() goes in by the
// application's entry point, while write() and block() go in by the server's, and the two obey
// different rules.
class FirmwareObject : public lwm2m_test::EngineInVirtualTime {
protected:
    lwm2m_object_t *o_ = nullptr;

    // The notices, the block1 values and fota_upgrade_result are shared by all tests, so they are
    // put back before the object is built. An ASSERT that fails here leaves only make(), not the
    // test body that called it.
    void make() {
        notices::forget();
        lwm2m_request_call_block1(0, 0, 0, 0);
        fota_upgrade_result = FOTA_UPGRADE_UP_TO_DATE;
        o_ = get_object_firmware();
        ASSERT_NE(o_, nullptr);
        ASSERT_EQ(lwm2m_add_object(c_, o_), 0);
    }
    // The object must leave the context's list before its memory goes, or the context would keep a
    // dangling pointer. What the object holds is freed next, and the object structure itself last.
    void drop() {
        lwm2m_request_call_block1(0, 0, 0, 0);
        lwm2m_remove_object(c_, 5);
        free_object_firmware(o_);
        lwm2m_free(o_);
        o_ = nullptr;
    }
    // Returns -1 when the read is refused or the value does not decode as an integer, so a failure
    // cannot pass for one of the non-negative values the tests expect.
    int64_t read_int(uint16_t rid) {
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = rid;
        int count = 1;
        int64_t v = -1;
        // The callback gets the addresses of the count and the array, so whatever it leaves there
        // is what must be freed afterwards.
        if (o_->read_op(0, &count, &d, o_) == LWM2M_OBJ_CONTENT) lwm2m_data_decode_int(d, &v);
        lwm2m_data_free(count, d);
        return v;
    }
    bool set(lwm2m_data_t d) {
        Values v{d};
        return o_->set_value_op(0, &v[0], o_) == 1;
    }
    uint8_t write(lwm2m_data_t d) {
        Values v{d};
        return o_->write_op(0, 1, v.data(), o_);
    }
    // Sends one block as the request handler would: the block1 values are set first, then the
    // package is written to resource 0. The offset assumes 512-byte blocks, so block 2 starts at
    // 1024. Clearing the values afterwards keeps a later plain write() from looking like part of a
    // transfer.
    uint8_t block(uint32_t num, bool more, const std::string &bytes) {
        lwm2m_request_call_block1(num, more ? 1 : 0, 512, num * 512);
        const uint8_t rc = write(bytes_value(0, bytes));
        lwm2m_request_call_block1(0, 0, 0, 0);
        return rc;
    }
    // A second is 100 ticks, so sleep_s(59) waits 5900 ticks.
    void sleep_s(uint32_t s) { zvrt_thread_sleep_ticks(s * 100); }
};

TEST_F(FirmwareObject, ServerRequestsAreRefusedOutsideTheirStates) {
    run([&] {
        make();
        struct Case {
            uint8_t state;
            uint16_t rid;
            std::string value;
            uint8_t answer;
        };
        // Each row gives the state, the resource, the value and the expected answer. The same URI
        // is accepted in state 0 but refused in states 1 and 2, and an empty package in state 0 is
        // an error of its own.
        const Case cases[] = {
            {3, 0, "abc", LWM2M_OBJ_NOT_ALLOWED}, {1, 1, "coap://x/fw", LWM2M_OBJ_NOT_ALLOWED},
            {2, 0, "abc", LWM2M_OBJ_NOT_ALLOWED}, {0, 0, "", LWM2M_OBJ_INTERNAL_ERROR},
            {2, 1, "coap://x/fw", LWM2M_OBJ_NOT_ALLOWED}, {0, 1, "coap://x/fw", LWM2M_OBJ_CHANGED},
            {0, 3, "1", LWM2M_OBJ_NOT_ALLOWED}, {0, 4, "1", LWM2M_OBJ_NOT_FOUND},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << "state " << int(k.state) << " resource " << k.rid);
            // The state is forced through the application's path for each row, so the outcome of
            // an earlier write does not decide the next one.
            ASSERT_TRUE(set(int_value(3, k.state)));
            // Resource 0 takes raw bytes, the other resources text.
            EXPECT_EQ(write(k.rid == 0 ? bytes_value(0, k.value) : text_value(k.rid, k.value)), k.answer);
        }
        ASSERT_TRUE(set(int_value(3, 0)));
        // Resource 2 can be executed, but not in state 0; the upgrade tests below run it from
        // state 2. The next two calls fail for other reasons: a resource that cannot be found, and
        // an instance other than 0.
        EXPECT_EQ(o_->execute_op(0, 2, nullptr, 0, o_), LWM2M_OBJ_NOT_ALLOWED);
        EXPECT_EQ(o_->execute_op(0, 4, nullptr, 0, o_), LWM2M_OBJ_NOT_FOUND);
        EXPECT_EQ(o_->execute_op(1, 2, nullptr, 0, o_), LWM2M_OBJ_NOT_FOUND);
        drop();
    });
}

TEST_F(FirmwareObject, AnEmptyPackageInStateTwoIsForwardedWithLengthZero) {
    run([&] {
        make();
        ASSERT_TRUE(set(int_value(3, 2)));
        // Drops whatever came before, so that the count below covers the write alone.
        notices::forget();
        EXPECT_EQ(write(bytes_value(0, "")), LWM2M_OBJ_CHANGED);
        ASSERT_EQ(notices::notices().size(), 1u);
        const auto &n = notices::notices()[0];
        EXPECT_EQ(n.kind, LWM2M_NOTIFY_OBSERVE);
        EXPECT_EQ(n.object_id, 5);
        EXPECT_EQ(n.resource_id, 0);
        EXPECT_TRUE(n.bytes.empty());
        // The empty write leaves the state at 2, whereas in state 0 the same write gives an
        // internal error.
        EXPECT_EQ(read_int(3), 2);
        drop();
    });
}

TEST_F(FirmwareObject, BlocksReachTheApplicationAndEachTransferEndsWithItsOwnLastBlock) {
    run([&] {
        make();
        const std::string a(512, 'a'), b(512, 'b'), c(512, 'c');
        // A block with more to come returns 0, and only the last one returns LWM2M_OBJ_CHANGED.
        // The first block already moves the state from 0 to 1.
        EXPECT_EQ(block(0, true, a), 0);
        EXPECT_EQ(read_int(3), 1);
        EXPECT_EQ(block(1, true, b), 0);
        EXPECT_EQ(block(2, false, c), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(read_int(3), 2);
        ASSERT_EQ(notices::notices().size(), 3u);
        // Each block arrives as a notice of its own, with its number, offset and bytes unchanged:
        // offsets 0, 512 and 1024, filled with a, b and c.
        for (uint32_t i = 0; i < 3; i++) {
            const auto &n = notices::notices()[i];
            EXPECT_EQ(n.num, i);
            EXPECT_EQ(n.more, i < 2 ? 1 : 0);
            EXPECT_EQ(n.size, 512);
            EXPECT_EQ(n.offset, i * 512);
            EXPECT_EQ(n.bytes, std::vector<uint8_t>(512, uint8_t('a' + i)));
        }
        // A second transfer after the application went back to idle.
        ASSERT_TRUE(set(int_value(3, 0)));
        EXPECT_EQ(block(0, true, a), 0);
        EXPECT_EQ(read_int(3), 1);
        // This transfer ends at block 1 where the first ended at block 2, so nothing remembered
        // from the first may decide where the second stops.
        EXPECT_EQ(block(1, false, b), LWM2M_OBJ_CHANGED);
        EXPECT_EQ(read_int(3), 2);
        drop();
    });
}

TEST_F(FirmwareObject, ProtocolMaskKeepsTheSetBits) {
    run([&] {
        make();
        ASSERT_TRUE(set(int_value(8, 15)));
        // 15 sets bits 0 to 3 and 5 keeps bits 0 and 2. The new mask replaces the old one, so
        // protocols 1 and 3 disappear and the read lists 0 and 2.
        ASSERT_TRUE(set(int_value(8, 5)));
        lwm2m_data_t *d = lwm2m_data_new(1);
        d->id = 8;
        int count = 1;
        ASSERT_EQ(o_->read_op(0, &count, &d, o_), LWM2M_OBJ_CONTENT);
        ASSERT_EQ(d->type, LWM2M_TYPE_MULTIPLE_RESOURCE);
        std::vector<int64_t> protocols;
        std::vector<uint16_t> ids;
        for (uint32_t i = 0; i < d->value.children.count; i++) {
            protocols.push_back(d->value.children.array[i].value.integer);
            ids.push_back(d->value.children.array[i].id);
        }
        lwm2m_data_free(count, d);
        EXPECT_EQ(protocols, (std::vector<int64_t>{0, 2}));
        // A protocol added again takes the lowest free resource instance.
        ASSERT_TRUE(set(int_value(8, 7)));
        EXPECT_EQ(read_int(9), 0);
        // Values just outside the range must be refused: 16 is one above the full mask of 15, and
        // state 4 is one above the highest state used here.
        EXPECT_FALSE(set(int_value(8, 16)));
        EXPECT_FALSE(set(int_value(5, 10)));
        EXPECT_FALSE(set(int_value(3, 4)));
        EXPECT_FALSE(set(text_value(6, std::string(128, 'n'))));
        drop();
    });
}

TEST_F(FirmwareObject, TheStateFileHoldsTheTaggedRecordsInOrder) {
    run([&] {
        make();
        ASSERT_TRUE(set(text_value(6, "pkg")));
        ASSERT_TRUE(set(text_value(7, "1.2")));
        ASSERT_TRUE(set(int_value(9, 1)));
        ASSERT_TRUE(set(int_value(8, 5)));
        const std::vector<uint8_t> bytes = file_bytes(LWM2M_FIRMWARE_STATE_FILE);
        std::vector<uint32_t> tags;
        // A record is a four-byte tag with the low byte first, one length byte, then the payload.
        // With a length of 1 the next record starts 6 bytes on. The loop condition keeps the
        // header reads inside the file.
        for (size_t at = 0; at + 5 <= bytes.size(); at += 5 + bytes[at + 4]) tags.push_back(bytes[at]);
        // The order belongs to the file and not to the calls, which set 6, 7, 9 and then 8. Tags
        // 1, 3 and 5 are written although this test did not set them.
        EXPECT_EQ(tags, (std::vector<uint32_t>{6, 1, 7, 3, 5, 9, 8}));
        drop();
        // A restart finds it all again.
        make();
        EXPECT_EQ(read_int(9), 1);
        drop();
    });
}

TEST_F(FirmwareObject, ATruncatedStateFileResetsTheDeliveryMethodAndIsDeleted) {
    run([&] {
        const uint8_t broken[] = {9, 0, 0, 0, 1, 1, 3, 0, 0};   // a whole record, then a short tag
        // The file must exist before make(), because the saved state is loaded while the object is
        // being created.
        const int fd = efs_open(LWM2M_FIRMWARE_STATE_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(efs_write(fd, broken, sizeof broken), int(sizeof broken));
        efs_close(fd);
        make();
        // The whole record at the front holds 1 for resource 9, yet the result is 2: one damaged
        // record discards the values read before it as well.
        EXPECT_EQ(read_int(9), 2);
        EXPECT_TRUE(file_bytes(LWM2M_FIRMWARE_STATE_FILE).empty());
        drop();
    });
}

TEST_F(FirmwareObject, TheWaitingThreadRebootsOnSuccessAfterAMinute) {
    run([&] {
        make();
        // Execute is accepted only from state 2, so the state is set up first.
        ASSERT_TRUE(set(int_value(3, 2)));
        fota_upgrade_result = FOTA_UPGRADE_RUNNING;
        lwm2m_client_pending_test::record().signals = 0;
        EXPECT_EQ(o_->execute_op(0, 2, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        sleep_s(59);
        // The result turns to success 59 seconds in. No sleep separates this from the check below,
        // so the thread has not yet looked and no reboot may be signalled. Two more seconds carry
        // it past the minute.
        fota_upgrade_result = FOTA_UPGRADE_SUCCESS;
        EXPECT_EQ(lwm2m_client_pending_test::record().signals & LWM2M_CLIENT_SIG_REBOOT, 0u);
        sleep_s(2);
        EXPECT_NE(lwm2m_client_pending_test::record().signals & LWM2M_CLIENT_SIG_REBOOT, 0u);
        drop();
    });
}

TEST_F(FirmwareObject, AFailedUpgradePrintsFourTimesAndSetsResultEight) {
    run([&] {
        make();
        ASSERT_TRUE(set(int_value(3, 2)));
        fota_upgrade_result = FOTA_UPGRADE_FAILURE;
        blv_uart_pending_clear();
        EXPECT_EQ(o_->execute_op(0, 2, nullptr, 0, o_), LWM2M_OBJ_CHANGED);
        // One second beyond the minute, so that the waiting thread has seen the failure.
        sleep_s(61);
        EXPECT_EQ(read_int(5), 8);
        const std::string text = blv_uart_pending_text();
        const std::string line = "LWM2M_LOG:Upgrade failed , update /5/0/5 to 8";
        size_t n = 0;
        // Moving on by one character after each match counts every occurrence of the line.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
        EXPECT_EQ(n, 4u);
        drop();
    });
}

}  // namespace
