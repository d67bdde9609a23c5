/*
 * The application file interface: the file calls of the system's own
 * applications and of user modules, over the public file interface
 * (efs.h), with their own open-flag, permission and seek encodings and
 * results (zvapi_FS_status). Modifying calls are guarded by the suspend
 * switch (zvapi_fs_lock.h): while file access is suspended they return
 * -150003 at once; reads, seeks, the status calls, the next directory entry
 * and the last error go on.
 *
 *   int32_t fd;
 *   zvapi_FS_Open("/data/log.txt", ZVAPI_FS_O_WRONLY | ZVAPI_FS_O_CREAT, &fd);
 *   int32_t written;
 *   zvapi_FS_Write(fd, "abc", 3, &written);
 *   zvapi_FS_Close(fd);
 *
 * User modules reach the calls by service number (65836 ...) through
 * zvapi_FS_dispatch; their pointers are addresses in the module, checked
 * whole against the calling module's memory and copied in and out.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efs.h"
#include "zvapi_fs_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results -------------------------------------------------------------- */
typedef int32_t zvapi_FS_status;
#define ZVAPI_FS_OK 0
#define ZVAPI_FS_INVALID (-2)               /* bad parameter, null or refused pointer */
#define ZVAPI_FS_NOT_SUPPORTED (-8)
#define ZVAPI_FS_SUSPENDED (-150003)        /* file access is suspended */
#define ZVAPI_FS_UNKNOWN_SERVICE (-150019)
#define ZVAPI_FS_UNMAPPED_ERROR (-150020)
/* The code of a file-system error number: 0 -> 0, 4 -> -150015, 5 -> -2,
 * 6 -> -3, 1001 -> -150001, 1002 -> -7, 1006 -> -12, 1009 -> -150002,
 * 1013 -> -150003, 1016 -> -6, 1018 -> -150004, 1019 -> -150005,
 * 1020 -> -150006, 1021 -> -150007, 1024 -> -150008, 1026 -> -150009,
 * 1028 -> -150010, 1029 -> -150011, 1036 -> -150012, 1039 -> -150013,
 * 1040 -> -150014, 1110 -> -9, 1116 -> -150016, 1122 -> -150017,
 * 0x8000 -> -150018, any other -> -150020. */
zvapi_FS_status zvapi_FS_status_of(int32_t error_number);

/* ---- open flags (combined by OR; 0 or ZVAPI_FS_O_RDONLY: read only) -------- */
#define ZVAPI_FS_O_RDONLY 0x01u
#define ZVAPI_FS_O_WRONLY 0x02u
#define ZVAPI_FS_O_RDWR 0x04u
#define ZVAPI_FS_O_CREAT 0x08u
#define ZVAPI_FS_O_EXCL 0x10u
#define ZVAPI_FS_O_TRUNC 0x20u
#define ZVAPI_FS_O_APPEND 0x40u
/* The file system's open flags of interface flags. */
uint32_t zvapi_FS_open_flags(uint32_t flags);

/* ---- permission bits (12; others ignored) ------------------------------------ */
#define ZVAPI_FS_IRUSR 0x001u   /* owner read: mode 0400 */
#define ZVAPI_FS_IWUSR 0x002u   /* 0200 */
#define ZVAPI_FS_IXUSR 0x004u   /* 0100 */
#define ZVAPI_FS_IRGRP 0x008u   /* 0040 */
#define ZVAPI_FS_IWGRP 0x010u   /* 0020 */
#define ZVAPI_FS_IXGRP 0x020u   /* 0010 */
#define ZVAPI_FS_IROTH 0x040u   /* 0004 */
#define ZVAPI_FS_IWOTH 0x080u   /* 0002 */
#define ZVAPI_FS_IXOTH 0x100u   /* 0001 */
#define ZVAPI_FS_ISUID 0x200u   /* 04000 */
#define ZVAPI_FS_ISGID 0x400u   /* 02000 */
#define ZVAPI_FS_ISVTX 0x800u   /* 01000 */
/* The mode bits of permission bits. */
uint32_t zvapi_FS_mode(uint32_t permissions);

/* ---- seek origin: from the start (neither bit), the current position or
 * the end; both bits are invalid ----------------------------------------------- */
#define ZVAPI_FS_SEEK_SET 0x00u
#define ZVAPI_FS_SEEK_CUR 0x02u
#define ZVAPI_FS_SEEK_END 0x04u

/* ---- records ----------------------------------------------------------------- */
/* A directory entry as separately built modules see it: 820 bytes,
 * little-endian. stat holds the fields named by stat_mask (0: none, and the
 * caller stats the path itself). */
#define ZVAPI_FS_DIR_ENTRY_NAME_LEN 772u
typedef struct zvapi_FS_Dir_Entry {
    char name[ZVAPI_FS_DIR_ENTRY_NAME_LEN];   /* NUL-terminated */
    efs_stat_info stat;                       /* at 772, 44 bytes */
    uint32_t stat_mask;                       /* at 816 */
} zvapi_FS_Dir_Entry;

