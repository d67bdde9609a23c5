// AT-command forwarding's messages against the bytes the modem puts on the
// wire and expects.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "atfwd_v01.h"

namespace {

// Checks the codec and the AT-forwarding tables together, by comparing encoded structs with
// hand-written bytes and decoding hand-written bytes into structs. encode() sizes its buffer to
// the service maximum, expects the given return code, success by default, and returns just the
// bytes used; the put() overloads build the expected or incoming messages. Largest-size cases pin
// the field limits, and oversized ones pin the error code.
std::vector<uint8_t> encode(uint32_t type, uint16_t msg, const void *c, uint32_t len, int32_t want = 0) {
    std::vector<uint8_t> out(ZVMI_ATFWD_MAX_MSG_LEN);
    // Starts at 0 so that a refused message yields an empty vector unless the encoder itself
    // reports a length.
    uint32_t used = 0;
    EXPECT_EQ(zvmi_idl_message_encode(ATFWD_V01_SERVICE_OBJECT(), type, msg, c, len, out.data(),
                                      uint32_t(out.size()), &used),
              want);
    out.resize(used);
    return out;
}


void put(std::vector<uint8_t> &v, std::initializer_list<uint8_t> b) { v.insert(v.end(), b); }
// A literal passed here becomes a string that ends at its first NUL and is added without it, as
// text on the wire has a length instead of a terminator.
void put(std::vector<uint8_t> &v, const std::string &s) { v.insert(v.end(), s.begin(), s.end()); }

// The length 18 is the count byte plus two entries, each a zero byte, a length byte and the name:
// 1 + (2 + 5) + (2 + 8). The offer is a separate 4-byte TLV.
TEST(AtfwdV01Test, ARegisterRequestIsTheCountTheEntriesAndTheOffer) {
    atfwd_reg_req_v01 req{};
    req.count = 2;
    strcpy(req.cmds[0].name, "+CFUN");
    strcpy(req.cmds[1].name, "$ZVPWRDN");
    req.ext_valid = 1;
    req.ext = 1;
    std::vector<uint8_t> want;
    put(want, {0x01, 18, 0, 2, 0, 5});
    put(want, "+CFUN");
    put(want, {0, 8});
    put(want, "$ZVPWRDN");
    put(want, {0x10, 1, 0, 1});
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_REG_AT_CMD_REQ, &req, sizeof req), want);
    // Twenty names of twenty characters and the offer: the largest, 448.
    req.count = 20;
    // Fills each name to its limit but not the byte after it, which is still zero from req{} and
    // ends the string. The size is 3 + 1 + 20 * 22 + 4 = 448.
    for (auto &c : req.cmds) memset(c.name, 'A', ZVMI_ATFWD_NAME_MAX);
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_REG_AT_CMD_REQ, &req, sizeof req).size(), 448u);
    // A twenty-first name, or a longer one, is refused.
    req.count = 21;
    encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_REG_AT_CMD_REQ, &req, sizeof req, ZVMI_IDL_LIB_ARRAY_TOO_BIG);
    // Back to a valid count, so that the refusal can only come from the name, whose terminating
    // zero is overwritten next.
    req.count = 1;
    req.cmds[0].name[ZVMI_ATFWD_NAME_MAX] = 'A';
    encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_REG_AT_CMD_REQ, &req, sizeof req, ZVMI_IDL_LIB_ARRAY_TOO_BIG);
}

TEST(AtfwdV01Test, TheRegisterResponseCarriesTheAgreementWhenThereIsOne) {
    const uint8_t with[] = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 1, 0, 1};
    atfwd_reg_resp_v01 resp{};
    ASSERT_EQ(zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_ATFWD_REG_AT_CMD_REQ, with,
                                      sizeof with, &resp, sizeof resp),
              0);
    EXPECT_EQ(resp.ext_valid, 1);
    EXPECT_EQ(resp.ext, 1);
    // Length 7 cuts the same bytes after the result TLV. resp still holds the first decode, so a
    // flag of 0 shows that the decoder clears it when the TLV is absent.
    ASSERT_EQ(zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_ATFWD_REG_AT_CMD_REQ, with,
                                      7, &resp, sizeof resp),
              0);
    EXPECT_EQ(resp.ext_valid, 0);
}

TEST(AtfwdV01Test, DeregisterResponsePieceAndUrcRequestsAreTheirWireLayouts) {
    atfwd_dereg_req_v01 dereg{};
    dereg.count = 1;
    strcpy(dereg.cmds[0].name, "+ZVTEST");
    std::vector<uint8_t> want;
    // Entries here have no leading zero byte, unlike in the register request: 1 + 1 + 7 = 9, and
    // at most 3 + 1 + 20 * 21 = 424.
    put(want, {0x01, 9, 0, 1, 7});
    put(want, "+ZVTEST");
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_DEREG_AT_CMD_REQ, &dereg, sizeof dereg), want);
    dereg.count = 20;
    for (auto &c : dereg.cmds) memset(c.name, 'B', ZVMI_ATFWD_NAME_MAX);
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_DEREG_AT_CMD_REQ, &dereg, sizeof dereg).size(), 424u);

    atfwd_resp_req_v01 piece{};
    piece.handle = 0x0A0B0C0D;
    piece.result = 1;
    piece.piece = ZVMI_ATFWD_PIECE_FIRST;
    strcpy(piece.text, "\r\nhi");
    want.clear();
    // The handle goes out low byte first. Eight bytes stand before the text, so 8 + 4 = 12 here
    // and 3 + 8 + 100 = 111 at the limit.
    put(want, {0x01, 12, 0, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0, 4, 0});
    put(want, "\r\nhi");
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_RESP_AT_CMD_REQ, &piece, sizeof piece), want);
    memset(piece.text, 'x', ZVMI_ATFWD_RESP_TEXT_MAX);
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_RESP_AT_CMD_REQ, &piece, sizeof piece).size(), 111u);

    atfwd_urc_req_v01 urc{};
    urc.piece = ZVMI_ATFWD_PIECE_COMPLETE;
    strcpy(urc.text, "\r\n+X:1\r\n");
    want.clear();
    // One byte for the piece and one for the text length, then 8 characters: 10. The largest is 3
    // + 2 + 64 = 69.
    put(want, {0x01, 10, 0, 3, 8});
    put(want, "\r\n+X:1\r\n");
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_SEND_AT_URC_REQ, &urc, sizeof urc), want);
    memset(urc.text, 'u', ZVMI_ATFWD_URC_TEXT_MAX);
    EXPECT_EQ(encode(ZVMI_IDL_REQUEST, ZVMI_ATFWD_SEND_AT_URC_REQ, &urc, sizeof urc).size(), 69u);
}

