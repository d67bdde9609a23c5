// The client context: configuration with the client's objects, the
// id-sorted lists, and a server's deletion with its watchers and
// access-control entries.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lwm2m_client_pending_testing.h"
#include "efs.h"
#include "lwm2m_core.h"
#include "lwm2m_observe.h"
#include "lwm2m_psm.h"
#include "m2m_core_pending_testing.h"
#include "memheap.h"

namespace {

namespace client = lwm2m_client_pending_test;
namespace engine = m2m_core_pending_test;

int g_user = 1;

// Fixture with one open context and eight objects whose ids equal their indexes. Objects belong to
// the fixture, while servers, watchers and strings come from the LwM2M heap and are left to the
// context. A test that hangs its own stack or hand-freed nodes on the context must unhook them
// before TearDown closes it.
class Lwm2mContext : public ::testing::Test {
protected:
    void SetUp() override {
        client::reset();
        engine::reset_engine();
        for (uint16_t i = 0; i < 8; i++) objects_[i] = lwm2m_object_t{nullptr, i, nullptr};
        context_ = lwm2m_init(&g_user);
        ASSERT_NE(context_, nullptr);
        lwm2m_client_app()->context = context_;
    }
    void TearDown() override {
        // A test that has closed the context itself sets the pointer to null, which keeps it from
        // being closed twice.
        if (context_ != nullptr) lwm2m_close(context_);
        lwm2m_client_app()->context = nullptr;
    }

    // Ids index objects_ directly, so they must be below 8. The list handed over is a temporary of
    // pointers; the objects themselves outlive the call.
    int configure(std::vector<uint16_t> ids, const char *alt_path = nullptr) {
        std::vector<lwm2m_object_t *> list;
        for (uint16_t id : ids) list.push_back(&objects_[id]);
        return lwm2m_configure(context_, alt_path, uint16_t(list.size()), list.data());
    }

    // Ids in list order, so a comparison checks the order as well as the members.
    std::vector<uint16_t> object_ids() const {
        std::vector<uint16_t> ids;
        for (lwm2m_object_t *o = context_->object_list; o != nullptr; o = o->next) ids.push_back(o->objID);
        return ids;
    }

    // The server is inserted by short id, not appended, so the order of calls does not matter. Its
    // location is a heap copy, which gives the deletion and close paths something beyond the
    // structure itself to free.
    lwm2m_server_t *add_server(uint16_t id) {
        auto *s = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
        s->shortID = id;
        s->location = lwm2m_strdup("/rd/5a3f");
        context_->server_list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_ADD(context_->server_list, s));
        return s;
    }

    lwm2m_object_t objects_[8];
    lwm2m_context_t *context_ = nullptr;
};

TEST_F(Lwm2mContext, ConfigureTable) {
    struct Case {
        std::vector<uint16_t> ids;
        const char *alt_path;
        int result;
        const char *kept_path;
    };
    // Three objects are not enough by themselves: {0, 1, 2} is refused for want of 3 and {0, 3, 4,
    // 5} for want of 1. The path "/" is accepted but not kept, while a path with a space or
    // without its leading slash fails the whole call with 128 and leaves no path behind.
    const Case cases[] = {
        {{0, 1, 3}, nullptr, 0, nullptr},
        {{0, 1}, nullptr, 128, nullptr},
        {{0, 1, 2}, nullptr, 128, nullptr},
        {{0, 3, 4, 5}, nullptr, 128, nullptr},
        {{0, 1, 3}, "/", 0, nullptr},
        {{0, 1, 3}, "/lwm2m~v1.0_x-%", 0, "/lwm2m~v1.0_x-%"},
        {{0, 1, 3}, "/a b", 128, nullptr},
        {{0, 1, 3}, "lwm2m", 128, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alt_path == nullptr ? "(none)" : c.alt_path);
        // A configured context refuses a second configuration, so each row needs a new one.
        lwm2m_close(context_);
        context_ = lwm2m_init(&g_user);
        EXPECT_EQ(configure(c.ids, c.alt_path), c.result);
        if (c.kept_path == nullptr) {
            EXPECT_EQ(context_->alt_path, nullptr);
        } else {
            EXPECT_STREQ(context_->alt_path, c.kept_path);
        }
        if (c.result == 0) {
            EXPECT_EQ(object_ids(), c.ids);
        }
    }
    // A configured context is not configured again.
    ASSERT_EQ(configure({0, 1, 3}), 0);
    // The table's last row was refused, which left its context open to the configuration just
    // above. The same ids now give 128 because that one succeeded.
    EXPECT_EQ(configure({0, 1, 3}), 128);
    EXPECT_EQ(lwm2m_configure(nullptr, nullptr, 0, nullptr), 128);
}

