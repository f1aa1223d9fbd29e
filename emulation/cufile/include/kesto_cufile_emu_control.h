/* Controls and probes of the emulated cuFile library (libcufile.so.1 built from emulation/cufile).
 *
 * Nothing here exists in NVIDIA's cuFile. Tests must never link the emulated library (that would load it into
 * every process and defeat the scenarios without cuFile): they reach these functions with
 * dlopen("libcufile.so.1", RTLD_NOW | RTLD_NOLOAD) and dlsym, once the code under test has loaded it.
 * The function-pointer typedefs below are for exactly that. Every function is thread-safe.
 *
 * Environment read by the emulator:
 *   KESTO_CUFILE_EMU_DRIVER_OPEN_ERR  decimal cuFile error code that cuFileDriverOpen returns (read at each call)
 *   KESTO_CUFILE_EMU_CLOSE_RECORD     path of a file to which each cuFileDriverClose / cuFileDriverClose_v2 call
 *                                     appends one line "cuFileDriverClose <err>\n", so that a parent process can
 *                                     see that the driver was closed at exit; a close made after the emulated CUDA
 *                                     runtime's exit teardown (too late: on a GPU machine it may crash) fails with
 *                                     5011 and appends "cuFileDriverClose 5011 after CUDA runtime teardown\n"; one
 *                                     made in a forked child closes nothing and appends
 *                                     "cuFileDriverClose 5001 in a forked child\n"
 *   KESTO_CUFILE_EMU_LOST_WRITES      any value but empty or 0: each cuFileWrite that passes its checks moves nothing
 *                                     and returns the count asked, as a write lost on its way to the disk would
 *                                     (read at each call)
 *
 * Refusals the emulator shares with the real library, besides a closed driver (5001) and an unknown handle (5027):
 *   - any call in a forked child of the process that opened the driver (cuFile's behaviour there is undefined):
 *     status calls return 5001 (CU_FILE_DRIVER_NOT_INITIALIZED), transfers -5001, cuFileHandleDeregister does
 *     nothing, cuFileDriverClose(_v2) closes nothing (and says so on stderr); nothing is logged, each is counted
 *     (kesto_cufile_emu_forked_child_calls);
 *   - cuFileBufRegister of a base already registered: 5023 (CU_FILE_MEMORY_ALREADY_REGISTERED); cuFileBufDeregister
 *     of memory not registered: 5022 (CU_FILE_INVALID_VALUE);
 *   - cuFileDriverOpen before the process made any CUDA runtime call: err 5011 (CU_FILE_CUDA_DRIVER_ERROR), cu_err 3;
 *   - cuFileBufRegister, cuFileRead, cuFileWrite from a thread without a current CUDA context: 5011 (-5011 from
 *     the transfers; cu_err 201 from the registration), and into memory of another device than the thread's
 *     current one: 5015 (CU_FILE_CUDA_CONTEXT_MISMATCH);
 *   - a transfer passed a registered buffer's base whose buffer offset and size run past the registration's end:
 *     -5022 (CU_FILE_INVALID_VALUE), nothing moved;
 *   - a cuFileWrite whose range runs past the end of the file as it is: -1 with errno EINVAL, nothing moved. cuFile
 *     writes inside a file and never extends it: the writer makes the file long enough first.
 * A transfer through a pointer inside a registration other than its base works but is counted (see
 * kesto_cufile_emu_interior_pointer_ios): on a GPU machine it bypasses the registration for bounce buffers.
 */
#ifndef KESTO_CUFILE_EMU_CONTROL_H
#define KESTO_CUFILE_EMU_CONTROL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KestoCuFileEmuEntry {
  KESTO_CUFILE_EMU_DRIVER_OPEN = 0,
  KESTO_CUFILE_EMU_DRIVER_CLOSE = 1,
  KESTO_CUFILE_EMU_HANDLE_REGISTER = 2,
  KESTO_CUFILE_EMU_HANDLE_DEREGISTER = 3,
  KESTO_CUFILE_EMU_BUF_REGISTER = 4,
  KESTO_CUFILE_EMU_BUF_DEREGISTER = 5,
  KESTO_CUFILE_EMU_READ = 6,
  KESTO_CUFILE_EMU_WRITE = 7
} KestoCuFileEmuEntry;

/* What a scripted cuFileRead / cuFileWrite call does instead of (or as) its normal transfer. */
typedef enum KestoCuFileEmuOutcome {
  KESTO_CUFILE_EMU_FULL = 0,    /* normal behaviour: move what was asked (less only at end of file) */
  KESTO_CUFILE_EMU_HALF = 1,    /* move the first half of what was asked (rounded up, so 1 byte moves 1) */
  KESTO_CUFILE_EMU_ZERO = 2,    /* move nothing, return 0 */
  KESTO_CUFILE_EMU_NEGATIVE = 3 /* move nothing, return -1 with errno EIO */
} KestoCuFileEmuOutcome;

