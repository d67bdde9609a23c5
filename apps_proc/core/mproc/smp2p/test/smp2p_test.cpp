// SMP2P against the modem's far side in this process: both ends negotiate
// over the same partition items and ring each other on the interrupt lines.
#include "smp2p.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_chip.h"
#include "sim_hw_model.h"
#include "smem.h"
#include "smem_test_chip.h"
#include "smp2p_internal.h"
#include "zvrt_test_util.h"

namespace {

using smem_test::Chip;
using testing::ExitedWithCode;

constexpr uint32_t kModem = 1;

smem_test::Options options(bool modem_booted) {
    smem_test::Options o;
    o.boot_modem = modem_booted;
    o.teardown = smp2p::reset;
    return o;
}

// SMP2P up on a fresh chip; the modem booted first unless told otherwise.
void run(const std::function<void(Chip &)> &body, bool modem_booted = true) {
    smem_test::run(options(modem_booted), [&](Chip &chip) {
        smem_init();
        smp2p_init();
        body(chip);
    });
}

smp2p::table_header *apps_table() {
    smem_request req = {kModem, 428, 0, nullptr, SMEM_FLAG_DEFAULT};
    return smem_get_addr_ex(&req) == SMEM_OK ? static_cast<smp2p::table_header *>(req.addr) : nullptr;
}

uint32_t modem_sees(Chip &chip, const char *name) {
    chip.sync_with_modem();
    uint32_t v = 0xDEAD;
    EXPECT_TRUE(chip.modem->smp2p_read_apps(name, &v)) << name;
    return v;
}

TEST(Smp2pCreate, BeforeTheModemPublishesIsPendingAndTheWaiterWakesWhenItOpens) {
    run(
        [](Chip &chip) {
            smp2p_context *ctx = nullptr;
            ASSERT_EQ(smp2p_create(&ctx, kModem, "master-kernel"), SMP2P_ENOTOPEN);
            EXPECT_EQ(ctx->index, -1);
            EXPECT_EQ(smp2p_write(ctx, 1), SMP2P_ENOTOPEN);
            // This side offered version 1 with the restart handshake.
            smp2p::table_header *t = apps_table();
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->version_features, 0x101u);
            EXPECT_EQ(t->valid_entries, 0u);

            chip.modem->boot();   // publishes its table and rings
            smp2p_wait(ctx);
            EXPECT_EQ(ctx->index, 0);
            EXPECT_EQ(t->valid_entries, 1u);
            EXPECT_STREQ(smp2p::entries(t)[0].name, "master-kernel");
            EXPECT_EQ(smp2p_write(ctx, 0x5), SMP2P_OK);
            EXPECT_EQ(modem_sees(chip, "master-kernel"), 0x5u);
            EXPECT_TRUE(chip.modem->smp2p_open());
            EXPECT_EQ(smp2p_modify(ctx, 0x4, 0x10), SMP2P_OK);
            EXPECT_EQ(modem_sees(chip, "master-kernel"), 0x11u);
            // Quietly: the value changes, the modem is not rung.
            EXPECT_EQ(smp2p_modify_ex(ctx, 0, 0x100, SMP2P_FLAG_NO_INTERRUPT), SMP2P_OK);
            EXPECT_EQ(chip.sync_with_modem(), std::vector<uint32_t>{});
            EXPECT_EQ(smp2p::entries(t)[0].value, 0x111u);
        },
        false);
}

