// Private parts of the file-system listeners shared by their files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg.h"
#include "zvapi_fs.h"

MSG_SSID_REGISTER(MSG_SSID_DFLT);

namespace fs_listener {

constexpr uint32_t kFileArea = 8040;       // the file listener's request and response areas
constexpr uint32_t kFileBuffer = 8192;     // its shared buffer
constexpr uint32_t kStorageArea = 0x3000;  // the storage listener's areas and shared buffer
constexpr uint32_t kPathField = 256;       // a path field, its NUL included
constexpr uint32_t kMaxIo = 8000;          // file data per request

// errno values this side sets itself.
constexpr int32_t kEbadf = 9;
constexpr int32_t kEinval = 22;
constexpr int32_t kEnametoolong = 36;
constexpr int32_t kEnospc = 28;

// The last error, shared by both listeners.
void last_error_set(int32_t errno_value);
int32_t last_error();
// The errno value of a file-interface result (0 for 0, -1 for an unknown one).
int32_t errno_of(zvapi_FS_status status);
// Sets the last error from a failed result; -1.
int32_t failed(zvapi_FS_status status);

// A path field of a request: true with the path when a NUL ends it inside
// the field and the field lies inside the request.
bool path_field(const uint8_t *req, uint32_t req_len, uint32_t at, char (&out)[kPathField]);
// Directories of path up to its last "/", each made when missing.
void make_parents(const char *path);
// Removes a directory with everything in it, depth first: the result.
zvapi_FS_status remove_tree(const char *path);

// ---- the file listener's tables (fs_listener_tokens.cpp) --------------------------

// Descriptors and iterators of the file interface are handed out as tokens
// {generation << 16 | slot + 1}: a stale or made-up token finds nothing.
uint32_t fd_token_new(int32_t fd);            // 0 when the table is full
bool fd_of(uint32_t token, int32_t *fd);
bool fd_token_free(uint32_t token, int32_t *fd);
uint32_t iter_token_new(zvapi_FS_Iter_Handle it, const char *dir);   // 0 when full
bool iter_of(uint32_t token, zvapi_FS_Iter_Handle *it, char (&dir)[kPathField]);
bool iter_token_free(uint32_t token, zvapi_FS_Iter_Handle *it);
// Closes everything still open (the listener stops).
void tokens_close_all();
uint32_t tokens_open_count();
// Closes everything and starts the generations again (tokens repeat).
void tokens_reset();
// Forgets the tables and the threads' state (a new chip has none of it).
void tokens_forget();
void forget();

// ---- the commands ------------------------------------------------------------------

// One request of the file listener: the response's length; *end for
// command 541.
uint32_t file_request(const uint8_t *req, uint32_t req_len, uint8_t *resp, bool *end);
// One request of the storage listener: the response's length.
uint32_t storage_request(const uint8_t *req, uint32_t req_len, uint8_t *resp);

}  // namespace fs_listener
