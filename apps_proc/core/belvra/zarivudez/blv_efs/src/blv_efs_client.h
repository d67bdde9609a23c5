// The remote file service's client and the reading of its answers, shared
// with the fuzz target of the answers.
#pragma once

#include <stdint.h>

#include "efs_get_put_v01.h"
#include "zvmi_client.h"

namespace blv_efs_internal {

// A client of any instance of the service for one call, released when it
// goes (0 when it could not be made; a send on it then fails).
class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    zvmi_client_type handle() const { return handle_; }

private:
    int init();
    zvmi_client_type handle_ = 0;
};

// What a get's decoded answer gives the caller: the bytes copied (at most
// length) or -1, the buffer then untouched.
int get_answer(const efs_get_resp_msg_v01 &resp, void *buffer, uint32_t length);
// A put's decoded answer: 0 or -1, with the line of its failure.
int put_answer(const efs_put_resp_msg_v01 &resp);

}  // namespace blv_efs_internal
