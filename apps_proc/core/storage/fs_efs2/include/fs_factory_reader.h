/*
 * The factory-image reader: streams the mounted file system out as a
 * factory image (fs_factory.h), 512 bytes a step, through EFS2's raw-read
 * operation. A request record starts at state FS_FACTORY_HEADER; each step
 * fills the next 512 bytes, and the step after the last page leaves the
 * record at FS_FACTORY_HEADER again with nothing filled (the stream is
 * complete).
 *
 *   fs_factory_request r = {};
 *   for (;;) {
 *       root->ops->raw_read(root, &r, chunk);
 *       if (r.state == FS_FACTORY_HEADER) break;
 *       fwrite(chunk, 1, 512, out);
 *   }
 *
 * Runs under the file system's global lock, outside any transaction.
 */
#pragma once

#include <stdint.h>

#include "fs_buffer.h"
#include "fs_factory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One page buffer for the reader and the chunks a page makes (at start). */
void fs_factory_reader_setup(uint32_t page_size);
/* One step: 0, or -5 with a logged message for an unknown state. */
int32_t fs_factory_read_step(fs_factory_request *request, uint8_t *buffer512, fs_buffer *b);

#ifdef __cplusplus
}
#endif
