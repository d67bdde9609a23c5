/*
 * Canonical forms of a path: fs_path_resolve walks the path through the
 * file system (every component must exist; symbolic links are followed, at
 * most 8 of them), fs_path_normalize only rewrites its text. Both give an
 * absolute path of names separated by single '/', without "." and "..".
 *
 * Each returns out, or null with the calling thread's file-system error
 * number set (efs_errno): EFS_EINVAL for a null argument, EFS_ENOENT for an
 * empty path or a missing component, EFS_ENAMETOOLONG for a path of 257 or
 * more characters or a result that does not fit, EFS_ENOTDIR for a file
 * that is not the last component, EFS_ELOOP for a ninth link.
 *
 * out_length counts the terminating NUL: a result of n characters needs
 * n + 1 bytes.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_PATH_CANONICAL_SIZE 257   /* out of fs_path_canonical */

/* Resolves path against the file system, under its global lock. A final
 * symbolic link is followed when follow_last_link is non-zero, else kept. */
char *fs_path_resolve(const char *path, char *out, uint32_t out_length, int follow_last_link);

/* fs_path_resolve into FS_PATH_CANONICAL_SIZE bytes of out, following a
 * final link. */
char *fs_path_canonical(const char *path, char *out);

/* What path names, or will name once created: fs_path_canonical, except
 * that a last name that does not exist yet, also at the end of a link's
 * text, is kept as it is (every link before it followed). Into
 * FS_PATH_CANONICAL_SIZE bytes of out. */
char *fs_path_canonical_new(const char *path, char *out);

/* The path's text with runs of '/' made one, "." dropped and ".." taking
 * the name before it away, without looking anything up. A path that does
 * not start with '/' gives a result without the leading '/'; an empty
 * result is "/". */
char *fs_path_normalize(const char *path, char *out, uint32_t out_length);

#ifdef __cplusplus
}
#endif