/* One call as made, in call order. Fields that do not apply to an entry point are 0 / NULL. */
typedef struct KestoCuFileEmuCall {
  KestoCuFileEmuEntry entry;
  int fd;              /* HANDLE_REGISTER: the descriptor in the record; READ/WRITE/HANDLE_DEREGISTER: the
                          handle's descriptor, or -1 for an unknown handle */
  void* handle;        /* HANDLE_REGISTER: the handle issued (NULL on failure); others: the handle passed */
  const void* dev_ptr; /* BUF_REGISTER / BUF_DEREGISTER / READ / WRITE: device address passed */
  size_t size;         /* BUF_REGISTER: length; READ / WRITE: byte count asked */
  int64_t file_offset; /* READ / WRITE: file offset */
  int64_t result;      /* status calls: the err code returned (0 = success); READ / WRITE: the ssize_t returned */
} KestoCuFileEmuCall;

/* Clears the call log and every injection (scripts, defaults, registration failures, open error, pending holds) and
 * lets held calls go on, but keeps the handles and buffers currently registered. */
void kesto_cufile_emu_reset(void);

/* cuFileDriverOpen returns `err` (0 = succeed) from now on; overrides KESTO_CUFILE_EMU_DRIVER_OPEN_ERR. */
void kesto_cufile_emu_set_driver_open_error(int err);

/* The k-th following cuFileHandleRegister call (k = 1: the next) fails with `err` and issues no handle; k = 0
 * cancels. A new call replaces a pending one. */
void kesto_cufile_emu_fail_handle_register(unsigned k, int err);

/* While `err` is non-zero, every cuFileBufRegister fails with it and registers nothing; 0 restores. */
void kesto_cufile_emu_refuse_buf_register(int err);

/* Outcome of every READ (or WRITE) call that has no script entry of its own; FULL after a reset. */
void kesto_cufile_emu_set_default_outcome(KestoCuFileEmuEntry read_or_write, KestoCuFileEmuOutcome outcome);

/* Outcome of the n-th READ (or WRITE) call counted from the last reset (n = 1: the first). Calls are numbered
 * in the order they reach the emulator, across all threads. */
void kesto_cufile_emu_script_outcome(KestoCuFileEmuEntry read_or_write, unsigned n, KestoCuFileEmuOutcome outcome);

/* The next n READ calls to arrive (n = 0 cancels; a new call replaces a pending count) are held: each is numbered
 * (as for kesto_cufile_emu_script_outcome) and then waits, before any check, outcome or transfer, until the next
 * kesto_cufile_emu_release_reads() or reset. A held call is logged when it goes on. This lets a test have calls in
 * flight on several threads at a point it chooses. */
void kesto_cufile_emu_hold_reads(unsigned n);

/* Lets every READ call held right now go on. */
void kesto_cufile_emu_release_reads(void);

/* Blocks until at least n READ calls are held at the same time. */
void kesto_cufile_emu_wait_for_held_reads(size_t n);

/* Calls since the last reset, oldest first: writes up to `max` records to `out` (NULL allowed when max is 0) and
 * returns how many are held in all. At most 65536 are kept. */
size_t kesto_cufile_emu_call_log(KestoCuFileEmuCall* out, size_t max);

/* Handles and device buffers registered right now. */
size_t kesto_cufile_emu_live_handles(void);
size_t kesto_cufile_emu_live_buffers(void);

/* cuFileDriverOpen calls that succeeded, and cuFileDriverClose(_v2) calls, in the life of the process. */
unsigned kesto_cufile_emu_driver_opens(void);
unsigned kesto_cufile_emu_driver_closes(void);

/* cuFileRead and cuFileWrite calls, in the life of the process, whose device pointer lay inside a registered buffer
 * without being its base (not reset by kesto_cufile_emu_reset). */
uint64_t kesto_cufile_emu_interior_pointer_ios(void);

/* cuFile calls refused because they were made in a forked child of the process that opened the driver, in the life
 * of the process (not reset by kesto_cufile_emu_reset; a child inherits its parent's count). */
uint64_t kesto_cufile_emu_forked_child_calls(void);

typedef void (*kesto_cufile_emu_reset_fn)(void);
typedef void (*kesto_cufile_emu_set_driver_open_error_fn)(int);
typedef void (*kesto_cufile_emu_fail_handle_register_fn)(unsigned, int);
typedef void (*kesto_cufile_emu_refuse_buf_register_fn)(int);
typedef void (*kesto_cufile_emu_set_default_outcome_fn)(KestoCuFileEmuEntry, KestoCuFileEmuOutcome);
typedef void (*kesto_cufile_emu_script_outcome_fn)(KestoCuFileEmuEntry, unsigned, KestoCuFileEmuOutcome);
typedef void (*kesto_cufile_emu_hold_reads_fn)(unsigned);
typedef void (*kesto_cufile_emu_release_reads_fn)(void);
typedef void (*kesto_cufile_emu_wait_for_held_reads_fn)(size_t);
typedef size_t (*kesto_cufile_emu_call_log_fn)(KestoCuFileEmuCall*, size_t);
typedef size_t (*kesto_cufile_emu_count_fn)(void);
typedef unsigned (*kesto_cufile_emu_driver_count_fn)(void);
typedef uint64_t (*kesto_cufile_emu_interior_pointer_ios_fn)(void);
typedef uint64_t (*kesto_cufile_emu_forked_child_calls_fn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KESTO_CUFILE_EMU_CONTROL_H */
