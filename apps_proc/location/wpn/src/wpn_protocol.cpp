// The request the terrestrial-positioning client uploads and the reader of
// the server's answer.
#include <string.h>

#include "wpn_internal.h"
#include "wpn_protocol.h"

namespace vemo_wpnwwan {

namespace {

// ---- Request -------------------------------------------------------------------

class Encoder {
public:
    // The writer is borrowed and must outlive the encoder; the stream position is kept in the
    // writer, not here.
    explicit Encoder(WpnProtocolUtil *w) : mW(w) {}

    // Each field names itself, so that a failure says which did not fit.
    bool put(uint64_t value, unsigned bits, const char *field) {
        // The result lets callers chain fields with &&, so that nothing more is written after the
        // first one that does not fit.
        if (wpnBitsWrite(mW, value, bits)) return true;
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Encoding %s", field);
        return false;
    }
    // Fills in a field reserved earlier with zeros, such as a length or a mask that is known only
    // once what follows has been written. The write starts at bit 0 of the byte, so the reserved
    // field must have been byte-aligned.
    bool patch(uint32_t index, uint64_t value, unsigned bits, const char *field) {
        if (wpnBitsWriteAt(mW, index, 0, value, bits)) return true;
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Encoding %s", field);
        return false;
    }
    void align() { wpnBitsAlign(mW); }
    uint32_t at() const { return mW->byteIndex; }
    uint32_t used() const { return wpnBitsUsed(mW); }

    // Writes 7 bytes, of the ids only the low 16 bits. ID4 is left to the caller, since in a
    // grouped list several of them share one header.
    bool cellHeader(const WpnCellId &c) {
        return put(c.airInterfaceType, 8, "AIR_INTERFACE_TYPE") && put(c.id1, 16, "ID1") && put(c.id2, 16, "ID2") &&
               put(c.id3, 16, "ID3");
    }

    bool positionBlock(const WpnObservation &o) {
        align();
        // The mask's place is kept for the patch at the end, which is why the stream is aligned
        // before it.
        const uint32_t maskAt = at();
        if (!put(0, 8, "INFO_MASK")) return false;
        // Latitude, longitude and horizontal uncertainty have no mask bit of their own, so a
        // reader expects them in every block. One missing fails the whole request.
        if (!(o.flags & WPN_OBS_LATITUDE_VALID) || !(o.flags & WPN_OBS_LONGITUDE_VALID) ||
            !(o.flags & WPN_OBS_HOR_UNC_VALID)) {
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Encoding BEST_POSTION");
            return false;
        }
        if (!put(wpnEncodeLatitude(o.latitude), 24, "LATITUDE") ||
            !put(wpnEncodeLongitude(o.longitude), 24, "LONGITUDE") ||
            !put(wpnEncodeUncertainty(metres(o.horUnc)), 8, "HORIZONTAL_UNC"))
            return false;
        // Bit 3 announces the six extra bytes, which are written every time. With altitude and
        // time but no altitude uncertainty the mask ends up as 0x08 | 0x01 | 0x04 = 0x0D.
        uint8_t info = 0x08;
        if (o.flags & WPN_OBS_ALTITUDE_VALID) {
            if (!put(altitude(o.altitude), 16, "ALTITUDE")) return false;
            info |= 0x01;
        }
        if (o.flags & WPN_OBS_ALT_UNC_VALID) {
            if (!put(wpnEncodeUncertainty(metres(o.altUnc)), 8, "ALTITUDE_UNC")) return false;
            info |= 0x02;
        }
        // Week and milliseconds are of use only together, so the time is left out unless both are
        // valid. Even the largest timeMs gives 4,294,967 seconds, which fits the 24 bits.
        if ((o.flags & (WPN_OBS_TIME_WEEK_VALID | WPN_OBS_TIME_MS_VALID)) ==
            (WPN_OBS_TIME_WEEK_VALID | WPN_OBS_TIME_MS_VALID)) {
            if (!put(1, 8, "TIME_INFO") || !put(o.timeWeek, 16, "TIME_WEEK") || !put(o.timeMs / 1000, 24, "TIME_SEC"))
                return false;
            align();
            info |= 0x04;
        }
        for (uint8_t b : o.extra)
            if (!put(b, 8, "OBSERVATION_DETAILS")) return false;
        align();
        // The comma expression turns align, which returns nothing, into a true at the end of the
        // chain.
        return patch(maskAt, info, 8, "INFO_MASK") && put(wpnEncodeOffset(o.offset), 16, "OFFSET") &&
               put(2, 8, "OBSERVATION_KIND") && put(o.value, 32, "OBSERVATION_VALUE") && (align(), true);
    }

private:
    static uint32_t metres(float m) {
        // Written as a negated comparison so that NaN also ends up as 0, as do zero and negative
        // values.
        if (!(m > 0.0f)) return 0;
        // Converting a float beyond the range of uint32_t is undefined, so large values and
        // infinity are capped first. Fractions are cut: 12.7 becomes 12.
        return m >= 4294967295.0f ? 0xFFFFFFFFu : uint32_t(m);
    }
    static uint16_t altitude(float m) {
        // These two tests only log; the value goes on to wpnEncodeAltitude unchanged.
        if (m < -500.0f) MSG_LOG_SPRINTF(MSG_LVL_MED, "Altitude too low. Defaulting to the NDD-defined minimum.");
        if (m > 15883.0f) MSG_LOG_SPRINTF(MSG_LVL_MED, "Altitude too high. Defaulting to the NDD-defined maximum.");
        return wpnEncodeAltitude(m);
    }

