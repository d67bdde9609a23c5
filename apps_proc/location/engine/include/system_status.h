/*
 * A short history of the engine's status items for diagnostics and the FLP
 * adapter: twelve kinds, each keeping its newest five items; an item equal
 * to the newest of its kind is not stored again. The "$PTRV1" sentences the
 * engine produces feed the time-and-clock and the RF-and-parameters items.
 * One object per system; every access goes through one mutex.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "loc_eng_records.h"

class MsgTask;

class SystemStatusItemBase {
public:
    virtual ~SystemStatusItemBase() = default;
    virtual void dump() const {}
};

// Items of one kind with N integer values, compared by value.
template <size_t N>
struct SystemStatusValues {
    int64_t values[N] = {};
    bool equals(const SystemStatusValues &o) const {
        for (size_t i = 0; i < N; i++)
            if (values[i] != o.values[i]) return false;
        return true;
    }
};

class SystemStatusLocation : public SystemStatusItemBase {
public:
    SystemStatusLocation() = default;
    SystemStatusLocation(const LocPositionRecord &location, const PositionExtraRecord &extended)
        : mValid(true), mLocation(location), mLocationEx(extended) {}
    bool equals(const SystemStatusLocation &o) const {
        return mLocation.latitude == o.mLocation.latitude && mLocation.longitude == o.mLocation.longitude &&
               mLocation.altitude == o.mLocation.altitude;
    }
    void dump() const override;
    bool mValid = false;
    LocPositionRecord mLocation{};
    PositionExtraRecord mLocationEx{};
};

// The record of one "$PTRV1" sentence: its decimal fields 1-18 and 23-30.
struct SystemStatusPTRV1 {
    int64_t field1;
    int64_t field2;
    uint8_t field3;
    uint8_t field4;
    int64_t fields5to8[4];
    int64_t fields9to18[10];
    int64_t fields23to30[8];
};

class SystemStatusTimeAndClock : public SystemStatusItemBase, public SystemStatusValues<9> {
public:
    SystemStatusTimeAndClock() = default;
    explicit SystemStatusTimeAndClock(const SystemStatusPTRV1 &r);
    void dump() const override;
};

class SystemStatusRfAndParams : public SystemStatusItemBase, public SystemStatusValues<19> {
public:
    SystemStatusRfAndParams() = default;
    explicit SystemStatusRfAndParams(const SystemStatusPTRV1 &r);
    void dump() const override;
};

#define LOC_SYSTEM_STATUS_ITEM(Name, N)                                             \
    class Name : public SystemStatusItemBase, public SystemStatusValues<N> {        \
    public:                                                                         \
        void dump() const override;                                                 \
    }
LOC_SYSTEM_STATUS_ITEM(SystemStatusXoState, 1);
LOC_SYSTEM_STATUS_ITEM(SystemStatusErrRecovery, 1);
LOC_SYSTEM_STATUS_ITEM(SystemStatusInjectedPosition, 7);
LOC_SYSTEM_STATUS_ITEM(SystemStatusBestPosition, 6);
LOC_SYSTEM_STATUS_ITEM(SystemStatusVorn, 11);
LOC_SYSTEM_STATUS_ITEM(SystemStatusEphemeris, 5);
LOC_SYSTEM_STATUS_ITEM(SystemStatusSvHealth, 15);
LOC_SYSTEM_STATUS_ITEM(SystemStatusPdr, 1);
LOC_SYSTEM_STATUS_ITEM(SystemStatusPositionFailure, 2);
#undef LOC_SYSTEM_STATUS_ITEM

// Splits a sentence into its fields: the first "*" counts as a comma.
class SystemStatusNmeaBase {
public:
    SystemStatusNmeaBase(const char *sentence, size_t length);
    virtual ~SystemStatusNmeaBase() = default;
    size_t fieldCount() const { return mField.size(); }
    const std::string &field(size_t i) const { return mField[i]; }

protected:
    std::vector<std::string> mField;
};

class SystemStatusPTRV1parser : public SystemStatusNmeaBase {
public:
    // With 30 fields or fewer the record stays zeroed (logged).
    SystemStatusPTRV1parser(const char *sentence, size_t length);
    const SystemStatusPTRV1 &record() const { return mRecord; }

private:
    SystemStatusPTRV1 mRecord{};
};

// Each list holds the newest item first.
struct SystemStatusReports {
    std::deque<SystemStatusLocation> mLocation;
    std::deque<SystemStatusTimeAndClock> mTimeAndClock;
    std::deque<SystemStatusXoState> mXoState;
    std::deque<SystemStatusRfAndParams> mRfAndParams;
    std::deque<SystemStatusErrRecovery> mErrRecovery;
    std::deque<SystemStatusInjectedPosition> mInjectedPosition;
    std::deque<SystemStatusBestPosition> mBestPosition;
    std::deque<SystemStatusVorn> mVorn;
    std::deque<SystemStatusEphemeris> mEphemeris;
    std::deque<SystemStatusSvHealth> mSvHealth;
    std::deque<SystemStatusPdr> mPdr;
    std::deque<SystemStatusPositionFailure> mPositionFailure;
};

class SystemStatus {
public:
    // Items each list keeps.
    static constexpr size_t kMaxItems = 5;

    // The one object, made on the first call with a task; null before.
    static SystemStatus *systemStatusInstance(const MsgTask *task);
    static void releaseSystemStatus();

    bool feedLocation(const LocPositionRecord &location, const PositionExtraRecord &extended);
    // Only sentences of 6 to 4096 characters beginning with "$PTR" are
    // looked at. True when an item was stored.
    bool feedNmeaSentence(const char *sentence, size_t length);
    void fillDefaultReport();
    // The newest item of each list (latestOnly) or every list whole.
    void copyReport(SystemStatusReports *out, bool latestOnly) const;
    const MsgTask *msgTask() const { return mTask; }

private:
    explicit SystemStatus(const MsgTask *task) : mTask(task) {}
    const MsgTask *mTask;
    SystemStatusReports mCache;
};
