// Tests of callers without a modem: the centre answers every request with
// one fixed text and records the commands, until the fixture is reset.
#pragma once

#include <string>

// The answer of every request ("\r\nERROR\r\n" after a reset); answering
// without the modem starts here.
void blv_atc_pending_answer_set(const char *answer);
// The commands requested so far, in order.
const std::string &blv_atc_pending_requests();
// Answers "\r\nERROR\r\n" without the modem and forgets the requests.
void blv_atc_pending_reset();

// A fresh chip: the centre not started, its stream and buffers forgotten.
void blv_atc_testing_forget();