TEST_F(Lwm2mContext, LocationObjectOnlyWithItsSettingAndAclCacheFromTheThirdObject) {
    lwm2m_client_app()->cfg_info.enable_location = 0;
    // The two instances differ in their object instance: 0xFFFF stands for object 3 as a whole, 0
    // for its instance 0. The cache keeps the full list but also a first instance past the
    // whole-object entry, hence &whole and &one below.
    lwm2m_acl_instance_t whole{nullptr, 0, 3, 0xFFFF, 1, nullptr};
    lwm2m_acl_instance_t one{nullptr, 1, 3, 0, 1, nullptr};
    whole.next = &one;
    objects_[2].instanceList = reinterpret_cast<lwm2m_list_t *>(&whole);
    // Object 6 is passed in but missing from the resulting list, since the location setting is
    // off; the call still succeeds.
    ASSERT_EQ(configure({0, 1, 2, 3, 6}), 0);
    EXPECT_EQ(object_ids(), (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(context_->acl_instance_list, &whole);
    EXPECT_EQ(context_->acl_first_instance, &one);
    context_->object_list = nullptr;   // the instances are the test's
    context_->acl_instance_list = context_->acl_first_instance = nullptr;
}

TEST_F(Lwm2mContext, AddAndRemoveObjects) {
    ASSERT_EQ(configure({0, 1, 3}), 0);
    lwm2m_server_t *registered = add_server(1);
    registered->status = STATE_REGISTERED;
    // A listed id: refused, list unchanged.
    lwm2m_object_t again{nullptr, 1, nullptr};
    EXPECT_EQ(lwm2m_add_object(context_, &again), 134);
    EXPECT_EQ(object_ids(), (std::vector<uint16_t>{0, 1, 3}));
    EXPECT_EQ(lwm2m_add_object(context_, &objects_[2]), 0);
    // The context is not ready yet, so adding an object leaves the registered server without a due
    // update.
    EXPECT_EQ(registered->updateFlags, 0);
    context_->state = STATE_READY;
    // Once ready, every registered server owes an update with objects.
    EXPECT_EQ(lwm2m_add_object(context_, &objects_[5]), 0);
    EXPECT_EQ(registered->updateFlags, 0x18);
    // Cleared so that the next checks see only what the removals set.
    registered->updateFlags = 0;
    // Id 4 was never added. The removal fails with 132 and must not cost the server an update.
    EXPECT_EQ(lwm2m_remove_object(context_, 4), 132);
    EXPECT_EQ(registered->updateFlags, 0);
    EXPECT_EQ(lwm2m_remove_object(context_, 2), 0);
    EXPECT_EQ(registered->updateFlags, 0x18);
    EXPECT_EQ(object_ids(), (std::vector<uint16_t>{0, 1, 3, 5}));
    EXPECT_EQ(lwm2m_add_object(nullptr, &objects_[4]), 128);
    EXPECT_EQ(lwm2m_remove_object(nullptr, 4), 128);
}

TEST(Lwm2mList, SortedInsertFindRemoveAndFreeIds) {
    struct Case {
        std::vector<uint16_t> ids;
        uint16_t lowest_free;
    };
    // Lowest free means the first gap counting from 0: {0, 1, 3} gives 2 and {1, 2} gives 0. The
    // row {2, 0, 1} is inserted out of order, and {0, 0, 1} checks that a repeated id does not
    // throw the count off.
    const Case cases[] = {{{0, 1, 3}, 2}, {{}, 0}, {{1, 2}, 0}, {{2, 0, 1}, 3}, {{0, 0, 1}, 2}};
    for (const Case &c : cases) {
        // Sized once before linking, because the list points into the vector and a reallocation
        // would break it.
        std::vector<lwm2m_list_t> nodes(c.ids.size());
        lwm2m_list_t *head = nullptr;
        for (size_t i = 0; i < c.ids.size(); i++) {
            nodes[i] = {nullptr, c.ids[i]};
            head = lwm2m_list_add(head, &nodes[i]);
        }
        EXPECT_EQ(lwm2m_list_lowest_free_id(head), c.lowest_free);
        EXPECT_EQ(lwm2m_list_count(head), c.ids.size());
        for (lwm2m_list_t *p = head; p != nullptr && p->next != nullptr; p = p->next) EXPECT_LE(p->id, p->next->id);
    }
    // An equal id lands after the nodes already there.
    lwm2m_list_t a{nullptr, 5}, b{nullptr, 5}, c{nullptr, 7}, d{nullptr, 5};
    lwm2m_list_t *head = lwm2m_list_add(lwm2m_list_add(lwm2m_list_add(nullptr, &c), &a), &b);
    head = lwm2m_list_add(head, &d);
    EXPECT_EQ(head, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &d);
    EXPECT_EQ(d.next, &c);
    EXPECT_EQ(lwm2m_list_find(head, 7), &c);
    EXPECT_EQ(lwm2m_list_find(head, 6), nullptr);
    // Starts out non-null so that the failed removal of id 6 is seen to set it to null, not merely
    // to leave it alone.
    lwm2m_list_t *removed = &a;
    head = lwm2m_list_remove(head, 6, &removed);
    EXPECT_EQ(removed, nullptr);
    head = lwm2m_list_remove(head, 7, &removed);
    EXPECT_EQ(removed, &c);
    EXPECT_EQ(lwm2m_list_count(head), 3);
}

TEST(Lwm2mList, PairAndTextLists) {
    // Setting an existing id replaces its value: 4 goes from 10 to 11 and the list stays at two
    // nodes. The insert of 2 after 4 also shows that the pairs are kept sorted.
    lwm2m_u16_pair_list_t *pairs = nullptr;
    EXPECT_EQ(lwm2m_u16_pair_list_set(&pairs, 4, 10), 1);
    EXPECT_EQ(lwm2m_u16_pair_list_set(&pairs, 2, 20), 1);
    EXPECT_EQ(lwm2m_u16_pair_list_set(&pairs, 4, 11), 1);
    ASSERT_EQ(LWM2M_LIST_COUNT(pairs), 2);
    EXPECT_EQ(pairs->id, 2);
    EXPECT_EQ(pairs->next->value, 11);
    // Deletion works on this copy of the head. Removing id 2 frees the first node, so pairs is
    // stale from then on and the rest is freed through as_list.
    lwm2m_list_t *as_list = reinterpret_cast<lwm2m_list_t *>(pairs);
    EXPECT_EQ(lwm2m_list_delete_id(&as_list, 3), 0);
    EXPECT_EQ(lwm2m_list_delete_id(&as_list, 2), 1);
    LWM2M_LIST_FREE(as_list);

    lwm2m_u32_pair_list_t *wide = nullptr;
    // A value that does not fit in 16 bits, to show that the wide list keeps all of it.
    EXPECT_EQ(lwm2m_u32_pair_list_set(&wide, 1, 0x12345678u), 1);
    EXPECT_EQ(wide->value, 0x12345678u);
    LWM2M_LIST_FREE(wide);

    lwm2m_str_list_t *texts = nullptr;
    EXPECT_EQ(lwm2m_str_list_add_unique(&texts, "internet"), 1);
    // Equal but for case, so nothing is added, yet the call still returns 1: the result tells that
    // the text is present, not that it is new. The next text therefore gets id 1.
    EXPECT_EQ(lwm2m_str_list_add_unique(&texts, "INTERNET"), 1);
    EXPECT_EQ(lwm2m_str_list_add_unique(&texts, "ims"), 1);
    ASSERT_EQ(LWM2M_LIST_COUNT(texts), 2);
    EXPECT_EQ(texts->next->id, 1);
    const std::string longer(80, 'x');
    // Replaces the text under id 0. Of the 80 characters 63 are kept and terminated; the call
    // still reports success.
    EXPECT_EQ(lwm2m_str_list_set(&texts, 0, longer.c_str()), 1);
    EXPECT_EQ(std::strlen(texts->text), 63u);
    EXPECT_EQ(lwm2m_str_list_remove(&texts, "IMS"), 1);
    EXPECT_EQ(lwm2m_str_list_remove(&texts, "ims"), 0);
    LWM2M_LIST_FREE(texts);
}

// Three entries watched by servers 1 and 2: deleting 1 leaves server 2's
// watchers and frees the entry only 1 watched.
TEST_F(Lwm2mContext, DeletingAServerDropsItsWatchersAndEmptiedEntries) {
    lwm2m_server_t *s1 = add_server(1);
    lwm2m_server_t *s2 = add_server(2);
    // Watchers are pushed at the front below, so each list ends up reversed: server 1 is at the
    // head for object 4 and at the tail for object 5. Together with object 3, where it is alone,
    // the deletion has to unlink from each of these positions.
    const struct {
        uint16_t object;
        std::vector<lwm2m_server_t *> watchers;
    } entries[] = {{3, {s1}}, {4, {s2, s1}}, {5, {s1, s2}}};
    for (uint16_t i = 0; i < 3; i++) {
        auto *o = static_cast<lwm2m_observed_t *>(lwm2m_calloc(1, sizeof(lwm2m_observed_t)));
        o->id = i;
        o->uri.flag = LWM2M_URI_HAS_OBJECT;
        o->uri.objectId = entries[i].object;
        for (lwm2m_server_t *s : entries[i].watchers) {
            auto *w = static_cast<lwm2m_watcher_t *>(lwm2m_calloc(1, sizeof(lwm2m_watcher_t)));
            w->server = s;
            w->parameters = static_cast<lwm2m_attributes_t *>(lwm2m_calloc(1, sizeof(lwm2m_attributes_t)));
            w->next = o->watcherList;
            o->watcherList = w;
        }
        context_->observed_list = reinterpret_cast<lwm2m_observed_t *>(LWM2M_LIST_ADD(context_->observed_list, o));
    }
    // Each server's and each watcher's wake-up node.
    ASSERT_EQ(lwm2m_psm_init(context_), 0);
    // Two registration nodes and five observation nodes, one per watcher, so that the deletion has
    // wake-ups of both kinds to drop and others to spare.
    for (uint16_t id : {1, 2}) ASSERT_EQ(lwm2m_psm_add_node(context_, id, nullptr, LWM2M_PSM_NODE_REGISTRATION), 0);
    for (lwm2m_observed_t *o = context_->observed_list; o != nullptr; o = o->next)
        for (lwm2m_watcher_t *w = o->watcherList; w != nullptr; w = w->next)
            ASSERT_EQ(lwm2m_psm_add_node(context_, w->server->shortID, &o->uri, LWM2M_PSM_NODE_OBSERVATION), 0);
    lwm2m_server_t *removed = nullptr;
    // The server is unlinked first; prv_deleteServer is then given one that is no longer on the
    // context's list.
    context_->server_list = reinterpret_cast<lwm2m_server_t *>(LWM2M_LIST_REMOVE(context_->server_list, 1, &removed));
    ASSERT_EQ(removed, s1);
    prv_deleteServer(s1, context_);
    std::vector<uint16_t> left;
    for (lwm2m_observed_t *o = context_->observed_list; o != nullptr; o = o->next) {
        left.push_back(o->uri.objectId);
        ASSERT_NE(o->watcherList, nullptr);
        EXPECT_EQ(o->watcherList->server, s2);
        EXPECT_EQ(o->watcherList->next, nullptr);
    }
    EXPECT_EQ(left, (std::vector<uint16_t>{4, 5}));
    // The observed list's file now holds server 2's two watchers.
    const int fd = efs_open(LWM2M_OBSERVATION_FILE, EFS_O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    std::vector<uint16_t> ids;
    uint8_t record[LWM2M_OBSERVATION_RECORD_SIZE];
    // Bytes 86 and 87 of a record hold the watcher's short server id, low byte first. The loop
    // ends at the first read that is not a whole record.
    while (efs_read(fd, record, sizeof record) == int32_t(sizeof record))
        ids.push_back(uint16_t(record[86] | record[87] << 8));
    efs_close(fd);
    EXPECT_EQ(ids, (std::vector<uint16_t>{2, 2}));
    EXPECT_NE(client::record().signals & LWM2M_CLIENT_SIG_OBSERVE_CHANGE, 0u);
    EXPECT_EQ(lwm2m_psm_find_node(context_, 1, nullptr, LWM2M_PSM_NODE_REGISTRATION), 0);
    EXPECT_EQ(lwm2m_psm_find_node(context_, 2, nullptr, LWM2M_PSM_NODE_REGISTRATION), 1);
    // Object 3's entry is gone altogether, while 4 and 5 live on for server 2; server 1 must have
    // no wake-up left for any of them.
    for (uint16_t object : {3, 4, 5}) {
        lwm2m_uri_t u{LWM2M_URI_HAS_OBJECT, object, 0, 0, 0};
        EXPECT_EQ(lwm2m_psm_find_node(context_, 1, &u, LWM2M_PSM_NODE_OBSERVATION), 0) << object;
    }
    lwm2m_uri_t kept{LWM2M_URI_HAS_OBJECT, 4, 0, 0, 0};
    EXPECT_EQ(lwm2m_psm_find_node(context_, 2, &kept, LWM2M_PSM_NODE_OBSERVATION), 1);
}

// Built on the heap because the object's delete operation and the test's cleanup free both the
// instance and its entries. Entries are sorted by short server id, whatever order they are given
// in.
lwm2m_acl_instance_t *acl_instance(uint16_t id, uint16_t object, uint16_t instance, uint16_t owner,
                                   std::vector<std::pair<uint16_t, uint16_t>> entries) {
    auto *inst = static_cast<lwm2m_acl_instance_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_instance_t)));
    *inst = {nullptr, id, object, instance, owner, nullptr};
    for (auto [server, rights] : entries) {
        auto *e = static_cast<lwm2m_acl_entry_t *>(lwm2m_calloc(1, sizeof(lwm2m_acl_entry_t)));
        *e = {nullptr, server, rights};
        inst->entries = reinterpret_cast<lwm2m_acl_entry_t *>(LWM2M_LIST_ADD(inst->entries, e));
    }
    return inst;
}