typedef void *zvapi_FS_Iter_Handle;

/* ---- calls ------------------------------------------------------------------ */
/* Opens with mode 0666: the descriptor (or -1) in *handle. Guarded. */
zvapi_FS_status zvapi_FS_Open(const char *path, uint32_t flags, int32_t *handle);
/* The same with permission bits for a new file. Guarded. */
zvapi_FS_status zvapi_FS_Open_With_Mode(const char *path, uint32_t flags, uint32_t permissions,
                                        int32_t *handle);
/* The bytes read (0 at the end, -1 on failure) in *bytes_read. */
zvapi_FS_status zvapi_FS_Read(int32_t handle, void *buffer, uint32_t count, int32_t *bytes_read);
/* The bytes written in *bytes_written. Guarded. */
zvapi_FS_status zvapi_FS_Write(int32_t handle, const void *buffer, uint32_t count,
                               int32_t *bytes_written);
zvapi_FS_status zvapi_FS_Close(int32_t handle);                             /* guarded */
/* The new position (or -1) in *position. */
zvapi_FS_status zvapi_FS_Seek(int32_t handle, int64_t offset, uint32_t origin, int64_t *position);
zvapi_FS_status zvapi_FS_Truncate(const char *path, int64_t length);       /* guarded */
zvapi_FS_status zvapi_FS_Rename(const char *old_path, const char *new_path); /* guarded */
zvapi_FS_status zvapi_FS_Mk_Dir(const char *path, uint32_t permissions);  /* guarded */
zvapi_FS_status zvapi_FS_Rm_Dir(const char *path);                          /* guarded */
zvapi_FS_status zvapi_FS_Unlink(const char *path);                          /* guarded */
zvapi_FS_status zvapi_FS_Stat(const char *path, efs_stat_info *stat);
zvapi_FS_status zvapi_FS_Stat_With_Handle(int32_t handle, efs_stat_info *stat);
zvapi_FS_status zvapi_FS_Statvfs(const char *path, efs_statvfs_info *statvfs);
zvapi_FS_status zvapi_FS_Iter_Open(const char *path, zvapi_FS_Iter_Handle *iterator); /* guarded */
/* The next entry; at the end 0 with an all-zero record (an empty name). */
zvapi_FS_status zvapi_FS_Iter_Next(zvapi_FS_Iter_Handle iterator, zvapi_FS_Dir_Entry *entry);
zvapi_FS_status zvapi_FS_Iter_Close(zvapi_FS_Iter_Handle iterator);        /* guarded */
/* The code of the calling thread's file-system error number. */
zvapi_FS_status zvapi_FS_Last_Error(void);

/* ---- module services ----------------------------------------------------------
 * The request's words are the call's arguments in order (the first two in
 * word0 and word1, the rest in the argument block); paths, buffers and out
 * records are addresses in the calling module. Directory iteration is not
 * offered to modules. */
#define ZVAPI_FS_SERVICE_FIRST 65836u
#define ZVAPI_FS_SERVICE_COUNT 100u
#define ZVAPI_FS_OPEN_WITH_MODE 65836u   /* (path, flags, permissions, out handle) */
#define ZVAPI_FS_OPEN 65837u             /* (path, flags, out handle) */
#define ZVAPI_FS_READ 65838u             /* (handle, buffer, count, out bytes) */
#define ZVAPI_FS_WRITE 65839u            /* (handle, buffer, count, out bytes) */
#define ZVAPI_FS_CLOSE 65840u            /* (handle) */
#define ZVAPI_FS_TRUNCATE 65841u         /* (path, length) */
#define ZVAPI_FS_RENAME 65842u           /* (old path, new path) */
#define ZVAPI_FS_SEEK 65843u             /* (handle, offset, origin, out 64-bit position) */
#define ZVAPI_FS_MK_DIR 65844u           /* (path, permissions) */
#define ZVAPI_FS_RM_DIR 65845u           /* (path) */
#define ZVAPI_FS_UNLINK 65846u           /* (path) */
#define ZVAPI_FS_STAT 65847u             /* (path, out stat record) */
#define ZVAPI_FS_STAT_WITH_HANDLE 65848u /* (handle, out stat record) */
#define ZVAPI_FS_STATVFS 65849u          /* (path, out statvfs record) */
#define ZVAPI_FS_LAST_ERROR 65853u       /* () */
/* A path is copied in up to its NUL, which must come within 257 bytes. */
#define ZVAPI_FS_MODULE_PATH_MAX 257u
int32_t zvapi_FS_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                          uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                          uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
static_assert(sizeof(zvapi_FS_Dir_Entry) == 820, "module directory entry");
static_assert(offsetof(zvapi_FS_Dir_Entry, stat) == 772, "module directory entry: stat");
static_assert(offsetof(zvapi_FS_Dir_Entry, stat_mask) == 816, "module directory entry: mask");
static_assert(offsetof(zvapi_FS_Dir_Entry, stat) + offsetof(efs_stat_info, st_size) == 784,
              "module directory entry: size");
#endif
