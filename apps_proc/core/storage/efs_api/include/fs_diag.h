/*
 * File access from the host over diagnostic packets: subsystem 62
 * (commands 0-21, 26, 27, 29-53, 57, 58) and plain command 89 (the older
 * sub-operations 0-13). fs_diag_init (run by efs_initialize) registers both
 * tables with the diagnostic service; the handlers run on the diagnostic
 * task and use the public file calls. Every path is checked against the
 * protected directories first (fs_diag_access_allowed).
 *
 * fs_diag_handle answers one request into a caller's buffer without the
 * diagnostic task: the table handlers copy its answer into a response
 * packet; tests and the fuzz target call it directly.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DIAG_SUBSYS_ID 62u
#define FS_DIAG_PLAIN_CMD 89u
#define FS_DIAG_MAX_FILES 6u
#define FS_DIAG_MAX_DIRS 4u
#define FS_DIAG_RSP_MAX 6176u

/* Protocol-level error codes of the errno fields. */
#define FS_DIAG_EBADSEQ 0x40000002u
#define FS_DIAG_EBADDIR 0x40000003u
#define FS_DIAG_ETOOLONG 0x40000006u
#define FS_DIAG_ENODIRSLOT 0x40000007u
#define FS_DIAG_ENOFILESLOT 0x40000009u
#define FS_DIAG_ENOTNAND 0x4000000Bu
#define FS_DIAG_EBADQUERY 0x4000000Cu

/* Operation codes of the access check. */
enum {
    FS_DIAG_OP_MKDIR = 1, FS_DIAG_OP_LIST_DIRS = 2, FS_DIAG_OP_LIST_FILES = 3, FS_DIAG_OP_RMDIR = 4,
    FS_DIAG_OP_PLAIN_STAT = 5, FS_DIAG_OP_PLAIN_SETATTR = 6, FS_DIAG_OP_READ = 7, FS_DIAG_OP_WRITE = 8,
    FS_DIAG_OP_PLAIN_UNLINK = 9, FS_DIAG_OP_ITERATE = 11, FS_DIAG_OP_OPEN = 12, FS_DIAG_OP_SYMLINK = 14,
    FS_DIAG_OP_READLINK = 15, FS_DIAG_OP_UNLINK = 16, FS_DIAG_OP_OPENDIR = 17, FS_DIAG_OP_RENAME = 20,
    FS_DIAG_OP_STAT = 21, FS_DIAG_OP_LSTAT = 22, FS_DIAG_OP_CHMOD = 24, FS_DIAG_OP_STATVFS = 25,
    FS_DIAG_OP_CMD20 = 26, FS_DIAG_OP_PLAIN13 = 27, FS_DIAG_OP_TRUNCATE = 28, FS_DIAG_OP_TRUNCATE64 = 29,
    FS_DIAG_OP_LIMIT_B = 30, FS_DIAG_OP_LIMIT_A = 31, FS_DIAG_OP_LIMIT_GET = 32, FS_DIAG_OP_MD5 = 33
};

/* The plain command's status tables. */
#define FS_DIAG_STATUS_A 0   /* mkdir, rmdir, listing, free space */
#define FS_DIAG_STATUS_B 1   /* the other plain operations */

/* Session parameters to their first values, host files and directories
 * free, both tables registered. */
void fs_diag_init(void);

/* 1 when the host may do op on path: the path is made canonical (a name
 * that does not exist yet: its parent canonical and the last name added)
 * and every protected directory that holds it is asked. 0 for a null path,
 * one of 257 or more characters, or one that cannot be made canonical. */
int fs_diag_access_allowed(const char *path, uint32_t op);

/* The wire error of a file-system error number. */
uint32_t fs_diag_errno(int32_t e);
/* The plain command's status of an error number (kind A or B). */
uint8_t fs_diag_status(int32_t e, int kind);

/* One request (a subsystem-62 packet or a plain-89 packet): the response
 * is written to rsp (at most cap bytes; FS_DIAG_RSP_MAX are enough) and
 * its length returned; 0 with *error set (19, 20, 21, 71) when the request
 * is answered by a diagnostic error packet instead; 0 and *error 0: no
 * response. */
uint32_t fs_diag_handle(const void *req, uint32_t length, uint8_t *rsp, uint32_t cap, uint8_t *error);

/* Closes the host's files and directories and ends a plain transfer (as a
 * new start does). */
void fs_diag_reset(void);

#ifdef __cplusplus
}
#endif