    WpnProtocolUtil *mW;
};

// ID4 is left out on purpose: cells that differ only in it belong to one group.
bool sameArea(const WpnCellId &a, const WpnCellId &b) {
    return a.airInterfaceType == b.airInterfaceType && a.id1 == b.id1 && a.id2 == b.id2 && a.id3 == b.id3;
}

// The groups of cells sharing an area, in the order each area first occurs:
// for each cell, whether it starts a group.
template <typename GetCell>
void eachGroup(uint32_t count, GetCell cell, uint32_t *groups) {
    *groups = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool first = true;
        // A cell starts a group when no cell before it has the same area. For the areas A, B, A
        // this counts 2.
        for (uint32_t j = 0; j < i && first; ++j) first = !sameArea(cell(i), cell(j));
        if (first) ++*groups;
    }
}

// Writes the grouped list: per group the area, the cell count and each ID4,
// with perCell called after each ID4.
template <typename GetCell, typename PerCell>
bool putGroups(Encoder &e, uint32_t count, GetCell cell, PerCell perCell) {
    uint32_t groups = 0;
    // The number of lists stands ahead of the lists, so the groups are counted in a pass of their
    // own. Cells A1, B1, A2 give 2 lists: A with A1 and A2, then B with B1.
    eachGroup(count, cell, &groups);
    if (!e.put(groups, 8, "NO_OF_LISTS")) return false;
    for (uint32_t i = 0; i < count; ++i) {
        bool first = true;
        for (uint32_t j = 0; j < i && first; ++j) first = !sameArea(cell(i), cell(j));
        // Cells that do not start a group were already written with the group of an earlier cell.
        if (!first) continue;
        uint32_t members = 0;
        // Counting can begin at i, because no cell before it shares this area.
        for (uint32_t j = i; j < count; ++j) members += sameArea(cell(i), cell(j)) ? 1 : 0;
        if (!e.cellHeader(cell(i)) || !e.put(members, 8, "NUM_CELL_ID")) return false;
        for (uint32_t j = i; j < count; ++j) {
            if (!sameArea(cell(i), cell(j))) continue;
            if (!e.put(cell(j).id4, 32, "ID4") || !perCell(j)) return false;
        }
        // Each group ends on a byte boundary, so the next header starts on a fresh byte.
        e.align();
    }
    return true;
}

size_t boundedLength(const char *text, size_t max) {
    // The text may fill its whole array without a terminating zero; the search stops at max and
    // returns it as the length.
    const void *end = memchr(text, 0, max);
    return end ? size_t(static_cast<const char *>(end) - text) : max;
}

}  // namespace

