// What the stand-in of the AT command centre was asked, and the answer it
// gives (until the centre exists).
#pragma once

#include <string>

// The answer of every request; "\r\nERROR\r\n" at first.
void blv_atc_pending_answer_set(const char *answer);
// The commands requested so far, in order.
const std::string &blv_atc_pending_requests();
void blv_atc_pending_reset();
