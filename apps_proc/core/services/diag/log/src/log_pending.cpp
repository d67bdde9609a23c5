// PENDING OWNER -- stand-in for the log service, until the log issue builds
// its masks, records and packets.
//
// The log masks start cleared and only the host sets them, through the
// log service's own commands: until those exist no code is enabled, so
// nothing is allocated or submitted. The header accessors work as they
// will.
#include "log.h"

#include "msg.h"

extern "C" {

void *log_alloc(uint16_t, uint32_t) { return nullptr; }
void *log_alloc_ext(uint16_t, uint32_t, uint32_t, const uint32_t *) { return nullptr; }
void log_commit(void *) {}
void log_free(void *) {}
uint8_t log_submit(const void *) { return 0; }
uint8_t log_submit_ext(const void *, uint32_t, const uint32_t *) { return 0; }

void log_set_length(void *record, uint32_t length) {
    if (record) static_cast<log_hdr_type *>(record)->len = uint16_t(length);
}

void log_set_code(void *record, uint16_t code) {
    if (record) static_cast<log_hdr_type *>(record)->code = code;
}

void log_set_timestamp(void *record) {
    if (!record) return;
    const uint64_t ts = msg_timestamp();
    auto *h = static_cast<log_hdr_type *>(record);
    h->ts_lo = uint32_t(ts);
    h->ts_hi = uint32_t(ts >> 32);
}

uint8_t log_status(uint16_t) { return 0; }

}  // extern "C"
