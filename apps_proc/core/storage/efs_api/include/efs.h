/*
 * The public file interface of the flash file system: descriptors (open,
 * read, write, seek, truncate, close), names (stat, mkdir, rmdir, unlink,
 * rename, links, special nodes), directory listing, whole-file put and get
 * with item files, sync, mounts, the tree helpers, and the calling
 * thread's file-system error number.
 *
 * Every call runs on the caller's thread under the file system's global
 * lock, returns -1 (or null) on failure and sets the error number, which
 * the caller reads (efs_errno) before its next file call. Paths are
 * NUL-terminated, 1 to 256 characters.
 *
 * The file-system task ("fs", efs_task.h) brings the file system up; until
 * it has, a file call of another thread waits.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EFS_PATH_MAX 256
#define EFS_PATH_MAX_NAME 256   /* one path component */

/* ---- error numbers -------------------------------------------------- */
#define EFS_ENOERR 0
#define EFS_EIO 4             /* the flash cannot read a page of the file's data */
#define EFS_EINVAL 5          /* null or empty path, null buffer with a length, bad argument */
#define EFS_ENOMEM 6          /* heap exhausted */
#define EFS_ESIZE 305         /* whole-file read whose length is not the file's size; too large for an item */
#define EFS_EPERM 1001        /* operation refused */
#define EFS_ENOENT 1002       /* a path component or the final name does not exist */
#define EFS_EEXIST 1006       /* the name exists (exclusive create) */
#define EFS_EBADF 1009        /* descriptor not open, or not open for this access */
#define EFS_EACCES 1013       /* access denied (passed through from a lower layer) */
#define EFS_EALREADY 1016     /* a job is already pending */
#define EFS_EXDEV 1018        /* rename between different mounts */
#define EFS_EMFILE 1024       /* no free descriptor, iterator or stream */
#define EFS_ENOSPC 1028       /* no space left */
#define EFS_ENODEV 1019       /* no such device or file-system type */
#define EFS_ENOTDIR 1020      /* a directory was needed */
#define EFS_EISDIR 1021       /* a directory was not allowed */
#define EFS_EBUSY 1026        /* in use */
#define EFS_ESPIPE 1029       /* seek or fstat on a descriptor that is not a file */
#define EFS_ENAMETOOLONG 1036 /* path or component too long */
#define EFS_ENOTEMPTY 1039    /* directory not empty */
#define EFS_ELOOP 1040        /* too many symbolic links */
#define EFS_ETIMEDOUT 1110    /* timed out (passed through from a lower layer) */
#define EFS_ESTALE 1116       /* stale handle (passed through from a lower layer) */
#define EFS_EDQUOT 1122       /* quota exceeded */

/* ---- node types (mode bits 12..15) and records ----------------------- */
#define EFS_S_IFMT 0xF000u
#define EFS_S_IFIFO 0x1000u
#define EFS_S_IFCHR 0x2000u
#define EFS_S_IFDIR 0x4000u
#define EFS_S_IFBLK 0x6000u
#define EFS_S_IFREG 0x8000u
#define EFS_S_IFLNK 0xA000u
#define EFS_S_IFSOCK 0xC000u
#define EFS_S_IFITM 0xE000u   /* item file: kept whole in its directory entry */
#define EFS_S_PERMS 0x0FFFu

/* A node's status (44 bytes). The C library's <sys/stat.h> may name its
 * time fields by macros of the same names: they would rename these. */
#ifdef st_atime
#undef st_atime
#undef st_mtime
#undef st_ctime
#endif
typedef struct efs_stat_info {
    uint32_t st_dev;
    uint32_t st_ino;
    uint16_t st_mode;
    uint16_t st_nlink;
    uint32_t st_size;
    uint32_t st_blksize;
    uint32_t st_blocks;
    uint32_t st_atime;
    uint32_t st_mtime;
    uint32_t st_ctime;
    uint32_t st_rdev;
    uint16_t st_uid;
    uint16_t st_gid;
} efs_stat_info;

/* File-system statistics. */
typedef struct efs_statvfs_info {
    uint32_t f_bsize;
    uint32_t f_blocks;
    uint32_t f_bfree;
    uint32_t f_bavail;
    uint32_t f_files;
    uint32_t f_ffree;
    uint32_t f_favail;
    uint32_t f_fsid;
    uint32_t f_flag;
    uint32_t f_namemax;
    uint32_t f_maxwrite;
    uint32_t f_extra[8];
    uint8_t f_extra_flags[2];
} efs_statvfs_info;