TEST(Smp2pCreate, OnAPublishedModemOpensAtOnceAndNamesAreUnique) {
    run([](Chip &chip) {
        smp2p_context *ctx = nullptr;
        ASSERT_EQ(smp2p_create(&ctx, kModem, "master-kernel"), SMP2P_OK);
        EXPECT_EQ(ctx->index, 0);
        smp2p_wait(ctx);   // signalled when its entry was made
        EXPECT_EQ(chip.sync_with_modem(), std::vector<uint32_t>{14});
        smp2p_context *again = nullptr;
        EXPECT_EQ(smp2p_create(&again, kModem, "master-kernel"), SMP2P_EINUSE);
        // Names compare over 16 characters.
        EXPECT_EQ(smp2p_create(&again, kModem, "master-kernel-and-more"), SMP2P_OK);
        EXPECT_EQ(smp2p_create(&again, kModem, "master-kernel-and-less"), SMP2P_EINUSE);

        struct Row {
            uint32_t host;
            const char *name;
        } rows[] = {{0, "x"}, {7, "x"}, {3, "x"}, {5, "x"}, {kModem, ""}, {kModem, nullptr}};
        for (const Row &r : rows) {
            smp2p_context *c = nullptr;
            EXPECT_EQ(smp2p_create(&c, r.host, r.name), SMP2P_EINVAL) << r.host;
            EXPECT_EQ(smp2p_register(&c, r.host, r.name), SMP2P_EINVAL) << r.host;
        }
        EXPECT_EQ(smp2p_create(nullptr, kModem, "y"), SMP2P_EINVAL);
        EXPECT_EQ(smp2p_write(nullptr, 1), SMP2P_EINVAL);
        uint32_t v;
        EXPECT_EQ(smp2p_read(ctx, &v), SMP2P_EINVAL);   // an outbound context
        EXPECT_EQ(smp2p_write(ctx, 3), SMP2P_OK);
    });
}

// A modem that takes the image's rings the instant they are raised (it runs
// on its own core) and names the image's entries it has seen. It reads the
// image's table only when rung, so every new entry must be followed by a
// ring.
class EagerModem : public SimDevice {
public:
    explicit EagerModem(Chip &chip) : modem_(chip.modem) {
        modem_->set_watchers(
            nullptr,
            [](void *ctx, const char *name, uint32_t, uint32_t) {
                static_cast<EagerModem *>(ctx)->seen.push_back(name);
            },
            this);
        sim_hw_unmap_at(SIM_IPC_OUT_ADDR);
        EXPECT_EQ(sim_hw_map_device(SIM_IPC_OUT_ADDR, 4, this), 0);
    }
    ~EagerModem() override {
        sim_hw_unmap_device(this);
        modem_->set_watchers(nullptr, nullptr, nullptr);
    }
    uint32_t read32(uint32_t) override { return 0; }
    void write32(uint32_t, uint32_t value) override {
        for (uint32_t w = value; w != 0; w &= w - 1) modem_->on_line(uint32_t(__builtin_ctz(w)));
    }
    std::vector<std::string> seen;

private:
    modem_mproc::ModemMproc *modem_;
};

TEST(Smp2pCreate, TheRingThatOpensThePairFollowsTheEntry) {
    run([](Chip &chip) {
        EagerModem modem(chip);
        smp2p_context *ctx = nullptr;
        ASSERT_EQ(smp2p_create(&ctx, kModem, "master-kernel"), SMP2P_OK);
        EXPECT_TRUE(chip.modem->smp2p_open());
        EXPECT_EQ(modem.seen, std::vector<std::string>{"master-kernel"});
        // An entry made on the open pair is rung for too.
        ASSERT_EQ(smp2p_create(&ctx, kModem, "second"), SMP2P_OK);
        EXPECT_EQ(modem.seen, (std::vector<std::string>{"master-kernel", "second"}));
    });
}

TEST(Smp2pCreate, EntriesMadeWhenTheModemOpensThePairAreRungFor) {
    run(
        [](Chip &chip) {
            EagerModem modem(chip);
            smp2p_context *ctx = nullptr;
            ASSERT_EQ(smp2p_create(&ctx, kModem, "master-kernel"), SMP2P_ENOTOPEN);
            chip.modem->boot();   // publishes its table and rings
            smp2p_wait(ctx);      // the interrupt's work (a higher priority) is done
            EXPECT_EQ(smp2p::g.hosts[kModem].state, smp2p::kOpen);
            EXPECT_EQ(modem.seen, std::vector<std::string>{"master-kernel"});
        },
        false);
}

