// The PDU codec against python3-gammu (an independent codec) and against
// hand-built PDUs of the standard's layouts; the part store over real
// files of a RAM file store.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "blv_sms_codec.h"
#include "blv_uart_testing.h"
#include "sms_peer_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "memheap.h"
#include "zv_kernel_test.h"

namespace {

using namespace sms_peer_test;

// Checks the codec in both directions and then the part store. Encoder tests build PDUs with
// text2pdu or text2pdu_lsms and compare what gammu reads from them; decoder tests feed gammu's
// DELIVER PDUs and hand-built ones through sms_save_pdu. Texts are compared as groups of four
// hexadecimal digits, one for each UTF-16 unit, which this helper writes in upper case. The store
// tests run inside with_store, which gives them a fresh configuration file, and follow the order
// of use: sms_type_gsm, recv_lsms, then lsms_save_pdu.
std::string utf16_hex(const std::u16string &s) {
    std::string out;
    char g[5];
    for (char16_t c : s) snprintf(g, sizeof g, "%04X", unsigned(c)), out += g;
    return out;
}

// put_group writes lower-case digits and the expected texts are upper case, so decoded text passes
// through here first. The cast matters because toupper is undefined for negative char values.
std::string upper(std::string s) {
    for (auto &c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Owns the heap text an encoder call returns and frees it at the end of the scope. A copy would
// free the same text twice, so objects are only built in place. A refused PDU is a null pointer,
// which str() shows as an empty string.
struct PduText {
    char *p;
    explicit PduText(char *text) : p(text) {}
    ~PduText() { sys_free(p); }
    std::string str() const { return p ? p : ""; }
};

// The record starts zeroed and is returned even when decoding fails, so a test can check that a
// refused PDU left the text empty.
std::unique_ptr<sms_data> decode(const std::string &pdu, int cdma = 0, int *ok = nullptr) {
    auto d = std::make_unique<sms_data>();
    const int r = sms_save_pdu(d.get(), pdu.c_str(), cdma);
    if (ok) *ok = r;
    return d;
}

// Reads groups until one is incomplete and keeps the low byte of each, so "0041" gives 'A'. It
// suits only texts whose characters are all below 0x100.
std::string text_chars(const sms_data &d) {
    std::string out;
    for (size_t i = 0; d.text[i] && d.text[i + 1] && d.text[i + 2] && d.text[i + 3]; i += 4)
        out += char(std::stoul(std::string(d.text + i, 4), nullptr, 16) & 0xFF);
    return out;
}

TEST(SmsEncoder, HelloToAnInternationalNumberIsTheKnownPduAndGammuReadsIt) {
    PduText pdu(text2pdu(SMS_FLAGS(0, SMS_ALPHABET_GSM7), 5, "+12345", groups_of("Hello").c_str()));
    // The number 12345 is stored with the digits of each pair swapped and F as filler: 21 43 F5.
    // The text is packed in septets: 'H' is 0x48, and the lowest bit of 'e' (0x65) fills its top
    // bit, which gives C8.
    EXPECT_EQ(pdu.str(), "00110005912143F50000AA05C8329BFD06");
    const auto m = peer_decode({pdu.str()});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0][0], "+12345");
    EXPECT_EQ(m[0][1], "Default_No_Compression");
    EXPECT_EQ(m[0][6], utf16_hex(u"Hello"));
}

TEST(SmsEncoder, NumbersWithoutPlusAreNationalAndOddDigitCountsArePadded) {
    PduText pdu(text2pdu(SMS_FLAGS(0, SMS_ALPHABET_GSM7), 1, "0123456", groups_of("x").c_str()));
    // Seven digits follow the length 07; type 81 stands where a number with a plus has 91, and
    // 0123456 becomes 10 32 54 F6.
    EXPECT_EQ(pdu.str().substr(0, 18), "0011000781103254F6");
    const auto m = peer_decode({pdu.str()});
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0][0], "0123456");
}