/* A directory entry read back: the name, and the stat fields named by the
 * mask (bit 3: st_mode; 0: none). */
typedef struct efs_dir_entry {
    char d_name[EFS_PATH_MAX_NAME + 1];
    efs_stat_info d_stat;
    uint32_t d_stat_mask;
} efs_dir_entry;

/* Access and modification times (seconds). */
typedef struct efs_times {
    uint32_t access;
    uint32_t modification;
} efs_times;

/* ---- open flags ----------------------------------------------------- */
#define EFS_O_RDONLY 0x0u
#define EFS_O_WRONLY 0x1u
#define EFS_O_RDWR 0x2u
#define EFS_O_CREAT 0x40u
#define EFS_O_EXCL 0x80u
#define EFS_O_TRUNC 0x200u
#define EFS_O_APPEND 0x400u
#define EFS_O_NOFOLLOW 0x20000u /* a final symbolic link is not followed */
#define EFS_O_AUTODIR 0x80000u /* efs_put: create missing parent directories */


/* Address of the calling thread's file-system error number. */
int32_t *efs_errno_address(void);
#define efs_errno (*efs_errno_address())

/* Writes the whole file: length bytes of data replace what path held.
 * The name is created only with EFS_O_CREAT in flags; mode is the new
 * file's permission bits. 0, or -1 (EFS_EINVAL, EFS_ENAMETOOLONG,
 * EFS_ENOENT, EFS_ENOSPC). */
int efs_put(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t mode);

/* Reads the whole file into buffer: the bytes read (length), or -1
 * (EFS_EINVAL, EFS_ENAMETOOLONG, EFS_ENOENT; EFS_ESIZE when the file is
 * not exactly length bytes long). */
int efs_get(const char *path, void *buffer, uint32_t length);

/* Removes a file: 0, or -1 (EFS_EINVAL, EFS_ENAMETOOLONG, EFS_ENOENT). */
int efs_unlink(const char *path);

/* Opens a file: a descriptor >= 0, or -1 (EFS_ENOENT without EFS_O_CREAT,
 * EFS_EEXIST with EFS_O_CREAT | EFS_O_EXCL on an existing name, EFS_EMFILE,
 * EFS_ENOSPC, and the path errors). EFS_O_TRUNC empties the file. */
int efs_open(const char *path, uint32_t flags, uint32_t mode);
/* Reads up to count bytes at the descriptor's position: the bytes read
 * (0 at the end of the file), or -1 (EFS_EBADF, EFS_EINVAL). */
int32_t efs_read(int fd, void *buffer, uint32_t count);
/* Writes count bytes at the position (at the end with EFS_O_APPEND): the
 * bytes written, fewer when the file is full (-1 and EFS_ENOSPC when none
 * fit) or when count is more than one call moves (16 pages of the flash
 * file system; write the rest with further calls), or -1 (EFS_EBADF,
 * EFS_EINVAL). */
int32_t efs_write(int fd, const void *buffer, uint32_t count);
#define EFS_SEEK_SET 0
#define EFS_SEEK_CUR 1
#define EFS_SEEK_END 2
/* Moves the position: the new position, or -1 (EFS_EBADF; EFS_EINVAL for
 * another whence or a position before the start). */
int32_t efs_lseek(int fd, int32_t offset, int whence);
/* 0, or -1 (EFS_EBADF) for a descriptor that is not open. */
int efs_close(int fd);

/* Erases the page manager's log region and raises the fatal error, so
 * that the next start formats the file system: for a file system whose
 * stored information cannot be used. Does not return. */
void efs_erase_and_halt(void);

/* Writes a whole small file (created, parent directories too, or
 * truncated): 0 when exactly length bytes were written, else -1. */
int efs_write_file(const char *path, const void *buffer, uint32_t length);

/* Reads length bytes of a file: 0 when exactly length bytes were read,
 * else -1. */
int efs_read_file(const char *path, void *buffer, uint32_t length);

/* ---- descriptors ------------------------------------------------------ */
#define EFS_MAX_FILE_DESCRIPTORS 10
#define EFS_MAX_ITERATORS 5

/* efs_open(path, 577, mode). */
int efs_creat(const char *path, uint32_t mode);
/* As efs_lseek with a 64-bit offset whose high word is 0 or -1; the new
 * position lies in 0 .. 2^32 - 1. */
