#pragma once

// Controls of the fault-injecting interposer, libkesto_faults.so, for a test program that links
// it (CMake: kesto_link_faults(TARGET)). A program that has it preloaded (LD_PRELOAD) is
// configured by the environment instead:
//
//   KESTO_FAULTS_UNDER=DIR        only calls on files under DIR (or on DIR itself) count; a call
//                                 on a descriptor or stream counts by the file it is open on.
//                                 Unset or empty: nothing counts, every call passes through.
//   KESTO_FAULTS_OPS=LIST         comma-separated call names (below), or "any"; unset: any.
//   KESTO_FAULTS_NTH=K            the K-th counted call (1-based) is the fault; unset or 0: none,
//                                 calls are only counted.
//   KESTO_FAULTS_ACTION=fail|kill fail (the default): the faulty call does nothing and returns its
//                                 error value with errno set, except that close and fclose still
//                                 release the descriptor (fclose drops the buffered bytes), as
//                                 Linux does; kill: the process raises SIGKILL before the call.
//   KESTO_FAULTS_ERRNO=E          errno of a failed call: a number or a name (EIO, ENOSPC, EDQUOT,
//                                 EROFS, ...); default EIO.
//   KESTO_FAULTS_COUNT_FILE=PATH  the number of calls counted so far, written in decimal after
//                                 every counted call (before a kill) and at exit.
//
// The environment is read once, at the first call the interposer sees; a value it cannot read
// ends the process with a message on stderr, so that a mistyped setting cannot pass for a run
// without faults.
//
// Call names, and the functions each one stands for:
//   open       open, open64, creat, creat64, __open_2, __open64_2   (only when creating or writing:
//   openat     openat, openat64, __openat_2, __openat64_2            O_WRONLY, O_RDWR, O_CREAT or O_TRUNC)
//   fopen      fopen, fopen64                                      (only a mode with 'w', 'a' or '+')
//   write, writev, fwrite, fflush, fclose, close, fsync, fdatasync
//   pwrite     pwrite, pwrite64
//   ftruncate  ftruncate, ftruncate64
//   rename     rename                       (counts when either path lies under DIR)
//   renameat   renameat, renameat2          (likewise)
//   unlink, unlinkat, remove, mkdir
//   link, linkat                            (counts when either path lies under DIR)
// Output that stdio writes on its own (fprintf, fputs, putc, the flush at exit) is not seen; only
// the calls above are. fflush(NULL) never counts.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KestoFaultsAction {
  KESTO_FAULTS_FAIL = 0,  // the faulty call fails with the configured errno
  KESTO_FAULTS_KILL = 1,  // the process raises SIGKILL before the faulty call
} KestoFaultsAction;

// Replaces the configuration (the environment's too, which is read first, so that it cannot
// overwrite this one later) and sets the count to 0. `under`, `ops`, `nth`, `action` and
// `error_number` mean what the variables above say; there is no count file. Returns 0, or -1
// with errno EINVAL when `under` is null or empty, `ops` names an unknown call or
// `error_number` is not positive; the configuration is then left as it was.
int kesto_faults_configure(const char* under, const char* ops, unsigned long nth, KestoFaultsAction action,
                           int error_number);

// From now on nothing counts; the count is 0.
void kesto_faults_reset(void);

// The calls counted since the last kesto_faults_configure() or kesto_faults_reset() (since
// process start under the environment's configuration).
unsigned long kesto_faults_count(void);

#ifdef __cplusplus
}
#endif
