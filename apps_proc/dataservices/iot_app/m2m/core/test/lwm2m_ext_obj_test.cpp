// The create window in virtual time, and the extensible objects each
// server last accepted, kept in the file store across restarts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efs.h"
#include "lwm2m_client_pending_testing.h"
#include "lwm2m_engine_fixture.h"
#include "lwm2m_core.h"
#include "lwm2m_ext_obj.h"
#include "m2m_core_pending_testing.h"
#include "memheap.h"
#include "timer_test_util.h"

namespace {

namespace client = lwm2m_client_pending_test;
namespace engine = m2m_core_pending_test;
using Bytes = std::vector<uint8_t>;

// A missing file gives the single byte 0xEE, which keeps it apart from an existing empty file,
// returned as no bytes. The file is read in one go, so 2048 bytes is the most a test can see.
Bytes file_bytes() {
    Bytes b(2048);
    const int fd = efs_open(LWM2M_REGISTERED_EXT_OBJ_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) return {0xEE};   // no file
    const int32_t n = efs_read(fd, b.data(), uint32_t(b.size()));
    efs_close(fd);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

// Replaces the whole file; with no bytes it still leaves an empty file behind. It returns nothing
// because the ASSERT macros need a void function.
void put_file(const Bytes &b) {
    const int fd = efs_open(LWM2M_REGISTERED_EXT_OBJ_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    if (!b.empty()) {
        ASSERT_EQ(efs_write(fd, b.data(), uint32_t(b.size())), int32_t(b.size()));
    }
    efs_close(fd);
}

// "object:instance,instance;..." of a server's list.
std::string text_of(lwm2m_list_t *list) {
    std::string out;
    // The server keeps its lists under the generic list type, so the entries are cast back to
    // reach their instances.
    for (auto *e = reinterpret_cast<lwm2m_ext_obj_entry_t *>(list); e != nullptr; e = e->next) {
        out += std::to_string(e->id) + ":";
        for (lwm2m_list_t *i = e->instances; i != nullptr; i = i->next)
            out += std::to_string(i->id) + (i->next != nullptr ? "," : "");
        out += ";";
    }
    return out;
}

class ExtObj : public lwm2m_test::EngineInVirtualTime {
protected:
    lwm2m_server_t *server(uint16_t id, uint8_t status) { return lwm2m_test::add_server_to(&c_->server_list, id, status); }
};

// Each condition that keeps the window shut is set alone and then lifted, so the start that works
// at the end shows that nothing else was in the way.
TEST_F(ExtObj, TheWindowRunsItsTimeUnlessReconnectUpdatesOrBootstrapIsPending) {
    run([&] {
        lwm2m_client_cfg_t &cfg = lwm2m_client_app()->cfg_info;
        // This setting is the length of the window in seconds.
        cfg.max_bootstrap_wait_time = 30;
        StartExtObjCreateWindow(nullptr);
        EXPECT_EQ(IsInExtObjCreateWindow(), 0);

        cfg.reg_update_on_reconnect = 1;
        StartExtObjCreateWindow(c_);
        EXPECT_EQ(IsInExtObjCreateWindow(), 0);
        cfg.reg_update_on_reconnect = 0;

        // The zeroed record has isBootstrapped at 0, which makes a bootstrap count as pending
        // until it is set below.
        auto *bs = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        c_->bootstrap_server_list = bs;
        StartExtObjCreateWindow(c_);
        EXPECT_EQ(IsInExtObjCreateWindow(), 0);
        bs->isBootstrapped = 1;

        StartExtObjCreateWindow(c_);
        EXPECT_EQ(IsInExtObjCreateWindow(), 1);
        // 29 seconds is still inside the 30; the 2 that follow make 31 and the window is over.
        timer_sleep(29, T_SEC, 1);
        EXPECT_EQ(IsInExtObjCreateWindow(), 1);
        timer_sleep(2, T_SEC, 1);
        EXPECT_EQ(IsInExtObjCreateWindow(), 0);

        // Stopped at once by the first object of a registration payload.
        StartExtObjCreateWindow(c_);
        EXPECT_EQ(IsInExtObjCreateWindow(), 1);
        lwm2m_server_t *s = server(1, STATE_REG_PENDING);
        EXPECT_EQ(storeRegisteringExtObj(s, 1001, 0, 1), 0);
        EXPECT_EQ(IsInExtObjCreateWindow(), 0);
        // Without a server there is nowhere to keep the object, so the call fails with -1.
        EXPECT_EQ(storeRegisteringExtObj(nullptr, 1001, 0, 1), -1);
    });
}

// The block of a server holds its short id, the block length and one record
// per object; it is loaded back into a registered server after a restart.
TEST_F(ExtObj, AcceptedObjectsAreKeptAndLoadedBack) {
    run([&] {
        // The two bytes of this id differ, so the file shows their order: 0x02 comes before 0x01.
        lwm2m_server_t *s = server(0x0102, STATE_REGISTERED);
        lwm2m_server_t *t = server(7, STATE_REGISTERED);
        // Instance 1 is given before 0, yet the list and the file hold them in rising order.
        EXPECT_EQ(storeRegisteringExtObj(s, 1001, 1, 1), 0);
        EXPECT_EQ(storeRegisteringExtObj(s, 1001, 0, 1), 0);
        EXPECT_EQ(storeRegisteringExtObj(s, 1002, 5, 1), 0);
        EXPECT_EQ(storeRegisteringExtObj(s, 1001, 0, 1), 0);   // once only
        // A refused registration forgets what it carried.
        EXPECT_EQ(storeRegisteringExtObj(t, 1003, 0, 0), 0);
        // The second argument says whether the server accepted. With 0 the collected list is freed
        // and no file is written.
        storeRegisteredExtObj(t, 0);
        EXPECT_EQ(t->registering_ext_objects, nullptr);
        EXPECT_EQ(file_bytes(), Bytes{0xEE});

        storeRegisteredExtObj(s, 1);
        // On acceptance the collected objects become the registered ones, and the collecting list
        // is empty for the next registration.
        EXPECT_EQ(s->registering_ext_objects, nullptr);
        EXPECT_EQ(text_of(s->registered_ext_objects), "1001:0,1;1002:5;");
        // Each record is a 4-byte tag with the object id, one length byte and two bytes per
        // instance, low byte first. For 0x0102 that is (5 + 4) + (5 + 2) = 16. Blocks follow the
        // order of the server list, so 7 stands before 258.
        const Bytes want{0x07, 0x00, 0,                                       // server 7: nothing
                         0x02, 0x01, 16,                                      // server 0x0102, 16 bytes
                         0xE9, 0x03, 0, 0, 4, 0, 0, 1, 0,                     // 1001: 0, 1
                         0xEA, 0x03, 0, 0, 2, 5, 0};                          // 1002: 5
        EXPECT_EQ(file_bytes(), want);
        // An update without extensible objects changes nothing.
        storeRegisteredExtObj(s, 1);
        EXPECT_EQ(text_of(s->registered_ext_objects), "1001:0,1;1002:5;");

        // A restart: only a registered server gets its list back.
        const uint32_t heap = memheap_used_bytes(sys_memheap());
        // The first context is only set aside, since its servers are used again below; the fixture
        // gets it back afterwards.
        lwm2m_context_t *saved = c_;
        c_ = lwm2m_init(&user_);
        lwm2m_client_app()->context = c_;
        lwm2m_server_t *again = server(0x0102, STATE_REGISTERED);
        lwm2m_server_t *other = server(7, STATE_DEREGISTERED);
        EXPECT_EQ(loadRegisterdExtObj(c_), 0);
        EXPECT_EQ(text_of(again->registered_ext_objects), "1001:0,1;1002:5;");
        EXPECT_EQ(other->registered_ext_objects, nullptr);
        lwm2m_close(c_);
        EXPECT_EQ(memheap_used_bytes(sys_memheap()), heap);
        c_ = saved;
        lwm2m_client_app()->context = c_;

        // Emptying the list also rewrites the file: both blocks stay, each with length 0.
        cleanExtObjInfoList(s);
        EXPECT_EQ(s->registered_ext_objects, nullptr);
        EXPECT_EQ(file_bytes(), (Bytes{0x07, 0x00, 0, 0x02, 0x01, 0}));
    });
}

// At most 50 instances of an object, and whole objects while they fit the
// one-byte block length.
TEST_F(ExtObj, AServersBlockKeepsWholeObjectsWhileTheyFit) {
    run([&] {
        lwm2m_server_t *s = server(1, STATE_REGISTERED);
        // Ten of the 60 instances are dropped, so the object takes 5 + 50 * 2 = 105 bytes.
        for (uint16_t i = 0; i < 60; i++) storeRegisteringExtObj(s, 2000, i, 1);   // 5 + 100 bytes
        for (uint16_t i = 0; i < 60; i++) storeRegisteringExtObj(s, 2001, i, 1);   // 5 + 100
        for (uint16_t i = 0; i < 30; i++) storeRegisteringExtObj(s, 2002, i, 1);   // 5 + 60: does not fit
        // The last argument 0 stores an object without instances. It would fit by itself (210 + 5
        // = 215), but writing stops at the first object that does not.
        storeRegisteringExtObj(s, 2003, 0, 0);                                     // 5: fits no more after it
        storeRegisteredExtObj(s, 1);
        const Bytes b = file_bytes();
        ASSERT_GE(b.size(), 3u);
        // 105 + 105 = 210; the 65 bytes of object 2002 would make 275, more than the 255 one byte
        // can hold.
        EXPECT_EQ(b[2], 210);
        EXPECT_EQ(b.size(), 3u + 210u);

        // Closing the context ends its servers too, so `s` is taken anew before it is used again.
        lwm2m_close(c_);
        c_ = lwm2m_init(&user_);
        lwm2m_client_app()->context = c_;
        s = server(1, STATE_REGISTERED);
        EXPECT_EQ(loadRegisterdExtObj(c_), 0);
        auto *e = reinterpret_cast<lwm2m_ext_obj_entry_t *>(s->registered_ext_objects);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->id, 2000);
        EXPECT_EQ(LWM2M_LIST_COUNT(e->instances), 50);
        ASSERT_NE(e->next, nullptr);
        EXPECT_EQ(e->next->id, 2001);
        // 2002 and 2003 were not written, so they are lost over the restart.
        EXPECT_EQ(e->next->next, nullptr);
    });
}

TEST_F(ExtObj, RefusedFilesAreDeletedAndLeaveNothing) {
    run([&] {
        lwm2m_server_t *s = server(1, STATE_REGISTERED);
        EXPECT_EQ(loadRegisterdExtObj(c_), -1);   // none
        // A sound block for one instance has length 7: a 5-byte record head and a 2-byte id.
        // Length 6 is thus too short for the record in it, a value of 1 byte cannot hold an id,
        // and the tag E9 03 01 00 is 66537, above 65535. The last file shows that one bad block
        // also discards the good one before it.
        const struct {
            const char *what;
            Bytes file;
        } cases[] = {
            {"short id cut", {0x01}},
            {"no block length", {0x01, 0x00}},
            {"record cut", {0x01, 0x00, 7, 0xE9, 0x03, 0, 0, 2, 5}},
            {"record beyond its block", {0x01, 0x00, 6, 0xE9, 0x03, 0, 0, 2, 5, 0}},
            {"block shorter than a record", {0x01, 0x00, 3, 0xE9, 0x03, 0}},
            {"odd value length", {0x01, 0x00, 6, 0xE9, 0x03, 0, 0, 1, 5}},
            {"tag beyond an object id", {0x01, 0x00, 7, 0xE9, 0x03, 1, 0, 2, 5, 0}},
            {"a good block, then a cut one", {0x01, 0x00, 7, 0xE9, 0x03, 0, 0, 2, 5, 0, 0x01, 0x00, 5, 3, 0, 0, 0}},
        };
        const uint32_t heap = memheap_used_bytes(sys_memheap());
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            put_file(k.file);
            EXPECT_EQ(loadRegisterdExtObj(c_), -1);
            EXPECT_EQ(file_bytes(), Bytes{0xEE});
            EXPECT_EQ(s->registered_ext_objects, nullptr);
            // Lists built before the fault was found must be freed again, so the heap is back to
            // where it was.
            EXPECT_EQ(memheap_used_bytes(sys_memheap()), heap);
        }
        put_file({});
        // An empty file is valid and simply holds no servers, unlike a missing one, which gave -1
        // at the start.
        EXPECT_EQ(loadRegisterdExtObj(c_), 0);

        // The record calls' own refusals.
        uint32_t tag;
        uint8_t len;
        uint8_t *value;
        // These calls return 0 for a negative descriptor and for a null pointer.
        EXPECT_EQ(read_Tlv_from_file(-1, &tag, &len, &value), 0);
        EXPECT_EQ(read_Tlv_from_file(0, nullptr, &len, &value), 0);
        EXPECT_EQ(write_Tlv_to_file(-1, 1, 0, reinterpret_cast<const uint8_t *>("")), 0);
        EXPECT_EQ(write_Tlv_to_file(0, 1, 0, nullptr), 0);
    });
}

// At the window's end a registered server whose accepted objects differ
// from the applications' gets an update with objects.
TEST_F(ExtObj, TheWindowsEndUpdatesAServerWhoseObjectsChanged) {
    run([&] {
        // Windows of 10 seconds, so the 11 slept in each case reach past the end.
        lwm2m_client_app()->cfg_info.max_bootstrap_wait_time = 10;
        lwm2m_server_t *s = server(1, STATE_REGISTERED);
        storeRegisteringExtObj(s, 1001, 0, 1);
        storeRegisteringExtObj(s, 1001, 1, 1);
        storeRegisteredExtObj(s, 1);

        // The first case lists the instances as 1, 0 and still counts as the same, so order does
        // not matter. Objects 5 and 9 are left out of the comparison. The others differ in one way
        // each, including no objects at all.
        const struct {
            const char *what;
            std::vector<engine::AppObject> owned;
            bool update;
        } cases[] = {
            {"same objects (standard ones ignored)", {{1001, {1, 0}}, {5, {0}}, {9, {0, 1}}}, false},
            {"a new object", {{1001, {0, 1}}, {1002, {5}}}, true},
            {"a new instance", {{1001, {0, 2}}}, true},
            {"fewer instances", {{1001, {0}}}, true},
            {"an object less", {}, true},
        };
        // A case that leads to an update drops the accepted list, so the baseline is stored again
        // whenever it is missing.
        for (const auto &k : cases) {
            SCOPED_TRACE(k.what);
            // The server accepted 1001 {0, 1}.
            if (s->registered_ext_objects == nullptr) {
                storeRegisteringExtObj(s, 1001, 0, 1);
                storeRegisteringExtObj(s, 1001, 1, 1);
                storeRegisteredExtObj(s, 1);
            }
            engine::set_app_objects(k.owned);
            // Flags and signals are cleared so that only what this window's end causes is seen.
            s->updateFlags = 0;
            client::record().signals = 0;
            StartExtObjCreateWindow(c_);
            timer_sleep(11, T_SEC, 1);
            ASSERT_EQ(IsInExtObjCreateWindow(), 0);
            // An update with objects is due, and the client thread woken.
            ASSERT_EQ(s->updateFlags, k.update ? 0x18 : 0);
            EXPECT_EQ((client::record().signals & LWM2M_CLIENT_SIG_WAKEUP) != 0, k.update);
            if (k.update) {
                // The accepted list is forgotten as soon as the update is due, in memory and in
                // the file, where the server's block stays with length 0.
                EXPECT_EQ(s->registered_ext_objects, nullptr);
                EXPECT_EQ(file_bytes(), (Bytes{0x01, 0x00, 0}));
            }
        }
    });
}

}  // namespace
