// The bus arbiter and the bus configuration driver on a small interconnect
// of the test's own, with the real power-processor client and the power
// processor's side in this process: one table of cases, each on a fresh
// chip.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "clock_testing.h"
#include "glink_test_chip.h"
#include "hw_io.h"
#include "icb_config.h"
#include "icbarb.h"
#include "icbarb_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "rpm.h"
#include "rpm_testing.h"
#include "sim_hw_model.h"
#include "ulog_text.h"

using namespace rpm_test;

namespace {

constexpr uint32_t kMcBase = 0x00400000, kMcSize = 0x40000;     // the memory bus's region of the base map
// With the slave registers above it (the memory controller's next region).
constexpr uint32_t kMcSpan = 0x58000;
constexpr uint32_t kTcsrBase = 0x01D00000, kTcsrSize = 0x1000;  // a TCSR block of the test's own
// Master and slave ids are separate number spaces: kCpu and kCfg are both 1, kBridge and
// kBridgeSlave both 30. A lookup therefore has to say which side it means, as the notification
// selectors do with their kind.
constexpr uint32_t kCpu = 1, kPeriph = 20, kCrypto = 23, kBridge = 30;
constexpr uint32_t kCfg = 1, kBridgeSlave = 30, kDdr = 512, kMcSlave = 600;
// With ports from 0x7000 on, 0x1000 apart, this region holds ports 0 to 9. Port 16, used below as
// one past the bus, would start at 0x17000.
constexpr uint32_t kNocBase = 0x00500000, kNocSize = 0x11000;   // the peripheral bus's region
constexpr uint32_t kLocal = 40;                                  // a local master on it

const icb_bus_clock kMemClocks[] = {{"gcc_crypto_axi_clk", 0}};
const char *const kMemDomains[] = {"crypto_power"};
// A bus is known by its position here: the third field of a master or slave is an index into this
// array. Inserting a bus in the middle would move the nodes behind it to another bus. The third
// bus names no clock resource, and its 19200 goes into the limiter arithmetic of the register
// cases.
const icb_bus_def kBuses[] = {
    {"/bus/test/mem", kMcBase, kMcSpan, ICB_BUS_MEMORY, 0, 0, 0, 0, 1000, 1, "/clk/test_ddr", 8, 0, 0, 0, nullptr,
     1, kMemClocks, 1, kMemDomains},
    {"/bus/test/periph", 0, 0, ICB_BUS_NETWORK, 1, 0, 0, 0, 19200, 1, "/clk/test_noc", 8, 0, 0, 0, nullptr},
    {"/bus/test/local", kNocBase, kNocSize, ICB_BUS_NETWORK, 0, 1, 0, 0, 19200, 1, nullptr, 8, 0, 0, 0, nullptr},
};
const uint32_t kPort1[] = {1}, kPort3[] = {3};
// Index 2 on one port, number 3. kLocal's own port is 1, so a limit that lands in port 3's
// registers can only have come through this block.
const icb_noc_override kOverride = {2, 1, kPort3};
const uint32_t kPort0[] = {0};
// Only kCpu and kLocal have a port, and the policy cases program those two. The masters without
// one are remote; setting a policy for kPeriph returns 3.
const icb_master_def kMasters[] = {
    {"/node/test/cpu", kCpu, 0, 0, 0, 1, kPort0, nullptr, nullptr, 1, 2},   // TCSR control 2
    {"/node/test/periph", kPeriph, 1, 1, 1, 0, nullptr, nullptr},
    {"/node/test/crypto", kCrypto, 1, 1, 0, 0, nullptr, nullptr},
    {"/node/test/bridge", kBridge, 1, 1, 0, 0, nullptr, nullptr},
    {"/node/test/local", kLocal, 2, 0, 0, 1, kPort1, nullptr, &kOverride},
};
// Only the last slave has a port and a default arbitration value. Its top four bits are set on
// purpose, to show that they do not reach the register.
const icb_slave_def kSlaves[] = {
    {"/node/test/cfg", kCfg, 1, 1, 0, nullptr, 0, 0},
    {"/node/test/bridge_slave", kBridgeSlave, 1, 1, 0, nullptr, 0, 0},
    {"/node/test/ddr", kDdr, 0, 1, 0, nullptr, 0, 0},
    {"/node/test/mc_slave", kMcSlave, 0, 0, 1, kPort1, 1, 0xF1234567},   // local, with a default arbitration
};
const icb_hop kPeriphCfg[] = {{kPeriph, kCfg}};
const icb_hop kCryptoCfg[] = {{kCrypto, kCfg}};
// The bridge is a slave at the end of the first hop and a master at the start of the second, so a
// request on this route has to show up at both kBridgeSlave and kDdr.
const icb_hop kPeriphDdr[] = {{kPeriph, kBridgeSlave}, {kBridge, kDdr}};
const icb_hop kCpuDdr[] = {{kCpu, kDdr}};
// Sorted by {slave, master}.
const icb_route kRoutes[] = {
    {kPeriph, kCfg, 1, kPeriphCfg},
    {kCrypto, kCfg, 1, kCryptoCfg},
    {kCpu, kDdr, 1, kCpuDdr},
    {kPeriph, kDdr, 2, kPeriphDdr},
};
// No route leads from kCrypto to kDdr. The two-hop case depends on that gap to see a client
// refused.
const icb_route_tree kTree = {4, kRoutes};
const char *const kClocks[] = {"/clk/test_ddr", "/clk/test_noc"};
// Controls lie 0x10 bytes apart, so kCpu's control 2 is at offset 0x20, with its status in the
// word after it.
const icb_tcsr_info kTcsr = {kTcsrBase, kTcsrSize, 0x10, 3, 10};
// Each count stands beside its array and is kept by hand: a new bus, master, slave or clock needs
// its number raised here, and a new route needs the one in kTree.
const icb_tables kTables = {3, kBuses, 5, kMasters, 4, kSlaves, 2, kClocks, &kTree, &kTcsr};

// Accepts the state the plugin worked out without change, so a query of a clock resource reads
// back exactly the highest request made on it.
npa_resource_state keep(npa_resource *, npa_client *, npa_resource_state state) { return state; }
npa_resource_definition g_clock_res[] = {
    {"/clk/test_ddr", "KHz", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
    {"/clk/test_noc", "KHz", 0xFFFFFFFFu, &npa_max_plugin, 0, nullptr, nullptr, nullptr, nullptr},
};
npa_node_definition g_clock_nodes[] = {
    {"/node/test/ddr_clock", keep, 0, nullptr, 0, nullptr, 1, &g_clock_res[0]},
    {"/node/test/noc_clock", keep, 0, nullptr, 0, nullptr, 1, &g_clock_res[1]},
};

// These vectors are the registers: the simulated hardware maps their storage, and the cases read
// and write the same words directly. They must not be resized, which could move the storage from
// under the mapping. They also outlive a case, hence the refill before each one.
std::vector<uint32_t> g_mc(kMcSpan / 4);
std::vector<uint32_t> g_tcsr(kTcsrSize / 4);
std::vector<uint32_t> g_noc(kNocSize / 4);

struct Chip {
    Env &env;
};

// Builds the chip from the bottom up, runs the body, then takes the test's tables and mappings
// away again. Register contents, clocks and tables must be in place before icbarb_init, which
// already programs the local slave. A failed ASSERT in the body returns from the body only, so the
// teardown after it still runs.
void with_arbiter(const std::function<void(Env &)> &body) {
    run([&](Env &env) {
        rpm_testing_reset();
        npa_testing_forget_all();
        ulog_text::forget_all();
        npa_init();
        std::fill(g_mc.begin(), g_mc.end(), 0u);
        // Set before the arbiter starts because icb_mc_init reads its version and port counts from
        // these registers. With zeros left here there would be no ports to program.
        g_mc[0] = 0x30020001;                  // version
        g_mc[0x1020 / 4] = 0x00040204;         // 4 master ports, 2 slave ports, 4 segment groups
        g_mc[(0x49020 + 0x8000) / 4] = 1;      // slave port 1 arbitrates
        // A top digit of 5 to start with, so that the start-up case can tell kept bits from
        // written ones.
        g_mc[(0x49210 + 0x8000) / 4] = 0x50000000u;
        sim_hw_unmap_devices_in(kMcBase, kMcSpan);
        ASSERT_EQ(sim_hw_map_memory(kMcBase, kMcSpan, g_mc.data()), 0);
        std::fill(g_noc.begin(), g_noc.end(), 0u);
        sim_hw_unmap_devices_in(kNocBase, kNocSize);
        ASSERT_EQ(sim_hw_map_memory(kNocBase, kNocSize, g_noc.data()), 0);
        std::fill(g_tcsr.begin(), g_tcsr.end(), 0u);
        sim_hw_unmap_devices_in(kTcsrBase, kTcsrSize);
        ASSERT_EQ(sim_hw_map_memory(kTcsrBase, kTcsrSize, g_tcsr.data()), 0);
        // The buses refer to their clocks by resource name, so the resources are defined before
        // the arbiter that votes on them starts.
        for (npa_node_definition &n : g_clock_nodes) npa_define_node(&n, nullptr, nullptr, nullptr);
        icbarb_testing_use_tables(&kTables);
        // Has to come before icbarb_init: the start-up case counts one enable and one disable of
        // the bus clock during that call, and a later reset would wipe them.
        clock_testing_reset();   // the clock driver on this chip
        rpm_init();
        icbarb_init();
        ASSERT_EQ(npa_resource_exists("/icb/arbiter"), 0);
        body(env);
        // Drops the pointer to the test's tables, so that nothing started later on this process
        // picks up the small interconnect.
        icbarb_testing_use_tables(nullptr);
        sim_hw_unmap_memory(kMcBase);
        sim_hw_unmap_memory(kTcsrBase);
        sim_hw_unmap_memory(kNocBase);
        rpm_testing_reset();
    });
}

// The rate is the byte count divided by each window in microseconds, rounded up, times 1,000,000.
// A window of 0 has no rate, and the request is refused.
icbarb_request bytes(uint64_t n, uint32_t peak_us, uint32_t avg_us) {
    icbarb_request r{};
    r.type = ICBARB_REQUEST_TYPE_BYTES;
    r.value = n;
    r.words[0] = peak_us;
    r.words[1] = avg_us;
    return r;
}

// The average is 64 bits wide and travels as two words, low half first: 0x100000002 becomes words
// 2 and 1. The peak goes into value whole.
icbarb_request ib_ab(uint64_t ib, uint64_t ab) {
    icbarb_request r{};
    r.type = ICBARB_REQUEST_TYPE_IB_AB;
    r.value = ib;
    r.words[0] = uint32_t(ab);
    r.words[1] = uint32_t(ab >> 32);
    return r;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. An unknown name fails
// the test and yields a zeroed record, so the caller's comparisons still run.
icbarb_testing_client client_of(const char *name) {
    icbarb_testing_client c{};
    EXPECT_EQ(icbarb_testing_get(name, &c), 0) << name;
    return c;
}

// cls picks one of the node's three averages and must be below 3. The requests of clients made
// with icbarb_create_client are found under 1.
uint64_t slave_ab(uint32_t id, uint32_t cls) {
    uint64_t ab[3] = {};
    EXPECT_EQ(icbarb_testing_node(0, id, ab, nullptr), 0);
    return ab[cls];
}

// Takes a byte offset, which must be a multiple of 4, and reads the backing memory directly
// instead of going through the driver's register access.
uint32_t reg(uint32_t offset) { return g_mc[offset / 4]; }
uint32_t noc_reg(uint32_t offset) { return g_noc[offset / 4]; }

const icbarb_master_slave kPeriphToCfg = {kPeriph, kCfg};

// What a notification's callback saw.
struct Seen {
    std::vector<icbarb_notify_status> calls;
    // Static, because the callback is a plain function with a context pointer. The status is
    // copied since the cases look at it after the call has returned. The Seen object has to
    // outlive the notification that points to it.
    static void note(icbarb_notify_handle, const icbarb_notify_status *s, void *self) {
        static_cast<Seen *>(self)->calls.push_back(*s);
    }
    // Must not be used on an empty list, so the cases assert the number of calls first.
    const icbarb_notify_status &last() const { return calls.back(); }
};

// Puts the same thresholds into all three slots, and the watch value decides which one counts. A
// threshold is written high first: {250, 150} means high 250 and low 150.
icbarb_notify_selector watch(uint32_t kind, uint32_t id, uint32_t what, uint32_t both, icbarb_threshold t) {
    icbarb_notify_selector s{};
    s.kind = kind;
    s.id = id;
    s.watch = what;
    s.both_directions = both;
    s.average = s.peak = s.need = t;
    return s;
}

struct Case {
    const char *name;
    std::function<void(Env &)> body;
};

// Each entry gets its own chip from with_arbiter, so entries do not depend on their order, and
// client names such as "a" can be used again.
const Case kCases[] = {
    {"bytes over windows", [](Env &) {
         icbarb_client_handle c = icbarb_create_client("a", &kPeriphToCfg, 1);
         ASSERT_NE(c, nullptr);
         // 1000 / 3 rounds up to 334 and 1000 / 10 is 100; times 1,000,000 these are the two rates
         // expected below. Rounding after the multiplication would give 333,333,334 instead.
         const icbarb_request r = bytes(1000, 3, 10);
         EXPECT_EQ(icbarb_issue_request(c, &r, 1), ICBARB_OK);
         EXPECT_EQ(client_of("a").ib, 334000000u);
         EXPECT_EQ(client_of("a").ab, 100000000u);
     }},
    {"peak and a percentage", [](Env &) {
         icbarb_client_handle c = icbarb_create_client("a", &kPeriphToCfg, 1);
         icbarb_request r{};
         r.type = ICBARB_REQUEST_TYPE_PERCENT;
         // A whole number of hundreds, so rounding plays no part: 1000 / 100 x 50 = 500. The peak
         // is the value itself.
         r.value = 1000;
         r.words[0] = 50;
         EXPECT_EQ(icbarb_issue_request(c, &r, 1), ICBARB_OK);
         EXPECT_EQ(client_of("a").ab, 500u);
         EXPECT_EQ(client_of("a").ib, 1000u);
     }},
    {"the same request twice queues no update", [](Env &) {
         icbarb_client_handle c = icbarb_create_client("a", &kPeriphToCfg, 1);
         const icbarb_request r = ib_ab(5000000, 4000000);
         EXPECT_EQ(icbarb_issue_request(c, &r, 1), ICBARB_OK);
         const uint32_t posts = rpm_testing_post_count();
         // Without this check the comparison after the second request would also hold if nothing
         // were ever posted.
         EXPECT_GT(posts, 0u);
         EXPECT_EQ(icbarb_issue_request(c, &r, 1), ICBARB_OK);
         EXPECT_EQ(rpm_testing_post_count(), posts);
         EXPECT_EQ(icbarb_testing_queued(), 0u);
         EXPECT_TRUE(ulog_text::lines("RPMMasterLog").size() > 0);
     }},
    {"two clients on one slave sum", [](Env &env) {
         // A different master on the same slave, so the sum is formed at the slave and not merely
         // within one master.
         const icbarb_master_slave crypto = {kCrypto, kCfg};
         icbarb_client_handle a = icbarb_create_client("a", &kPeriphToCfg, 1);
         icbarb_client_handle b = icbarb_create_client("b", &crypto, 1);
         const icbarb_request r100 = ib_ab(100, 100), r200 = ib_ab(200, 200);
         EXPECT_EQ(icbarb_issue_request(a, &r100, 1), ICBARB_OK);
         EXPECT_EQ(icbarb_issue_request(b, &r200, 1), ICBARB_OK);
         EXPECT_EQ(slave_ab(kCfg, 1), 300u);
         const std::string sets = env.far.describe_sets();
         // The value is printed as eight bytes, lowest first: 300 is 0x012C, hence 2c 01 and six
         // zero bytes.
         EXPECT_NE(sets.find("resource bslv 1 active bw=2c01000000000000\n"), std::string::npos) << sets;
         // A completion releases the client's share.
         icbarb_complete_request(a);
         EXPECT_EQ(slave_ab(kCfg, 1), 200u);
         // Completing ends the request but not the client, whose record can still be read and
         // counts the completion.
         EXPECT_EQ(client_of("a").ab, 0u);
         EXPECT_EQ(client_of("a").completes, 1u);
         // b was never completed, so destroying a client must by itself withdraw its 200 from the
         // slave.
         icbarb_destroy_client(b);
         EXPECT_EQ(slave_ab(kCfg, 1), 0u);
     }},
    {"a route of two hops", [](Env &env) {
         const icbarb_master_slave to_ddr = {kPeriph, kDdr};
         icbarb_client_handle c = icbarb_create_client("a", &to_ddr, 1);
         const icbarb_request r = ib_ab(8000000, 4000000);
         EXPECT_EQ(icbarb_issue_request(c, &r, 1), ICBARB_OK);
         EXPECT_EQ(slave_ab(kBridgeSlave, 1), 4000000u);
         EXPECT_EQ(slave_ab(kDdr, 1), 4000000u);
         // The bus clocks follow the need: 8 MB/s over 8 bytes is 1000 kHz.
         npa_query_type q{};
         ASSERT_EQ(npa_query_by_name("/clk/test_noc", NPA_QUERY_CURRENT_STATE, &q), NPA_QUERY_SUCCESS);
         // The peak sets this clock: the average of 4,000,000 over 8 bytes would have given only
         // 500.
         EXPECT_EQ(q.data.state, 1000u);
         EXPECT_NE(env.far.describe_sets().find("resource bmas 30 active"), std::string::npos);
         const icbarb_master_slave nowhere = {kCrypto, kDdr};
         EXPECT_EQ(icbarb_create_client("none", &nowhere, 1), nullptr);   // no route
     }},
    {"an invalid type in the second pair zeroes every pair", [](Env &) {
         const icbarb_master_slave pairs[2] = {kPeriphToCfg, {kCrypto, kCfg}};
         icbarb_client_handle c = icbarb_create_client("a", pairs, 2);
         ASSERT_NE(c, nullptr);
         icbarb_request r[2] = {ib_ab(100, 100), ib_ab(200, 200)};
         EXPECT_EQ(icbarb_issue_request(c, r, 2), ICBARB_OK);
         EXPECT_EQ(slave_ab(kCfg, 1), 300u);
         // Only the second pair is bad, yet the first pair's 100 must go too. A failed request
         // leaves the client with nothing in force, not with the old request or half of the new
         // one.
         r[1].type = 9;
         EXPECT_EQ(icbarb_issue_request(c, r, 2), ICBARB_ERROR);
         EXPECT_EQ(client_of("a").ab, 0u);
         EXPECT_EQ(slave_ab(kCfg, 1), 0u);
         const icbarb_request zero_window = bytes(10, 0, 1);
         icbarb_client_handle one = icbarb_create_client("b", &kPeriphToCfg, 1);
         EXPECT_EQ(icbarb_issue_request(one, &zero_window, 1), ICBARB_ERROR);
         // Bad calls.
         EXPECT_EQ(icbarb_issue_request(c, nullptr, 2), ICBARB_ERROR);
         EXPECT_EQ(icbarb_issue_request(nullptr, r, 2), ICBARB_ERROR);
         // r[1] still has the invalid type, but a wrong count has its own error code, so the count
         // has to be compared before the types. For the call with 3 this matters more: r has two
         // elements, and going through the requests first would read past its end.
         EXPECT_EQ(icbarb_issue_request(c, r, 1), ICBARB_ERROR_COUNT);
         EXPECT_EQ(icbarb_issue_request(c, r, 3), ICBARB_ERROR_COUNT);
     }},
    {"attribute 0x1 does not wait for the power processor", [](Env &env) {
         icbarb_client_handle c = icbarb_create_client("a", &kPeriphToCfg, 1);
         // Silenced only now, after start-up and the creation of the client, so the request below
         // is the one that goes unanswered.
         env.far.set_silent(true);
         // The cast depends on the arbiter's handle being an NPA client of "/icb/arbiter". The
         // case after this one uses the same fact in the other direction.
         npa_set_request_attribute(reinterpret_cast<npa_client_handle>(c), NPA_REQUEST_FIRE_AND_FORGET);
         const icbarb_request r = ib_ab(700, 700);
         EXPECT_EQ(icbarb_issue_request(c, &r, 1), ICBARB_OK);   // returns unanswered
         EXPECT_EQ(rpm_is_mq_empty(), 0);
     }},
    {"a remote master whose required bandwidth is its total has no sleep vote", [](Env &env) {
         // The size is that of one master and slave pair, two 32-bit words. The client is made
         // through NPA directly because icbarb_create_client has no parameter for the client type.
         npa_client_handle req = npa_create_sync_client("/icb/arbiter", "required", NPA_CLIENT_VECTOR, 8,
                                                        const_cast<icbarb_master_slave *>(&kPeriphToCfg));
         ASSERT_NE(req, nullptr);
         icbarb_request r = ib_ab(900, 900);
         EXPECT_EQ(icbarb_issue_request(reinterpret_cast<icbarb_client_handle>(req), &r, 1), ICBARB_OK);
         const icbarb_master_slave crypto = {kCrypto, kCfg};
         // A second master with an ordinary client gives the contrast: its vote may drop to zero
         // in sleep, while master 20 must have no sleep entry at all. 900 is 0x0384, printed as 84
         // 03.
         icbarb_client_handle sup = icbarb_create_client("suppressible", &crypto, 1);
         EXPECT_EQ(icbarb_issue_request(sup, &r, 1), ICBARB_OK);
         rpm_force_sync(RPM_SLEEP_SET);
         const std::string sets = env.far.describe_sets();
         EXPECT_NE(sets.find("resource bmas 20 active bw=8403000000000000\n"), std::string::npos) << sets;
         EXPECT_EQ(sets.find("resource bmas 20 sleep"), std::string::npos) << sets;
         EXPECT_NE(sets.find("resource bmas 23 sleep bw=0000000000000000\n"), std::string::npos) << sets;
     }},
    {"a keeper grant count of 0x9000 is scaled, and Ab 0 clears every keeper register", [](Env &) {
         // Twice, one and a half times and once the Ab of 36,864,000. The first exceeds it by
         // 36,864,000, so register 0x8320 ends up with the same 0x900 as the grant count.
         const uint64_t th[3] = {73728000, 55296000, 36864000};
         g_mc[0] = 0x30020001;   // hardware version
         // 1000 kHz over 1,000,000 ns is a period of 1000 cycles. In that millisecond 36,864,000
         // B/s amounts to 36,864 bytes, which is 0x9000 and does not fit below the limit of
         // 0x7FFF; divided by 16 it does.
         icb_mc_keeper_program(kMcBase, kMcSize, 1000, 0, 0, 36864000, 1000000, th);
         EXPECT_EQ(reg(0x8300), 0x11u);     // enabled, scaling
         EXPECT_EQ(reg(0x8304), 1000u);     // grant period
         EXPECT_EQ(reg(0x8308), 0x900u);    // 0x9000 / 16
         EXPECT_EQ(reg(0x8320), 0x900u);    // (2 x Ab - Ab) / 16 over the period
         // The function is given the base address and no saved state, so changing the version
         // register is enough to change how it behaves. Without scaling, 36,864 is cut to 32,767.
         g_mc[0] = 0x30010000;             // older: no scaling, the count saturates
         icb_mc_keeper_program(kMcBase, kMcSize, 1000, 0, 0, 36864000, 1000000, th);
         EXPECT_EQ(reg(0x8300), 0x1u);
         EXPECT_EQ(reg(0x8308), 0x7FFFu);
         icb_mc_keeper_program(kMcBase, kMcSize, 1000, 0, 0, 0, 1000000, th);
         for (uint32_t off : {0x8300u, 0x8304u, 0x8308u, 0x8320u, 0x8324u, 0x8328u}) EXPECT_EQ(reg(off), 0u) << off;
         // A network port: bandwidth and saturation fields.
         const icb_noc_setting s = {1, 2, 1, 1, 100000000, 10000, 15};
         // The memory bus's region serves as plain register space here: port 2 starts at 0x3000 +
         // 2 x 0x80 = 0x3100.
         icb_noc_port_program(kMcBase, kMcSize, 0x3000, 0x80, 19200, 2, &s, 100000000);
         // The setting's second field goes into bits 0 and 1, its third into bits 2 and 3: 2 + 1 x
         // 4 = 6. The override case further down has them the other way round and gets 1 + 2 x 4 =
         // 9.
         EXPECT_EQ(reg(0x3000 + 2 * 0x80 + 8), 0x6u);                            // priorities 1 and 2
         EXPECT_EQ(reg(0x3000 + 2 * 0x80 + 12), 1u);                             // limiter
         EXPECT_EQ(reg(0x3000 + 2 * 0x80 + 16), (100000000ull * 256 + 2000 * 19200 - 1) / (2000 * 19200));
     }},
    {"a notification on a slave's average, one direction", [](Env &) {
         Seen seen;
         const icbarb_notify_selector sel = watch(ICBARB_NODE_SLAVE, kCfg, ICBARB_WATCH_AVERAGE, 0, {250, 150});
         icbarb_notify_handle n = icbarb_create_notification(&sel, Seen::note, &seen);
         ASSERT_NE(n, nullptr);
         ASSERT_EQ(seen.calls.size(), 1u);   // once, with the node's values
         EXPECT_EQ(seen.last().average, 0u);
         const icbarb_master_slave crypto = {kCrypto, kCfg};
         icbarb_client_handle a = icbarb_create_client("a", &kPeriphToCfg, 1);
         icbarb_client_handle b = icbarb_create_client("b", &crypto, 1);
         const icbarb_request r100 = ib_ab(100, 100), r200 = ib_ab(200, 200);
         EXPECT_EQ(icbarb_issue_request(a, &r100, 1), ICBARB_OK);   // 0 -> 100: nothing crossed
         EXPECT_EQ(seen.calls.size(), 1u);
         EXPECT_EQ(icbarb_issue_request(b, &r200, 1), ICBARB_OK);   // 100 -> 300: rises above low
         ASSERT_EQ(seen.calls.size(), 2u);
         EXPECT_EQ(seen.last().low_crossed, 1u);
         // One-way watching reports a rise through low and a fall through high. Going from 100 to
         // 300 passes both thresholds but raises only the low flag.
         EXPECT_EQ(seen.last().high_crossed, 0u);                 // rising to high counts only both ways
         EXPECT_EQ(seen.last().average, 300u);
         // Averages add up at a node while the peak is the larger one: 100 + 200 against the
         // higher of 100 and 200.
         EXPECT_EQ(seen.last().peak, 200u);
         icbarb_complete_request(b);                               // 300 -> 100: falls below high
         ASSERT_EQ(seen.calls.size(), 3u);
         EXPECT_EQ(seen.last().high_crossed, 1u);
         // Still up from the rise before: a flag stays until it is cleared, and the fall itself
         // raised only the high one.
         EXPECT_EQ(seen.last().low_crossed, 1u);
         EXPECT_EQ(icbarb_issue_request(b, &r200, 1), ICBARB_OK);   // raised flags are not tested again
         EXPECT_EQ(seen.calls.size(), 3u);
         // Cleared while the average is 300, above both thresholds, so that the next fall crosses
         // high afresh. Clearing touches only the flags; the status read afterwards still has the
         // 300.
         EXPECT_EQ(icbarb_clear_notification(n, ICBARB_NOTIFY_HIGH | ICBARB_NOTIFY_LOW), 1u);
         icbarb_notify_status st{};
         ASSERT_EQ(icbarb_get_notification_status(n, &st), 1u);
         EXPECT_EQ(st.high_crossed + st.low_crossed, 0u);
         EXPECT_EQ(st.average, 300u);
         icbarb_complete_request(b);                               // 300 -> 100 again, flags cleared
         ASSERT_EQ(seen.calls.size(), 4u);
         EXPECT_EQ(seen.last().high_crossed, 1u);
         icbarb_destroy_notification(n);
         // This rise from 100 to 300 would raise the low flag, which has been down since the
         // clear, so the unchanged call count shows that the notification is gone.
         icbarb_issue_request(b, &r200, 1);
         EXPECT_EQ(seen.calls.size(), 4u);
     }},
    {"a notification both ways on a master's peak, updated and refused", [](Env &) {
         Seen seen;
         icbarb_notify_selector sel = watch(ICBARB_NODE_MASTER, kPeriph, ICBARB_WATCH_PEAK, 1, {500, 100});
         icbarb_notify_handle n = icbarb_create_notification(&sel, Seen::note, &seen);
         ASSERT_NE(n, nullptr);
         icbarb_client_handle a = icbarb_create_client("a", &kPeriphToCfg, 1);
         const icbarb_request r600 = ib_ab(600, 10);
         EXPECT_EQ(icbarb_issue_request(a, &r600, 1), ICBARB_OK);   // 0 -> 600: through both thresholds
         ASSERT_EQ(seen.calls.size(), 2u);
         EXPECT_EQ(seen.last().high_crossed, 1u);
         EXPECT_EQ(seen.last().low_crossed, 1u);
         EXPECT_EQ(seen.last().peak, 600u);
         // An update resets the flags and calls back once with the values.
         sel.peak = {1000, 50};
         EXPECT_EQ(icbarb_update_notification(n, &sel), 1u);
         ASSERT_EQ(seen.calls.size(), 3u);
         EXPECT_EQ(seen.last().high_crossed + seen.last().low_crossed, 0u);
         EXPECT_EQ(seen.last().peak, 600u);
         // The peak was already under the new high of 1000, so this fall passes only the low of
         // 50.
         icbarb_complete_request(a);                               // 600 -> 0: falls to low
         ASSERT_EQ(seen.calls.size(), 4u);
         EXPECT_EQ(seen.last().low_crossed, 1u);
         EXPECT_EQ(seen.last().high_crossed, 0u);
         // Bad selectors.
         const icbarb_notify_selector bad[] = {
             watch(2, kPeriph, ICBARB_WATCH_PEAK, 0, {}), watch(ICBARB_NODE_MASTER, kPeriph, 4, 0, {}),
             watch(ICBARB_NODE_MASTER, kPeriph, ICBARB_WATCH_PEAK, 2, {}), watch(ICBARB_NODE_SLAVE, 99, 0, 0, {})};
         // The selectors are wrong in one respect each: the kind, the watched value, the direction
         // flag and an unknown slave. A refused update must also leave n alone, which the call
         // count at the end confirms.
         for (const icbarb_notify_selector &b : bad) {
             EXPECT_EQ(icbarb_create_notification(&b, Seen::note, &seen), nullptr);
             EXPECT_EQ(icbarb_update_notification(n, &b), 0u);
         }
         // sel is valid at this point, so the missing callback is the only ground for refusal.
         EXPECT_EQ(icbarb_create_notification(&sel, nullptr, nullptr), nullptr);
         EXPECT_EQ(icbarb_create_notification(nullptr, Seen::note, &seen), nullptr);
         EXPECT_EQ(icbarb_get_notification_status(nullptr, nullptr), 0u);
         EXPECT_EQ(seen.calls.size(), 4u);
         icbarb_destroy_notification(n);
     }},
    {"queries of a client's bus clocks and a slave's bus", [](Env &) {
         const icbarb_master_slave to_ddr = {kPeriph, kDdr};
         icbarb_client_handle c = icbarb_create_client("a", &to_ddr, 1);
         icbarb_query q{};
         // Clock names are fetched in two steps: this query fills in count, the caller supplies an
         // array of that size, and the next query passes the same count back in.
         q.kind = ICBARB_QUERY_CLOCK_COUNT;
         q.client = c;
         ASSERT_EQ(icbarb_query_info(&q), ICBARB_OK);
         EXPECT_EQ(q.count, 2u);
         const char *names[2] = {};
         q.kind = ICBARB_QUERY_CLOCKS;
         q.names = names;
         ASSERT_EQ(icbarb_query_info(&q), ICBARB_OK);
         // The names come in route order, the peripheral bus before the memory bus.
         EXPECT_STREQ(names[0], "/clk/test_noc");
         EXPECT_STREQ(names[1], "/clk/test_ddr");
         q.count = 1;
         EXPECT_EQ(icbarb_query_info(&q), ICBARB_ERROR);   // the count must match
         icbarb_query bus{};
         bus.kind = ICBARB_QUERY_SLAVE_BUS;
         bus.slave = kDdr;
         ASSERT_EQ(icbarb_query_info(&bus), ICBARB_OK);
         EXPECT_STREQ(bus.bus->name, "/bus/test/mem");
         bus.slave = 99;
         EXPECT_EQ(icbarb_query_info(&bus), ICBARB_ERROR);
         icbarb_query none{};
         // The client is valid, so it is the kind that gets refused.
         none.kind = 3;
         none.client = c;
         EXPECT_EQ(icbarb_query_info(&none), ICBARB_ERROR);
         EXPECT_EQ(icbarb_query_info(nullptr), ICBARB_ERROR);
     }},
    {"the memory controller's register layer", [](Env &) {
         icb_mc_regs mc{};
         // Takes the longer span because the slave registers used below start at 0x48000, beyond
         // kMcSize.
         ASSERT_EQ(icb_mc_init(&mc, kMcBase, kMcSpan), 0);
         EXPECT_EQ(mc.version, 0x30020001u);
         EXPECT_EQ(mc.counts[0], 4u);
         EXPECT_EQ(mc.counts[1], 2u);
         // Segment group 1 of master 2, then its read-back.
         const icb_mc_group seg = {1, 0x12300000, 3, 0xFFF00000, 5, 9, 0};
         icb_mc_segment_setup(&mc, 2, 1, &seg);
         EXPECT_EQ(reg(0x2200 + 2 * 0x80 + 0x10), 0x12300000u | 1u | 2u | 0x400u);
         EXPECT_EQ(reg(0x2200 + 2 * 0x80 + 0x10 + 8), 5u);
         // Switches the group off without losing its setup: the read-back has enable 0, with mode,
         // base and the other field as they were written.
         icb_mc_segment_enable(&mc, 2, 1, 0);
         icb_mc_group back{};
         ASSERT_EQ(icb_mc_segment_get(&mc, 2, 1, &back), 0);
         EXPECT_EQ(back.enable, 0u);
         EXPECT_EQ(back.mode, 3u);
         EXPECT_EQ(back.match_base, 0x12300000u);
         EXPECT_EQ(back.field1, 9u);
         // Redirect of master 1: its enable word and target.
         const icb_mc_group red = {1, 0x00100000, 0, 0xFFF00000, 1, 2, 7};
         icb_mc_redirect_setup(&mc, 1, &red);
         // The control word comes first, then the target word, whose upper half holds the target:
         // 7 gives 0x70001.
         EXPECT_EQ(reg(0x2A00 + 0x40 + 0x20), 0xA0001u);
         EXPECT_EQ(reg(0x2A00 + 0x40 + 0x24), 0x70001u);
         ASSERT_EQ(icb_mc_redirect_get(&mc, 1, &back), 0);
         EXPECT_EQ(back.target, 7u);
         // Clock gating: a slave's only when its kind is 1.
         icb_mc_master_clock_gating(&mc, 3, 0, 1);
         EXPECT_EQ(reg(0x8200 + 3 * 0x4000), 2u);
         // The slave's kind is still 0 in its configuration register, so this call must write
         // nothing. The same call after the kind is set to 1 writes 3.
         icb_mc_slave_clock_gating(&mc, 1, 1, 1);
         EXPECT_EQ(reg(0x48200 + 0x8000), 0u);
         g_mc[(0x48000 + 0x8000) / 4] = 1u << 8;
         icb_mc_slave_clock_gating(&mc, 1, 1, 1);
         EXPECT_EQ(reg(0x48200 + 0x8000), 3u);
         // Arbitration only where the capability says so; the top bits kept.
         icb_mc_slave_arbitration_set(&mc, 0, 0x1234567);
         EXPECT_EQ(reg(0x49210), 0u);
         g_mc[0x49020 / 4] = 1;
         g_mc[0x49210 / 4] = 0xA0000000u;
         // The value's own top digit F is dropped and the register's A stays: 0xA0000000 with
         // 0x1234567 below it.
         icb_mc_slave_arbitration_set(&mc, 0, 0xF1234567);
         icb_mc_slave_arbitration_enable(&mc, 0, 1);
         EXPECT_EQ(reg(0x49210), 0xA1234567u);
         int enabled = 0;
         EXPECT_EQ(icb_mc_slave_arbitration_get(&mc, 0, &enabled), 0x1234567u);
         EXPECT_EQ(enabled, 1);
         // Priority override by mask; keeper on by mode clears bits 23..1, mode 2 only bit 0.
         g_mc[0x8300 / 4] = 0x00FF00F0u;
         // Only the bits in the mask get through: of 0x35 under 0x0F, 5 is left and lands in the
         // top byte. The lower three bytes keep their contents.
         icb_mc_priority_override(&mc, 0, 0, 0x0F, 0x35);
         EXPECT_EQ(reg(0x8300), 0x05FF00F0u);
         icb_mc_keeper_enable_by_mode(&mc, 0, 3);
         EXPECT_EQ(reg(0x8300), 0x05000001u);
         icb_mc_keeper_enable_by_mode(&mc, 0, 2);
         EXPECT_EQ(reg(0x8300), 0x05000000u);
         // Master modes: 0 from one priority and level, 1 from four levels.
         icb_mc_master_mode(&mc, 1, 0, 2, 1, nullptr);
         for (uint32_t r = 0; r < 4; ++r) EXPECT_EQ(reg(0x8340 + r * 4 + 0x4000), 0x80000102u);
         // A level's first field becomes bit 31, its second goes in from bit 8 and its third into
         // the lowest bits. So {1, 0, 3} gives 0x80000003 and {0, 2, 1} gives 0x00000201.
         const icb_mc_level lv[4] = {{1, 0, 3}, {1, 1, 2}, {0, 2, 1}, {1, 3, 0}};
         icb_mc_master_mode(&mc, 1, 1, 0, 0, lv);
         EXPECT_EQ(reg(0x8340 + 0x4000), 0x80000003u);
         EXPECT_EQ(reg(0x8348 + 0x4000), 0x00000201u);
         // Indices past the counts change nothing.
         const std::vector<uint32_t> before = g_mc;
         // The indices are the first ones not allowed: 4 with four masters or four segment groups,
         // and 2 with two slaves. Comparing the whole region afterwards also catches a write to a
         // wrong address.
         icb_mc_master_clock_gating(&mc, 4, 1, 1);
         icb_mc_segment_setup(&mc, 0, 4, &seg);
         icb_mc_redirect_setup(&mc, 3 + 1, &red);
         icb_mc_slave_arbitration_enable(&mc, 2, 1);
         icb_mc_master_mode(nullptr, 0, 0, 1, 1, nullptr);
         EXPECT_TRUE(g_mc == before);
         // Before the redirect groups' version, none.
         g_mc[0] = 0x1F000000;
         // Initialised again because mc holds the version read the first time; changing the
         // register alone would not reach it.
         ASSERT_EQ(icb_mc_init(&mc, kMcBase, kMcSpan), 0);
         EXPECT_EQ(icb_mc_redirect_get(&mc, 1, &back), -1);
     }},
    {"a local slave gets its default arbitration when the arbiter starts", [](Env &) {
         EXPECT_EQ(reg(0x49210 + 0x8000), 0x51234567u);   // the top bits kept
         // The bus's own clock was on while it was programmed, and is off again.
         clock_testing_state st{};
         ASSERT_EQ(clock_testing_get("gcc_crypto_axi_clk", &st), 0);
         // One enable matched by one disable shows that start-up neither left the clock running
         // nor switched it more than once.
         EXPECT_EQ(st.enables, 1u);
         EXPECT_EQ(st.disables, 1u);
         EXPECT_EQ(st.refs, 0u);
     }},
    {"a local master's policy on the memory controller", [](Env &) {
         icb_master_policy p{};
         p.settings = 2;
         p.mc[0] = icb_mc_setting{0, 1, 2, 0, 0, 0, {}, {}};
         p.mc[1] = icb_mc_setting{3, 0, 0, 0, 0, 1000000, {200, 150, 100}, {{1, 1, 3}, {1, 1, 2}, {1, 0, 1}, {1, 0, 0}}};
         // The need at which the master changes from mc[0] to mc[1]: the calls with 10 stay on the
         // first setting, those with 2,000,000 use the second.
         p.switch_need = 1000000;
         // Below the switch: mode 0, levels from one priority, keeper on.
         ASSERT_EQ(icb_set_master_policy(kCpu, &p, 10, 10), 0u);
         EXPECT_EQ(reg(0x8340), 0x80000201u);
         EXPECT_EQ(reg(0x8300) & 1u, 1u);
         // Wiped by hand so that a repeated programming would show: the update below stays on the
         // same setting and must leave the zero in place.
         g_mc[0x8340 / 4] = 0;
         icb_master_update(kCpu, 10, 10, 10, 10, 0);   // programmed already: skipped
         EXPECT_EQ(reg(0x8340), 0u);
         // Above it: mode 3 follows the average at every update.
         icb_master_update(kCpu, 2000000, 36864000, 0, 0, 0);
         // From the first level of the second setting, {1, 1, 3}: bit 31, 1 from bit 8 and 3 at
         // the bottom.
         EXPECT_EQ(reg(0x8340), 0x80000103u);
         EXPECT_EQ(reg(0x8308), 0x900u);                // 36,864,000 B/s over a period of 1000 cycles
         icb_master_update(kCpu, 2000000, 0, 0, 0, 0);
         EXPECT_EQ(reg(0x8308), 0u);                    // Ab 0: the keeper's registers 0
         EXPECT_EQ(icb_set_master_policy(kPeriph, &p, 0, 0), 3u);   // remote
     }},
    {"the network bus's register layer", [](Env &) {
         icb_noc_regs noc{};
         ASSERT_EQ(icb_noc_init(&noc, &kBuses[2]), 0);
         EXPECT_EQ(noc.offset, 0x7000u);   // layout 1
         EXPECT_EQ(noc.stride, 0x1000u);
         const uint32_t port2 = 0x7000 + 2 * 0x1000;
         // Modes: a mask allows its modes, 1 none, 15 every one (read back from the register).
         icb_noc_set_mode(&noc, 2, 0x5, 1);
         EXPECT_EQ(noc_reg(port2 + 12), 0u);
         icb_noc_set_mode(&noc, 2, 0x5, 2);
         EXPECT_EQ(noc_reg(port2 + 12), 2u);
         icb_noc_set_mode(&noc, 2, 1, 0);
         EXPECT_EQ(noc_reg(port2 + 12), 2u);
         EXPECT_EQ(icb_noc_get_mode(&noc, 2, 15), 2u);
         // The register holds mode 2, but with a mask other than 15 the answer comes from the mask
         // alone.
         EXPECT_EQ(icb_noc_get_mode(&noc, 2, 0x3), 1u);   // the highest mode the mask allows
         icb_noc_set_priorities(&noc, 2, 1, 3);
         uint32_t p0 = 0, p1 = 0;
         icb_noc_get_priorities(&noc, 2, &p0, &p1);
         EXPECT_EQ(p0, 1u);
         EXPECT_EQ(p1, 3u);
         icb_noc_set_mode_select(&noc, 2, 0x6, 0xF);
         EXPECT_EQ(icb_noc_get_mode_select(&noc, 2), 0x6u);
         // Bandwidth and saturation: only where a limiting mode is allowed.
         icb_noc_set_bandwidth(&noc, 2, 0x5, 100000000, 10000);
         EXPECT_EQ(noc_reg(port2 + 16), 0u);
         icb_noc_set_bandwidth(&noc, 2, 15, 100000000, 10000);
         EXPECT_EQ(noc_reg(port2 + 16), 667u);            // ceil(1e8 x 256 / (2000 x 19200))
         EXPECT_EQ(noc_reg(port2 + 20), 5u);              // ceil(10000 x 1000 x 19200 / 40,960,000,000)
         uint64_t bw = 0, window = 0;
         icb_noc_get_bandwidth(&noc, 2, &bw, &window);
         // The field was rounded up to 667 and one step is 2000 x 19200 / 256 = 150,000, so 667 x
         // 150,000 comes back, slightly more than was asked for.
         EXPECT_EQ(bw, 100050000u);                        // the field's resolution
         EXPECT_EQ(window, 10661u);                        // of the saturation's resolution
         icb_noc_set_bandwidth(&noc, 2, 15, ~0ull, 1u << 31);   // capped
         EXPECT_EQ(noc_reg(port2 + 16), 0xFFFFu);
         EXPECT_EQ(noc_reg(port2 + 20), 1023u);
         // Save and restore of two ports and an extra register.
         const uint32_t ports[] = {2, 3}, extra[] = {0x100};
         g_noc[0x100 / 4] = 0xABCD;
         uint32_t buf[9] = {};
         // Four registers for each of two ports and one extra make nine words. With room for eight
         // the result is 0 and not a partial save.
         EXPECT_EQ(icb_noc_save(&noc, ports, 2, extra, 1, buf, 8), 0u);   // does not fit
         ASSERT_EQ(icb_noc_save(&noc, ports, 2, extra, 1, buf, 9), 9u);
         const std::vector<uint32_t> saved = g_noc;
         // Zeroed so that what is read after the restore can only have come from buf.
         std::fill(g_noc.begin(), g_noc.end(), 0u);
         icb_noc_restore(&noc, ports, 2, extra, 1, buf, 9);
         EXPECT_EQ(noc_reg(port2 + 8), saved[(port2 + 8) / 4]);
         EXPECT_EQ(noc_reg(port2 + 16), 0xFFFFu);
         EXPECT_EQ(noc_reg(port2 + 12), 2u);
         EXPECT_EQ(noc_reg(0x100), 0xABCDu);
         // A port past the bus: nothing.
         const std::vector<uint32_t> before = g_noc;
         icb_noc_set_priorities(&noc, 16, 3, 3);
         // The index itself has to be checked: in 32-bit arithmetic 0x7000 + 0xFFFFFFFF x 0x1000
         // wraps to 0x6000, an offset inside the region.
         icb_noc_set_bandwidth(&noc, 0xFFFFFFFF, 15, 1000, 10);
         EXPECT_TRUE(g_noc == before);
     }},
    {"a local network master's limit through its override block", [](Env &) {
         icb_master_policy p{};
         // The fourth field is 0, so the limit is not fixed and comes from the average passed in:
         // 300,000,000 B/s is written as 300.
         p.noc = icb_noc_setting{1, 1, 2, 0, 0, 10000, 15};
         ASSERT_EQ(icb_set_master_policy(kLocal, &p, 0, 300000000), 0u);
         // Index 2: the register at (3 - 1) x 4 + 24 of port 3, upper half, in MB/s.
         EXPECT_EQ(noc_reg(32 + 3 * 512), 300u << 16);
         const uint32_t port1 = 0x7000 + 0x1000;
         EXPECT_EQ(noc_reg(port1 + 12), 0u);    // the port runs in mode 0 behind the block
         EXPECT_EQ(noc_reg(port1 + 8), 0x9u);  // priorities 1 and 2
         // It follows the average at every update.
         icb_master_update(kLocal, 0, 500000000, 0, 0, 0);
         EXPECT_EQ(noc_reg(32 + 3 * 512), 500u << 16);
         // Another mode: the block unlimited; a fixed setting is kept.
         p.noc = icb_noc_setting{3, 0, 0, 1, 100000000, 10000, 15};
         ASSERT_EQ(icb_set_master_policy(kLocal, &p, 0, 0), 0u);
         EXPECT_EQ(noc_reg(32 + 3 * 512), 0xFFFFu << 16);
         EXPECT_EQ(noc_reg(port1 + 12), 3u);
         // Comes from the setting's fixed 100,000,000, although the average passed in was 0.
         EXPECT_EQ(noc_reg(port1 + 16), 667u);
         g_noc[(port1 + 16) / 4] = 0;
         icb_master_update(kLocal, 0, 700000000, 0, 0, 0);
         EXPECT_EQ(noc_reg(port1 + 16), 0u);   // programmed already
     }},
    {"a master's TCSR control follows its status or is taken back", [](Env &) {
         // The test plays the hardware's part: the driver writes the control word through the
         // mapping, while the status word is plain memory and changes only when set here.
         volatile uint32_t *control = &g_tcsr[2 * 0x10 / 4];
         volatile uint32_t *status = control + 1;
         *status = 1;                                        // the block confirms
         EXPECT_EQ(icb_tcsr_enable(kCpu, 1), 0u);
         EXPECT_EQ(*control, 1u);
         EXPECT_EQ(icb_tcsr_disable(kCpu, 1), 4u);           // the status stayed up
         // Even when the status does not follow, the control stays off; the code 4 reports only
         // the missing confirmation.
         EXPECT_EQ(*control, 0u);
         *status = 0;
         EXPECT_EQ(icb_tcsr_disable(kCpu, 0), 0u);
         EXPECT_EQ(icb_tcsr_enable(kCpu, 1), 4u);            // never confirmed: written back to 0
         EXPECT_EQ(*control, 0u);
         EXPECT_EQ(icb_tcsr_enable(kPeriph, 1), 3u);         // no TCSR control
         EXPECT_EQ(icb_tcsr_enable(99, 1), 3u);              // unknown
     }},
};

// One test runs the whole table, with the trace adding the case's name to a failure. A failed
// ASSERT ends only the case it is in, and the loop goes on with a new chip.
TEST(IcbarbTest, ArbiterAndBusConfiguration) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        with_arbiter(c.body);
    }
}

}  // namespace