TEST(AtfwdV01Test, AForwardedCommandDecodesWithEitherParameterFieldAndSkipsTheValuesItDoesNotUse) {
    std::vector<uint8_t> in;
    put(in, {0x01, 16, 0, 7, 0, 0, 0, 11, 0, 0, 0, 7});
    put(in, "+ZVTEST");
    // The explicit length 8 keeps the NULs inside the literal; without it the string would stop
    // after "1". With the extra NUL there are 9 bytes, and the TLV length is 10 with its count
    // byte.
    const std::string params = std::string("1\0\"a,b\"\0", 8) + std::string(1, '\0');
    put(in, {0x10, uint8_t(params.size() + 1), 0, uint8_t(params.size())});
    put(in, params);
    put(in, {0x11, 4, 0, 9, 9, 9, 9});   // a value this side does not use
    auto ind = std::make_unique<atfwd_cmd_ind_v01>();
    ASSERT_EQ(zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_ATFWD_AT_CMD_IND,
                                      in.data(), uint32_t(in.size()), ind.get(), sizeof *ind),
              0);
    EXPECT_EQ(ind->handle, 7u);
    EXPECT_EQ(ind->op, 11u);
    EXPECT_STREQ(ind->name, "+ZVTEST");
    EXPECT_EQ(ind->params_valid, 1);
    EXPECT_EQ(ind->params_len, params.size());
    // Compared by length, since a C-string comparison would stop at the first embedded NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ind->params), params.size()), params);
    EXPECT_EQ(ind->ext_params_valid, 0);

    // The extended field: 1,500 bytes with a 16-bit count; 1,501 are refused.
    in.resize(3 + 16);
    std::vector<uint8_t> ext(ZVMI_ATFWD_EXT_PARAMS_MAX, 'p');
    // The TLV length covers the 2-byte count as well: 1502 is sent as 0xDE 0x05, and the count
    // 1500 as 0xDC 0x05.
    put(in, {0x1A, uint8_t((ext.size() + 2) & 0xFF), uint8_t((ext.size() + 2) >> 8), uint8_t(ext.size() & 0xFF),
             uint8_t(ext.size() >> 8)});
    in.insert(in.end(), ext.begin(), ext.end());
    ASSERT_EQ(zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_ATFWD_AT_CMD_IND,
                                      in.data(), uint32_t(in.size()), ind.get(), sizeof *ind),
              0);
    EXPECT_EQ(ind->ext_params_valid, 1);
    EXPECT_EQ(ind->ext_params_len, ZVMI_ATFWD_EXT_PARAMS_MAX);
    EXPECT_EQ(ind->ext_params[ZVMI_ATFWD_EXT_PARAMS_MAX], 0);   // the field always ends in a NUL
    // Raises the low bytes of the TLV length and of the count, neither of which carries, and the
    // extra byte below matches them. The message stays well formed at 1501, so only the array
    // limit can refuse it.
    in[3 + 16 + 1] += 1;
    in[3 + 16 + 3] += 1;
    in.push_back('p');
    EXPECT_EQ(zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_ATFWD_AT_CMD_IND,
                                      in.data(), uint32_t(in.size()), ind.get(), sizeof *ind),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
}

TEST(AtfwdV01Test, TheOtherIndicationsDecodeAsOneBlob) {
    // Length 5 is the 16-bit count and the three bytes it announces.
    const uint8_t in[] = {0x10, 5, 0, 3, 0, 'a', 'b', 'c'};
    auto ind = std::make_unique<atfwd_blob_ind_v01>();
    // The same bytes must decode under all three ids, which shows that they share one layout.
    for (uint16_t id : {ZVMI_ATFWD_ABORT_IND, ZVMI_ATFWD_OTHER_IND, ZVMI_ATFWD_VENDOR_IND}) {
        ASSERT_EQ(zvmi_idl_message_decode(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, id, in, sizeof in,
                                          ind.get(), sizeof *ind),
                  0);
        EXPECT_EQ(ind->blob_len, 3u);
    }
    uint32_t max = 0;
    // Reads the limit stored in the table for the forwarded command, not the size of a message. It
    // has to leave room for the optional TLVs together, so it exceeds the 19 + 1505 = 1524 bytes
    // decoded above.
    EXPECT_EQ(zvmi_idl_get_max_message_len(ATFWD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_ATFWD_AT_CMD_IND, &max),
              0);
    EXPECT_EQ(max, 1724u);
}

}  // namespace