// Writes a message length, a kind byte, the client information and the client request with its
// cells and observations. The writer must be at its start, because the message length is patched
// at byte 0. On false the buffer may already hold part of a request.
bool wpnEncodeRequest(WpnProtocolUtil *w, const WpnRequestInputs &in) {
    if (!w || !w->data || !in.clientInfo || !in.serving) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "wpn_xta_initialize_encode: failed to initialize bit inserter");
        return false;
    }
    const WpnClientInfo &ci = *in.clientInfo;
    const WpnServingCellList &sc = *in.serving;
    const uint32_t nObs = in.observed ? in.observed->count : 0;
    // Both counts are checked before the first write, as they are used to index arrays of 12 and
    // 10 records.
    if (sc.count > kWpnMaxServingCells) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Encoding serving cells: %u above %u", sc.count, kWpnMaxServingCells);
        return false;
    }
    if (nObs > kWpnMaxObservations) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Encoding observations: %u above %u", nObs, kWpnMaxObservations);
        return false;
    }
    Encoder e(w);
    // Reserves the message length, which is known only at the end.
    if (!e.put(0, 16, "MESSAGE_LENGTH")) return false;
    e.align();
    if (!e.put(4, 8, "MESSAGE_KIND")) return false;

    // Client information.
    const uint32_t infoStart = e.at();
    const size_t textLength = boundedLength(ci.swVersion, sizeof ci.swVersion);
    // The length byte counts the terminating zero: a text of 255 bytes or
    // more would wrap it.
    if (textLength >= 255) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Encoding SW_VERSION: %u bytes", unsigned(textLength));
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failure in WPN_CLIENT_INFO encode");
        return false;
    }
    bool ok = e.put(1, 8, "WPN_CLIENT_INFO") && e.put(0, 16, "WPN_CLIENT_INFO length") &&
              e.put(in.pcid, 64, "PSEUDO_CLIENT_ID") && e.put(textLength + 1, 8, "SW_VERSION length");
    // Runs up to and including textLength, so that the last round writes the terminating zero.
    for (size_t i = 0; ok && i <= textLength; ++i) ok = e.put(i < textLength ? uint8_t(ci.swVersion[i]) : 0, 8, "SW_VERSION");
    ok = ok && e.put(ci.swVersionMajor, 8, "CLIENT_SW_VERSION_MAJOR") && e.put(ci.swVersionMinor, 8, "CLIENT_SW_VERSION_MINOR");
    e.align();
    // The length covers the tag and the length field themselves. For the version text "1.0" it is
    // 1 + 2 + 8 + 1 + 4 + 2 = 18 bytes. The align before it makes the byte index a true end.
    if (!ok || !e.patch(infoStart + 1, e.at() - infoStart, 16, "WPN_CLIENT_INFO length")) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failure in WPN_CLIENT_INFO encode");
        return false;
    }

    // Client request.
    const uint32_t requestStart = e.at();
    // A single cell and a list of cells have different bits, because the single form is written
    // without list and cell counts. Three serving cells and one observation give 0x01 | 0x08 |
    // 0x04 = 0x0D. A count of zero sets no bit and writes nothing.
    uint8_t fields = 0x01;
    if (sc.count == 1) fields |= 0x02;
    if (sc.count > 1) fields |= 0x08;
    if (nObs == 1) fields |= 0x04;
    if (nObs > 1) fields |= 0x10;
    // Tells the reader which of the three optional bytes follow; they must be written in the order
    // of the puts below.
    uint8_t dataMask = 0;
    if (ci.requestedDataTypesValid) dataMask |= 0x02;
    if (ci.regionVersionValid) dataMask |= 0x04;
    if (ci.maxRecordsValid) dataMask |= 0x08;
    ok = e.put(2, 8, "WPN_CLIENT_REQUEST") && e.put(0, 16, "WPN_IE_LEN_CLIENT_REQUEST_DATA") &&
         e.put(fields, 8, "OPTIONAL_FIELDS_MASK") && e.put(dataMask, 8, "REQUEST_DATA_MASK");
    if (ok && ci.requestedDataTypesValid) ok = e.put(ci.requestedDataTypes, 8, "REQUESTED_DATA_TYPES");
    if (ok && ci.regionVersionValid) ok = e.put(ci.regionVersion, 8, "RESTRICTED_REGION_VERSION");
    if (ok && ci.maxRecordsValid) ok = e.put(ci.maxRecords, 8, "MAX_NUM_RECORDS_ACCEPTED");
    // Closes the fixed part of the request, so that the cells start on a byte boundary.
    e.align();
    if (!ok) return false;

    if (sc.count == 1) {
        if (!e.cellHeader(sc.cells[0]) || !e.put(sc.cells[0].id4, 32, "ID4")) return false;
        e.align();
    } else if (sc.count > 1) {
        const auto cell = [&](uint32_t i) -> const WpnCellId & { return sc.cells[i]; };
        // Serving cells carry no position, so there is nothing to add after each ID4.
        if (!putGroups(e, sc.count, cell, [](uint32_t) { return true; })) return false;
    }
    if (nObs == 1) {
        const WpnObservation &o = in.observed->records[0];
        if (!e.cellHeader(o.cell) || !e.put(o.cell.id4, 32, "ID4")) return false;
        e.align();
        if (!e.positionBlock(o)) return false;
    } else if (nObs > 1) {
        const auto cell = [&](uint32_t i) -> const WpnCellId & { return in.observed->records[i].cell; };
        // Each ID4 is followed by the position block of its first observation.
        const auto block = [&](uint32_t i) {
            // A cell observed twice stays in the list twice, both times with the earlier position:
            // if records 0 and 2 are the same cell, both entries carry the block of record 0. The
            // search finds i itself at the latest.
            for (uint32_t j = 0; j < nObs; ++j)
                if (sameArea(cell(j), cell(i)) && cell(j).id4 == cell(i).id4) return e.positionBlock(in.observed->records[j]);
            return true;
        };
        if (!putGroups(e, nObs, cell, block)) return false;
    }
    e.align();
    // Patched last, since the element's length also takes in the cells and observations written
    // after its fixed part.
    if (!e.patch(requestStart + 1, e.at() - requestStart, 16, "WPN_IE_LEN_CLIENT_REQUEST_DATA") ||
        !e.patch(0, e.used(), 16, "MESSAGE_LENGTH")) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "Failure in WPN_FINAL_ENCODE encode");
        return false;
    }
    return true;
}

