// Word lists of any shape for the option parser of "ssl config" and
// "httpc sslconfig" and for the words of "mqtt connect", with the stack
// started in process: unknown options, missing values, 1,000-character
// values, numbers past 32 bits. Nothing crashes or reads past a word, every
// word's text is released, the parsed configuration's texts stay
// terminated within their fields and its SNI name holds exactly its
// length, and no MQTT context is ever made.
//
// Input: byte 0 picks the words' user (its low bit the application; bit 1
// a server for the parser); the rest is the line, split at blanks into at
// most 20 words; a word "L" becomes 1,000 characters.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_ipstack_sockets.h"
#include "fuzz_kernel_thread.h"
#include "mqtt_demo.h"
#include "ssl_demo.h"
#include "zvcli.h"

namespace {

bool set_up() { return fuzz_ipstack_sockets_up(); }

void handle(const uint8_t *data, size_t size) {
    if (size < 1) return;
    std::vector<std::string> words;
    std::string w;
    for (size_t i = 1; i <= size; ++i) {
        if (i == size || data[i] == ' ') {
            if (!w.empty() && words.size() < 20) words.push_back(w == "L" ? std::string(1000, 'v') : w);
            w.clear();
        } else if (data[i] != 0) {
            w += char(data[i]);
        }
    }
    std::vector<zvcli_parameter> params;
    for (const std::string &s : words) {
        zvcli_parameter p{strdup(s.c_str()), 0, 0};
        p.value_valid = zvcli_parse_integer(p.text, &p.value);
        params.push_back(p);
    }
    const uint32_t app = data[0] & 1;
    zvcli_parameter *first = params.empty() ? nullptr : params.data();
    if ((data[0] & 4) != 0) {
        net_ssl::zvapi_Net_SSL_Config_t cfg{};
        char session[255];
        uint32_t lifetime = 0, timer = 0;
        uint8_t a = 0, b = 0, c = 0;
        const int rc = ssl_parse_config_args(uint32_t(params.size()), first, &cfg, (data[0] & 2) != 0, session,
                                             &lifetime, &timer, &a, &b, &c);
        if (rc != 0 && rc != 1) __builtin_trap();
        if (memchr(cfg.verify.match_name, 0, sizeof cfg.verify.match_name) == nullptr) __builtin_trap();
        if ((cfg.sni_name == nullptr) != (cfg.sni_name_size == 0) && cfg.sni_name_size != 0) __builtin_trap();
        for (uint16_t i = 0; i < cfg.sni_name_size; ++i)
            if (cfg.sni_name[i] == 0) __builtin_trap();   // exactly the value's characters
        ssl_demo_config_release(&cfg);
        for (zvcli_parameter &p : params) free(p.text);
        return;
    }
    std::vector<zvcli_parameter> line;
    line.push_back(zvcli_parameter{strdup("connect"), 0, 0});
    line.insert(line.end(), params.begin(), params.end());
    const int32_t rc = mqtt_command(uint32_t(line.size()), line.data(), app);
    if (rc < 0 || rc > 2) __builtin_trap();
    for (const zvcli_parameter &p : line)
        if (p.text != nullptr) __builtin_trap();
    const zvapi_Net_MQTT_Config_t *cfg = mqtt_demo_config(app);
    if (cfg->will_message_len >= MQTT_DEMO_TEXT || cfg->client_id_len >= 128 || cfg->username_len >= 32 ||
        cfg->password_len >= 32)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return fuzz_kernel::start(set_up, handle); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4000) return 0;
    fuzz_kernel::run(data, size);
    return 0;
}
