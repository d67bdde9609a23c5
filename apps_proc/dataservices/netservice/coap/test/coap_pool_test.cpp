// Records in a module's byte pool, and the module's view of a record: laid
// out in a test module's memory and read back through the checked copies.
#include <cstring>
#include <string>

#include "coap_module_packet.h"
#include "coap_test_util.h"
#include "memory_map_testing.h"
#include "zv_kernel_test.h"
#include "zvrt_module_test.h"

namespace {

using namespace coap_test;
using zvrt_module_test::Module;

constexpr uint32_t kPoolVa = zvrt_module_test::kData;   // the module's byte pool
constexpr uint32_t kRecordVa = kPoolVa + 0x4000;        // where records are laid out
constexpr uint32_t kAreaSize = 0x2000;

// A pool in the module's memory with `free` bytes available, rounded up
// to the pool's 16-byte granules; answers the count.
uint32_t make_pool(TX_BYTE_POOL &pool, uint32_t free, uint32_t va) {
    std::memset(&pool, 0, sizeof pool);
    for (uint32_t size = free; size < free + 256; ++size) {
        EXPECT_EQ(tx_byte_pool_create(&pool, "module", Module::at(va), size), TX_SUCCESS);
        if (pool.available >= free) return pool.available;
        tx_byte_pool_delete(&pool);
        std::memset(&pool, 0, sizeof pool);
    }
    ADD_FAILURE() << "no pool size gives " << free << " free bytes";
    return 0;
}

// The module's byte pool and a 64 KB module on a fresh chip and kernel.
template <typename F>
void with_module(F body) {
    zv_test::run_in_kernel([&] {
        kernel_boot_test::memory_map_up(0x81900000);
        Module m;
        body();
    });
}

const Bytes kRich = cat({{0x42, 0x02, 0x12, 0x34, 0xAB, 0xCD},   // CON POST, token AB CD
                         {0x35}, bytes("host."),                    // Uri-Host (3)
                         {0x31, 0x06},                              // Observe (6)
                         {0x52}, bytes("rd"), {0x01, '5'},          // Uri-Path (11) rd/5
                         {0x11, 0x28},                              // Content-Format (12) 40
                         {0x33}, bytes("e=1"),                      // Uri-Query (15)
                         {0x53}, bytes("a=1"),                      // Location-Query (20)
                         {0x41, 0x40},                              // 24: unknown
                         {0xFF}, bytes("hello module")});

class CoapPool : public ChipTest {};

TEST_F(CoapPool, AParseThatDoesNotFitThePoolGivesItAllBack) {
    with_module([] {
        TX_BYTE_POOL pool;
        const uint32_t free = make_pool(pool, 200, kPoolVa);
        ASSERT_LT(free, 216u);
        Bytes d = {0x50, 0x02, 0x00, 0x01, 0xFF};   // NON POST
        d.resize(d.size() + 300, 'p');               // a payload of 300 bytes
        {
            Msg msg(&pool);
            EXPECT_EQ(parse_exact(msg, d), 192);
            EXPECT_EQ(msg->option_order, nullptr);
            EXPECT_EQ(msg->uri_path, nullptr);
        }
        EXPECT_EQ(pool.available, free);
        // Options that do not fit: the same.
        {
            Msg msg(&pool);
            EXPECT_EQ(parse_exact(msg, kRich), 192);
        }
        EXPECT_EQ(pool.available, free);
        tx_byte_pool_delete(&pool);

        // What fits comes from the pool, in the module's memory, and goes
        // back to it.
        TX_BYTE_POOL big;
        const uint32_t big_free = make_pool(big, 2000, kPoolVa + 0x1000);
        {
            Msg msg(&big);
            ASSERT_EQ(parse_exact(msg, kRich), 0);
            EXPECT_LT(big.available, big_free);
            const uint8_t *p = msg->payload;
            EXPECT_TRUE(p >= Module::at(kPoolVa + 0x1000) && p < Module::at(kPoolVa + 0x1000) + 2100);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), msg->payload_len), "hello module");
            const uint8_t *e = msg->uri_path->value;
            EXPECT_TRUE(e >= Module::at(kPoolVa + 0x1000) && e < Module::at(kPoolVa + 0x1000) + 2100);
        }
        EXPECT_EQ(big.available, big_free);
        tx_byte_pool_delete(&big);
    });
}

