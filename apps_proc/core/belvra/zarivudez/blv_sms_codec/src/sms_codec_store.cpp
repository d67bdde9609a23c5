// Decoding wrapper, the concatenation test and the store of the parts of
// concatenated messages in "sms.conf".
#include <cstring>

#include "cms.h"
#include "memheap.h"
#include "sms_codec_private.h"

namespace {

// Recognises the parts of concatenated messages, keeps their PDUs in SMS_CONF_FILE and joins them
// into one text. sms_type_gsm fills an lsms_info from the header, recv_lsms stores the PDU under a
// key made from it, and lsms_save_pdu decodes the parts in sequence order and then deletes them.
// Whole messages go through sms_save_pdu and do not touch the store. Parts are decoded into a
// zeroed heap record which this guard frees on every return; its pointer may be null and has to be
// checked before use.
struct ScratchRecord {
    sms_data *p = static_cast<sms_data *>(sys_calloc(1, sizeof(sms_data)));
    ~ScratchRecord() { sys_free(p); }
};

// Part 2 of 3 with reference A7 gets "lsms_A70302", 11 characters and the terminator. Reference
// and total are the same in each part, so the info of one part is enough to find the others.
void part_key(char (&key)[16], const lsms_info &info, unsigned sequence) {
    snprintf(key, sizeof key, "lsms_%02X%02X%02X", unsigned(info.reference), unsigned(info.total), sequence);
}

void count_key(char (&key)[16], uint8_t reference) { snprintf(key, sizeof key, "lsms_cnt_%02X", unsigned(reference)); }

bool info_ok(const lsms_info &info) { return info.total >= 1 && info.sequence >= 1 && info.sequence <= info.total; }

}  // namespace

extern "C" int sms_type_gsm(lsms_info *info, const char *pdu) {
    if (info == nullptr || pdu == nullptr) {
        blv_printf("sms_type_gsm function parameter is null\n\r");
        return 0;
    }
    uint8_t header[SMS_PDU_MAX_OCTETS];
    const int h = sms_codec::gsm_user_data_header(pdu, header);
    // A malformed PDU (-1) and one without a header (0) both count as not concatenated.
    if (h <= 0) return 0;
    // The concatenation element may sit anywhere among the header's
    // elements; one with a part number of 0 or above the total is ignored.
    for (int i = 0; i + 2 <= h;) {
        const uint8_t id = header[i], length = header[i + 1];
        const uint8_t *data = header + i + 2;
        // An element claiming more octets than the header holds ends the walk before its data is
        // read.
        if (i + 2 + length > h) break;
        lsms_info found{uint8_t(h), 0, 0, 0};
        if (id == 0x00 && length == 3) found.reference = data[0], found.total = data[1], found.sequence = data[2];
        // Of a 16-bit reference only the high octet is kept, 0x1234 giving 0x12; total and
        // sequence lie one octet further on than in the 8-bit form.
        if (id == 0x08 && length == 4) found.reference = data[0], found.total = data[2], found.sequence = data[3];
        if ((id == 0x00 && length == 3) || (id == 0x08 && length == 4)) {
            if (!info_ok(found)) return 0;
            *info = found;
            return 1;
        }
        i += 2 + length;
    }
    return 0;
}

extern "C" int sms_save_pdu(sms_data *out, const char *pdu, int cdma) {
    if (out == nullptr || pdu == nullptr) {
        blv_printf("sms_save_pdu function parameter is null\n\r");
        return 0;
    }
    SMS_LOG("+%s()\n\r", __func__);
    const int ok = cdma == 1 ? pdu2text_cdma(out, pdu) : pdu2text(out, pdu);
    if (!ok) {
        SMS_LOG("%s err!!!\n\r", cdma == 1 ? "pdu2text_cdma" : "pdu2text");
        return 0;
    }
    if (out->text[0] == '\0') {
        SMS_LOG("SMS message data is null\n\r");
        // An empty text becomes one space; the 5 bytes are its four digits and the terminator.
        memcpy(out->text, "0020", 5);
    }
    SMS_LOG("-%s()\n\r", __func__);
    return 1;
}

