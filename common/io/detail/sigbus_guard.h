#pragma once

#include <cstddef>

namespace rtio::detail {

// Contains a SIGBUS raised by touching a memory-mapped file range to the thread that touched
// it, for the length of one call: a file that another process cuts short while we read its
// mapping makes that call fail instead of killing the process.
//
// One process-wide handler serves every thread. It is installed on the first run() and never
// removed, and it remembers the disposition it replaced. A SIGBUS that the kernel raised for an
// address inside the range that the faulting thread is guarding right now jumps back into that
// thread's run(). Every other SIGBUS goes where it would have gone without us: to the handler
// installed before ours (called with the same arguments, under our signal mask, which is that
// handler's own mask); with the default action it still kills the process by SIGBUS; when
// ignored, a sent SIGBUS stays ignored and a fault kills, as the kernel does for a fault that
// nobody handles.
//
// Caveats:
// - The jump abandons the body where it was: none of its frames is unwound. The body must hold
//   no object with a destructor, no lock and nothing it releases itself. A call into the CUDA
//   runtime is such a frame. The emulated runtime holds nothing while it copies; the real
//   runtime's code that reads pageable host memory is NVIDIA's, and leaving it by a jump, as
//   other libraries that copy from file mappings do, may leave state of that runtime behind (a
//   lock held, a staging buffer in use) that a later call meets.
// - A host that installs its own SIGBUS handler after our first run() must pass on the signals
//   it does not want, as is usual when replacing a handler; one that does not, turns the guard
//   off. A handler installed at the same moment as ours, from another thread, may be lost.
// - The handler before ours is called from ours: flags of its own that act on delivery
//   (SA_RESETHAND, SA_NODEFER) are not reproduced.
// - Under a sanitizer that keeps SIGBUS to itself (handle_sigbus=2 of ASan or TSan) our
//   handler is never installed; run() then calls the body unguarded. With the sanitizers'
//   default, ours goes in front of theirs and passes them what is not ours.
// - The record of the active range lives in initial-exec thread-local storage, so that the
//   handler reaches it without a call that may allocate. A program that dlopen()s the library
//   needs the few bytes of static TLS that glibc keeps spare for this.
class SigbusGuard {
 public:
  // The work done under the guard. noexcept, because an exception would leave run() with the
  // range still armed.
  using Body = void (*)(void* context) noexcept;

  // Runs body(context) on the calling thread while a SIGBUS at an address in
  // [begin, begin + length) is caught. SIGBUS is unblocked on this thread for the call (a fault
  // with the signal blocked would kill) and the thread's signal mask is as before afterwards.
  // Returns true when the body ran to its end, false when such a SIGBUS cut it short; the body
  // is then abandoned where it was, and the thread may run() again at once. A run() inside a
  // body guards only its own range until it returns.
  static bool run(const void* begin, size_t length, Body body, void* context);
};

}  // namespace rtio::detail
