/*
 * Factory images of the module's file system, made and written on the
 * host.
 *
 * fs_image_pack runs the module's own file-system code in this process, on
 * an in-memory NAND of the module's geometry: a fresh "0:EFS2APPS" is
 * mounted, the host tree copied in, and the image streamed out through the
 * file system's raw read.
 *
 * fs_image_write writes an image raw into "0:EFS2APPS" of a flash image
 * file ("flash.bin": the bounds come from the partition table in its block
 * 0), page after page, skipping blocks marked bad. A partition that is not
 * erased, an image larger than the partition or one that is not a factory
 * image for this part is refused and nothing is written.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "sim_nand.h"

namespace fs_image {

/* 0, or -1 with the reason in *message. */
int pack(const std::string &dir, std::vector<uint8_t> *image, std::string *message);

/* Where "0:EFS2APPS" lies in the array: from the table in block 0. */
bool partition_of(const sim_nand::Array &a, uint32_t *first_block, uint32_t *blocks, std::string *message);

/* 0, or -1 with the reason in *message (nothing written then). */
int write(const std::vector<uint8_t> &image, sim_nand::Array &a, std::string *message);

/* The same over files. */
int pack_file(const std::string &dir, const std::string &image_path, std::string *message);
int write_file(const std::string &image_path, const std::string &flash_path, std::string *message);

}  // namespace fs_image