TEST(Smp2pCreate, SeventeenthPendingEntryIsRefused) {
    run(
        [](Chip &) {
            for (int i = 0; i < 16; ++i) {
                smp2p_context *c = nullptr;
                ASSERT_EQ(smp2p_create(&c, kModem, ("e" + std::to_string(i)).c_str()), SMP2P_ENOTOPEN);
            }
            smp2p_context *c = nullptr;
            EXPECT_EQ(smp2p_create(&c, kModem, "e16"), SMP2P_ETOOMANY);
        },
        false);
}

TEST(Smp2pRegister, FindsTheModemsEntriesAndWaitsForNewOnes) {
    run([](Chip &chip) {
        smp2p_context *out = nullptr, *slave = nullptr, *later = nullptr, *dup = nullptr;
        // Closed pair: the inbound table is not searched yet.
        ASSERT_EQ(smp2p_register(&slave, kModem, "slave-kernel"), SMP2P_EPENDING);
        ASSERT_EQ(smp2p_create(&out, kModem, "master-kernel"), SMP2P_OK);   // opens the pair
        smp2p_wait(slave);
        EXPECT_EQ(slave->index, 0);
        uint32_t v = 1;
        EXPECT_EQ(smp2p_read(slave, &v), SMP2P_OK);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(smp2p_register(&dup, kModem, "slave-kernel"), SMP2P_EINUSE);

        ASSERT_EQ(smp2p_register(&later, kModem, "modem-later"), SMP2P_EPENDING);
        EXPECT_EQ(smp2p_read(later, &v), SMP2P_EINVAL);   // no entry yet
        ASSERT_TRUE(chip.modem->smp2p_create("modem-later"));
        smp2p_wait(later);
        EXPECT_EQ(later->index, 1);
        EXPECT_EQ(smp2p_register(&dup, kModem, "modem-later"), SMP2P_EINUSE);
        EXPECT_EQ(smp2p_write(later, 1), SMP2P_EINVAL);   // an inbound context
    });
}

TEST(Smp2pRead, ChangesWakeTheirReaderAndOneWaitCoversMany) {
    run([](Chip &chip) {
        smp2p_context *out = nullptr, *a = nullptr, *b = nullptr;
        ASSERT_TRUE(chip.modem->smp2p_create("second"));
        ASSERT_EQ(smp2p_create(&out, kModem, "master-kernel"), SMP2P_OK);
        ASSERT_EQ(smp2p_register(&a, kModem, "slave-kernel"), SMP2P_OK);
        ASSERT_EQ(smp2p_register(&b, kModem, "second"), SMP2P_OK);
        smp2p_context *both[] = {a, b};
        uint32_t index = 9;
        // Each was signalled once when found.
        ASSERT_EQ(smp2p_wait_multiple(both, 2, &index), SMP2P_OK);
        EXPECT_EQ(index, 0u);
        ASSERT_EQ(smp2p_wait_multiple(both, 2, &index), SMP2P_OK);
        EXPECT_EQ(index, 1u);

        ASSERT_TRUE(chip.modem->smp2p_write("second", 0x20));
        ASSERT_EQ(smp2p_wait_multiple(both, 2, &index), SMP2P_OK);
        EXPECT_EQ(index, 1u);
        uint32_t v = 0;
        EXPECT_EQ(smp2p_read(b, &v), SMP2P_OK);
        EXPECT_EQ(v, 0x20u);
        EXPECT_EQ(b->last_value, 0x20u);

        // The same value again is no change: only the next one wakes.
        const uint32_t spurious = smp2p::g.hosts[kModem].spurious;
        ASSERT_TRUE(chip.modem->smp2p_write("second", 0x20));
        sim_kernel_preempt_point();   // the interrupt's work (a higher priority) is done
        EXPECT_EQ(smp2p::g.hosts[kModem].spurious, spurious + 1);
        EXPECT_EQ(b->wait.event_pending, 0u);
        ASSERT_TRUE(chip.modem->smp2p_write("slave-kernel", 0x8));
        smp2p_wait(a);
        EXPECT_EQ(a->last_value, 0x8u);
        EXPECT_EQ(smp2p_wait_multiple(nullptr, 1, &index), SMP2P_EINVAL);
        EXPECT_EQ(smp2p_wait_multiple(both, 0, &index), SMP2P_EINVAL);
        EXPECT_EQ(smp2p_wait_multiple(both, 2, nullptr), SMP2P_EINVAL);
    });
}

