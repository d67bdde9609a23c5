/* The file system's F3 messages: compact, with the writing file's name. */
#pragma once

#include "msg.h"

#define FS_LOG(fmt, ...) MSG_COMPACT(MSG_SSID_DFLT, MSG_LVL_HIGH, fmt __VA_OPT__(, ) __VA_ARGS__)
#define FS_LOG_ERROR(fmt, ...) MSG_COMPACT(MSG_SSID_DFLT, MSG_LVL_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
