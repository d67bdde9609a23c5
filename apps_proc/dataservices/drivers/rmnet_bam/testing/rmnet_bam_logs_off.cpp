// Default log service for programs without the diagnostic task (see
// rmnet_bam_testing.h): every code is off, so no record is ever had. Only
// the log calls the data interfaces make live in this file.
#include "log.h"

extern "C" uint8_t log_status(uint16_t) { return 0; }
extern "C" void *log_alloc(uint16_t, uint32_t) { return nullptr; }
extern "C" void log_commit(void *) {}
extern "C" void log_free(void *) {}
