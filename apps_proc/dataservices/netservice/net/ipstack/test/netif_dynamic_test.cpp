// Interfaces made and deleted at run time: the slot limit, an init that
// fails or asks for more than the stack started with, the name's length,
// the link types told to the new interface, and the refusals of a removal.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ipstack_testing.h"
#include "netif.h"

namespace {

using ipstack_test::run;

struct Init {
    int result = 0;
    int32_t mtu = 0, lnh = 0;
    int calls = 0;
    std::vector<uint16_t> types;
    netif_admin_fn setstate = nullptr;
};

int record_type(uint16_t type, netif *ifp) {
    auto *init = static_cast<Init *>(ifp->mc_list);
    init->types.push_back(type);
    return 0;
}

int fill(netif *ifp, void *arg) {
    auto *init = static_cast<Init *>(arg);
    ++init->calls;
    ifp->mtu = init->mtu;
    ifp->lnh = init->lnh;
    ifp->reg_type = record_type;
    ifp->mc_list = init;   // where the hook finds its record
    ifp->n_setstate = init->setstate;
    return init->result;
}

int refuse_removal(netif *, uint32_t state) { return state == NETIF_STATE_REMOVE ? -7 : 0; }

uint32_t listed() {
    uint32_t n = 0;
    for (netif *ifp = if_list(); ifp != nullptr; ifp = ifp->next) ++n;
    return n;
}

TEST(NetIfDynamic, AddAndRemoveKeepTheListTheSlotsAndTheMemory) {
    run([] {
        Init ok;
        ok.mtu = if_max_mtu();
        ok.lnh = if_max_lnh();
        // The stack's six interfaces fill every slot: refused before any
        // allocation or init.
        ASSERT_EQ(listed(), NETIF_SLOTS);
        EXPECT_EQ(netif_add(fill, "dyn", &ok), -22);
        EXPECT_EQ(ok.calls, 0);

        // Three places made free for the test (put back at the end).
        netif *third = if_by_index(2);
        netif *rest = third->next;
        third->next = nullptr;

        struct Refused {
            int result;
            int32_t mtu, lnh;
            int expect;
        };
        for (const Refused r : {Refused{0, if_max_mtu() + 1, 0, -11}, Refused{0, 0, if_max_lnh() + 1, -11},
                                Refused{-5, 0, 0, -5}}) {
            Init bad;
            bad.result = r.result;
            bad.mtu = r.mtu;
            bad.lnh = r.lnh;
            EXPECT_EQ(netif_add(fill, "bad", &bad), r.expect);
            EXPECT_EQ(bad.calls, 1);
            EXPECT_EQ(listed(), 3u) << "no trace of the failed interface";
            EXPECT_EQ(if_find("bad"), nullptr);
        }

        ASSERT_EQ(netif_add(fill, "a_name_of_25_characters__", &ok), 0);
        netif *a = if_by_index(3);
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(a->name, "a_name_of_25_chara");
        EXPECT_EQ(strlen(a->name), 18u);
        EXPECT_TRUE(a->n_flags & NETIF_FLAG_DYNAMIC);
        EXPECT_EQ(a->mib.ifAdminStatus, NETIF_DOWN);
        EXPECT_EQ(a->mib.ifOperStatus, NETIF_DOWN);
        EXPECT_EQ(a->n_mib, &a->mib);
        EXPECT_EQ(if_count(), 4u);
        EXPECT_FALSE(ok.types.empty()) << "the stack's link types are told to the new interface";
        for (const uint16_t t : ok.types) EXPECT_NE(t, 0u);

        Init refusing = ok;
        refusing.setstate = refuse_removal;
        ASSERT_EQ(netif_add(fill, "b", &refusing), 0);
        ASSERT_EQ(netif_add(fill, nullptr, &ok), 0);
        netif *b = if_by_index(4), *c = if_by_index(5);
        EXPECT_EQ(c->name[0], '\0');
        EXPECT_EQ(netif_add(fill, "seventh", &ok), -22);

        // Refusals change nothing.
        EXPECT_EQ(netif_remove(if_by_index(0)), -13) << "made by the stack";
        a->mib.ifAdminStatus = NETIF_UP;
        EXPECT_EQ(netif_remove(a), -13) << "still up";
        a->mib.ifAdminStatus = NETIF_DOWN;
        EXPECT_EQ(netif_remove(b), -7) << "its hook's answer";
        EXPECT_EQ(listed(), 6u);

        // Removing slot 3 moves slots 4 and 5 down; slot 5 is empty.
        EXPECT_EQ(netif_remove(a), 0);
        EXPECT_EQ(if_by_index(3), b);
        EXPECT_EQ(if_by_index(4), c);
        EXPECT_EQ(if_by_index(5), nullptr);
        EXPECT_EQ(if_count(), 5u);

        b->n_setstate = nullptr;
        EXPECT_EQ(netif_remove(b), 0);
        EXPECT_EQ(netif_remove(c), 0);
        EXPECT_EQ(listed(), 3u);
        third->next = rest;
    });
}

}  // namespace
