// Watermark queues over the generic queue.
#include "dsm_queue.h"

#include <cstring>

#include "dsmi.h"
#include "memheap.h"
#include "zvrt_guard.h"

namespace {

// A record that was never initialised is reported but still used, so that
// a late init elsewhere does not stop the data path.
void check_queue(const dsm_watermark *wm, bool needs_head) {
    // A null queue stops the system at once, while a wrong cookie is only reported. needs_head is
    // true for the calls that go on to use the q_head and false for those that only touch marks,
    // limits and counts.
    if (!wm) ERR_FATAL_IN(dsmi::kSrcQueue, 0, 0, 0);
    if (wm->cookie != DSM_WM_COOKIE)
        DSMI_MSG(MSG_LVL_ERROR, "dsm: watermark queue 0x%x not initialised", err_ptr_word(wm));
    if (needs_head && !wm->queue) ERR_FATAL_IN(dsmi::kSrcQueue, err_ptr_word(wm), 0, 0);
}

dsm_item *as_item(void *link) { return static_cast<dsm_item *>(link); }

// Walks the chain inside one packet through pkt_ptr, not the packets of the queue; a null packet
// counts as 0.
uint32_t item_count(const dsm_item *pkt) {
    uint32_t n = 0;
    for (; pkt; pkt = pkt->pkt_ptr) ++n;
    return n;
}

// The bytes and items have changed to after / wm->current_items.
void run_callbacks(dsm_watermark *wm, uint32_t before, uint32_t after, bool enqueue) {
    bool high, low;
    // With high_items at 0 only bytes count, and a callback fires on the change that crosses its
    // mark. With high_mark 100, going from 90 to 120 reports high, and 120 to 130 does not. With
    // low_mark 50, going from 50 to 49 reports low.
    if (wm->high_items == 0) {
        high = before <= wm->high_mark && wm->high_mark < after;
        low = after < wm->low_mark && wm->low_mark <= before;
    } else {
        // With item marks in use, over_high remembers the state between calls. Bytes or items
        // alone can raise it, but both must be under their low marks to clear it, so a queue
        // hovering around one mark does not report repeatedly.
        high = !wm->over_high && (after > wm->high_mark || wm->current_items > wm->high_items);
        low = wm->over_high && after < wm->low_mark && wm->current_items < wm->low_items;
        if (high) wm->over_high = 1;
        if (low) wm->over_high = 0;
    }
    // Callbacks run with the queue's lock held and after the byte and item counts have been
    // updated. The two empty tests go by bytes, so a packet of length 0 triggers neither.
    if (wm->on_non_empty && before == 0 && after != 0) wm->on_non_empty(wm, wm->on_non_empty_data);
    if (wm->on_high && high) wm->on_high(wm, wm->on_high_data);
    if (enqueue && wm->on_each_enqueue) wm->on_each_enqueue(wm, wm->on_each_enqueue_data);
    if (wm->on_low && low) wm->on_low(wm, wm->on_low_data);
    if (wm->on_gone_empty && before != 0 && after == 0)
        wm->on_gone_empty(wm, wm->on_gone_empty_data);
    if (after > wm->highest_bytes) wm->highest_bytes = after;
}

// Common entry checks of the two enqueues; returns the packet taken from
// the caller, whose pointer is left null.
dsm_item *take_packet(dsm_watermark *wm, dsm_item **packet, const char *file, uint32_t line) {
    // The queue is checked before the packet is taken. Once the caller's pointer is cleared, the
    // packet belongs to the enqueue, which either queues it or frees it.
    check_queue(wm, true);
    if (!packet || !*packet) dsmi::fatal_at(file, line, err_ptr_word(wm), err_ptr_word(packet), 0);
    dsm_item *pkt = *packet;
    *packet = nullptr;
    // A packet whose link is set still sits in some queue, and linking it again would corrupt both
    // lists. The last value, 0, 1 or 2, tells the fatal cases here apart.
    if (pkt->link.next) dsmi::fatal_at(file, line, err_ptr_word(wm), err_ptr_word(pkt), 1);
    dsmi::check_guards(pkt);
    if (wm->dont_exceed == 0) dsmi::fatal_at(file, line, err_ptr_word(wm), err_ptr_word(pkt), 2);
    return pkt;
}

// Under the lock: false (and the drop counted) when the bytes do not fit.
bool fits(dsm_watermark *wm, dsm_item *pkt, uint32_t length) {
    // The sum is made in 64 bits because a 32-bit one could wrap and let a packet in: 0xFFFFFFF0 +
    // 0x20 would become 0x10. Reaching dont_exceed exactly still fits.
    if (uint64_t{wm->current_bytes} + length <= wm->dont_exceed) return true;
    ++wm->dne_drop_packets;
    wm->dne_drop_bytes += length;
    // The packet is still whole when the drop callback sees it; the enqueue frees it only after
    // leaving the lock.
    if (wm->on_drop) wm->on_drop(wm, pkt);
    DSMI_MSG(MSG_LVL_HIGH, "dsm: queue 0x%x full, %u dropped, don't-exceed %u", err_ptr_word(wm),
             wm->dne_drop_packets, wm->dont_exceed);
    return false;
}

// Runs under the lock after the packet has been linked, so callbacks find it on the queue.
// total_bytes only accumulates, while the current counts are lowered again by dsm_dequeue.
void account_enqueue(dsm_watermark *wm, uint32_t length, uint32_t items) {
    wm->total_bytes += length;
    wm->current_items += items;
    const uint32_t before = wm->current_bytes;
    wm->current_bytes += length;
    run_callbacks(wm, before, wm->current_bytes, true);
}

}  // namespace