// The expected codes are kGsmToUnicode read backwards. The pairs mix characters that keep their
// value, such as 0041 as 65, with moved ones: 0040 is code 0, while code 64 belongs to 00A1.
TEST(SmsEncoder, DefaultAlphabetCharactersMapToTheirGsmCodes) {
    const struct {
        const char *group;
        uint8_t code;
    } cases[] = {{"0040", 0},  {"0024", 2},   {"00A3", 1},   {"005F", 17},  {"00E9", 5},  {"00C4", 91},
                 {"00E0", 127}, {"00A1", 64}, {"00BF", 96},  {"0394", 16},  {"0041", 65}, {"000A", 10},
                 {"00A4", 36},  {"001B", 27}, {"0020", 32},  {"00FC", 126}};
    for (const auto &c : cases) EXPECT_EQ(tran_to_gsm(c.group), c.code) << c.group;
}

// A text in GSM characters only, with every character that has its own
// code, so gammu's reading shows the whole mapping.
std::string gsm_text(size_t n) {
    // The bytes are Latin-1, one for each character, and the pattern repeats after 27. As 153 is
    // no multiple of 27, a second 7-bit part starts elsewhere in the pattern (at 'Z'), so swapped
    // parts would show in the joined text.
    static const std::string kChars = std::string("@$_\xA3\xE9\xE8\xC4\xD6\xDC\xE4\xF6\xFC\xE0\xBF\xA1\xA7 AZaz09!?") + "\r\n";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kChars[i % kChars.size()];
    return s;
}

std::u16string latin1_to_u16(const std::string &s) {
    std::u16string out;
    // The loop variable is unsigned so that 0xE9 becomes 0x00E9; a signed char would be extended
    // to 0xFFE9.
    for (unsigned char c : s) out += char16_t(c);
    return out;
}

// The header with its length octet takes 6 of the 140 octets. That leaves 134, or 67 UCS2
// characters; in 7-bit coding the 48 bits and a fill bit use up 7 of 160 septets and leave 153. So
// 307 characters split into 153, 153 and 1.
TEST(SmsEncoder, LongMessagesSplitIntoPartsThatGammuReassemblesInOrder) {
    const struct {
        uint32_t alphabet;
        size_t chars;
        std::vector<size_t> part_chars;
    } cases[] = {
        {SMS_ALPHABET_GSM7, 153 * 2 + 1, {153, 153, 1}},
        {SMS_ALPHABET_GSM7, 161, {153, 8}},
        {SMS_ALPHABET_UCS2, 71, {67, 4}},
        {SMS_ALPHABET_UCS2, 200, {67, 67, 66}},
    };
    for (const auto &c : cases) {
        std::string text = gsm_text(c.chars);
        // The bracket has no code of its own in the default alphabet table, so this text needs
        // UCS2. It replaces one character and leaves the length as it was.
        if (c.alphabet == SMS_ALPHABET_UCS2) text[3] = '[';
        const int total = lsms_part_count(int(c.chars), c.alphabet);
        ASSERT_EQ(size_t(total), c.part_chars.size());
        std::vector<std::string> pdus;
        for (int part = 1; part <= total; ++part) {
            // Each call gets the whole text and the full character count; the part word alone
            // selects which slice is encoded.
            PduText pdu(text2pdu_lsms(SMS_FLAGS(1, c.alphabet), int(c.chars), "+4930123", groups_of(text).c_str(),
                                      SMS_PART_WORD(0x5A, total, part)));
            ASSERT_NE(pdu.p, nullptr);
            pdus.push_back(pdu.str());
        }
        const auto m = peer_decode(pdus);
        ASSERT_EQ(m.size(), pdus.size());
        std::string joined;
        for (size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i][0], "+4930123");
            EXPECT_EQ(m[i][1], c.alphabet == SMS_ALPHABET_UCS2 ? "Unicode_No_Compression" : "Default_No_Compression");
            EXPECT_EQ(m[i][2], "ConcatenatedMessages");
            // Gammu prints the reference in decimal: 0x5A is 90.
            EXPECT_EQ(m[i][3], "90");
            EXPECT_EQ(m[i][4], std::to_string(i + 1));
            EXPECT_EQ(m[i][5], std::to_string(total));
            EXPECT_EQ(m[i][6].size() / 4, c.part_chars[i]) << "part " << i + 1;
            joined += m[i][6];
        }
        EXPECT_EQ(joined, utf16_hex(latin1_to_u16(text))) << c.chars;
        // The last part carries a single character, yet its length octet must also count the 7
        // septets taken by the header: 7 + 1 = 8.
        if (c.alphabet == SMS_ALPHABET_GSM7 && c.chars == 307) {
            EXPECT_EQ(pdus[2].substr(22, 2), "08");
        }
    }
}

