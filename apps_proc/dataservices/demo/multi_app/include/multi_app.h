/*
 * The demos' multi-application harness: a console command addresses demo
 * application 0, 1 or both with "-app N"; each addressed application gets
 * one command record on its own task ("Multi Thread 0" / "Multi Thread 1"),
 * which runs the command id's work function and reports on the console.
 * One application runs one command at a time; the two run side by side.
 */
#pragma once

#include <stdint.h>

#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MULTI_APP_WORDS_MAX 21u   /* words of a half */
#define MULTI_APP_PARAMS_MAX 20u  /* words of a command record */
#define MULTI_APP_CMD_ID_MAX 109u

/* A console line split by its "-app" options (heap, cleared). */
typedef struct multi_app_split {
    uint32_t app_a;    /* application of the first half + 1; 0: none */
    uint32_t count_a;
    zvcli_parameter words_a[MULTI_APP_WORDS_MAX];  /* texts are heap copies */
    uint32_t app_b;    /* application of the second half + 1; 0: none */
    uint32_t count_b;
    zvcli_parameter words_b[MULTI_APP_WORDS_MAX];
    uint8_t cmd_id;                       /* set by the row handler */
    const zvcli_command_row *row_table;   /* the command's group's rows */
    uint32_t row_number;                  /* row index + 4 */
} multi_app_split;

/* One command for one application's task (heap; released by the task). */
typedef struct multi_app_command {
    struct multi_app_command *link;
    uint32_t app_id;
    uint32_t param_count;
    zvcli_parameter params[MULTI_APP_PARAMS_MAX];  /* texts released by the work */
    void *payload;  /* records built outside the console rows; released by the task */
    uint8_t cmd_id;
    const zvcli_command_row *row_table;
    uint32_t row_number;
} multi_app_command;

/* A command id's work: (word count, first word, application) -> 0 done,
 * 1 failed, 2 print the row's usage. It releases the words' texts. */
typedef int32_t (*multi_app_work_fn)(uint32_t count, zvcli_parameter *params, uint32_t app_id);

/* Gives a command id its work function (each demo sets its own ids when
 * its group is registered); null takes it away. */
void multi_app_work_set(uint8_t cmd_id, multi_app_work_fn fn);

/* A command id whose records carry a payload built by a callback (a
 * server's request to a demo object): the task hands the payload to its
 * handler, reports nothing and releases the payload afterwards. */
typedef void (*multi_app_payload_fn)(void *payload, uint32_t app_id);
void multi_app_payload_work_set(uint8_t cmd_id, multi_app_payload_fn fn);

/* The words split by "-app" (keep_id 1: the id word stays first in its
 * half); null after a printed error or without memory. */
multi_app_split *multi_app_parse_app_option(uint32_t count, zvcli_parameter *params, uint32_t keep_id);
/* Posts a record per half and releases the split; the last half's result. */
int32_t multi_app_queue_split_cmd(multi_app_split *split);
multi_app_command *multi_app_get_cmd_buffer(void);
/* 0 queued (or discarded while the application's task is not started),
 * 1 refused. */
int32_t multi_app_post_cmd(multi_app_command *cmd);
void multi_app_enqueue_cmd_t1(multi_app_command *cmd);
void multi_app_set_signal_t1(void);
void multi_app_enqueue_cmd_t2(multi_app_command *cmd);
void multi_app_set_signal_t2(void);

/* Starts "Multi Thread 0" and "Multi Thread 1"; the second creation's
 * result. */
int zvcli_demo_start_tasks(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <stdlib.h>

namespace multi_app {

// Releases the words' texts when a work function returns, on every path.
class WordsRelease {
public:
    WordsRelease(uint32_t count, zvcli_parameter *params) : count_(params != nullptr ? count : 0), params_(params) {}
    ~WordsRelease() {
        for (uint32_t i = 0; i < count_; ++i) {
            free(params_[i].text);
            params_[i].text = nullptr;
        }
    }
    WordsRelease(const WordsRelease &) = delete;
    WordsRelease &operator=(const WordsRelease &) = delete;

private:
    uint32_t count_;
    zvcli_parameter *params_;
};

}  // namespace multi_app
#endif
