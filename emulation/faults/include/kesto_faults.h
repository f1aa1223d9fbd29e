#pragma once

// Controls of the fault layer of the tests, libkesto_faults.so: one interposer in front of the C
// library's file-system calls that makes them misbehave under a chosen directory, in two modes,
// each in force or not whatever the other does:
//
//   counting     the calls of chosen kinds are counted, and the k-th fails with a chosen errno
//                or kills the process;
//   no O_DIRECT  an open with O_DIRECT fails with EINVAL, as on a file system without direct I/O.
//
// A test program links it (CMake: kesto_link_faults(TARGET), or kesto_link_no_odirect(TARGET),
// the same library under the name its no-O_DIRECT users know) and drives it with the functions
// below or the environment; a program that has it preloaded (LD_PRELOAD) by the environment
// alone. Either way its definitions come before the C library's for the program and for every
// shared library the program loads.
//
// Both modes take their directory by one rule: a call is about a file under DIR when the file
// is DIR or lies in it. A path counts by the file it names, relative paths taken from the
// working directory or the *at call's directory and symbolic links of its directory part
// resolved; a path through /proc/self/fd/N (how the library reopens a file it holds) by the
// file that descriptor is open on; a call on a descriptor or stream by the file it is open on.
// DIR itself is taken with its symbolic links resolved and trailing '/' dropped.
//
// The counting mode, from the environment:
//
//   KESTO_FAULTS_UNDER=DIR        only calls on files under DIR count.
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
// These are read once, at the first call the layer sees; a value it cannot read ends the process
// with a message on stderr, so that a mistyped setting cannot pass for a run without faults.
//
// The no-O_DIRECT mode, from the environment:
//
//   KESTO_NO_ODIRECT_DIR=DIR      opens with O_DIRECT of files under DIR fail with EINVAL.
//                                 Unset or empty: every open passes through.
//
// It is read again at every open with O_DIRECT, so that a test may set, change or unset it as it
// goes, until kesto_faults_refuse_odirect() gives the mode a directory of its own.
//
// An open meets the counting mode first: a counted open that is the fault fails with the
// counting mode's errno, and one that is not goes on to the no-O_DIRECT mode.
//
// Call names of the counting mode, and the functions each one stands for:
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
// the calls above are. fflush(NULL) never counts. The no-O_DIRECT mode acts on the open and
// openat calls, whatever they open for.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KestoFaultsAction {
  KESTO_FAULTS_FAIL = 0,  // the faulty call fails with the configured errno
  KESTO_FAULTS_KILL = 1,  // the process raises SIGKILL before the faulty call
} KestoFaultsAction;

// Replaces the counting mode's configuration (the environment's too, which is read first, so
// that it cannot overwrite this one later) and sets the count to 0. `under`, `ops`, `nth`,
// `action` and `error_number` mean what the variables above say; there is no count file.
// Returns 0, or -1 with errno EINVAL when `under` is null or empty, `ops` names an unknown call
// or `error_number` is not positive; the configuration is then left as it was. The no-O_DIRECT
// mode is left as it is.
int kesto_faults_configure(const char* under, const char* ops, unsigned long nth, KestoFaultsAction action,
                           int error_number);

// From now on nothing counts; the count is 0. The no-O_DIRECT mode is left as it is.
void kesto_faults_reset(void);

// The calls counted since the last kesto_faults_configure() or kesto_faults_reset() (since
// process start under the environment's configuration).
unsigned long kesto_faults_count(void);

// From now on opens with O_DIRECT of files under `under` fail with EINVAL, and
// KESTO_NO_ODIRECT_DIR is no longer read; with `under` null, the mode follows that variable
// again, as at process start. Returns 0, or -1 with errno EINVAL when `under` is empty; the
// mode is then left as it was. The counting mode is left as it is.
int kesto_faults_refuse_odirect(const char* under);

#ifdef __cplusplus
}
#endif