// Both limits fill the same 140 octets: 160 septets of 7 bits, or 70 characters of 2 octets.
TEST(SmsEncoder, SingleMessagesHoldAt160SeptetsOr70Ucs2Characters) {
    for (auto [alphabet, fits] : {std::pair{SMS_ALPHABET_GSM7, 160}, std::pair{SMS_ALPHABET_UCS2, 70}}) {
        // The text is one character longer than fits, so the first call also shows that the count
        // argument, not the length of the text, decides how much is encoded.
        const std::string text = groups_of(gsm_text(size_t(fits) + 1));
        PduText full(text2pdu(SMS_FLAGS(0, alphabet), fits, "+1", text.c_str()));
        ASSERT_NE(full.p, nullptr);
        const auto m = peer_decode({full.str()});
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0][6].size() / 4, size_t(fits));
        PduText over(text2pdu(SMS_FLAGS(0, alphabet), fits + 1, "+1", text.c_str()));
        EXPECT_EQ(over.p, nullptr);
    }
    EXPECT_EQ(lsms_part_count(160, SMS_ALPHABET_GSM7), 2);   // only asked for long texts
    // 134 octets are just what a part holds beside its header, so one part is enough; 160 septets
    // are more than 153 and need two.
    EXPECT_EQ(lsms_part_count(134, SMS_ALPHABET_8BIT), 1);
}

// The rows cover numbers that are empty, only a plus, not digits or 21 digits long, a text with
// fewer groups than the count asks for ("00480" for 2), a group that is not hexadecimal, a
// negative count and null pointers.
TEST(SmsEncoder, BadArgumentsGiveNoPdu) {
    const std::string hello = groups_of("Hello");
    const struct {
        const char *number;
        const char *text;
        int count;
    } cases[] = {{"", hello.c_str(), 5},           {"+", hello.c_str(), 5},       {"12a4", hello.c_str(), 5},
                 {"123456789012345678901", hello.c_str(), 5}, {"123", "00480", 2}, {"123", "zz41", 1},
                 {"123", hello.c_str(), -1},     {nullptr, hello.c_str(), 5},  {"123", nullptr, 5}};
    for (const auto &c : cases) {
        PduText pdu(text2pdu(SMS_FLAGS(0, SMS_ALPHABET_GSM7), c.count, c.number, c.text));
        EXPECT_EQ(pdu.p, nullptr) << (c.number ? c.number : "(null)");
    }
    const std::string t = groups_of(gsm_text(161));
    // The words ask for part 0, for part 3 of 2, and for a total of 3 although 161 characters make
    // 2 parts.
    for (uint32_t word : {SMS_PART_WORD(1, 2, 0), SMS_PART_WORD(1, 2, 3), SMS_PART_WORD(1, 3, 1)}) {
        PduText pdu(text2pdu_lsms(SMS_FLAGS(1, 0), 161, "1", t.c_str(), word));
        EXPECT_EQ(pdu.p, nullptr) << std::hex << word;
    }
}

// The rows cover accented and Greek letters of the default alphabet and a UCS2 text, with and
// without a plus in the sender's number. Each text is short enough for gammu to make a single PDU.
TEST(SmsDecoder, GammuDeliversDecodeToTheSameTextAndSender) {
    const struct {
        const char *number;
        bool ucs2;
        std::string utf8;
        std::u16string expect;
        const char *sender;
    } cases[] = {
        {"+4412345", false, "Hello @ $ _ \xC3\xA9", u"Hello @ $ _ \u00E9", "+4412345"},
        {"5551234", false, "\xCE\x94\xCE\xA9 \xC3\x84\xC3\xBC", u"\u0394\u03A9 \u00C4\u00FC", "5551234"},
        {"+1", true, "\xE4\xBD\xA0\xE5\xA5\xBD [x]", u"\u4F60\u597D [x]", "+1"},
    };
    for (const auto &c : cases) {
        const auto pdus = peer_deliver(c.number, c.ucs2, c.utf8);
        ASSERT_EQ(pdus.size(), 1u);
        int ok = 0;
        const auto d = decode(pdus[0], 0, &ok);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(upper(d->text), utf16_hex(c.expect));
        EXPECT_STREQ(d->number, c.sender);
    }
}

