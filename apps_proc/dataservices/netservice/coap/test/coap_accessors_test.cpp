// The option accessors, the query look-up, the global message id and the
// unknown options.
#include <cstring>
#include <string>

#include "coap_test_util.h"

namespace {

using namespace coap_test;

// Calls the option setters and getters of a message record directly, without sending anything
// through the serializer. Tests whose values need no allocation use a zeroed record on the stack,
// while those that build element or option lists use Msg and compare the heap before and after its
// scope. Texts and lists returned by the joining and copying getters belong to the caller and have
// to be freed apart from the record, or that comparison fails. Return values carry the result: a
// count or length on success, and -1 or 0 for an absent option, depending on the getter.
class CoapAccessors : public ChipTest {};

TEST_F(CoapAccessors, AbsentOptionsAnswerTheirAbsentValues) {
    zvapi_Coap_Packet_t m{};
    coap_message_init(&m, COAP_TYPE_CON, 1, 1);
    uint32_t v = 0;
    uint16_t v16 = 0;
    const uint8_t *bytes = nullptr;
    const char *text = nullptr;
    char *made = nullptr;
    // Max-Age answers 1 even when absent and fills in the protocol's default of 60 seconds; v
    // starts at 0, so the 60 must have been written by the getter.
    EXPECT_EQ(coap_get_max_age(&m, &v), 1);
    EXPECT_EQ(v, 60u);
    EXPECT_EQ(coap_get_content_format(&m, &v16), -1);
    EXPECT_EQ(coap_get_accept(&m, nullptr), -1);
    EXPECT_EQ(coap_get_etag(&m, &bytes), -1);
    EXPECT_EQ(coap_get_token(&m, &bytes), -1);
    // If-Match, If-None-Match, Proxy-Uri and the payload answer 0 when absent, where the other
    // getters here except Max-Age answer -1. A caller that tests only for a negative result would
    // take these four as present.
    EXPECT_EQ(coap_get_if_match(&m, &bytes), 0);
    EXPECT_EQ(coap_get_if_none_match(&m), 0);
    EXPECT_EQ(coap_get_uri_host(&m, &text), -1);
    EXPECT_EQ(coap_get_proxy_uri(&m, &text), 0);
    EXPECT_EQ(coap_get_location_query(&m, &text), -1);
    EXPECT_EQ(coap_get_uri_path(&m, &made, nullptr), -1);
    EXPECT_EQ(coap_get_uri_query(&m, &made, nullptr), -1);
    EXPECT_EQ(coap_get_observe(&m, &v), -1);
    EXPECT_EQ(coap_get_block1(&m, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(coap_get_size2(&m, &v), -1);
    EXPECT_EQ(coap_get_payload(&m, &bytes), 0);
    EXPECT_EQ(bytes, nullptr);
    // A missing record is refused, never reached.
    EXPECT_EQ(coap_set_content_format(nullptr, 1), -1);
    EXPECT_EQ(coap_get_block2(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(CoapAccessors, ValuesReadBackAsTheyWereSetWithinTheirWidths) {
    zvapi_Coap_Packet_t m{};
    uint32_t v = 0;
    // Observe is 24 bits wide, so the top byte is dropped without an error: 0x1234567 & 0xFFFFFF
    // is 0x234567.
    EXPECT_EQ(coap_set_observe(&m, 0x1234567), 1);
    EXPECT_EQ(coap_get_observe(&m, &v), 1);
    EXPECT_EQ(v, 0x234567u);
    const uint8_t tag[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint8_t *got = nullptr;
    // An ETag holds at most 8 bytes. Of the 10 offered the first 8 are kept, and the setter
    // returns the length kept rather than refusing.
    EXPECT_EQ(coap_set_etag(&m, tag, sizeof tag), 8);
    EXPECT_EQ(coap_get_etag(&m, &got), 8);
    EXPECT_EQ(got[7], 8);
    // Accept holds two values and the setter returns how many are held, so the third call answers
    // 2 just as the second did.
    EXPECT_EQ(coap_set_accept(&m, 0), 1);
    EXPECT_EQ(coap_set_accept(&m, 50), 2);
    EXPECT_EQ(coap_set_accept(&m, 60), 2);
    const char *q = nullptr;
    // Both leading question marks are skipped, which leaves 7 of the 9 characters.
    EXPECT_EQ(coap_set_location_query(&m, "??a=1&b=2", 9), 7);
    EXPECT_EQ(coap_get_location_query(&m, &q), 7);
    EXPECT_EQ(std::string(q, 7), "a=1&b=2");
    uint32_t num = 0, offset = 0;
    uint16_t size = 0;
    // Any nonzero "more" is stored as 1, here from 7. The offset is number times size, 3 * 256 =
    // 768, and the getter accepts null for an answer the caller does not want.
    EXPECT_EQ(coap_set_block2(&m, 3, 7, 256), 1);
    EXPECT_EQ(coap_get_block2(&m, &num, nullptr, &size, &offset), 1);
    EXPECT_EQ(m.block2_more, 1);
    EXPECT_EQ(offset, 768u);
}

TEST_F(CoapAccessors, PathsAndQueriesAreSplitIntoElementsAndJoinedBack) {
    // Taken before the record exists and compared after its scope ends, so the check covers the
    // record's lists as well as the joined texts.
    const uint32_t before = heap_used();
    {
        Msg msg;
        char *text = nullptr;
        EXPECT_EQ(coap_set_uri_path(msg.get(), "/a/b", 4, nullptr), 2);
        // The path getter puts a slash before each element: "a" and "b" give "/a/b", length 4.
        ASSERT_EQ(coap_get_uri_path(msg.get(), &text, nullptr), 4);
        EXPECT_STREQ(text, "/a/b");
        coap_mem_free(nullptr, text);
        EXPECT_EQ(coap_set_uri_query(msg.get(), "?x=1&y=2", 8, nullptr), 2);
        // Unlike the path, query elements are joined with nothing between them: "x=1" and "y=2"
        // give 3 + 3 = 6 characters, and the ampersand is not restored.
        ASSERT_EQ(coap_get_uri_query(msg.get(), &text, nullptr), 6);
        EXPECT_STREQ(text, "x=1y=2");
        coap_mem_free(nullptr, text);
        // Setting again replaces the list.
        EXPECT_EQ(coap_set_location_path(msg.get(), "rd/5", 4, nullptr), 2);
        EXPECT_EQ(coap_set_location_path(msg.get(), "/rd", 3, nullptr), 1);
        // Had the second call appended, the text would be "/rd/5/rd" with length 8 instead of 3.
        ASSERT_EQ(coap_get_location_path(msg.get(), &text, nullptr), 3);
        EXPECT_STREQ(text, "/rd");
        coap_mem_free(nullptr, text);
        // The whole text as one element; an empty text is one empty element.
        EXPECT_EQ(coap_set_uri_path_whole(msg.get(), "x/y", 3, nullptr), 1);
        // The text reads the same as two elements "x" and "y" would; only the count of 1 returned
        // by the setter shows that the slash was kept inside one element.
        ASSERT_EQ(coap_get_uri_path(msg.get(), &text, nullptr), 4);
        EXPECT_STREQ(text, "/x/y");
        coap_mem_free(nullptr, text);
        EXPECT_EQ(coap_set_uri_path_whole(msg.get(), nullptr, 0, nullptr), 1);
        ASSERT_NE(msg->uri_path, nullptr);
        EXPECT_EQ(msg->uri_path->by_ref, 1);
        EXPECT_EQ(msg->uri_path->len, 0);
        // A piece no element can hold is refused.
        const std::string long_piece(256, 'p');
        // CoAP limits a Uri-Path element to 255 bytes, so 256 is the first length refused.
        EXPECT_EQ(coap_set_uri_path(msg.get(), long_piece.data(), long_piece.size(), nullptr), -1);
    }
    EXPECT_EQ(heap_used(), before);
}

TEST_F(CoapAccessors, QueryVariablesAreFoundByTheirWholeName) {
    const char *q = "a=1&bb=22";
    const char *value = nullptr;
    EXPECT_EQ(coap_query_variable(q, 9, "bb", &value), 2);
    EXPECT_EQ(std::string(value, 2), "22");
    EXPECT_EQ(coap_query_variable(q, 9, "a", &value), 1);
    EXPECT_EQ(*value, '1');
    // "b" is a prefix of "bb" and also its last letter; neither may match.
    EXPECT_EQ(coap_query_variable(q, 9, "b", &value), 0);
    EXPECT_EQ(coap_query_variable(q, 9, "", &value), 0);
    EXPECT_EQ(coap_query_variable(q, 9, "a=1&bb=22", &value), 0);   // not shorter than the text
    EXPECT_EQ(coap_query_variable(q, 4, "bb", &value), 0);          // past the given length

    zvapi_Coap_Packet_t m{};
    const uint8_t payload[] = {'e', 'p', '=', 'n', '1'};
    coap_set_payload(&m, payload, sizeof payload);
    // The payload is searched as the same name=value text, bounded by its stored length since it
    // has no terminator.
    EXPECT_EQ(coap_payload_variable(&m, "ep", &value), 2);
    EXPECT_EQ(std::string(value, 2), "n1");
}

TEST_F(CoapAccessors, TheGlobalMessageIdStartsAtOne) {
    // The 1 is right only while nobody has taken an id since the counter started.
    EXPECT_EQ(coap_next_global_msg_id(), 1);
    EXPECT_EQ(coap_next_global_msg_id(), 2);
}

TEST_F(CoapAccessors, UnknownOptionsAreCopiedOutByNumberOrAll) {
    const uint32_t before = heap_used();
    {
        Msg msg;
        const uint8_t a[] = {1}, b[] = {2, 2}, c[] = {3};
        // Added as 300, 9, 300, the list becomes 9 (a), 300 (b), 300 (c): sorted by number, with
        // equal numbers in order of arrival.
        ASSERT_EQ(coap_message_add_unknown_option(msg.get(), 300, b, 2, nullptr), 0);
        ASSERT_EQ(coap_message_add_unknown_option(msg.get(), 9, a, 1, nullptr), 0);
        ASSERT_EQ(coap_message_add_unknown_option(msg.get(), 300, c, 1, nullptr), 0);
        EXPECT_EQ(msg->unknown_options->number, 9);   // kept ascending

        coap_unknown_option *list = nullptr;
        const uint32_t with_record = heap_used();
        // A number the record does not hold leaves the output null and the heap unchanged, so
        // there is nothing to free.
        EXPECT_EQ(coap_message_get_unknown_options(msg.get(), &list, 1234, 0, nullptr), -1);
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(heap_used(), with_record);

        ASSERT_EQ(coap_message_get_unknown_options(msg.get(), &list, 300, 0, nullptr), 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->len, 2);
        ASSERT_NE(list->next, nullptr);
        EXPECT_EQ(list->next->value[0], 3);   // in the order they were added
        EXPECT_EQ(list->next->next, nullptr);
        coap_unknown_options_free(list, nullptr);

        // With the fourth argument at 1 the number is ignored and all three options are copied.
        ASSERT_EQ(coap_message_get_unknown_options(msg.get(), &list, 0, 1, nullptr), 0);
        int n = 0;
        for (coap_unknown_option *u = list; u != nullptr; u = u->next) ++n;
        EXPECT_EQ(n, 3);
        coap_unknown_options_free(list, nullptr);
    }
    EXPECT_EQ(heap_used(), before);
}

}  // namespace
