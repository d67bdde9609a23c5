// What the host port does with the ring's output: the non-HDLC frames
// {0x7E, 1, 16-bit length, payload, 0x7E} that the ring writes are framed
// again by the HDLC encoder (which follows the port's framing: HDLC, the
// length-only form, or the non-HDLC form itself).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "diagbuf.h"

namespace diag_drain_internal {

// Transmit items in host memory, one chain per kind (0 data, 1 responses).
class TxChains {
public:
    static constexpr uint32_t kItemSize = 8192;
    diagbuf_tx_item *last(int kind) {
        auto &c = chain_[kind ? 1 : 0];
        return c.empty() ? nullptr : &c.back()->head;
    }
    // A new item at the chain's end; null once the budget is spent.
    diagbuf_tx_item *alloc(int kind) {
        if (budget_ == 0) return nullptr;
        if (budget_ > 0) --budget_;
        auto it = std::make_unique<Item>();
        it->head = {it->data.data(), item_size_, 0};
        auto &c = chain_[kind ? 1 : 0];
        c.push_back(std::move(it));
        return &c.back()->head;
    }
    // The chain's bytes; the chain is emptied.
    std::vector<uint8_t> take(int kind) {
        auto &c = chain_[kind ? 1 : 0];
        std::vector<uint8_t> out;
        for (auto &it : c) out.insert(out.end(), it->data.begin(), it->data.begin() + it->head.used);
        items_taken_ += c.size();
        c.clear();
        return out;
    }
    void reset() {
        chain_[0].clear();
        chain_[1].clear();
        budget_ = -1;
        item_size_ = kItemSize;
        items_taken_ = 0;
    }
    void set_budget(int items) { budget_ = items; }
    void set_item_size(uint32_t bytes) { item_size_ = bytes < 16 ? 16 : (bytes > kItemSize ? kItemSize : bytes); }
    size_t items_taken() const { return items_taken_; }

private:
    struct Item {
        diagbuf_tx_item head;
        std::array<uint8_t, kItemSize> data;
    };
    std::vector<std::unique_ptr<Item>> chain_[2];
    int budget_ = -1;
    uint32_t item_size_ = kItemSize;
    size_t items_taken_ = 0;
};

// Frames the whole frames of stream from offset `from` into out; returns
// the offset after the last whole frame (a partial one waits).
size_t frame_for_host(const std::vector<uint8_t> &stream, size_t from, std::vector<uint8_t> *out);

}  // namespace diag_drain_internal