int64_t efs_lseek64(int fd, int64_t offset, int whence);
int efs_truncate(const char *path, int32_t length);
int efs_truncate64(const char *path, int64_t length);
int efs_ftruncate(int fd, int32_t length);
int efs_ftruncate64(int fd, int64_t length);

/* ---- names ------------------------------------------------------------- */
int efs_stat(const char *path, efs_stat_info *out);
int efs_lstat(const char *path, efs_stat_info *out);   /* a final link itself */
int efs_fstat(int fd, efs_stat_info *out);
int efs_statvfs(const char *path, efs_statvfs_info *out);
int efs_fstatvfs(int fd, efs_statvfs_info *out);
int efs_mkdir(const char *path, uint32_t mode);
int efs_rmdir(const char *path);
int efs_rename(const char *old_path, const char *new_path);
int efs_symlink(const char *target, const char *link_path);
/* The length stored in buffer (no NUL added), or -1. */
int efs_readlink(const char *path, char *buffer, uint32_t size);
int efs_mknod(const char *path, uint32_t mode, uint32_t device);
int efs_mkfifo(const char *path, uint32_t mode);
int efs_chmod(const char *path, uint32_t mode);
/* An owner or group of -1 is left as it is. */
int efs_chown(const char *path, int32_t owner, int32_t group);
/* Null times: now. */
int efs_utime(const char *path, const efs_times *times);

/* ---- directories -------------------------------------------------------- */
typedef struct efs_dir EFSDIR;
/* An iterator, or null (EFS_EMFILE, EFS_ENOTDIR, the path errors). */
EFSDIR *efs_opendir(const char *path);
/* The next entry, or null: at the end with the error number unchanged. */
efs_dir_entry *efs_readdir(EFSDIR *dir);
int efs_closedir(EFSDIR *dir);

/* ---- item files and whole files ----------------------------------------- */
/* Stores an item file (at most 128 bytes): 0, or -1 (EFS_EEXIST for a name
 * that is no item, EFS_ESIZE when too large). */
int efs_raw_put(const char *path, const void *data, uint32_t length, uint32_t flags, uint32_t mode);
/* The bytes of an item file, or -1. */
int efs_raw_get(const char *path, void *buffer, uint32_t length);
/* Reads the whole file when its size <= length <= the write limit, else
 * EFS_ESIZE: the bytes read, or -1. */
int efs_get_sized(const char *path, void *buffer, uint32_t length);
/* 1 when path is a directory. */
int efs_is_directory(const char *path);
/* Creates every missing directory above the final name (mode 0777). */
int efs_mkdir_parents(const char *path);
/* Removes a file, or a directory and everything below it: 0, or -1 with
 * the first failure's error number (nothing more is removed after it). */
int efs_deltree(const char *path);

/* A walk's callback: 0, or -1 with the error number set (the walk goes on
 * and reports the first such error at its end). */
typedef int (*efs_walk_callback)(const char *path, void *context);
/* Calls back every name of the tree at path, the path itself first (a
 * directory and those below it only with include_directories); the tree is
 * walked breadth first, symbolic links are not followed. 0, or -1 with the
 * error number of the last failure (a callback's, or a directory that
 * could not be listed). */
int efs_walk_tree(const char *path, int include_directories, efs_walk_callback callback, void *context);
/* efs_chown and efs_chmod of every name of the tree, directories too. */
int efs_chown_tree(const char *path, int32_t owner, int32_t group);
int efs_chmod_tree(const char *path, uint32_t mode);

/* One tree iteration at a time: open (null with EFS_EMFILE while one is
 * open, EFS_ENAMETOOLONG for a path of 256 or more characters, EFS_ENOTDIR,
 * the path errors), then next until it gives null, then close. Between
 * open and close the calling thread holds the file system's operation
 * lock: other threads' puts, tree deletes and walks wait. */
typedef struct efs_tree_iter EFS_TREE_ITER;
EFS_TREE_ITER *efs_tree_iter_open(const char *path);
/* The next path name, the directory itself first, or null at the end;
 * with skip_private the name "sfs" directly inside "/safe" is left out.
 * The text stays valid until the next call. */
const char *efs_tree_iter_next(EFS_TREE_ITER *iter, int skip_private);
/* The number of names that could not be visited, or -1 (EFS_EINVAL) for
 * an iterator that is not open. */