// ---- Response ------------------------------------------------------------------

namespace {

class Decoder {
public:
    // Reads the bytes in place, so they must stay valid as long as the decoder is used.
    Decoder(const uint8_t *bytes, uint32_t length) { wpnBitsInitReader(&mR, bytes, length); }

    bool get(unsigned bits, uint64_t *v) { return wpnBitsRead(&mR, bits, v); }
    // For targets other than uint64_t: reads into a wide temporary and narrows it, and leaves the
    // target alone when the stream is too short.
    template <typename T>
    bool get(unsigned bits, T *out) {
        uint64_t v;
        if (!wpnBitsRead(&mR, bits, &v)) return false;
        *out = T(v);
        return true;
    }
    bool skip(uint32_t bits) { return wpnBitsSkip(&mR, bits); }
    void align() { wpnBitsAlign(&mR); }

    // The optional parts of a position after its altitude fields: a group
    // under bit 2 and six bytes under bit 3, both read and dropped.
    bool skipPositionExtras(uint8_t mask) {
        // The group starts with its own mask. With g = 0x03, for instance, 40 and then 32 bits are
        // passed over. The widths must be exact, or all that follows is read from the wrong place.
        if (mask & 0x04) {
            uint8_t g;
            if (!get(8, &g)) return false;
            if ((g & 0x01) && !skip(16 + 24)) return false;
            if ((g & 0x02) && !skip(32)) return false;
            if ((g & 0x04) && !skip(32)) return false;
        }
        // Without bit 3 nothing is read and the result is true.
        return !(mask & 0x08) || skip(48);
    }

