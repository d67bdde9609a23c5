/*
 * Short-message PDU codec of the device application: SMS-SUBMIT PDUs
 * (single and concatenated parts, GSM 7-bit or UCS2) from a text, GSM
 * SMS-DELIVER and CDMA point-to-point messages decoded into a record, and
 * the store of concatenated parts in "/belvra_cfg/sms.conf".
 *
 * PDUs travel as upper-case hexadecimal text. Texts travel as groups of
 * four hexadecimal digits per character, the character's UCS2 code unit
 * ("%04X" into the encoder, "%04x" out of the decoder).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMS_CONF_FILE "/belvra_cfg/sms.conf"

/* Alphabets (bits 8-15 of the encoder's flags word). */
#define SMS_ALPHABET_GSM7 0u
#define SMS_ALPHABET_8BIT 1u
#define SMS_ALPHABET_UCS2 2u
#define SMS_FLAGS(long_message, alphabet) (((uint32_t)(alphabet) << 8) | ((uint32_t)(long_message) & 0xFFu))
/* Part word of the concatenated encoder. */
#define SMS_PART_WORD(reference, total, part) \
    (((uint32_t)(reference) << 8) | ((uint32_t)(total) << 16) | ((uint32_t)(part) << 24))

#define SMS_CHARS_GSM7 160
#define SMS_CHARS_UCS2 70
#define SMS_PART_CHARS_GSM7 153
#define SMS_PART_CHARS_8BIT 134
#define SMS_PART_CHARS_UCS2 67

/* The largest PDU taken or given, in octets (the modem's raw message). */
#define SMS_PDU_MAX_OCTETS 255

#define SMS_NUMBER_BYTES 64
#define SMS_TEXT_BYTES 8572
#define SMS_DATA_BYTES 8652

/* A decoded message, cleared before each decode. */
typedef struct sms_data {
    uint8_t header_flag;      /* CDMA: the user data begins with a header */
    uint8_t cdma_msg_type;
    uint8_t reserved[10];
    int32_t scts;             /* service-centre time stamp, seconds of calendar time */
    char number[SMS_NUMBER_BYTES];   /* sender, zero-terminated */
    char text[SMS_TEXT_BYTES];       /* "%04x" per character, zero-terminated */
} sms_data;
#ifdef __cplusplus
static_assert(sizeof(sms_data) == SMS_DATA_BYTES, "decoded message layout");
static_assert(offsetof(sms_data, number) == 16 && offsetof(sms_data, text) == 80, "decoded message layout");
#endif

/* Concatenation information of a received part. */
typedef struct lsms_info {
    uint8_t header_length;
    uint8_t reference;
    uint8_t total;
    uint8_t sequence;
} lsms_info;

/* A new zero-terminated PDU text of one message, or null (bad arguments,
 * a text longer than one PDU holds, no memory). The caller frees it with
 * sys_free. */
char *text2pdu(uint32_t flags, int count, const char *number, const char *text);
/* The PDU text of one part of a concatenated message of count characters;
 * null on bad arguments or a part number outside 1..total. */
char *text2pdu_lsms(uint32_t flags, int count, const char *number, const char *text, uint32_t part_word);
/* Number of parts of a text of count characters in the alphabet. */
int lsms_part_count(int count, uint32_t alphabet);
/* GSM 7-bit code of one "%04X" group. */
uint8_t tran_to_gsm(const char *group);

/* 1 when the GSM PDU text carries a valid concatenation element in its
 * user-data header (info filled), else 0. A header without one, or with
 * a part number of 0 or above the total, is not a concatenated part. */
int sms_type_gsm(lsms_info *info, const char *pdu);
/* Stores one part after checking that it decodes: 0 stored (a part that
 * was already stored is replaced and not counted again), -1 refused. */
int recv_lsms(const lsms_info *info, const char *pdu);
/* Parts 1..total of the message (reference, total) now in the store. */
int lsms_part_present_count(const lsms_info *info);

/* 1 decoded, 0 not. An empty text becomes one space. */
int sms_save_pdu(sms_data *out, const char *pdu, int cdma);
/* Assembles the stored parts 1..total in order and deletes them: 1 when
 * every part is there and decodes; 0 otherwise, with the parts left in
 * the store. */
int lsms_save_pdu(sms_data *out, const lsms_info *info, int cdma);
/* GSM SMS-DELIVER; CDMA point-to-point (teleservice 4098). 1/0. */
int pdu2text(sms_data *out, const char *pdu);
int pdu2text_cdma(sms_data *out, const char *pdu);

/* Writes count bytes as "%02X" and a terminator into text (2 * count + 1
 * bytes): 1, or 0 on null bytes or a count below 1. */
int hex2str(char *text, const uint8_t *bytes, int count);
/* Hexadecimal text to bytes, two digits per byte in either case, other
 * characters counting as 0; at most max bytes. The number of bytes. */
int str2hex(uint8_t *bytes, const char *text, int max);

#ifdef __cplusplus
}
#endif
