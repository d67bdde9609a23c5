// The SMS service against the modem's short-message service in this
// process (over the real router), with the message loop, the receive
// queue and "sms.conf" on a RAM file store. python3-gammu, an independent
// codec, reads every SUBMIT the service sends and makes the DELIVER PDUs
// that the network side hands in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "blv_ipc.h"
#include "blv_ipc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_power_debug_testing.h"
#include "blv_sms.h"
#include "blv_sms_codec.h"
#include "blv_sms_testing.h"
#include "blv_uart_testing.h"
#include "cms.h"
#include "cms_testing.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "modem_wms.h"
#include "sms_peer_testing.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using modem_svc::WmsService;

// ---- the independent peer -------------------------------------------------------

std::string hex(const std::vector<uint8_t> &v) {
    std::string s;
    char b[3];
    for (uint8_t x : v) snprintf(b, sizeof b, "%02X", x), s += b;
    return s;
}

std::vector<uint8_t> bytes(const std::string &h) {
    std::vector<uint8_t> v;
    // Stops when fewer than two digits remain, so an odd trailing digit is dropped instead of
    // being read as an octet.
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Fields stay as the text the peer prints. text_utf16 is in hex, four digits for each UTF-16 unit,
// so its size divided by four is the character count.
struct Decoded {
    std::string number, coding, reference, part, parts, text_utf16;
};

// What gammu reads from each raw SUBMIT (service-centre octet first).
std::vector<Decoded> peer_decode_sent(const std::vector<std::vector<uint8_t>> &pdus) {
    std::vector<std::string> texts;
    for (const auto &p : pdus) texts.push_back(hex(p));
    std::vector<Decoded> out;
    for (const auto &f : sms_peer_test::peer_decode(texts)) {
        // A short line fails the test but does not stop it. The line is then left out, and the
        // callers' check on the number of messages catches the difference.
        EXPECT_GE(f.size(), 7u);
        if (f.size() >= 7) out.push_back({f[0], f[1], f[3], f[4], f[5], f[6]});
    }
    return out;
}

// The TPDUs of the DELIVER PDUs gammu makes of a UTF-8 text (its empty
// service-centre address taken off: the modem puts its own in front).
std::vector<std::vector<uint8_t>> peer_deliver(const std::string &number, bool ucs2, const std::string &utf8) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &l : sms_peer_test::peer_deliver(number, ucs2, utf8)) {
        // The first octet tells how many address octets follow it. An empty address is "00", so 2
        // * (1 + 0) = 2 characters are cut; a length of 07 would cut 16.
        const size_t smsc = 2 * (1 + std::stoul(l.substr(0, 2), nullptr, 16));
        out.push_back(bytes(l.substr(smsc)));
    }
    return out;
}

// ---- the service on a chip ------------------------------------------------------

struct Posted {
    std::string text, sender;
};
// Guards g_posted, which the message loop fills through on_message while the test body polls it.
std::mutex g_mu;
std::vector<Posted> g_posted;

void on_message(blv_msg_id id, void *payload, uint32_t length) {
    if (id != OEM_SMS_REV_MSG || length != 8) return;   // the view's length as the module sees it
    const auto *v = static_cast<const blv_sms_view *>(payload);
    std::lock_guard<std::mutex> g(g_mu);
    // The strings are copied here, so nothing recorded points into the payload after the callback
    // returns.
    g_posted.push_back({v->text, v->sender});
}

// Hands out a copy taken under the lock, so a test can index it freely while more messages arrive.
// Two calls may therefore give different lists.
std::vector<Posted> posted() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_posted;
}

// Gives -1 for a key that cannot be read, which keeps "never written" apart from a counter that
// was written as 0.
int conf_int(const char *key) {
    int v = -1;
    return cms_get_int(SMS_CONF_FILE, key, &v) == 0 ? v : -1;
}

std::string conf_text() {
    std::string out;
    const int fd = efs_open(SMS_CONF_FILE, EFS_O_RDONLY, 0);
    if (fd < 0) return out;
    char buf[512];
    // Collects the whole file before anything is searched, so a key that straddles two 512-byte
    // reads is still found.
    for (int n; (n = int(efs_read(fd, buf, sizeof buf))) > 0;) out.append(buf, size_t(n));
    efs_close(fd);
    return out;
}