    // Latitude, longitude and the horizontal radius into cell (may be null).
    bool position(WpnResultCell *cell, unsigned altitudeBits) {
        // Reads all parts before it stores any, so a position cut short leaves the cell's fields
        // as they were. The altitude takes 8 bits in the serving position and 16 in the lists,
        // hence the parameter.
        uint8_t mask;
        uint32_t lat, lon;
        uint8_t unc;
        if (!get(8, &mask) || !get(24, &lat) || !get(24, &lon) || !get(8, &unc)) return false;
        uint32_t alt = 0, altUnc = 0;
        if ((mask & 0x01) && !get(altitudeBits, &alt)) return false;
        if ((mask & 0x02) && !get(8, &altUnc)) return false;
        if (!skipPositionExtras(mask)) return false;
        // A caller that drops the position still needs the stream moved past it, so null is tested
        // only after the reading.
        if (!cell) return true;
        cell->latitude = wpnDecodeLatitude(lat);
        cell->longitude = wpnDecodeLongitude(lon);
        cell->horUnc = wpnDecodeUncertainty(unc);
        if (mask & 0x01) {
            // Stored as read (its low 8 bits): the engine's unit is not the
            // request's +500 m one.
            cell->altitude = float(alt & 0xFF);
            cell->flags |= WPN_CELL_ALTITUDE_VALID;
        }
        if (mask & 0x02) {
            cell->altUnc = float(altUnc);
            cell->flags |= WPN_CELL_ALT_UNC_VALID;
        }
        return true;
    }

private:
    WpnProtocolUtil mR;
};

// A free cell record of the result, or null when all ten are taken.
WpnResultCell *nextCell(WpnResultRecord *r, uint32_t *sourceSlot) {
    // Returning null is no error: callers go on reading the stream and just store nothing. The
    // slot is set only along with a record.
    if (r->numCells >= kWpnMaxResultCells) return nullptr;
    *sourceSlot = r->numCells++;
    WpnResultCell *c = &r->cells[*sourceSlot];
    memset(c, 0, sizeof *c);
    return c;
}

bool decodeControls(Decoder &d, WpnResultRecord *r) {
    uint8_t controls, upload, delta, download, minTime, perDay;
    // The six fields make up 8 + 4 + 8 + 4 + 8 + 8 = 40 bits, whole bytes, so no align is needed
    // afterwards. Nothing is stored unless all of them could be read.
    if (!d.get(8, &controls) || !d.get(4, &upload) || !d.get(8, &delta) || !d.get(4, &download) ||
        !d.get(8, &minTime) || !d.get(8, &perDay))
        return false;
    r->clientControls = {1, 0, controls};
    r->maxNumUploadCells = {1, 0, upload};
    r->posDeltaTimeThresholdValid = 1;
    r->posDeltaTimeThreshold = delta;
    r->maxNumDownloadCells = {1, 0, download};
    // Turns minutes into seconds; the largest value, 255, gives 15,300 and fits 16 bits.
    r->minTimeBtwRequests = {1, 0, uint16_t(minTime * 60u)};
    r->maxNumRequestsPerDay = {1, 0, perDay};
    return true;
}

// Takes record 0 and sets the cell count to 1 whatever was there, so it has to run before
// decodeCellLists, which appends behind it.
bool decodeServingPosition(Decoder &d, const WpnServingCellList *serving, WpnResultRecord *r) {
    WpnResultCell *c = &r->cells[0];
    memset(c, 0, sizeof *c);
    if (serving && serving->count > 0) c->cell = serving->cells[0];
    r->numCells = 1;
    r->sourceKind[0] = WPN_SOURCE_SERVER_POSITION;
    uint8_t mask;
    if (!d.get(8, &mask)) return false;
    // The answer's own 32-bit field is passed over; the identities come from the request's first
    // serving cell.
    if ((mask & 0x01) && !d.skip(32)) return false;
    if ((mask & 0x02) && !d.position(c, 8)) return false;
    if (mask & 0x04) {
        // Overrides the kind set above, also when a position was read.
        r->sourceKind[0] = WPN_SOURCE_WWAN;
        if (!d.skip(8)) return false;
    }
    d.align();
    return true;
}

bool decodeCellLists(Decoder &d, WpnResultRecord *r) {
    uint8_t lists;
    if (!d.get(8, &lists)) return false;
    r->cellListValid = 1;
    // Each list gives an area once and then its cells, the counterpart of the groups in the
    // request.
    for (unsigned l = 0; l < lists; ++l) {
        WpnCellId area{};
        uint8_t cells;
        if (!d.get(8, &area.airInterfaceType) || !d.get(16, &area.id1) || !d.get(16, &area.id2) ||
            !d.get(16, &area.id3) || !d.get(8, &cells))
            return false;
        for (unsigned i = 0; i < cells; ++i) {
            uint32_t slot = 0;
            WpnResultCell *c = nextCell(r, &slot);   // null: read and dropped
            // The area's id4 is zero, so a cell whose mask lacks bit 0 is stored with an ID4 of 0.
            if (c) c->cell = area;
            uint8_t mask;
            if (!d.get(8, &mask)) return false;
            if (mask & 0x01) {
                uint32_t id4;
                if (!d.get(32, &id4)) return false;
                if (c) c->cell.id4 = id4;
            }
            if (mask & 0x02) {
                if (!d.position(c, 16)) return false;
                if (c) r->sourceKind[slot] = WPN_SOURCE_SERVER_POSITION;
            }
            if (mask & 0x04) {
                if (!d.skip(8)) return false;
                // Comes after the position, so a cell with both bits set ends up as
                // WPN_SOURCE_WWAN.
                if (c) r->sourceKind[slot] = WPN_SOURCE_WWAN;
            }
            d.align();
        }
    }
    // Counts all stored cells, including one from the serving position: with that one and 12
    // listed cells, 9 of the list are stored and the count is 10.
    r->cellListCount = uint8_t(r->numCells);
    return true;
}

// Stores nothing, but has to read the list field by field, since its size follows from the masks
// and the regions come after it.
bool skipOtherList(Decoder &d) {
    uint8_t count;
    if (!d.get(8, &count)) return false;
    for (unsigned i = 0; i < count; ++i) {
        uint8_t w;
        // The mask has only 4 bits, so the fixed part is 44 bits long and the optional parts start
        // in the middle of a byte; the align at the end restores the boundary.
        if (!d.get(4, &w) || !d.skip(8 + 16 + 16)) return false;
        if ((w & 0x01) && !d.skip(16)) return false;
        if ((w & 0x02) && !d.position(nullptr, 16)) return false;
        if ((w & 0x04) && !d.skip(8)) return false;
        d.align();
    }
    return true;
}

bool decodeRegions(Decoder &d, WpnResultRecord *r) {
    uint8_t version, count;
    if (!d.get(8, &version) || !d.get(8, &count)) return false;
    r->regionVersionValid = 1;
    r->regionVersion = version;
    r->regionsValid = 1;
    r->regionCount = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint8_t mask;
        uint32_t mcc, mnc = 0;
        if (!d.get(8, &mask) || !d.get(12, &mcc)) return false;
        if ((mask & 0x01) && !d.get(12, &mnc)) return false;
        // A region without MNC takes 8 + 12 = 20 bits and is padded to 24; with one it takes 32
        // and needs no padding.
        d.align();
        // Without an MNC the region is stored with mncValid 0 and mnc 0.
        if (r->regionCount < kWpnMaxRegions) r->regions[r->regionCount++] = {uint8_t(mask & 0x01), {}, mcc, mnc};
    }
    return true;
}

