// The "mqtt" row's work over the MQTT client interface of this firmware,
// whose operations all answer "not supported": the words of "connect"
// gathered into the connection settings, the context never made, and the
// callbacks' bounded copies.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "demo_rows_testing.h"
#include "ipstack_testing.h"
#include "mqtt_demo.h"
#include "socket.h"

namespace {

using namespace demo_rows_test;

// Runs the mqtt command's words through the demo on a client interface that makes no context, then
// checks three things: the returned result, the printed text and the settings left in
// mqtt_demo_config(0). The first test covers a table of short command lines and one long connect
// line whose fields are read back one by one. The second drives the bounded copies, with a will
// message and a received message that are both too long, and calls the callbacks directly.
// Captured output is cleared before a call whose text is checked next.
TEST(MqttDemo, ConnectGathersItsWordsAndEndsAtTheContextTheInterfaceDoesNotMake) {
    ipstack_test::run([] {
    watch();
    run_cases(mqtt_command, {
        {"no word", {}, 2, ""},
        {"unknown", {"ping"}, 2, ""},
        {"connect usage", {"connect", "-h"}, 0, "MQTT CLI Connect command\n"},
        {"second word not an address", {"connect", "-h", "broker.test", "-p", "1883"}, 0,
         "Invalid Ipv4/Ipv6 Address Usage : MQTT_CLI_Start ServerIP\n"},
        {"connect", {"connect", "-h", "127.0.0.1"}, 0, "Context not created\n"},
        {"publish without a connection", {"publish", "-t", "a", "-m", "b"}, 0,
         "No MQTT Connection, Please do MQTT connection first \n"},
        {"subscribe without a connection", {"subscribe", "-t", "a"}, 0, "No MQTT Connection"},
        {"destroy without a connection", {"destroy"}, 1, "No MQTT Connection"},
        {"disconnect without a connection", {"disconnect"}, 1, "No MQTT Connection"},
        {"lasterror without a connection", {"lasterror"}, 1, "No MQTT Connection"},
        {"deserialize without a connection", {"deserialize"}, 1, "No MQTT Connection"},
        {"retain 2", {"connect", "-h", "127.0.0.1", "-r", "2"}, 2, "Retain Can not be 2\n"},
        {"clean session 3", {"connect", "-h", "127.0.0.1", "-C", "3"}, 2, "Clean Session Can not be 3\n"},
        {"connack time-out 0", {"connect", "-h", "127.0.0.1", "-ct", "0"}, 2, "Not a valide time out value\n"},
        {"bad host", {"connect", "-h", "127.0.0.1", "-h", "x"}, 2, "Not an IPv4/6 address of host\n"},
        {"psk without mode 1", {"connect", "-h", "127.0.0.1", "-psk", "t"}, 2,
         "need to set both security mode and psk correctly\n"},
        {"mode 1 without psk", {"connect", "-h", "127.0.0.1", "-secmode", "1"}, 2,
         "need to set both security mode and psk correctly\n"},
        {"will topic without value", {"connect", "-h", "127.0.0.1", "--will-topic"}, 2, "Topic Name is too short\n"},
    });
    clear_out();
    EXPECT_EQ(call(mqtt_command, {"connect", "-h", "::1", "-p", "8883", "-k", "70000", "--will-message", "one", "two",
                                  "three", "-u", "user", "-l", "5", "-C", "0", "-i", "me"}),
              0);
    // A space follows each word, the last one too, so the stored text is 4 + 4 + 6 = 14 bytes
    // long, which the length check below relies on.
    EXPECT_TRUE(printed("will_message: one two three \n")) << out();
    EXPECT_TRUE(printed("Clean_session: 0\n"));
    EXPECT_TRUE(printed("Context not created\n"));
    const zvapi_Net_MQTT_Config_t *cfg = mqtt_demo_config(0);
    EXPECT_EQ(cfg->will_message_len, 14u) << "three words, two inner spaces and the last";
    // The setting keeps the low 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(cfg->keepalive_duration, 70000u & 0xFFFF);
    EXPECT_EQ(cfg->clean_session, 0);
    EXPECT_EQ(cfg->username_len, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cfg->client_id), cfg->client_id_len), "me");
    EXPECT_EQ(cfg->ssl_cfg.protocol, 0x33) << "port 8883 is TLS without -s";
    EXPECT_EQ(cfg->ssl_cfg.cipher[0], 0xC030);
    EXPECT_EQ(cfg->ssl_cfg.max_frag_len, 4096);
    so_sockaddr_in6 remote;
    // Copying the bytes out avoids reading the stored address through a cast pointer, whose
    // alignment would matter.
    memcpy(&remote, cfg->remote, sizeof remote);
    EXPECT_EQ(remote.family, SO_AF_INET6);
    // The port is kept in network byte order: 8883 is 0x22B3 and is stored as 0xB322.
    EXPECT_EQ(remote.port, __builtin_bswap16(8883));
    });
}

TEST(MqttDemo, LongWillMessagesAndReceivedMessagesAreCutAndTheCutReported) {
    watch();
    std::vector<std::string> w = {"connect", "-h", "10.0.2.2", "--will-message"};
    // Ten words of 5 characters and twenty of 6, each with its space, come to 60 + 140 = 200
    // characters, well past the limit of 63.
    for (int i = 0; i < 30; ++i) w.push_back("word" + std::to_string(i));
    clear_out();
    EXPECT_EQ(call(mqtt_command, w), 0);
    EXPECT_TRUE(printed("Will message cut to 63 characters\n")) << out();
    EXPECT_EQ(mqtt_demo_config(0)->will_message_len, 63u);
    const std::string big(5000, 'm');
    clear_out();
    mqtt_message_cb(0, 0, reinterpret_cast<const uint8_t *>("t"), 1, reinterpret_cast<const uint8_t *>(big.data()),
                    int32_t(big.size()));
    EXPECT_TRUE(printed("App 0 : Message of 5000 bytes cut to 999\n")) << out().substr(0, 200);
    // The source is 5000 letters without a zero, so a length of 999 also shows that the copy was
    // terminated.
    EXPECT_EQ(strlen(mqtt_demo_last_message()), 999u);
    clear_out();
    mqtt_publish_cb(0, 5, 1, 7);
    EXPECT_TRUE(printed("App 0 : Publish Callback type PUBREC, QOS 1 msg Id 7\n"));
    mqtt_connect_cb(0, 6);
    EXPECT_TRUE(printed("App 0 : MQTT Connection Refused- Server unavailable\n"));
}

}  // namespace
