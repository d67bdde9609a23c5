// The engine's status history: each kind a short deque, newest first, fed
// by positions and the "$PTRV1" sentences, copied out under the lock.
#include "system_status.h"

#include <stdlib.h>
#include <string.h>


#include "loc_eng_internal.h"
#include "zvrt_guard.h"

namespace {

// Keeps one process-wide status object whose lists hold the latest items of each kind, newest
// first and at most kMaxItems long. Positions enter through feedLocation; a sentence is split at
// its commas, read into a record of numbers, and gives one time item and one radio item. This one
// mutex guards both the object's creation and release and its lists. Copies handed out by
// copyReport are therefore consistent and can be read without the lock.
zvrt::LazyMutex gStatusMutex{};
SystemStatus *gStatus = nullptr;

// Equal to the length of "$PTRV1", so the prefix comparisons in feedNmeaSentence stay within the
// given length.
constexpr size_t kMinSentence = 6;
constexpr size_t kMaxSentence = 4096;

// An empty or non-numeric field reads as 0, and reading stops at the first character that is not a
// digit: "12.7" gives 12.
int64_t decimal(const std::string &s) { return strtoll(s.c_str(), nullptr, 10); }

// Compares with the newest item only: A, A is stored once, but A, B, A three times. Returns
// whether the list changed. The caller must hold gStatusMutex.
template <typename Item>
bool setIteminReport(std::deque<Item> &list, const Item &item) {
    if (!list.empty() && list.front().equals(item)) {
        LOC_ENG_LOG("setIteminReport() returns false");
        return false;
    }
    list.push_front(item);
    if (list.size() > SystemStatus::kMaxItems) list.pop_back();
    return true;
}

// Adds an empty item without the comparison made by setIteminReport, so repeated calls push older
// entries out.
template <typename Item>
void storeDefaultItem(std::deque<Item> &list) {
    list.push_front(Item{});
    if (list.size() > SystemStatus::kMaxItems) list.pop_back();
}

// Replaces the target with a single item. An empty source leaves the target as it was, so old
// contents there survive.
template <typename Item>
void copyLatest(const std::deque<Item> &from, std::deque<Item> &to) {
    if (!from.empty()) to.assign(1, from.front());
}

template <size_t N>
void dumpValues(const char *name, const SystemStatusValues<N> &v) {
    for (size_t i = 0; i < N; i++) LOC_ENG_LOG("%s[%zu] = %lld", name, i, (long long)v.values[i]);
}

}  // namespace

void SystemStatusLocation::dump() const {
    LOC_ENG_LOG("SystemStatusLocation: valid %d lat %f lon %f alt %f", int(mValid), mLocation.latitude,
                mLocation.longitude, mLocation.altitude);
}

SystemStatusTimeAndClock::SystemStatusTimeAndClock(const SystemStatusPTRV1 &r) {
    // The order is fields 1 to 7, then 23 and 24. The copy below takes its length from values, so
    // that array and this one must keep the same size.
    int64_t v[9] = {r.field1,          r.field2,          r.field3,          r.field4,         r.fields5to8[0],
                    r.fields5to8[1],   r.fields5to8[2],   r.fields23to30[0], r.fields23to30[1]};
    memcpy(values, v, sizeof(values));
}
void SystemStatusTimeAndClock::dump() const { dumpValues("SystemStatusTimeAndClock", *this); }

SystemStatusRfAndParams::SystemStatusRfAndParams(const SystemStatusPTRV1 &r) {
    // Fields 9 to 17, four values the sentence does not carry, fields 25 to 30.
    for (size_t i = 0; i < 9; i++) values[i] = r.fields9to18[i];
    // Index 13 is 9 values plus the gap of 4, which this constructor does not assign. The offset 2
    // skips fields 23 and 24, used by SystemStatusTimeAndClock.
    for (size_t i = 0; i < 6; i++) values[13 + i] = r.fields23to30[2 + i];
}
void SystemStatusRfAndParams::dump() const { dumpValues("SystemStatusRfAndParams", *this); }