// The interrupt's work signals a context while a more urgent waiter queues
// for the context's lock: handed the lock, the waiter runs before the
// signaller has finished and takes the change at once. The signal must not
// arrive late and wake the waiter's next wait with nothing pending.
TEST(Smp2pRead, WaiterRunningInsideTheSignallersHandOverTakesTheChangeOnce) {
    run([](Chip &chip) {
        struct Shared {
            smp2p_context *ctx = nullptr;
            int woken = 0;
            uint32_t seen[2] = {};
        };
        static Shared s;
        s = Shared{};
        smp2p_context *out = nullptr;
        ASSERT_EQ(smp2p_create(&out, kModem, "master-kernel"), SMP2P_OK);
        ASSERT_EQ(smp2p_register(&s.ctx, kModem, "slave-kernel"), SMP2P_OK);
        smp2p_wait(s.ctx);   // signalled when found
        zvrt_mutex &lock = s.ctx->wait.mutex;

        // The interrupt's work (priority 4) blocks on the context's lock.
        zvrt_mutex_lock(&lock);
        ASSERT_TRUE(chip.modem->smp2p_write("slave-kernel", 0x10));
        sim_kernel_preempt_point();
        ASSERT_EQ(lock.kmutex.waiters.count, 1u);
        // A waiter of priority 2 queues behind it, then the lock goes.
        zvrt_thread waiter = zvrt_test::spawn("waiter2", 2, [](void *) {
            for (int i = 0; i < 2; ++i) {
                smp2p_wait(s.ctx);
                s.seen[i] = s.ctx->last_value;
                ++s.woken;
            }
        }, nullptr);
        ASSERT_NE(waiter, nullptr);
        ASSERT_EQ(lock.kmutex.waiters.count, 2u);
        zvrt_mutex_unlock(&lock);
        EXPECT_EQ(s.woken, 1);
        EXPECT_EQ(s.seen[0], 0x10u);

        // Its second wait lasts until the next change.
        EXPECT_EQ(s.ctx->wait.event_pending, 0u);
        ASSERT_TRUE(chip.modem->smp2p_write("slave-kernel", 0x20));
        sim_kernel_preempt_point();
        EXPECT_EQ(s.woken, 2);
        EXPECT_EQ(s.seen[1], 0x20u);
    });
}

TEST(Smp2pRestart, PairWaitsForTheModemsAcknowledgementWithValuesCleared) {
    run([](Chip &chip) {
        smp2p_context *ctx = nullptr;
        ASSERT_EQ(smp2p_create(&ctx, kModem, "master-kernel"), SMP2P_OK);
        ASSERT_EQ(smp2p_write(ctx, 0x5), SMP2P_OK);
        EXPECT_EQ(modem_sees(chip, "master-kernel"), 0x5u);
        chip.modem->smp2p_auto_ack(false);

        // This processor starts again; shared memory and the modem stay.
        smp2p::reset();
        smp2p_init();
        ASSERT_EQ(smp2p_create(&ctx, kModem, "master-kernel"), SMP2P_ENOTOPEN);
        EXPECT_EQ(smp2p::g.hosts[kModem].state, smp2p::kWaitRestartAck);
        smp2p::table_header *t = apps_table();
        EXPECT_EQ(t->flags & 1u, 1u);   // restart done, not yet acknowledged
        EXPECT_EQ(smp2p::entries(t)[0].value, 0u);
        EXPECT_EQ(smp2p_write(ctx, 0x7), SMP2P_ENOTOPEN);
        EXPECT_EQ(modem_sees(chip, "master-kernel"), 0u);

        chip.modem->smp2p_ack_restart();
        smp2p_wait(ctx);
        EXPECT_EQ(smp2p::g.hosts[kModem].state, smp2p::kOpen);
        EXPECT_EQ(ctx->index, 0);   // the existing entry is kept
        EXPECT_EQ(t->valid_entries, 1u);
        EXPECT_EQ(smp2p_write(ctx, 0x7), SMP2P_OK);
        EXPECT_EQ(modem_sees(chip, "master-kernel"), 0x7u);
    });
}

