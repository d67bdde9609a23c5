// The module call that runs one AT command through the centre and hands the
// answer to the customer module as a message.
#include <stdlib.h>
#include <string.h>

#include "blv_atc.h"
#include "blv_loop.h"
#include "blv_module_log.h"

namespace {

constexpr uint32_t kAnswerBytes = 1024;

// The module call's lines, under the "MODEM" log module's switch.
#define VAT_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_MODEM, fmt, ##__VA_ARGS__)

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