TEST_F(CoapPool, ARecordLaidOutInTheModuleReadsTheSameThereAndBack) {
    with_module([] {
        const uint32_t heap_before = heap_used();
        Msg msg;
        ASSERT_EQ(parse_exact(msg, kRich), 0);
        const Bytes original = serialize(msg.get());
        const uint32_t need = coap_message_module_size(msg.get());
        ASSERT_EQ(coap_message_to_module(msg.get(), kRecordVa, kAreaSize), int32_t(need));

        // The module's own view: its field order and widths, its addresses.
        const auto rec = Module::get<coap_module_packet>(kRecordVa);
        EXPECT_EQ(rec.raw, 0u);
        EXPECT_EQ(rec.msg_id, 0x1234);
        EXPECT_EQ(rec.token_len, 2);
        EXPECT_EQ(rec.token[1], 0xCD);
        EXPECT_EQ(rec.content_format, 40);
        EXPECT_EQ(rec.observe, 6u);
        ASSERT_EQ(rec.payload_len, 12);
        EXPECT_TRUE(rec.payload > kRecordVa && rec.payload + 12 <= kRecordVa + need);
        EXPECT_EQ(std::memcmp(Module::at(rec.payload), "hello module", 12), 0);
        EXPECT_EQ(std::memcmp(Module::at(rec.uri_host), "host.", 5), 0);
        const auto first = Module::get<coap_module_multi_option>(rec.uri_path);
        const auto second = Module::get<coap_module_multi_option>(first.next);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(Module::at(first.value)), first.len), "rd");
        EXPECT_EQ(*Module::at(second.value), '5');
        EXPECT_EQ(second.next, 0u);
        EXPECT_EQ(rec.option_order_count, msg->option_order_count);

        // And back: the same datagram.
        {
            Msg back;
            ASSERT_EQ(coap_message_from_module(back.get(), kRecordVa, nullptr), 0);
            EXPECT_EQ(serialize(back.get()), original);
        }
        msg.release();
        EXPECT_EQ(heap_used(), heap_before);
    });
}

TEST_F(CoapPool, AddressesOutsideTheModuleAreRefusedAndNothingIsRead) {
    with_module([] {
        Msg msg;
        ASSERT_EQ(parse_exact(msg, kRich), 0);
        ASSERT_GT(coap_message_to_module(msg.get(), kRecordVa, kAreaSize), 0);
        const auto good = Module::get<coap_module_packet>(kRecordVa);
        const uint32_t heap_before = heap_used();

        struct Bad {
            const char *what;
            void (*spoil)(coap_module_packet &);
        } const cases[] = {
            {"a path list in kernel memory", [](coap_module_packet &p) { p.uri_path = zvrt_module_test::kKernelData; }},
            {"an order list in the module's code", [](coap_module_packet &p) { p.option_order = zvrt_module_test::kCode; }},
            {"a payload past the module's end",
             [](coap_module_packet &p) { p.payload = zvrt_module_test::kDataEnd - 4; }},
            {"a host text outside every mapping", [](coap_module_packet &p) { p.uri_host = 0x10; }},
            {"a token longer than 8", [](coap_module_packet &p) { p.token_len = 9; }},
            {"an order list that loops", [](coap_module_packet &p) {
                 Module::put<uint32_t>(p.option_order, p.option_order);   // next = itself
             }},
        };
        for (const Bad &c : cases) {
            SCOPED_TRACE(c.what);
            coap_module_packet spoiled = good;
            const uint32_t first_order_next = Module::get<uint32_t>(good.option_order);
            c.spoil(spoiled);
            Module::put(kRecordVa, spoiled);
            zvapi_Coap_Packet_t out{};
            out.msg_id = 0xBEEF;
            EXPECT_EQ(coap_message_from_module(&out, kRecordVa, nullptr), -1);
            EXPECT_EQ(out.msg_id, 0xBEEF);   // untouched
            EXPECT_EQ(heap_used(), heap_before);
            Module::put(kRecordVa, good);
            Module::put<uint32_t>(good.option_order, first_order_next);
        }

        // Laying out: an area too small, or not the module's, is refused
        // before anything is written.
        Module::put<uint32_t>(kRecordVa + 0x1000, 0xA5A5A5A5);
        EXPECT_EQ(coap_message_to_module(msg.get(), kRecordVa + 0x1000, 64), -1);
        EXPECT_EQ(Module::get<uint32_t>(kRecordVa + 0x1000), 0xA5A5A5A5u);
        EXPECT_EQ(coap_message_to_module(msg.get(), zvrt_module_test::kKernelData, kAreaSize), -1);
        EXPECT_EQ(coap_message_to_module(msg.get(), zvrt_module_test::kDataEnd - 64, kAreaSize), -1);
    });
}

}  // namespace