// The chip with the modem's services, the loop, and "sms_thread" started
// and registered with the modem; stopped by its shutdown slot after body.
void with_service(const std::function<void(Env &, WmsService &)> &body) {
    // The modules keep their state in the process, so leftovers of an earlier test are cleared
    // before the chip starts and again after it ends.
    efs_pending_reset();
    cms_testing_forget();
    blv_ipc_testing_forget();
    blv_loop_testing_forget();
    blv_power_debug_testing_forget();
    blv_sms_testing_forget();
    blv_uart_pending_clear();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_posted.clear();
    }
    zvmi_test::run([&](Env &env) {
        WmsService &wms = env.services.wms();
        // The service needs the modem's message service to be reachable, so the start waits until
        // the router has learned its name.
        ASSERT_TRUE(zvmi_test::wait_for(
            [&] { return ipc_router_test::image_knows(wms.service().router_name()); }, 500));
        efs_mkdir(BLV_CFG_DIR, 0666);
        const int fd = efs_open(SMS_CONF_FILE, EFS_O_WRONLY | EFS_O_CREAT | EFS_O_TRUNC, 0666);
        // A fresh file holding only its version line, 11 bytes with the newline, so each run
        // starts without counters or stored parts.
        efs_write(fd, "#confver 1\n", 11);
        efs_close(fd);
        ASSERT_EQ(blv_ipc_init(), 0);
        ASSERT_EQ(blv_loop_init(), 0);
        // Registered before the SMS thread starts, so that no message can be posted while nobody
        // is listening.
        blv_loop_msg_callback_register(on_message);
        ASSERT_EQ(sms_app_init(), 0);
        // Until the service has registered, a delivery might not be reported to it, so the body
        // runs only after this.
        ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.registered() == 1; }, 5000)) << blv_uart_pending_text();
        // A failed ASSERT inside body returns from that function alone, so the stop and the queue
        // check below still run.
        body(env, wms);
        EXPECT_EQ(sms_app_stop(0), 0);
        EXPECT_EQ(blv_ipc_mq_find(SMS_RECV_QUEUE_NAME), nullptr);
    });
    cms_testing_forget();
    blv_ipc_testing_forget();
    blv_loop_testing_forget();
    blv_power_debug_testing_forget();
}