TEST_F(Lwm2mContext, AccessControlOfARemovedServerPassesOnOrGoes) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint16_t, uint16_t>> entries;   // short id, rights
        uint16_t owner_after;                                 // 0: both instances removed
    };
    // Rights are compared by the number of set bits among the lowest four, not by value. In the
    // tie 0x3 and 0x5 have two bits each, so server 2 wins although 0x5 is larger. 0x10 counts as
    // nothing: it loses to 0x1, and when it is all that remains the instance has no heir and is
    // removed.
    const Case cases[] = {
        {"most rights wins", {{1, 0xF}, {2, 0x1}, {3, 0x7}}, 3},
        {"tie: the earlier", {{1, 0xF}, {2, 0x3}, {3, 0x5}}, 2},
        {"bits above 3 do not count", {{1, 0xF}, {2, 0x10}, {3, 0x1}}, 3},
        {"none left", {{1, 0xF}, {2, 0x10}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client::record().removed_instances.clear();
        lwm2m_object_t acl{nullptr, LWM2M_ACL_OBJECT_ID, nullptr};
        // The client removes a governed instance through the object's delete.
        acl.delete_op = [](uint16_t id, lwm2m_object_t *o) -> uint8_t {
            lwm2m_list_t *n = nullptr;
            o->instanceList = lwm2m_list_remove(o->instanceList, id, &n);
            if (n == nullptr) return 132;
            // The entries go first, since they can be reached only through the instance being
            // freed.
            LWM2M_LIST_FREE(reinterpret_cast<lwm2m_acl_instance_t *>(n)->entries);
            lwm2m_free(n);
            return 66;
        };
        // The object's own rights (0xFFFF) stay out of the walk.
        lwm2m_acl_instance_t *whole = acl_instance(0, 3, 0xFFFF, 1, {{1, 0xF}});
        // Access-control instance 4 governs instance 0 of object 3 and is owned by server 1, the
        // one being removed.
        lwm2m_acl_instance_t *inst = acl_instance(4, 3, 0, 1, c.entries);
        acl.instanceList = LWM2M_LIST_ADD(LWM2M_LIST_ADD(nullptr, whole), inst);
        context_->object_list = &acl;
        // The object was hooked in by hand, without a configuration, so the context's cached
        // instance pointers have to be brought up to date before the walk.
        acl_refresh_context_cache(context_, &acl);
        lwm2m_server_t server{};
        server.shortID = 1;
        update_acl_for_removed_server(&server, context_);
        // inst may be read only in this branch; when no owner is left, the delete operation above
        // has already freed it.
        if (c.owner_after != 0) {
            EXPECT_EQ(inst->owner, c.owner_after);
            EXPECT_EQ(lwm2m_list_find(reinterpret_cast<lwm2m_list_t *>(inst->entries), 1), nullptr);
            EXPECT_TRUE(client::record().removed_instances.empty());
        } else {
            // The governed instance, object 3 instance 0, is removed first and its access-control
            // instance, object 2 instance 4, after it.
            EXPECT_EQ(client::record().removed_instances,
                      (std::vector<std::pair<uint16_t, uint16_t>>{{3, 0}, {2, 4}}));
            EXPECT_EQ(lwm2m_list_find(acl.instanceList, 4), nullptr);
        }
        // Still server 1, although that server is gone: the whole-object instance is not handed
        // on.
        EXPECT_EQ(whole->owner, 1);
        // Frees what the case left over: the whole-object instance, and the governed one's if it
        // was passed on.
        while (acl.instanceList != nullptr) {
            lwm2m_list_t *n = nullptr;
            acl.instanceList = lwm2m_list_remove(acl.instanceList, acl.instanceList->id, &n);
            auto *i = reinterpret_cast<lwm2m_acl_instance_t *>(n);
            LWM2M_LIST_FREE(i->entries);
            lwm2m_free(i);
        }
        // acl is local to this pass of the loop and its instances are freed, so neither the next
        // case nor the close in TearDown may find them through the context.
        context_->object_list = nullptr;
        context_->acl_instance_list = context_->acl_first_instance = nullptr;
    }
}

TEST_F(Lwm2mContext, RefreshDropsMarkedServersAndResortsTheRest) {
    add_server(5);
    // Marked only; it stays on the list until the refresh removes it.
    add_server(2)->delete_pending = 1;
    auto *bs = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
    bs->shortID = 0;
    // Set to something other than 1.0 so that the refresh is seen to put the version back.
    bs->version = 1.1f;
    context_->bootstrap_server_list = bs;
    add_server(3);
    EXPECT_EQ(prv_refreshServerList(context_), 0);
    std::vector<uint16_t> ids;
    for (lwm2m_server_t *s = context_->server_list; s != nullptr; s = s->next) ids.push_back(s->shortID);
    EXPECT_EQ(ids, (std::vector<uint16_t>{3, 5}));
    EXPECT_EQ(context_->bootstrap_server_list->version, 1.0f);
    // The bootstrap server sits on its own list and is not counted.
    EXPECT_EQ(lwm2m_server_count(context_), 2);
    EXPECT_EQ(prv_refreshServerList(nullptr), -1);
}

// Close gives back every byte the context took and clears both flags.
TEST_F(Lwm2mContext, CloseGivesBackEverythingAndClearsTheFlags) {
    // SetUp's context is closed first, so the heap is measured with none open and the new
    // context's own memory is part of the comparison.
    lwm2m_close(context_);
    const uint32_t before = memheap_used_bytes(sys_memheap());
    context_ = lwm2m_init(&g_user);
    ASSERT_EQ(configure({0, 1, 3}, "/lwm2m"), 0);
    add_server(1);
    add_server(2);
    auto *bs = static_cast<lwm2m_server_t *>(lwm2m_calloc(1, sizeof(lwm2m_server_t)));
    bs->location = lwm2m_strdup("/bs");
    context_->bootstrap_server_list = bs;
    for (uint16_t i = 0; i < 2; i++) {
        auto *o = static_cast<lwm2m_observed_t *>(lwm2m_calloc(1, sizeof(lwm2m_observed_t)));
        o->id = i;
        auto *w = static_cast<lwm2m_watcher_t *>(lwm2m_calloc(1, sizeof(lwm2m_watcher_t)));
        // Both watchers refer to the same server, the head of the list. Close must free each
        // watcher and its parameters but the shared server only once.
        w->server = context_->server_list;
        w->parameters = static_cast<lwm2m_attributes_t *>(lwm2m_calloc(1, sizeof(lwm2m_attributes_t)));
        o->watcherList = w;
        context_->observed_list = reinterpret_cast<lwm2m_observed_t *>(LWM2M_LIST_ADD(context_->observed_list, o));
    }
    context_->endpoint_name = lwm2m_strdup("urn:imei:490154203237518");
    context_->bootstrap_endpoint_name = lwm2m_strdup("urn:imei-msisdn:490154203237518-4915112345678");
    context_->msisdn = lwm2m_strdup("4915112345678");
    reset_global_flags(1);
    lwm2m_close(context_);
    // Keeps TearDown from closing it a second time.
    context_ = nullptr;
    EXPECT_EQ(memheap_used_bytes(sys_memheap()), before);
    EXPECT_EQ(lwm2m_client_app()->bootstrap_done, 0);
    EXPECT_EQ(lwm2m_client_app()->endpoint_names_ready, 0);
    // Both closes in this test count: SetUp's context at the start and the one just closed.
    EXPECT_EQ(client::record().context_forgotten, 2);
}

}  // namespace
