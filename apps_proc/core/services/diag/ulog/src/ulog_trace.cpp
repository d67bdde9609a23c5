// The trace-port transport: a log's records go to the trace hardware
// through a tracer client of entity 11, as raw records or as text.
#include <atomic>
#include <cstring>

#include "ulog_core.h"
#include "ulog_internal.h"
#include "ulog_parsers.h"

namespace ulog {

namespace {

// Holds the caller's pointer, not a copy, so the table must stay in place while it is set.
std::atomic<const ulog_tracer_ops *> g_ops{nullptr};

// Longer texts are cut by the parser, which writes into an area of this size.
constexpr uint32_t kTextArea = 256;
// Options of the tracer's writes: time-stamped and guaranteed; the data
// after a header only guaranteed.
constexpr uint32_t kOptHeader = 3;
constexpr uint32_t kOptData = 2;
// A header without payload: length 4 in the high half and type 7 in the low half. The end word
// differs in its type, 8.
constexpr uint32_t kMultipartBeginWord = 0x00040007u;
constexpr uint32_t kMultipartEndWord = 0x00040008u;

bool text_mode(const Log *l) { return (l->trace_protocol & kTraceText) != 0; }

int send(const Log *l, uint32_t options, uint32_t length, const void *data) {
    // Loaded once, so the table that was checked is the one called even if another is set
    // meanwhile.
    const ulog_tracer_ops *ops = g_ops.load();
    if (ops == nullptr || ops->write == nullptr || l->tracer_client == nullptr) return -1;
    return ops->write(l->tracer_client, options, length, data) == 0 ? 0 : -1;
}

// Takes the record in two pieces, as the writers pass it. Binary mode sends them as two writes,
// header first; text mode joins them, because the parser needs one block.
int32_t trace_write(ulog_handle h, uint32_t header_len, const char *header, uint32_t data_len,
                    const char *data, uint32_t form) {
    Log *l = log_of(h);
    if (l == nullptr || header == nullptr || (data_len != 0 && data == nullptr)) return -1;
    // A raw record has just the 4-byte header word; the other forms have 8 bytes of time stamp
    // behind it.
    if (header_len < (form == ULOG_WRITE_RAW ? 4u : 12u)) return -1;
    const uint32_t total = header_len + data_len;
    // The header is copied into arrays of ULOG_MAX_RECORD bytes below, hence the separate limit on
    // it.
    if (header_len > ULOG_MAX_RECORD || total > 0xFFFFu) return -1;   // the header's length field
    uint32_t word0 = 0;
    std::memcpy(&word0, header, 4);
    // Keeps the type and puts the full length in the high half: type 2 with 20 bytes in all gives
    // 0x00140002.
    word0 = (word0 & 0xFFFFu) | total << 16;
    if (text_mode(l)) {
        // The record as a reader would see it, then its text.
        alignas(4) char record[ULOG_MAX_RECORD];
        // Data beyond the largest record is left out of the text; the binary path sends it in
        // full.
        const uint32_t n = total > ULOG_MAX_RECORD ? ULOG_MAX_RECORD : total;
        std::memcpy(record, header, header_len);
        if (n > header_len) std::memcpy(record + header_len, data, n - header_len);
        const uint32_t w = (word0 & 0xFFFFu) | n << 16;
        std::memcpy(record, &w, 4);
        char text[kTextArea];
        uint32_t padded = 0;
        if (ulog_parse_message(h, record, text, sizeof text, &padded) != 0) return -1;
        // Text goes out with length 0, as the "MPM" marks do; the parser has closed it with a NUL.
        return send(l, kOptHeader, 0, text);
    }
    alignas(4) char head[ULOG_MAX_RECORD];
    std::memcpy(head, header, header_len);
    std::memcpy(head, &word0, 4);
    // If the header fails, the data is held back, since it would arrive with nothing to describe
    // it.
    if (send(l, kOptHeader, header_len, head) != 0) return -1;
    return data_len == 0 ? 0 : send(l, kOptData, data_len, data);
}

// Returns 1 if a multipart was opened and 0 if not. The bit is claimed under the lock before
// sending, so of two callers at once one goes on; the send itself runs without the lock.
int32_t trace_multipart_begin(ulog_handle h) {
    Log *l = log_of(h);
    if (l == nullptr) return 0;
    {
        Guard g(lock_of(l));
        if (l->status & kMultipartOpen) return 0;
        l->status |= kMultipartOpen;
    }
    const int r = text_mode(l) ? send(l, kOptHeader, 0, "MPM Begin")
                               : send(l, kOptHeader, 4, &kMultipartBeginWord);
    if (r == 0) return 1;
    // The mark did not go out, so the claim is taken back; otherwise later begins would be
    // refused.
    Guard g(lock_of(l));
    l->status &= ~kMultipartOpen;
    return 0;
}

int32_t trace_multipart_end(ulog_handle h) {
    Log *l = log_of(h);
    if (l == nullptr) return -1;
    {
        Guard g(lock_of(l));
        if (!(l->status & kMultipartOpen)) return -1;
        // Cleared before the mark is sent, so the multipart counts as closed even if the send
        // fails.
        l->status &= ~kMultipartOpen;
    }
    return text_mode(l) ? send(l, kOptHeader, 0, "MPM End") : send(l, kOptHeader, 4, &kMultipartEndWord);
}

ULogResult select_trace(ulog_handle h, uint32_t protocol, bool text) {
    Log *l = log_of(h);
    if (l == nullptr) return ULOG_ERR_BAD_HANDLE;
    // The protocol shares the uint8_t trace_protocol with the kTraceText bit, so it has to stay
    // clear of that bit.
    if (protocol > 127) return ULOG_ERR_INVALID;
    Guard g(lock_of(l));
    if (l->transport == kTransportTrace && l->tracer_client != nullptr) {
        // Compares the form alone: asking for another protocol in the same form also gets
        // ULOG_ERR_ALREADY.
        if (text_mode(l) == text) return ULOG_ERR_ALREADY;
        trace_release(l);   // the other form: its client goes
    } else if (l->tracer_client != nullptr) {
        return ULOG_ERR_UNSUPPORTED;
    }
    const ulog_tracer_ops *ops = g_ops.load();
    const uint32_t wire = protocol | (text ? kTraceText : 0u);
    void *client = nullptr;
    // If this fails after a change of form, the old client is already gone and trace_release() has
    // put the log back on the RAM transport.
    if (ops == nullptr || ops->client_register == nullptr ||
        ops->client_register(&client, ULOG_TRACE_ENTITY, wire) != 0 || client == nullptr)
        return ULOG_ERROR;
    l->tracer_client = client;
    l->trace_protocol = uint8_t(wire);
    l->transport = kTransportTrace;
    l->status &= ~kMultipartOpen;
    return ULOG_SUCCESS;
}

}  // namespace

const ulog_writer_table kTraceTable = {trace_write, trace_multipart_begin, trace_multipart_end};

// Takes no lock itself; select_trace() calls it with the log's lock held. Does nothing for a log
// that has no trace client.
void trace_release(Log *l) {
    if (l->transport != kTransportTrace || l->tracer_client == nullptr) return;
    const ulog_tracer_ops *ops = g_ops.load();
    if (ops != nullptr && ops->client_unregister != nullptr) ops->client_unregister(&l->tracer_client);
    l->tracer_client = nullptr;
    l->transport = kTransportRam;
    // A multipart begun through the old client cannot be ended through another one, so it is
    // forgotten.
    l->status &= ~kMultipartOpen;
}

}  // namespace ulog

using namespace ulog;

extern "C" {

ULogResult ulog_core_transport_stm(ulog_handle h, uint32_t protocol) { return select_trace(h, protocol, false); }

ULogResult ulog_core_transport_stm_ascii(ulog_handle h, uint32_t protocol) { return select_trace(h, protocol, true); }

void ulog_core_set_tracer(const ulog_tracer_ops *ops) { g_ops.store(ops); }

}  // extern "C"