::testing::AssertionResult wait_posted(size_t n) {
    // Satisfied by n or more messages. Tests that must rule out an extra one sleep afterwards and
    // compare the exact size.
    if (zvmi_test::wait_for([&] { return posted().size() >= n; }, 60000)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << posted().size() << " posted; printed:\n" << blv_uart_pending_text();
}

// ---- sending -------------------------------------------------------------------

TEST(BlvSms, TheRoutesStoreClasses0To4AndHandClass5OverForAcknowledgement) {
    with_service([](Env &, WmsService &wms) {
        // The index is the message class: 1 stands for storing and 3 for handing over with an
        // acknowledgement.
        const std::array<uint8_t, 6> want = {1, 1, 1, 1, 1, 3};
        EXPECT_EQ(wms.routes(), want);
        // conf_int would give -1 for a missing key, so these also show that the service writes its
        // counters at start-up.
        EXPECT_EQ(conf_int("sms_tx"), 0);
        EXPECT_EQ(conf_int("sms_rx"), 0);
    });
}

// Each case sits on a limit or one character past it: 160 and 161 for GSM 7-bit, 70 and 71 for
// UCS2. Concatenated parts hold fewer characters, since a header takes some of the room, so 161
// splits into 153 + 8 and 71 into 67 + 4.
TEST(BlvSms, TextsAreSentAsGammuReadsThem) {
    const std::string gsm160(160, 'a'), gsm161 = std::string(160, 'b') + "c";
    // '[', '{' and '~' are the characters that force UCS2 here; the rest alone would go out as GSM
    // 7-bit. They stand at the ends, so losing the first or last character would show.
    const std::string ucs70 = std::string(69, 'x') + "[", ucs71 = "{" + std::string(69, 'y') + "~";
    const struct {
        const char *name;
        std::string number, text;
        std::string want_number, coding;
        std::vector<size_t> part_chars;
    } cases[] = {
        {"160 GSM characters", "+15551234", gsm160, "+15551234", "Default_No_Compression", {160}},
        {"161 GSM characters", "+15551234", gsm161, "+15551234", "Default_No_Compression", {153, 8}},
        {"70 with '['", "5551234", ucs70, "5551234", "Unicode_No_Compression", {70}},
        {"71 with '{' and '~'", "5551234", ucs71, "5551234", "Unicode_No_Compression", {67, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own service run, so the sent list and the sms_tx counter start empty
        // for it.
        with_service([&](Env &, WmsService &wms) {
            ASSERT_EQ(at_sendMessage(c.number.c_str(), c.text.c_str()), 1) << blv_uart_pending_text();
            ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.sent().size() == c.part_chars.size(); }, 5000));
            const auto sent = wms.sent();
            const auto m = peer_decode_sent(sent);
            ASSERT_EQ(m.size(), c.part_chars.size());
            std::string joined;
            for (size_t i = 0; i < m.size(); ++i) {
                EXPECT_EQ(m[i].number, c.want_number);
                EXPECT_EQ(m[i].coding, c.coding);
                EXPECT_EQ(m[i].text_utf16.size(), 4 * c.part_chars[i]);
                joined += m[i].text_utf16;
                // The address type: international without the "+", else unknown.
                EXPECT_EQ(sent[i][4], c.number[0] == '+' ? 0x91 : 0x81);
                if (m.size() > 1) {
                    EXPECT_EQ(m[i].part, std::to_string(i + 1));
                    EXPECT_EQ(m[i].parts, std::to_string(m.size()));
                    // The reference is random, so its value cannot be predicted; the test asks
                    // only that all parts carry the same one.
                    EXPECT_EQ(m[i].reference, m[0].reference);
                }
            }
            EXPECT_EQ(joined, sms_peer_test::groups_of(c.text));
            // The counter goes up once per part, so the 161-character text leaves it at 2.
            EXPECT_EQ(conf_int("sms_tx"), int(c.part_chars.size()));
        });
    }
}

TEST(BlvSms, RefusedSendsSendNothing) {
    with_service([](Env &, WmsService &wms) {
        EXPECT_EQ(at_sendMessage(nullptr, "hi"), 0);
        EXPECT_EQ(at_sendMessage("+1555", nullptr), 0);
        EXPECT_EQ(at_sendMessage("+1555x", "hi"), 0);                     // not a number
        // 255 * 153 + 1 = 39016 characters would need a 256th part, more than the one-octet part
        // count can express.
        EXPECT_EQ(at_sendMessage("+1555", std::string(255 * 153 + 1, 'a').c_str()), 0);   // past 255 parts
        sms_send_record r{};
        // 512 valid hex digits, so the length is the only ground for refusing them. The record is
        // zeroed first, which leaves the string terminated.
        std::memset(r.pdu, 'A', 2 * 256);                                   // 256 octets
        EXPECT_EQ(zvz7k_request_send_sms(&r), -1);
        r.pdu[0] = '\0';
        EXPECT_EQ(zvz7k_request_send_sms(&r), -1);
        EXPECT_EQ(at_DeleteAllSMS(3), 0);
        EXPECT_EQ(zvz7k_del_sms_request(0, 2, 1), 0);
        // Requests are asynchronous, so one sent by mistake gets time to reach the modem before
        // the list is checked for emptiness.
        tx_thread_sleep(10);
        EXPECT_TRUE(wms.sent().empty());
        EXPECT_EQ(conf_int("sms_tx"), 0);
    });
}

// ---- receiving -------------------------------------------------------------------

