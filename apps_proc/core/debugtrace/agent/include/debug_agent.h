/*
 * Debug agent: runs a short program of text instructions that sets up the
 * trace of this processor (sink, STM, ETM, cross-triggers, hardware events,
 * software tracing) and, through the remote trace control client, that of
 * the other processors. At start-up it runs the built-in instruction
 * buffer; the host runs a source with subsystem 90, command 510.
 *
 * Sources: 1 the built-in buffer, 2 "/debugagent/agent_cfg_def.txt", 3
 * "/debugagent/agent_cfg1.txt" (files on the flash file system; a missing
 * file is an empty source). A source nests others with "startup", at most
 * four levels deep.
 *
 * Runs are serialised: one static context.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEBUG_AGENT_SOURCE_BUFFER 1u
#define DEBUG_AGENT_SOURCE_DEFAULT 2u
#define DEBUG_AGENT_SOURCE_CFG1 3u
#define DEBUG_AGENT_BUFFER_NAME "/debugagent/agent_cfg_buf.h"
#define DEBUG_AGENT_DEFAULT_FILE "/debugagent/agent_cfg_def.txt"
#define DEBUG_AGENT_CFG1_FILE "/debugagent/agent_cfg1.txt"

/* Instruction results (the parser's part of a run's result). */
enum {
    DEBUG_AGENT_DONE = 0,
    DEBUG_AGENT_DATA_MISSING = 1,   /* internal data missing; a refused register write */
    DEBUG_AGENT_FORMAT = 2,
    DEBUG_AGENT_PARAM_MISSING = 3,
    DEBUG_AGENT_NOT_SUPPORTED = 4,  /* parameter not supported or not valid */
    DEBUG_AGENT_FAILED = 5,         /* command failed */
};
/* Source results (the reader's part). */
enum {
    DEBUG_AGENT_SRC_STATE = 2,      /* nesting in a wrong state; an unknown source */
    DEBUG_AGENT_SRC_NAME = 3,       /* name too long */
    DEBUG_AGENT_SRC_LEVELS = 4,     /* more than 4 levels, or a level already in use */
    DEBUG_AGENT_SRC_READ = 5,       /* the text could not be read or does not fit */
};

/* Where a run stopped: the line count (12 bits) of the level it stopped in,
 * OR its depth << 12; the second word is 0. */
typedef struct debug_agent_position {
    uint32_t position;
    uint32_t second;
} debug_agent_position;

/* Start-up: runs the built-in buffer. */
void debugagentconfiginit(void);
/* Runs one source to its end or its first failing instruction: reader
 * result OR (instruction result << 8). out may be null. */
uint32_t debug_agent_run(uint32_t source, debug_agent_position *out);
/* (major << 24) | (minor << 16) | patch: 1.1.0. */
uint32_t debug_agent_version(void);

/* The peripheral-image loading entry: image loading is not supported in
 * this system; always 2. */
int pil_load_image(const char *name, void *param);

#ifdef __cplusplus
}
#endif
