/*
 * A blocking message queue over loc_list: any number of senders, one
 * receiver. Once unblocked a queue refuses every later send and receive.
 */
#pragma once

#include "loc_list.h"

enum msq_q_err_type {
    eMSG_Q_SUCCESS = 0,
    eMSG_Q_FAILURE_GENERAL = -1,
    eMSG_Q_INVALID_PARAMETER = -2,
    eMSG_Q_INVALID_HANDLE = -3,
    eMSG_Q_UNAVAILABLE_RESOURCE = -4,
    eMSG_Q_INSUFFICIENT_BUFFER = -5,
};

struct msg_q;

// The name of a code; "UNKNOWN" for any other.
const char *loc_get_msg_q_status(int status);

int msg_q_init(msg_q **queue);
msg_q *msg_q_init2();
// -3 null queue, -2 null data, -4 unblocked, -1 no memory.
int msg_q_snd(msg_q *queue, void *data, loc_list_dealloc dealloc);
// Blocks until an entry arrives or the queue is unblocked (-4).
int msg_q_rcv(msg_q *queue, void **data);
// Deletes every entry through its deallocator.
int msg_q_flush(msg_q *queue);
// Wakes every receiver; -4 when already unblocked.
int msg_q_unblock(msg_q *queue);
// Destroys the queue (entries still queued go through their deallocators)
// and nulls *queue.
int msg_q_destroy(msg_q **queue);