TEST(BlvSms, PartsOutOfOrderArePostedOnceInSequenceOrderAndEachIsDeletedOnceStored) {
    with_service([](Env &, WmsService &wms) {
        std::string text;
        // 3 * 153 - 20 = 439 characters, split as 153, 153 and 133. The running alphabet makes
        // swapped parts visible in the joined text.
        for (int i = 0; i < 3 * 153 - 20; ++i) text += char('A' + i % 26);
        const auto parts = peer_deliver("+15550100", false, text);
        ASSERT_EQ(parts.size(), 3u);
        // Delivers the third part, then the first. The store must empty after each one, which
        // shows that a part is deleted from the modem without waiting for the message to be
        // complete.
        for (size_t k : {2u, 0u}) {
            ASSERT_EQ(wms.deliver(1, parts[k]).kind, WmsService::Delivery::kStored);
            ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.store().empty(); }, 5000)) << "part " << k + 1;
        }
        EXPECT_TRUE(posted().empty());
        ASSERT_EQ(wms.deliver(1, parts[1]).kind, WmsService::Delivery::kStored);
        ASSERT_TRUE(wait_posted(1)) << blv_uart_pending_text();
        EXPECT_TRUE(zvmi_test::wait_for([&] { return wms.store().empty(); }, 5000));
        // Leaves time for a second posting of the same message, which the exact size check below
        // would then catch.
        tx_thread_sleep(300);
        const auto p = posted();
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].text, text);
        EXPECT_EQ(p[0].sender, "+15550100");
        // Parts read from the modem's store are counted one by one, so a single posted message
        // gives 3.
        EXPECT_EQ(conf_int("sms_rx"), 3);
        // The parts and their count are gone from sms.conf.
        EXPECT_EQ(conf_text().find("lsms_"), std::string::npos) << conf_text();
    });
}

// 200 characters make two parts, 153 and 47. Sending the first part twice would satisfy a bare
// count of two arrivals, so completion has to depend on which parts are present.
TEST(BlvSms, ADuplicatePartDoesNotCompleteAMessage) {
    with_service([](Env &, WmsService &wms) {
        const std::string text(200, 'q');
        const auto parts = peer_deliver("+15550101", false, text);
        ASSERT_EQ(parts.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(wms.deliver(1, parts[0]).kind, WmsService::Delivery::kStored);
            ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.store().empty(); }, 5000));
        }
        tx_thread_sleep(300);
        EXPECT_TRUE(posted().empty());
        // The missing part must still complete the message after the duplicate, with the repeated
        // text appearing only once.
        ASSERT_EQ(wms.deliver(1, parts[1]).kind, WmsService::Delivery::kStored);
        ASSERT_TRUE(wait_posted(1));
        tx_thread_sleep(300);
        ASSERT_EQ(posted().size(), 1u);
        EXPECT_EQ(posted()[0].text, text);
    });
}

TEST(BlvSms, CharactersAboveLatin1ArriveAsTheirLowByte) {
    with_service([](Env &, WmsService &wms) {
        // U+03A9, U+00E9, U+263A, 'A'
        const auto pdus = peer_deliver("5550102", true, "\xCE\xA9\xC3\xA9\xE2\x98\xBA" "A");
        ASSERT_EQ(pdus.size(), 1u);
        ASSERT_EQ(wms.deliver(2, pdus[0]).kind, WmsService::Delivery::kStored);
        ASSERT_TRUE(wait_posted(1));
        // U+03A9 becomes A9, U+00E9 stays E9 and U+263A becomes 3A. The literal is split before
        // the last A because a hex escape would otherwise swallow it as another digit.
        EXPECT_EQ(posted()[0].text, "\xA9\xE9\x3A" "A");
        EXPECT_EQ(posted()[0].sender, "5550102");
    });
}