extern "C" int recv_lsms(const lsms_info *info, const char *pdu) {
    if (info == nullptr || pdu == nullptr) {
        blv_printf("recv_lsms function parameter is null\n\r");
        return -1;
    }
    if (!info_ok(*info)) return -1;
    ScratchRecord scratch;
    // The decoded text is not used: decoding here keeps out a PDU that would later make
    // lsms_save_pdu fail for the whole message.
    if (scratch.p == nullptr || !pdu2text(scratch.p, pdu)) return -1;
    char key[16], old[CMS_VALUE_MAX];
    part_key(key, *info, info->sequence);
    // This must be asked before the write, since afterwards the key exists in either case.
    const bool again = cms_get_str(SMS_CONF_FILE, key, old) == 0;
    if (cms_set_str(SMS_CONF_FILE, key, pdu) != 0) return -1;
    // Reading the value back catches a PDU that the store did not keep whole.
    if (cms_get_str(SMS_CONF_FILE, key, old) != 0 || strcmp(old, pdu) != 0) return -1;
    // A part that came again replaces the stored one and is not counted
    // twice, or the count would reach the total with a part missing.
    if (again) return 0;
    char cnt[16];
    count_key(cnt, info->reference);
    int count = 0;
    if (cms_get_int(SMS_CONF_FILE, cnt, &count) != 0) count = 0;
    cms_set_int(SMS_CONF_FILE, cnt, count + 1);
    return 0;
}

extern "C" int lsms_part_present_count(const lsms_info *info) {
    if (info == nullptr) return 0;
    int present = 0;
    char key[16], value[CMS_VALUE_MAX];
    for (unsigned s = 1; s <= info->total; ++s) {
        part_key(key, *info, s);
        if (cms_get_str(SMS_CONF_FILE, key, value) == 0) ++present;
    }
    return present;
}

extern "C" int lsms_save_pdu(sms_data *out, const lsms_info *info, int cdma) {
    if (out == nullptr || info == nullptr) {
        blv_printf("lsms_save_pdu function parameter is null\n\r");
        return 0;
    }
    // With a total of 0 both loops below would be skipped and an empty message reported as a
    // success.
    if (info->total == 0) return 0;
    ScratchRecord scratch;
    char *value = static_cast<char *>(sys_calloc(1, CMS_VALUE_MAX));
    if (scratch.p == nullptr || value == nullptr) {
        blv_printf("lsms_save_pdu function sms_data_tmp calloc failed\n\r");
        sys_free(value);
        return 0;
    }
    memset(out, 0, sizeof *out);
    size_t used = 0;
    char key[16];
    int ok = 1;
    // Every part must be there and decode before any is taken out of the
    // store: a missing or broken part leaves them all for a later try.
    for (unsigned s = 1; s <= info->total && ok; ++s) {
        part_key(key, *info, s);
        if (cms_get_str(SMS_CONF_FILE, key, value) != 0) {
            SMS_LOG("part %u of %u missing\n\r", s, unsigned(info->total));
            ok = 0;
        } else if (!(cdma == 1 ? pdu2text_cdma(scratch.p, value) : pdu2text(scratch.p, value))) {
            ok = 0;
        } else {
            const size_t n = strnlen(scratch.p->text, sizeof scratch.p->text);
            // Room is rounded down to whole four-digit groups after one byte is kept for the
            // terminator: with 11 bytes left, 8 can be used. A longer text is cut there, never
            // inside a group.
            const size_t room = (sizeof out->text - 1 - used) / 4 * 4;
            const size_t take = n < room ? n : room;
            memcpy(out->text + used, scratch.p->text, take);
            used += take;
            out->text[used] = '\0';
            // Each part overwrites number and time stamp, so those of the last part remain.
            memcpy(out->number, scratch.p->number, sizeof out->number);
            out->scts = scratch.p->scts;
        }
    }
    if (ok) {
        for (unsigned s = 1; s <= info->total; ++s) {
            part_key(key, *info, s);
            cms_del_value(SMS_CONF_FILE, key);
        }
        count_key(key, info->reference);
        cms_del_value(SMS_CONF_FILE, key);
    } else {
        // Parts joined before the failure are wiped, so the caller does not get half a text.
        memset(out, 0, sizeof *out);
    }
    sys_free(value);
    return ok;
}