bool decodeRejection(Decoder &d, WpnDecodeOutcome *out) {
    uint16_t length;
    uint8_t mask, cause, textLength;
    if (!d.get(16, &length) || !d.get(8, &mask) || !d.get(8, &cause) || !d.get(8, &textLength)) return false;
    // The length is a single byte, so 255 characters and the terminating zero just fit.
    char text[256];
    for (unsigned i = 0; i < textLength; ++i)
        if (!d.get(8, &text[i])) return false;
    text[textLength] = 0;
    // The server's text, logged as data, never as a format.
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "cause code:%s", text);
    out->rejected = true;
    out->cause = cause;
    static constexpr uint32_t kDays = 86400;
    // Three causes bar the client for a time, for example 30 days or 2,592,000 s for cause 3.
    // Another cause is still a rejection, but leaves blacklistSeconds at 0.
    switch (cause) {
        case 3: out->blacklistSeconds = 30 * kDays; break;
        case 4: out->blacklistSeconds = 90 * kDays; break;
        case 5: out->blacklistSeconds = 365 * kDays; break;
        default: MSG_LOG_SPRINTF(MSG_LVL_HIGH, "rejected with cause %u", cause); break;
    }
    return true;
}

}  // namespace

// The result is not cleared here: cells are appended to the numCells it comes with, unless a
// serving position sets the count to 1. On false it may hold the parts decoded before the failure.
bool wpnDecodeResponse(const uint8_t *bytes, uint32_t length, const WpnServingCellList *serving,
                       WpnResultRecord *result, WpnDecodeOutcome *outcome) {
    if (!bytes || !result || !outcome) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "wpn_prot_initialize_decode: failed to initialize XTA decoder");
        return false;
    }
    *outcome = WpnDecodeOutcome{};
    Decoder d(bytes, length);
    uint16_t messageLength;
    uint8_t tag;
    if (!d.get(16, &messageLength)) return false;
    d.align();
    if (!d.get(8, &tag)) return false;
    // A rejection leaves the result record untouched; all it says goes into the outcome.
    if (tag == kWpnTagRejection) return decodeRejection(d, outcome);
    if (tag != kWpnTagPositions) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "unknown response tag %u", tag);
        return false;
    }
    uint16_t elementLength;
    uint8_t fields;
    if (!d.get(16, &elementLength) || !d.get(8, &fields)) return false;
    // The parts are tested in the order they stand in the stream, which is not that of the bits:
    // 0x10 comes before 0x02. Each one must be read to its end, as the next begins right behind
    // it.
    if ((fields & 0x01) && !decodeControls(d, result)) return false;
    if ((fields & 0x10) && !decodeServingPosition(d, serving, result)) return false;
    if ((fields & 0x02) && !decodeCellLists(d, result)) return false;
    if ((fields & 0x04) && !skipOtherList(d)) return false;
    if ((fields & 0x08) && !decodeRegions(d, result)) return false;
    return true;
}

}  // namespace vemo_wpnwwan