// Class 5 bypasses the modem's store: the message arrives with a transaction number, is posted
// straight away and is answered with an acknowledgement that must quote that number.
TEST(BlvSms, RoutedMessagesArePostedAtOnceByTheirFormatAndAcknowledged) {
    with_service([](Env &, WmsService &wms) {
        const auto gsm = peer_deliver("+15550103", false, "class five");
        ASSERT_EQ(gsm.size(), 1u);
        const auto d = wms.deliver(5, gsm[0]);
        ASSERT_EQ(d.kind, WmsService::Delivery::kRouted);
        ASSERT_TRUE(wait_posted(1)) << blv_uart_pending_text();
        EXPECT_EQ(posted()[0].text, "class five");
        EXPECT_EQ(posted()[0].sender, "+15550103");
        ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.acks().size() == 1; }, 5000));
        EXPECT_EQ(wms.acks()[0].transaction, d.value);
        EXPECT_EQ(wms.acks()[0].protocol, 1);
        EXPECT_EQ(wms.acks()[0].success, 1);

        // A CDMA point-to-point message: sender 1230, text "Hi".
        const auto cdma = bytes("0000021002" "020401048E80" "0813" "0003200010" "010410148D20" "0306240103020100");
        // The third argument marks the message as CDMA. The acknowledgement below must then carry
        // protocol 0, where the GSM one carried 1.
        const auto c = wms.deliver(5, cdma, true);
        ASSERT_EQ(c.kind, WmsService::Delivery::kRouted);
        ASSERT_TRUE(wait_posted(2));
        EXPECT_EQ(posted()[1].text, "Hi");
        EXPECT_EQ(posted()[1].sender, "1230");
        ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.acks().size() == 2; }, 5000));
        EXPECT_EQ(wms.acks()[1].protocol, 0);
        EXPECT_EQ(wms.acks()[1].success, 1);

        // Not decodable: acknowledged as not taken, nothing posted.
        ASSERT_EQ(wms.deliver(5, {0x04, 0x04}).kind, WmsService::Delivery::kRouted);
        ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.acks().size() == 3; }, 5000));
        // The acknowledgement is still sent for a message that cannot be decoded, but it reports
        // failure; the posted list stays at the two earlier messages.
        EXPECT_EQ(wms.acks()[2].success, 0);
        EXPECT_EQ(posted().size(), 2u);
        EXPECT_TRUE(wms.store().empty());
        EXPECT_EQ(conf_int("sms_rx"), 0);   // nothing was read from the store
    });
}

// Messages that do not decode are deleted from the modem's store and
// counted: more of them than the store has slots (50) never fill it, and a
// valid message after them is posted.
TEST(BlvSms, StoredMessagesThatDoNotDecodeAreDeletedSoTheStoreNeverFills) {
    with_service([](Env &, WmsService &wms) {
        // DELIVER TPDUs: cut after the sender, a user-data length of 255
        // septets over 5 octets, a sender of 255 digits, a lone octet.
        const std::vector<std::vector<uint8_t>> kMalformed = {
            {0x04, 0x04, 0x81},
            bytes("0404812143000042103020100000FFC8329BFD06"),
            bytes("04FF812143000042103020100000"),
            {0xFF},
        };
        // Two bursts of 30, each inside the store's room, each left to drain.
        constexpr int kCount = 60, kBurst = 30;
        for (int i = 0; i < kCount; ++i) {
            // The index modulo 4 cycles through the malformed kinds, so 60 deliveries use each of
            // them 15 times.
            ASSERT_EQ(wms.deliver(1, kMalformed[size_t(i) % kMalformed.size()]).kind, WmsService::Delivery::kStored)
                << i << "\n" << blv_uart_pending_text();
            // True at i = 29 and i = 59. Draining there keeps each burst below the store's 50
            // slots, while the total of 60 would overflow a store that was never emptied.
            if ((i + 1) % kBurst == 0) {
                ASSERT_TRUE(zvmi_test::wait_for([&] { return wms.store().empty(); }, 120000))
                    << i << ": " << wms.store().size() << " stored\n" << blv_uart_pending_text();
            }
        }
        // The counter in the file may be written after the modem has deleted the message, so an
        // empty store is not enough and the value is waited for.
        ASSERT_TRUE(zvmi_test::wait_for([] { return conf_int("sms_undecodable") == kCount; }, 5000))
            << conf_int("sms_undecodable") << "\n" << blv_uart_pending_text();
        EXPECT_TRUE(posted().empty());
        const std::string printed = blv_uart_pending_text();
        const std::string line = "sms: a stored message that does not decode was deleted";
        ASSERT_NE(printed.find(line), std::string::npos) << printed;
        // The first and last positions agree only if the line occurs once, although 60 messages
        // were dropped.
        EXPECT_EQ(printed.find(line), printed.rfind(line)) << printed;

        const auto p = peer_deliver("+15550105", false, "after the flood");
        ASSERT_EQ(p.size(), 1u);
        ASSERT_EQ(wms.deliver(1, p[0]).kind, WmsService::Delivery::kStored);
        ASSERT_TRUE(wait_posted(1));
        EXPECT_EQ(posted()[0].text, "after the flood");
        EXPECT_EQ(posted()[0].sender, "+15550105");
        EXPECT_TRUE(zvmi_test::wait_for([&] { return wms.store().empty(); }, 5000));
        // The valid message must leave the undecodable count where it was.
        EXPECT_EQ(conf_int("sms_undecodable"), kCount);
    });
}