// Each use defines the dump of one type, with the type's own name as the log label.
#define LOC_SYSTEM_STATUS_DUMP(Name) \
    void Name::dump() const { dumpValues(#Name, *this); }
LOC_SYSTEM_STATUS_DUMP(SystemStatusXoState)
LOC_SYSTEM_STATUS_DUMP(SystemStatusErrRecovery)
LOC_SYSTEM_STATUS_DUMP(SystemStatusInjectedPosition)
LOC_SYSTEM_STATUS_DUMP(SystemStatusBestPosition)
LOC_SYSTEM_STATUS_DUMP(SystemStatusVorn)
LOC_SYSTEM_STATUS_DUMP(SystemStatusEphemeris)
LOC_SYSTEM_STATUS_DUMP(SystemStatusSvHealth)
LOC_SYSTEM_STATUS_DUMP(SystemStatusPdr)
LOC_SYSTEM_STATUS_DUMP(SystemStatusPositionFailure)
#undef LOC_SYSTEM_STATUS_DUMP

SystemStatusNmeaBase::SystemStatusNmeaBase(const char *sentence, size_t length) {
    // Stops at length or at a zero byte, whichever comes first, so the sentence needs no
    // terminator.
    std::string text(sentence, strnlen(sentence, length));
    size_t star = text.find('*');
    // Makes the text after the star a field of its own: "$A,1*5C" splits into "$A", "1" and "5C".
    if (star != std::string::npos) text[star] = ',';
    size_t start = 0;
    // Empty fields are kept, so "a,,b" gives three and positions still match field numbers. Index
    // 0 is the sentence name.
    for (;;) {
        size_t comma = text.find(',', start);
        mField.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

SystemStatusPTRV1parser::SystemStatusPTRV1parser(const char *sentence, size_t length)
    : SystemStatusNmeaBase(sentence, length) {
    // Field 30 is the last one read, so at least 31 entries including the name must exist before
    // any is touched.
    if (mField.size() <= 30) {
        LOC_ENG_LOG("PTRV1parser - invalid size=%zu", mField.size());
        return;
    }
    mRecord.field1 = decimal(mField[1]);
    mRecord.field2 = decimal(mField[2]);
    // Only the low eight bits are kept: 300 would be stored as 44.
    mRecord.field3 = uint8_t(decimal(mField[3]));
    mRecord.field4 = uint8_t(decimal(mField[4]));
    for (size_t i = 0; i < 4; i++) mRecord.fields5to8[i] = decimal(mField[5 + i]);
    for (size_t i = 0; i < 10; i++) mRecord.fields9to18[i] = decimal(mField[9 + i]);
    // Fields 19 to 22 are passed over; index 0 here is field 23.
    for (size_t i = 0; i < 8; i++) mRecord.fields23to30[i] = decimal(mField[23 + i]);
}

// The first call with a task creates the object; later calls return the same one and ignore their
// argument. Before that, a null task gives null. The pointer is valid until releaseSystemStatus.
SystemStatus *SystemStatus::systemStatusInstance(const MsgTask *task) {
    zvrt::MutexGuard lock(gStatusMutex.get());
    if (gStatus == nullptr) {
        if (task == nullptr) {
            LOC_ENG_LOG("systemStatusInstance: no message task, not created");
            return nullptr;
        }
        gStatus = new SystemStatus(task);
    }
    return gStatus;
}

// Harmless when nothing was created. A later systemStatusInstance with a task starts again with a
// new object.
void SystemStatus::releaseSystemStatus() {
    zvrt::MutexGuard lock(gStatusMutex.get());
    delete gStatus;
    gStatus = nullptr;
}

bool SystemStatus::feedLocation(const LocPositionRecord &location, const PositionExtraRecord &extended) {
    zvrt::MutexGuard lock(gStatusMutex.get());
    return setIteminReport(mCache.mLocation, SystemStatusLocation(location, extended));
}

// Returns true if at least one of the two lists took a new item. Length and prefix are checked
// before the lock is taken; other "$PTR" sentences are turned away without a log line.
bool SystemStatus::feedNmeaSentence(const char *sentence, size_t length) {
    if (sentence == nullptr || length < kMinSentence || length > kMaxSentence || strncmp(sentence, "$PTR", 4) != 0) {
        LOC_ENG_LOG("feedNmeaSentence: sentence of %zu characters ignored", length);
        return false;
    }
    zvrt::MutexGuard lock(gStatusMutex.get());
    if (strncmp(sentence, "$PTRV1", 6) != 0) return false;
    SystemStatusPTRV1parser parser(sentence, length);
    bool stored = setIteminReport(mCache.mTimeAndClock, SystemStatusTimeAndClock(parser.record()));
    // The |= runs this call whatever the first one returned; a short-circuit || would skip the
    // second list.
    stored |= setIteminReport(mCache.mRfAndParams, SystemStatusRfAndParams(parser.record()));
    return stored;
}

// Puts a default item in front of each list, so that the latest item of each kind becomes an empty
// one while older entries remain behind it.
void SystemStatus::fillDefaultReport() {
    zvrt::MutexGuard lock(gStatusMutex.get());
    storeDefaultItem(mCache.mLocation);
    storeDefaultItem(mCache.mTimeAndClock);
    storeDefaultItem(mCache.mXoState);
    storeDefaultItem(mCache.mRfAndParams);
    storeDefaultItem(mCache.mErrRecovery);
    storeDefaultItem(mCache.mInjectedPosition);
    storeDefaultItem(mCache.mBestPosition);
    storeDefaultItem(mCache.mVorn);
    storeDefaultItem(mCache.mEphemeris);
    storeDefaultItem(mCache.mSvHealth);
    storeDefaultItem(mCache.mPdr);
    storeDefaultItem(mCache.mPositionFailure);
}

// The full copy overwrites all of *out. With latestOnly, each kind that has items is reduced to
// its newest, and a kind without any leaves its list in *out alone.
void SystemStatus::copyReport(SystemStatusReports *out, bool latestOnly) const {
    zvrt::MutexGuard lock(gStatusMutex.get());
    if (!latestOnly) {
        *out = mCache;
        return;
    }
    copyLatest(mCache.mLocation, out->mLocation);
    copyLatest(mCache.mTimeAndClock, out->mTimeAndClock);
    copyLatest(mCache.mXoState, out->mXoState);
    copyLatest(mCache.mRfAndParams, out->mRfAndParams);
    copyLatest(mCache.mErrRecovery, out->mErrRecovery);
    copyLatest(mCache.mInjectedPosition, out->mInjectedPosition);
    copyLatest(mCache.mBestPosition, out->mBestPosition);
    copyLatest(mCache.mVorn, out->mVorn);
    copyLatest(mCache.mEphemeris, out->mEphemeris);
    copyLatest(mCache.mSvHealth, out->mSvHealth);
    copyLatest(mCache.mPdr, out->mPdr);
    copyLatest(mCache.mPositionFailure, out->mPositionFailure);
}