int efs_tree_iter_close(EFS_TREE_ITER *iter);

#define EFS_MD5_DIGEST_LEN 16
/* The MD5 digest of a file's bytes. */
int efs_md5sum(const char *path, uint8_t digest[EFS_MD5_DIGEST_LEN]);

/* ---- sync ---------------------------------------------------------------- */
#define EFS_SYNC_KIND_NORMAL 1
#define EFS_SYNC_KIND_RCINIT 2      /* the shutdown sync of start-up's termination */
#define EFS_SYNC_KIND_CM 3          /* a connection-manager shutdown */
int efs_sync(const char *path);
int efs_sync_ex(const char *path, uint32_t force, uint32_t kind);
int efs_sync_no_wait(const char *path, uint32_t *token);
int efs_sync_get_status(const char *path, uint32_t token, uint32_t *status);

/* ---- mounts ---------------------------------------------------------------- */
/* Mounts the first free instance of type on the directory dir. */
int efs_mount(const char *special, const char *dir, const char *type, int flags, const void *data);
/* Unmounts what is mounted on dir; descriptors and iterators still open on
 * it answer EFS_ENODEV until they are closed. */
int efs_umount(const char *dir);
int efs_remount(const char *old_dir, const char *new_dir);

/* The start from a read-only root: mounts a file system of type "romfs"
 * (device "sys_boot", "mmc1") at the root, fatal when it cannot. The start
 * from flash does not use it, and this system has no "romfs" type. */
void efs_boot_mount_romfs(void);

/* Erases the page manager's log region, under the file system's locks. */
int efs_erase_log_region(void);

/* ---- calls forwarded to one node operation of the file system at path --- */
int efs_limit_set_a(const char *path, uint32_t id, uint32_t value);   /* a group's reservation */
int efs_limit_set_b(const char *path, uint32_t id, uint32_t value);   /* a group's quota */
int efs_limit_get(const char *path, uint32_t id, uint32_t out[3]);    /* a group's information */
int efs_control_a(const char *path);        /* one sweep step: a 16-bit status, or -1 */
int efs_control_b(const char *path);        /* one refresh step: 0 done, 1 call again, -1 */
int efs_control_b_all(const char *path);    /* efs_control_b until it is done */
int efs_utime_alt(const char *path, const efs_times *times);
int efs_get_device_info(const char *path, void *out);
/* One step of the raw reader of the file system at path into buffer (512
 * bytes for EFS2, whose request record is fs_factory_request). The record
 * starts with its kind byte, which must be below 128: a bad record, or a
 * null one or buffer, is EFS_EINVAL before the file system sees it. */
int efs_read_raw(const char *path, void *request, void *buffer);
int efs_background_step(const char *path);  /* 0 when done, non-zero while work remains, -1 */
int efs_control_d(const char *path, const uint32_t *value, uint32_t count);
int efs_control_e(const char *path, uint32_t value);
int efs_control_f(const char *path, void *out, uint32_t size);
/* Always -1 with EFS_EINVAL. */
int efs_unsupported(const char *path, uint32_t value);
/* Syncs path, then the file system's golden copy (EFS2 refuses: EFS_EPERM). */
int efs_make_golden_copy(const char *path);
/* Only for "/": the root's freeze; on success the global lock stays taken
 * until efs_fs_unlock("/"). */
int efs_fs_lock(const char *path);
int efs_fs_unlock(const char *path);
/* The root's two query words; a root that cannot be looked up is fatal. */
int efs_root_query(uint32_t *out1, uint32_t *out2);

#ifdef __cplusplus
}
static_assert(sizeof(efs_stat_info) == 44, "stat record");
static_assert(offsetof(efs_stat_info, st_mode) == 8 && offsetof(efs_stat_info, st_size) == 12 &&
              offsetof(efs_stat_info, st_rdev) == 36 && offsetof(efs_stat_info, st_gid) == 42, "stat fields");
static_assert(sizeof(efs_statvfs_info) == 80 && offsetof(efs_statvfs_info, f_maxwrite) == 40 &&
              offsetof(efs_statvfs_info, f_extra_flags) == 76, "statvfs record");
static_assert(sizeof(efs_dir_entry) == 308 && offsetof(efs_dir_entry, d_stat) == 260 &&
              offsetof(efs_dir_entry, d_stat_mask) == 304, "directory entry");
#endif