TEST(SmsDecoder, HandBuiltDeliversOfTheStandardLayout) {
    // Sender 1234 (national), time stamp 2024-01-03 02:01:00.
    const std::string head = "000404812143";
    // The digits of each octet are swapped: 42 10 30 20 10 00 00 reads 24-01-03 02:01:00 with zone
    // 0.
    const std::string ts = "42103020100000";
    const struct {
        const char *name;
        std::string pdu;
        std::u16string text;
    } cases[] = {
        // septets 0 (commercial at), 27 (escape, shown as a space), 'A'
        {"at and escape", head + "0000" + ts + "03" + "804D10", u"@ A"},
        {"message class group", head + "00F1" + ts + "05" + "C8329BFD06", u"CANNOT DECODE MESSAGE!"},
        {"compressed", head + "0020" + ts + "01" + "41", u"CANNOT DECODE MESSAGE!"},
        {"reserved coding", head + "000C" + ts + "01" + "41", u"CANNOT DECODE MESSAGE!"},
        {"8-bit", head + "0004" + ts + "03" + "41E900", u"A\u00E9"},
        {"empty text is a space", head + "0000" + ts + "00", u" "},
        // header 05 00 03 7F 02 01, fill bit, then 'H','i': the first from the fill-bit octet
        {"7-bit after a concatenation header", "004404812143" "0000" + ts + "09" + "0500037F02019069", u"Hi"},
        {"UCS2 after a header", "004404812143" "0008" + ts + "0A" + "0500037F02010041263A", u"A\u263A"},
        {"alphanumeric sender", "000407D0C4329B0D" "0000" + ts + "01" + "41", u"A"},
    };
    // Success is expected in every row, even for codings that cannot be read: those give a fixed
    // text, so the message still arrives with its sender and time stamp.
    for (const auto &c : cases) {
        int ok = 0;
        const auto d = decode(c.pdu, 0, &ok);
        EXPECT_EQ(ok, 1) << c.name;
        EXPECT_EQ(upper(d->text), utf16_hex(c.text)) << c.name;
        EXPECT_EQ(d->scts, 1704247260) << c.name;
    }
    EXPECT_STREQ(decode(cases[0].pdu)->number, "1234");
    // Index 8 is the alphanumeric row, so rows added before it shift this check. The sender is
    // packed like 7-bit text: four septets are 28 bits, which the length field counts as 7 half
    // octets.
    EXPECT_STREQ(decode(cases[8].pdu)->number, "Dell");
}