TEST(Smp2pLog, SeventeenthRecordOverwritesTheFirst) {
    run([](Chip &) {
        for (uint32_t i = 1; i <= 17; ++i) smp2p_log_event(4, kModem, i, 0, 0);
        EXPECT_EQ(smp2p::g.log[0].data1, 17u);
        EXPECT_EQ(smp2p::g.log[1].data1, 2u);
        EXPECT_EQ(smp2p::g.log[0].event, 4u);
        EXPECT_EQ(smp2p::g.log[0].host, kModem);
        smp2p_log_event(5, 9, 0, 0, 0);
        EXPECT_EQ(smp2p::g.log[1].state, 0xFFu);   // a host above 6
    });
}

TEST(Smp2pList, AppendInsertRemoveAndMove) {
    struct Node {
        Node *next;
        int key;
    } n[5] = {{nullptr, 1}, {nullptr, 3}, {nullptr, 2}, {nullptr, 5}, {nullptr, 4}};
    auto keys = [](const smp2p_list &l) {
        std::vector<int> out;
        for (void *e = smp2p_list_first(&l); e; e = smp2p_list_next(e)) out.push_back(static_cast<Node *>(e)->key);
        return out;
    };
    auto smaller = [](void *a, void *b) { return static_cast<Node *>(a)->key < static_cast<Node *>(b)->key ? 1 : 0; };
    smp2p_list l, m;
    smp2p_list_init(&l);
    smp2p_list_init(&m);
    for (Node &x : n) smp2p_list_insert(&l, &x, smaller);
    EXPECT_EQ(keys(l), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(smp2p_list_count(&l), 5u);
    EXPECT_EQ(smp2p_list_remove(&l, &n[3]), 0);    // the tail
    EXPECT_EQ(smp2p_list_remove(&l, &n[0]), 0);    // the head
    EXPECT_EQ(smp2p_list_remove(&l, &n[0]), -1);   // gone
    EXPECT_EQ(keys(l), (std::vector<int>{2, 3, 4}));
    smp2p_list_append(&l, &n[0]);
    EXPECT_EQ(keys(l), (std::vector<int>{2, 3, 4, 1}));
    smp2p_list_append(&m, &n[3]);
    smp2p_list_move(&l, &m);
    EXPECT_EQ(keys(m), (std::vector<int>{5, 2, 3, 4, 1}));
    EXPECT_EQ(smp2p_list_count(&m), 5u);
    EXPECT_EQ(smp2p_list_count(&l), 0u);
    EXPECT_EQ(smp2p_list_first(&l), nullptr);
    smp2p_list_move(&l, &m);   // nothing to move
    EXPECT_EQ(smp2p_list_count(&m), 5u);
}

// A remote table that cannot be read safely ends the handshake: the modem is
// told (version 255) and this processor stops.
TEST(Smp2pDeathTest, RemoteTableTooLargeFailsTheHandshake) {
    for (uint16_t total : {uint16_t{1025}, uint16_t{17}}) {
        EXPECT_EXIT(run([&](Chip &chip) {
                        uint32_t size = 0;
                        auto *t = static_cast<uint8_t *>(chip.modem->find_partition(435, &size));
                        std::memcpy(t + 12, &total, 2);
                        smp2p_context *c = nullptr;
                        smp2p_create(&c, kModem, "master-kernel");
                    }),
                    ExitedWithCode(SIM_EXIT_RESET), "fatal error: smp2p_internal.c:")
            << total;
    }
}

}  // namespace