// A burst of stored messages while the thread is busy: each one posted,
// in order, none dropped.
TEST(BlvSms, ABurstOfStoredMessagesIsPostedWholeAndInOrder) {
    with_service([](Env &, WmsService &wms) {
        constexpr int kCount = 25;
        std::vector<std::string> texts;
        for (int i = 0; i < kCount; ++i) {
            // The number and the growing tail of dots make every text and length different, so a
            // lost, repeated or reordered message shows up in the comparison.
            texts.push_back("burst message " + std::to_string(i) + std::string(size_t(i), '.'));
            const auto p = peer_deliver("+15550104", false, texts.back());
            ASSERT_EQ(p.size(), 1u);
            // No wait between deliveries, so reports pile up while earlier messages are still
            // being read. All 25 fit in the store's 50 slots even if none has been deleted yet.
            ASSERT_EQ(wms.deliver(1, p[0]).kind, WmsService::Delivery::kStored);
        }
        ASSERT_TRUE(wait_posted(kCount)) << posted().size();
        const auto got = posted();
        ASSERT_EQ(got.size(), size_t(kCount));
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[size_t(i)].text, texts[size_t(i)]);
        EXPECT_TRUE(zvmi_test::wait_for([&] { return wms.store().empty(); }, 5000));
        EXPECT_EQ(conf_int("sms_rx"), kCount);
        EXPECT_EQ(std::string(blv_uart_pending_text()).find("msg drop"), std::string::npos);
    });
}

// ---- both ways -------------------------------------------------------------------

TEST(BlvSms, ALongTextComesBackThroughLoopbackAsOneMessage) {
    with_service([](Env &, WmsService &wms) {
        // With loopback on, what the service sends comes back to it as incoming messages, so its
        // own encoder and decoder are tested against each other.
        wms.set_loopback(true);
        std::string text;
        for (int i = 0; i < 200; ++i) text += char('a' + i % 26);
        ASSERT_EQ(at_sendMessage("+15550105", text.c_str()), 1);
        ASSERT_TRUE(wait_posted(1)) << blv_uart_pending_text();
        tx_thread_sleep(300);
        ASSERT_EQ(posted().size(), 1u);
        EXPECT_EQ(posted()[0].text, text);
        // The number the text was sent to returns as the sender.
        EXPECT_EQ(posted()[0].sender, "+15550105");
        // 200 characters travel as two parts, so both counters read 2 for one message.
        EXPECT_EQ(conf_int("sms_tx"), 2);
        EXPECT_EQ(conf_int("sms_rx"), 2);
    });
}

TEST(BlvSms, DeleteAllEmptiesTheModemsStore) {
    with_service([](Env &, WmsService &wms) {
        // Stopped, the service reads nothing: the messages wait unread.
        ASSERT_EQ(sms_app_stop(0), 0);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(wms.deliver(1, {0x04, 0x04, 0x81}).kind, WmsService::Delivery::kStored);
        EXPECT_EQ(wms.store().size(), 3u);
        // Asks for both storages and returns 1 if either request went out. It works with the
        // service stopped, since deleting needs the modem client and not the receiving thread.
        EXPECT_EQ(at_DeleteAllSMS(2), 1);
        EXPECT_TRUE(zvmi_test::wait_for([&] { return wms.store().empty(); }, 5000));
        // with_service stops the service once more after the body and expects success; the first
        // stop removed the queue, so it is made again here.
        ASSERT_EQ(blv_ipc_mq_create(nullptr, SMS_RECV_QUEUE_NAME), BLV_IPC_OK);   // for the common stop
    });
}

}  // namespace