TEST(SmsDecoder, CdmaPointToPointMessagesOfTeleservice4098Only) {
    // Two mode bits and an eight-bit count of 4 come first, so the four-bit digits straddle the
    // octets: 0001 0010 0011 1010.
    const std::string address = "020401048E80";   // DTMF digits 1 2 3 and 10 (zero)
    // The length 13 is hexadecimal for 19 octets: 5 of message identifier, 6 of user data and 8 of
    // time stamp. Unlike in a GSM PDU, the digits of the time stamp are not swapped.
    const std::string bearer = "0813" "0003200010" "010410148D20" "0306240103020100";
    int ok = 0;
    auto d = decode("0000021002" + address + bearer, 1, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_STREQ(d->number, "1230");
    EXPECT_EQ(upper(d->text), utf16_hex(u"Hi"));
    EXPECT_EQ(d->scts, 1704247260);
    EXPECT_EQ(d->cdma_msg_type, 2);
    // A user-data header (message identifier's header bit) is skipped
    // in each coding: 48 bits (and a fill bit in 7-bit).
    const struct {
        const char *name;
        std::string user_data;
        std::u16string text;
    } headed[] = {
        {"7-bit", "010A104828001BF8100A4690", u"Hi"},
        {"Unicode", "010A202028001BF8100931D0", u"\u263A"},
        {"8-bit", "0109403828001BF8100F48", u"\u00E9"},
    };
    // The character count in the user data includes the header: 9 in 7-bit coding is 7 for 48 bits
    // and a fill bit plus 2 letters, Unicode has 3 + 1 and 8-bit 6 + 1.
    for (const auto &c : headed) {
        char length[3];
        // The outer length is worked out for each row: 5 octets of message identifier plus the
        // user data, so 12 octets of user data give 17, written "11".
        snprintf(length, sizeof length, "%02X", unsigned(5 + c.user_data.size() / 2));
        d = decode("0000021002" + address + "08" + length + "0003200018" + c.user_data, 1, &ok);
        EXPECT_EQ(ok, 1) << c.name;
        EXPECT_EQ(d->header_flag, 1) << c.name;
        EXPECT_EQ(upper(d->text), utf16_hex(c.text)) << c.name;
    }
    const struct {
        const char *name;
        std::string pdu;
    } refused[] = {
        {"header longer than the fields", "0000021002" + address + "0809" "0003200018" "0102" "1028"},
        {"teleservice 4097", "0000021001" + address + bearer},
        {"broadcast message type", "0100021002" + address + bearer},
        {"unknown parameter", "0000021002" "0501FF" + address + bearer},
        {"address in ASCII mode", "0000021002" "020481048E80" + bearer},
        {"address longer than its field", "0000021002" "020201F8" + bearer},
        {"parameter past the end", "0000021002" "02FF01048E80"},
        {"user data past its field", "0000021002" + address + "0806" "010410148D"},
        {"unsupported coding", "0000021002" + address + "0806" "010418148D20"},
    };
    for (const auto &c : refused) {
        d = decode(c.pdu, 1, &ok);
        EXPECT_EQ(ok, 0) << c.name;
        // sms_save_pdu returns on a failed decode before it puts a space into an empty text, so
        // the text must still be empty here.
        EXPECT_EQ(d->text[0], '\0') << c.name;
    }
}

// Each row claims more than it carries or is not proper hexadecimal. For example, length 0A asks
// for 10 septets, which need 9 octets while 5 follow, and an address of 255 digits would need 128
// octets while 125 follow.
TEST(SmsDecoder, LengthsBeyondTheReceivedOctetsAreRefused) {
    const std::string ts = "42103020100000";
    const struct {
        const char *name;
        std::string pdu;
    } cases[] = {
        {"empty", ""},
        {"odd digit count", "0004048121430"},
        {"not hexadecimal", "0004048121G3"},
        {"service centre past the end", "FF04"},
        {"address past the end", "000414812143"},
        {"address of 255 digits", "0004FF81" + std::string(250, '1')},
        {"no time stamp", "00040481214300004210"},
        {"7-bit user data longer than sent", "000404812143" "0000" + ts + "0A" + "C8329BFD06"},
        {"8-bit user data longer than sent", "000404812143" "0004" + ts + "05" + "4141"},
        {"header longer than the user data", "004404812143" "0008" + ts + "04" + "08000341"},
        {"header longer than the PDU", "004404812143" "0000" + ts + "A0" + "FF0003"},
        {"over 255 octets", "000404812143" "0004" + ts + "FF" + std::string(2 * 250, '4')},
    };
    for (const auto &c : cases) {
        int ok = 1;
        const auto d = decode(c.pdu, 0, &ok);
        EXPECT_EQ(ok, 0) << c.name;
        lsms_info info{};
        // The header search must refuse the same PDUs, since it reads the same lengths before a
        // text is decoded.
        EXPECT_EQ(sms_type_gsm(&info, c.pdu.c_str()), 0) << c.name;
    }
    int ok = 1;
    // A GSM PDU handed to the CDMA decoder has to be refused too.
    decode("000404812143", 1, &ok);
    EXPECT_EQ(ok, 0);
}

// The expected info lists header length, reference, total and sequence. In the port row the first
// element takes 6 of the 11 header octets, so the walk has to step over it to reach the
// concatenation element. The class group row shows that a header is found even where the text
// coding is one the decoder cannot read.
TEST(SmsDecoder, ConcatenationHeadersAreFoundAndCheckedByTheStandardsRules) {
    const std::string ts = "42103020100000";
    const std::string head = "004404812143" "0004" + ts;
    const struct {
        const char *name;
        std::string pdu;
        int result;
        lsms_info info;
    } cases[] = {
        {"8-bit reference", head + "07" "050003A70302" "41", 1, {5, 0xA7, 3, 2}},
        {"16-bit reference: its high octet", head + "08" "0608041234020241", 1, {6, 0x12, 2, 2}},
        {"after a port element", head + "0D" "0B050412341234" "0003090201" "41", 1, {11, 9, 2, 1}},
        {"7-bit class group", "004404812143" "00F1" + ts + "08" "050003A7030290", 1, {5, 0xA7, 3, 2}},
        {"part 0", head + "07" "050003A70300" "41", 0, {}},
        {"part above the total", head + "07" "050003A70304" "41", 0, {}},
        {"no concatenation element", head + "08" "0605041234123441", 0, {}},
        {"no header", "000404812143" "0004" + ts + "0141", 0, {}},
    };
    for (const auto &c : cases) {
        lsms_info info{};
        EXPECT_EQ(sms_type_gsm(&info, c.pdu.c_str()), c.result) << c.name;
        // sms_type_gsm writes the info only when it returns 1, so there is nothing to compare in
        // the other rows.
        if (c.result == 1) {
            EXPECT_EQ(info.header_length, c.info.header_length) << c.name;
            EXPECT_EQ(info.reference, c.info.reference) << c.name;
            EXPECT_EQ(info.total, c.info.total) << c.name;
            EXPECT_EQ(info.sequence, c.info.sequence) << c.name;
        }
    }
}

TEST(SmsCodec, HexTextOfBytes) {
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F};
    // Three bytes need six digits and the terminator.
    char text[7];
    EXPECT_EQ(hex2str(text, bytes, 3), 1);
    EXPECT_STREQ(text, "00AB7F");
    EXPECT_EQ(hex2str(text, bytes, 0), 0);
    EXPECT_EQ(hex2str(text, nullptr, 2), 0);
    uint8_t back[4] = {};
    // The limit of 4 stops the loop before the single last digit, and "zz" counts as a byte of
    // value 0.
    EXPECT_EQ(str2hex(back, "00ab7Fzz1", 4), 4);
    EXPECT_EQ(back[1], 0xAB);
    EXPECT_EQ(back[3], 0x00);
}