extern "C" {

void dsm_queue_init(dsm_watermark *queue, uint32_t dont_exceed, q_head *head) {
    if (!queue || !head) ERR_FATAL_IN(dsmi::kSrcQueue, err_ptr_word(queue), err_ptr_word(head), 0);
    zvrt_mutex *lock = nullptr;
    // A matching cookie marks a queue that was set up before, so its lock is kept and not created
    // a second time. This reads the record before anything has been written to it.
    if (queue->cookie == DSM_WM_COOKIE) {
        lock = queue->lock;
        // Clearing the head below would strand what is still queued on it.
        if (queue->queue == head) {
            while (void *link = q_get(head)) {
                dsm_item *pkt = as_item(link);
                dsm_free_packet(&pkt, DSM_FILE, __LINE__);
            }
            q_destroy(head);
        }
    }
    // Clears marks, callbacks and counters too, so callers have to set those after init, not
    // before. The old lock survives only because it was saved in a local.
    std::memset(queue, 0, sizeof *queue);
    if (!lock) {
        lock = static_cast<zvrt_mutex *>(sys_malloc(sizeof(zvrt_mutex)));
        if (!lock || zvrt_pimutex_init(lock) != 0)
            ERR_FATAL_IN(dsmi::kSrcQueue, err_ptr_word(queue), err_ptr_word(lock), 0);
        queue->lock_created = 1;
    }
    queue->lock = lock;
    queue->dont_exceed = dont_exceed;
    std::memset(head, 0, sizeof *head);
    q_init(head);
    queue->queue = head;
    queue->packet_limit = DSM_WM_NO_PACKET_LIMIT;
    queue->cookie = DSM_WM_COOKIE;
}

void dsm_enqueue(dsm_watermark *queue, dsm_item **packet, const char *file, uint32_t line) {
    dsm_item *pkt = take_packet(queue, packet, file, line);
    const uint32_t length = dsm_length_packet(pkt);
    bool dropped = true;
    {
        zvrt::MutexGuard lock(queue->lock);
        q_head *head = queue->queue;
        // The packet limit is tested before the byte limit, so a packet refused here is counted in
        // the limit drops and not in the don't-exceed drops.
        if (static_cast<uint32_t>(q_cnt(head)) > queue->packet_limit) {
            if (queue->on_drop) queue->on_drop(queue, pkt);
            ++queue->limit_drop_packets;
            queue->limit_drop_bytes += length;
            DSMI_MSG(MSG_LVL_HIGH, "dsm: queue 0x%x at its limit, %u dropped, limit %u",
                     err_ptr_word(queue), queue->limit_drop_packets, queue->packet_limit);
        } else if (fits(queue, pkt, length)) {
            dropped = false;
            dsmi::touch(pkt, file, line);
            q_link *before = nullptr;
            // A highest-priority packet goes in front of the first one of other priority, behind
            // earlier highest ones: H1 H2 N1 becomes H1 H2 H3 N1. If the queue holds nothing but
            // highest, before stays null and the packet goes to the end. Only the first item's
            // priority is looked at.
            if (pkt->priority == DSM_HIGHEST) {
                for (void *l = q_check(head); l; l = q_next(head, static_cast<q_link *>(l))) {
                    if (as_item(l)->priority != DSM_HIGHEST) {
                        before = static_cast<q_link *>(l);
                        break;
                    }
                }
            }
            if (before)
                q_insert_before(head, &pkt->link, before);
            else
                q_put(head, &pkt->link);
            account_enqueue(queue, length, item_count(pkt));
        }
    }
    if (dropped) dsm_free_packet(&pkt, file, line);
}

// Takes a single item, so its length is simply used and a chained packet is fatal. The item goes
// to the end whatever its priority, and only the byte limit applies.
void dsm_enqueue_item(dsm_watermark *queue, dsm_item **item, const char *file, uint32_t line) {
    dsm_item *pkt = take_packet(queue, item, file, line);
    if (pkt->pkt_ptr) dsmi::fatal_at(file, line, err_ptr_word(queue), err_ptr_word(pkt), 3);
    bool dropped = true;
    {
        zvrt::MutexGuard lock(queue->lock);
        if (fits(queue, pkt, pkt->used)) {
            dropped = false;
            dsmi::touch(pkt, file, line);
            q_put(queue->queue, &pkt->link);
            account_enqueue(queue, pkt->used, 1);
        }
    }
    if (dropped) dsm_free_packet(&pkt, file, line);
}

dsm_item *dsm_dequeue(dsm_watermark *queue, const char *file, uint32_t line) {
    check_queue(queue, true);
    zvrt::MutexGuard lock(queue->lock);
    dsm_item *pkt = as_item(q_get(queue->queue));
    if (!pkt) {
        // An empty queue must account for no bytes. A remainder means a packet became shorter
        // while queued or the counts were damaged.
        if (queue->current_bytes != 0)
            dsmi::fatal_at(file, line, err_ptr_word(queue), queue->current_bytes, 0);
        return nullptr;
    }
    dsmi::touch(pkt, file, line);
    // The length is measured again and not remembered from the enqueue, so a packet must keep its
    // length for as long as it is queued.
    const uint32_t length = dsm_length_packet(pkt);
    // A packet that grew while queued would wrap the count and stop the queue.
    if (length > queue->current_bytes)
        dsmi::fatal_item(pkt, err_ptr_word(queue), length, queue->current_bytes);
    const uint32_t before = queue->current_bytes;
    queue->current_bytes -= length;
    const uint32_t items = item_count(pkt);
    // The item count stops at 0 instead of wrapping when a packet has gained items while queued.
    queue->current_items = items < queue->current_items ? queue->current_items - items : 0;
    run_callbacks(queue, before, queue->current_bytes, false);
    return pkt;
}

// Each round takes the lock anew inside dsm_dequeue and frees outside it, so the low and empty
// callbacks run as in normal reading.
void dsm_empty_queue(dsm_watermark *queue, const char *file, uint32_t line) {
    while (dsm_item *pkt = dsm_dequeue(queue, file, line)) dsm_free_packet(&pkt, file, line);
}

int dsm_is_wm_empty(dsm_watermark *queue) {
    check_queue(queue, true);
    // Counts packets, not bytes, so a queued packet of length 0 makes the queue non-empty.
    return q_cnt(queue->queue) == 0 ? 1 : 0;
}

void dsm_set_low_wm(dsm_watermark *queue, uint32_t bytes) {
    check_queue(queue, false);
    zvrt::MutexGuard lock(queue->lock);
    // Moving the mark can put the present count below it without any packet moving. With 50 bytes
    // queued, raising the mark from 40 to 60 reports low here; no later dequeue would see that
    // crossing. The callback still finds the old mark in the record.
    if (queue->on_low && queue->current_bytes >= queue->low_mark && queue->current_bytes < bytes)
        queue->on_low(queue, queue->on_low_data);
    queue->low_mark = bytes;
}

void dsm_set_hi_wm(dsm_watermark *queue, uint32_t bytes) {
    check_queue(queue, false);
    zvrt::MutexGuard lock(queue->lock);
    // The mirror case: with 80 bytes queued, lowering the mark from 100 to 60 reports high at
    // once.
    if (queue->on_high && queue->current_bytes <= queue->high_mark && queue->current_bytes > bytes)
        queue->on_high(queue, queue->on_high_data);
    queue->high_mark = bytes;
}

void dsm_set_item_wm(dsm_watermark *queue, uint32_t low_items, uint32_t high_items) {
    check_queue(queue, false);
    zvrt::MutexGuard lock(queue->lock);
    queue->low_items = low_items;
    // A non-zero high_items switches run_callbacks to the remembered state, and 0 switches back to
    // bytes alone. Clearing over_high lets the next change judge the queue afresh.
    queue->high_items = high_items;
    queue->over_high = 0;
}

void dsm_set_dne(dsm_watermark *queue, uint32_t bytes) {
    check_queue(queue, false);
    zvrt::MutexGuard lock(queue->lock);
    // Packets already queued stay even if they exceed the new limit; new ones are dropped until
    // enough has been read. With a limit of 0 the next enqueue is fatal.
    queue->dont_exceed = bytes;
    queue->dne_drop_packets = 0;
    queue->dne_drop_bytes = 0;
}

void dsm_set_pkt_limit(dsm_watermark *queue, uint32_t packets) {
    check_queue(queue, false);
    zvrt::MutexGuard lock(queue->lock);
    queue->packet_limit = packets;
    queue->limit_drop_packets = 0;
    queue->limit_drop_bytes = 0;
}

uint32_t dsm_wm_byte_count(dsm_watermark *queue) {
    check_queue(queue, false);
    zvrt::MutexGuard lock(queue->lock);
    return queue->current_bytes;
}

void dsm_queue_destroy(dsm_watermark *queue, const char *file, uint32_t line) {
    check_queue(queue, true);
    {
        // The inner scope ends the guard before the lock is destroyed and its memory freed. The
        // remaining packets are freed without any watermark callback.
        zvrt::MutexGuard lock(queue->lock);
        while (void *link = q_get(queue->queue)) {
            dsm_item *pkt = as_item(link);
            dsm_free_packet(&pkt, file, line);
        }
    }
    zvrt_mutex_destroy(queue->lock);
    sys_free(queue->lock);
    // Wiping the cookie and head makes later use visible: calls that need the head become fatal,
    // and a new init creates a fresh lock.
    std::memset(queue, 0, sizeof *queue);
}

}  // extern "C"
