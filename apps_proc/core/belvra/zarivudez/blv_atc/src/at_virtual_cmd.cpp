// The module call that runs one AT command through the centre and hands the
// answer to the customer module as a message.
#include <stdlib.h>
#include <string.h>

#include "blv_atc.h"
#include "blv_loop.h"
#include "blv_print.h"

namespace {

constexpr uint32_t kAnswerBytes = 1024;

#define VAT_LOG(fmt, ...)                                                                                   \
    do {                                                                                                    \
        const uint32_t ms_ = get_uptime_msecs();                                                            \
        blv_printf("[%u.%03u][%s] " fmt, unsigned(ms_ / 1000), unsigned(ms_ % 1000),                       \
                   blv_log_module_names[BLV_LOG_MODEM], ##__VA_ARGS__);                                     \
    } while (0)

}  // namespace

extern "C" int at_VirtualATCmd(const char *command) {
    if (command == nullptr || command[0] == '\0') {
        VAT_LOG("the cmd or length is invalid\n\r");
        return -1;
    }
    VAT_LOG("get at_VirtualATCmd request, cmd: %s\n\r", command);
    char *answer = static_cast<char *>(calloc(1, kAnswerBytes));
    if (answer == nullptr) return -1;
    atc_request(command, answer, kAnswerBytes);
    VAT_LOG("response:%s\n\r", answer);
    const int rc = blv_loop_msg_enqueue(OEM_VIRTUAL_AT_RSP_MSG, answer, uint32_t(strlen(answer) + 1));
    free(answer);
    return rc == BLV_LOOP_OK ? 0 : -1;
}
