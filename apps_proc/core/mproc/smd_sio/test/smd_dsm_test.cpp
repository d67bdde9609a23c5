// The packet-buffer client of the watermark ports: chains into the FIFO
// item by item, and received headers it cannot take.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diag_test_util.h"
#include "smd_sio_internal.h"
#include "smd_sio_testing.h"

namespace {

using smd_sio_test::Client;
using smd_sio_test::Env;
using smd_test::wait_until;

// Three items leave as the header and three copies; each item goes back to
// its pool once its bytes have been handed out and taken.
TEST(SmdDsmTest, AThreeItemChainLeavesAsAHeaderAndThreeCopiesEachFreedAfterItsCopy) {
    // Calls client_source directly on a port built by hand, so no channel or copying task is
    // involved and the reference counts can be checked between calls.
    smd_sio_test::run([](Env &) {
        q_head head{};
        dsm_watermark queue{};
        dsm_queue_init(&queue, 1u << 20, &head);
        dsm_item *chain = nullptr;
        const std::string parts[3] = {"first", "second part", "third"};
        for (const std::string &s : parts) {
            dsm_item *it = DSM_NEW_BUFFER(&dsm_small_item_pool);
            ASSERT_NE(it, nullptr);
            std::memcpy(it->data_ptr, s.data(), s.size());
            it->used = uint16_t(s.size());
            DSM_APPEND(&chain, &it);
        }
        chain->kind = 7;
        chain->app_field = 0x1234;
        // The addresses are noted before sending because client_source unlinks the items one by
        // one. The counts are later read through them even after an item has gone back to its
        // pool.
        dsm_item *items[3] = {chain, chain->pkt_ptr, chain->pkt_ptr->pkt_ptr};
        DSM_ENQUEUE(&queue, &chain);

        smd_sio::smd_wm_port port{};
        port.cid = 0x1FF;
        port.tx_queue = &queue;
        port.mode = SMD_PKTXFR_TYPE;
        port.max_packet = SMD_WM_MAX_PACKET_DEFAULT;
        uint8_t *buf = nullptr;
        uint32_t len = 0;
        smd_sio::client_source(&port, &buf, &len);
        ASSERT_EQ(len, 20u);
        uint32_t words[5];
        std::memcpy(words, buf, 20);
        // The length word is the sum over the chain: 5, 11 and 5 bytes make 21.
        EXPECT_EQ(words[0], 21u);
        EXPECT_EQ(words[1], 0x1234u);
        EXPECT_EQ(words[3], 7u);
        // An item handed out by one call must still be held when that call returns, and be
        // released by the next one.
        for (int i = 0; i < 3; ++i) {
            smd_sio::client_source(&port, &buf, &len);
            ASSERT_EQ(std::string(reinterpret_cast<char *>(buf), len), parts[i]);
            EXPECT_EQ(items[i]->references, 1u) << "item " << i << " is still being copied";
            if (i > 0) {
                EXPECT_EQ(items[i - 1]->references, 0u) << "item " << i - 1 << " freed after its copy";
            }
        }
        // With the chain used up and the queue empty, this call still has work to do: it frees the
        // third item, then reports that nothing is left.
        smd_sio::client_source(&port, &buf, &len);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(items[2]->references, 0u);
        EXPECT_EQ(port.sent, 1u);
        DSM_QUEUE_DESTROY(&queue);
    });
}

// The far end writes raw bytes before a proper packet, to show that a refused header does not
// upset the framing of what follows. Port 0x433 is minor 51, which channel_names maps to
// "GPSNMEA".
TEST(SmdDsmTest, AHeaderOfLengthZeroIsSkippedWithAMessageAndTheNextPacketArrives) {
    smd_sio_test::run([](Env &env) {
        diag_test::capture_f3();
        modem_smd::ChannelOptions o;
        o.mode = modem_smd::Mode::source;
        const int index = env.far.open("GPSNMEA", o);
        Client client;
        ASSERT_NE(client.open(0x433), SIO_NO_STREAM);
        sio_ioctl_param p{};
        p.flow_ctl = {4, 3};
        sio_ioctl(client.id, SIO_IOCTL_SET_FLOW_CTL, &p);
        ASSERT_TRUE(wait_until([&] { return env.far.image_state(index) == modem_smd::kOpened; }));
        // Exactly one header's worth of zeros, so its length word is 0 and the next 20 bytes read
        // are the real packet's header. Another count would shift the framing.
        const std::string zeros(20, '\0');
        env.far.send(index, zeros.data(), zeros.size());
        env.far.send_packet(index, "$GPRMC", 6);
        std::vector<std::string> got;
        ASSERT_TRUE(wait_until([&] {
            for (auto &s : client.take_packets()) got.push_back(s);
            return !got.empty();
        }));
        // The refused header must not reach the client as an empty packet, so the real one is all
        // that arrives.
        EXPECT_EQ(got, std::vector<std::string>{"$GPRMC"});
        bool told = false;
        // The text searched for has to match the message packet_sink logs, with the length printed
        // as 0.
        for (const std::string &t : diag_test::drain_texts())
            told = told || t.find("packet length 0 refused") != std::string::npos;
        EXPECT_TRUE(told);
    });
}

}  // namespace
