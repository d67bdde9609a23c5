// Helpers of the message and ring tests: the ring drained through the
// harness and cut back into packets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byteorder.h"
#include "diag_decode.h"
#include "diag_drain.h"
#include "diagbuf.h"
#include "msg.h"

namespace diag_test {

using Bytes = std::vector<uint8_t>;

// Drains everything and returns the packets in order (non-HDLC frames as
// the ring writes them).
inline std::vector<Bytes> drain_packets() {
    Bytes raw;
    EXPECT_EQ(diag_drain_harness_drain(nullptr, &raw), DIAGBUF_DRAIN_EMPTY);
    diag_decode::Deframer d(true);
    std::vector<diag_decode::Frame> frames;
    d.feed(raw.data(), raw.size(), &frames);
    EXPECT_EQ(d.pending(), 0u);
    std::vector<Bytes> out;
    for (auto &f : frames) {
        EXPECT_EQ(f.status, diag_decode::Frame::kOk);
        out.push_back(f.payload);
    }
    return out;
}

// The text the host decoder makes of a packet.
inline std::string text_of(const Bytes &p, const diag_decode::HashDb *db = nullptr) {
    diag_decode::Message m;
    std::string why;
    if (diag_decode::parse_packet(p.data(), p.size(), db, &m, &why) != diag_decode::Parse::kMessage)
        return "not a message: " + why;
    return diag_decode::format_line(m);
}


// For the tests of other components: the ring and the message service up
// with every level of every id on, so that their F3 messages can be read.
inline void capture_f3() {
    diag_drain_harness_init();
    msg_set_all_rt_masks(MSG_LVL_ALL, 0, MSG_STREAM_ID);
}

// The messages sent since the last drain, in order.
inline std::vector<diag_decode::Message> drain_messages() {
    std::vector<diag_decode::Message> out;
    for (const Bytes &p : drain_packets()) {
        diag_decode::Message m;
        std::string why;
        if (diag_decode::parse_packet(p.data(), p.size(), nullptr, &m, &why) ==
            diag_decode::Parse::kMessage)
            out.push_back(m);
    }
    return out;
}

// Their texts.
inline std::vector<std::string> drain_texts() {
    std::vector<std::string> out;
    for (const diag_decode::Message &m : drain_messages()) out.push_back(m.text);
    return out;
}

// A fresh ring and message service with every mask of every id off.
class DiagTest : public ::testing::Test {
protected:
    void SetUp() override { diag_drain_harness_init(); }
    void TearDown() override { diagbuf_set_service_initialized(0); }
};

}  // namespace diag_test
