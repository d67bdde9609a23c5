// The ADC request log.
#include "adc_log.h"

#include "dal.h"
#include "timetick.h"
#include "zvrt_guard.h"

namespace {

// Requests and results go through one add step that, under the lock, stamps the record, stores it
// at the next index and moves the index on.
struct State {
    zvrt::LazyMutex lock;
    dal_device_handle timetick;
    adc_log log;
};

State g;

// Under the lock. Without the time tick the stamp is 0.
uint64_t timestamp() {
    // A failed attach leaves the handle null, so the next record tries again.
    if (g.timetick == nullptr &&
        dal_string_device_attach(TIMETICK_DEVICE_NAME, &g.timetick) != DAL_SUCCESS)
        g.timetick = nullptr;
    uint64_t count = 0;
    if (g.timetick != nullptr) timetick_get_count64(g.timetick, &count);
    return count;
}

void add(uint32_t kind, uint32_t channel, uint32_t value, uint32_t value2) {
    zvrt::MutexGuard guard(g.lock.get());
    g.log.records[g.log.next] = adc_log_record{kind, timestamp(), channel, value, value2};
    // From 29 the index wraps to 0, onto the oldest record.
    g.log.next = (g.log.next + 1) % ADC_LOG_RECORDS;
}

}  // namespace

extern "C" {

void adc_log_request(uint32_t channel, uint32_t value) { add(ADC_LOG_REQUEST, channel, value, 0); }

void adc_log_result(uint32_t channel, uint32_t value, uint32_t value2) {
    add(ADC_LOG_RESULT, channel, value, value2);
}

// The live ring, not a copy.
const adc_log *adc_log_get(void) { return &g.log; }

}  // extern "C"