// The part store works on a RAM file store holding the built-in sms.conf.
template <typename F>
void with_store(F &&f) {
    // State left by an earlier test is dropped before the file is made, so the store starts
    // without parts or counters.
    efs_pending_reset();
    cms_testing_forget();
    blv_uart_pending_clear();
    zv_test::run_in_kernel([&] {
        efs_mkdir(BLV_CFG_DIR, 0666);
        // Truncating removes old keys; the 11 bytes written are the version line without a
        // terminator.
        const int fd = efs_open(SMS_CONF_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
        efs_write(fd, "#confver 1\n", 11);
        efs_close(fd);
        f();
    });
    cms_testing_forget();
}

// The marker keeps a key that is absent apart from one with an empty value. It reads the store, so
// it belongs inside with_store.
std::string stored(const char *key) {
    char value[CMS_VALUE_MAX];
    return cms_get_str(SMS_CONF_FILE, key, value) == 0 ? value : "<none>";
}

TEST(SmsPartStore, PartsOutOfOrderAssembleInSequenceOrderOnceAllAreThere) {
    std::string text;
    // 400 characters make parts of 153, 153 and 94. The alphabet repeats after 26, so the second
    // part starts at 'x' and a wrong order would change the joined text.
    for (int i = 0; i < 400; ++i) text += char('a' + i % 26);
    const auto pdus = peer_deliver("+4477", false, text);
    ASSERT_EQ(pdus.size(), 3u);
    with_store([&] {
        // The indexes count from 0, so part 3 comes first and part 2 last; before that last one
        // the store must not look complete.
        for (int k : {2, 0, 1}) {
            lsms_info info{};
            ASSERT_EQ(sms_type_gsm(&info, pdus[size_t(k)].c_str()), 1);
            EXPECT_EQ(info.sequence, k + 1);
            EXPECT_EQ(recv_lsms(&info, pdus[size_t(k)].c_str()), 0);
            if (k != 1) {
                EXPECT_LT(lsms_part_present_count(&info), 3);
            }
        }
        lsms_info info{};
        // The info of the first part serves for the whole message, because counting and joining
        // use only its reference and total.
        sms_type_gsm(&info, pdus[0].c_str());
        EXPECT_EQ(lsms_part_present_count(&info), 3);
        char cnt[16];
        snprintf(cnt, sizeof cnt, "lsms_cnt_%02X", info.reference);
        EXPECT_EQ(stored(cnt), "3");
        auto d = std::make_unique<sms_data>();
        ASSERT_EQ(lsms_save_pdu(d.get(), &info, 0), 1);
        EXPECT_EQ(text_chars(*d), text);
        EXPECT_STREQ(d->number, "+4477");
        // A successful join takes the parts and the counter out of the store, which frees the
        // reference for another message.
        EXPECT_EQ(stored(cnt), "<none>");
        EXPECT_EQ(lsms_part_present_count(&info), 0);
    });
}

TEST(SmsPartStore, APartThatComesTwiceDoesNotCountTwiceAndAMissingPartKeepsTheRest) {
    std::string text(320, 'q');
    const auto pdus = peer_deliver("123", false, text);
    ASSERT_EQ(pdus.size(), 3u);
    with_store([&] {
        lsms_info info{};
        ASSERT_EQ(sms_type_gsm(&info, pdus[0].c_str()), 1);
        EXPECT_EQ(recv_lsms(&info, pdus[0].c_str()), 0);
        // The same part again is accepted with 0 but must leave the counter alone, which is why it
        // stands at 2 after three calls.
        EXPECT_EQ(recv_lsms(&info, pdus[0].c_str()), 0);
        sms_type_gsm(&info, pdus[1].c_str());
        EXPECT_EQ(recv_lsms(&info, pdus[1].c_str()), 0);
        char cnt[16], key[16];
        snprintf(cnt, sizeof cnt, "lsms_cnt_%02X", info.reference);
        EXPECT_EQ(stored(cnt), "2");
        EXPECT_EQ(lsms_part_present_count(&info), 2);
        auto d = std::make_unique<sms_data>();
        // Part 3 is still missing: the join fails, gives back an empty record and leaves part 1 in
        // the store unchanged.
        EXPECT_EQ(lsms_save_pdu(d.get(), &info, 0), 0);
        EXPECT_EQ(d->text[0], '\0');
        snprintf(key, sizeof key, "lsms_%02X%02X%02X", info.reference, info.total, 1);
        EXPECT_EQ(stored(key), pdus[0]);
        // A refused PDU stores nothing.
        lsms_info bad = info;
        bad.sequence = 3;
        // Sequence 3 is valid here, so it is the unreadable PDU that causes the refusal; below, a
        // good PDU is refused because part 4 of 3 cannot exist.
        EXPECT_EQ(recv_lsms(&bad, "0044"), -1);
        bad.sequence = 4;
        EXPECT_EQ(recv_lsms(&bad, pdus[2].c_str()), -1);
        EXPECT_EQ(stored(cnt), "2");
        sms_type_gsm(&info, pdus[2].c_str());
        EXPECT_EQ(recv_lsms(&info, pdus[2].c_str()), 0);
        // Once the missing part has come the same call succeeds, which shows that the failed try
        // above took nothing out.
        ASSERT_EQ(lsms_save_pdu(d.get(), &info, 0), 1);
        EXPECT_EQ(text_chars(*d), text);
    });
}

}  // namespace
