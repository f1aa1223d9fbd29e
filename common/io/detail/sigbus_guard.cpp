#include "common/io/detail/sigbus_guard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace rtio::detail {
namespace {

// One armed run() of a thread; it lives in that run()'s frame.
struct ArmedRange {
  uintptr_t begin;
  uintptr_t end;
  ArmedRange* outer;
  sigjmp_buf env;
};

// The innermost armed run() of this thread, or nullptr. Initial-exec, so that the handler reads
// it without __tls_get_addr, which may allocate on a thread's first touch.
__attribute__((tls_model("initial-exec"))) thread_local ArmedRange* t_armed = nullptr;

// The disposition ours replaced. Written once before ours goes in; the flag hands it to the
// handler on other threads (and tells ThreadSanitizer so).
struct sigaction g_previous;
std::atomic<bool> g_previous_ready{false};

// A SIGBUS the kernel raised for an access; a sent one (kill, raise, sigqueue) has si_code <= 0.
bool raised_by_fault(const siginfo_t* info) { return info->si_code > 0; }

// Ends the process as the default action would: a fault repeats when the handler returns and
// then meets the default; a sent signal is sent again and arrives when the handler returns.
void die_by_default(int sig, const siginfo_t* info) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  if (!raised_by_fault(info)) ::raise(sig);
}

// Hands a SIGBUS that is not ours to the disposition we replaced, as if we were not there.
void pass_on(int sig, siginfo_t* info, void* ucontext) {
  if (!g_previous_ready.load(std::memory_order_acquire)) return die_by_default(sig, info);
  const struct sigaction& previous = g_previous;
  if (previous.sa_handler == SIG_IGN) {
    if (raised_by_fault(info)) die_by_default(sig, info);
    return;
  }
  if (previous.sa_handler == SIG_DFL) return die_by_default(sig, info);
  if ((previous.sa_flags & SA_SIGINFO) != 0) return previous.sa_sigaction(sig, info, ucontext);
  previous.sa_handler(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* ucontext) {
  ArmedRange* const armed = t_armed;
  if (armed != nullptr && raised_by_fault(info)) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    // The saved mask (SIGBUS unblocked) comes back with the jump.
    if (address >= armed->begin && address < armed->end) siglongjmp(armed->env, 1);
  }
  const int saved_errno = errno;
  pass_on(sig, info, ucontext);
  errno = saved_errno;
}

bool install_handler() {
  if (::sigaction(SIGBUS, nullptr, &g_previous) != 0) return false;
  g_previous_ready.store(true, std::memory_order_release);
  struct sigaction ours = {};
  ours.sa_sigaction = on_sigbus;
  // SA_ONSTACK: a host that runs its handlers on an alternate stack (a Go runtime demands it)
  // gets them run there when we pass a signal on. The previous handler's mask is ours, so that
  // it runs with the signals blocked that it asked for.
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | (g_previous.sa_flags & SA_RESTART);
  ours.sa_mask = g_previous.sa_mask;
  if (::sigaction(SIGBUS, &ours, nullptr) != 0) return false;
  // A sanitizer that keeps SIGBUS to itself reports success and installs nothing.
  struct sigaction now = {};
  return ::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == on_sigbus;
}

bool handler_installed() {
  static const bool installed = install_handler();
  return installed;
}

// Unblocks SIGBUS on this thread for one run() and puts the thread's mask back afterwards.
class SigbusUnblocked {
 public:
  SigbusUnblocked() {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    restore_ =
        ::pthread_sigmask(SIG_UNBLOCK, &bus, &before_) == 0 && sigismember(&before_, SIGBUS) == 1;
  }
  ~SigbusUnblocked() {
    if (restore_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigbusUnblocked(const SigbusUnblocked&) = delete;
  SigbusUnblocked& operator=(const SigbusUnblocked&) = delete;

 private:
  sigset_t before_;
  bool restore_ = false;
};

// The jump lands here. Everything in this frame is trivial, and it is armed only between the
// two fences, so the handler never sees a half-written record.
bool run_armed(const void* begin, size_t length, SigbusGuard::Body body, void* context) {
  ArmedRange armed;
  armed.begin = reinterpret_cast<uintptr_t>(begin);
  armed.end = armed.begin + length;
  armed.outer = t_armed;
  if (sigsetjmp(armed.env, 1) != 0) {
    t_armed = armed.outer;
    return false;
  }
  t_armed = &armed;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  body(context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_armed = armed.outer;
  return true;
}

}  // namespace

bool SigbusGuard::run(const void* begin, size_t length, Body body, void* context) {
  if (!handler_installed()) {
    body(context);
    return true;
  }
  const SigbusUnblocked unblocked;
  return run_armed(begin, length, body, context);
}

}  // namespace rtio::detail
