#pragma once

// The fault-injecting interposer linked into a test program (kesto_link_faults), configured for
// one scope.

#include <kesto_faults.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kesto_test {

// While alive, the calls named in `ops` (comma-separated, or "any") on files under `dir` are
// counted, and the `nth` of them (1-based; 0: none) fails with `error` or, with
// KESTO_FAULTS_KILL, kills the process. Afterwards nothing counts.
class ScopedFaults {
 public:
  ScopedFaults(const std::string& dir, const char* ops, unsigned long nth = 0, int error = EIO,
               KestoFaultsAction action = KESTO_FAULTS_FAIL) {
    if (kesto_faults_configure(dir.c_str(), ops, nth, action, error) != 0) {
      throw std::invalid_argument(std::string("the interposer refuses the calls \"") + ops + "\"");
    }
  }
  ~ScopedFaults() { kesto_faults_reset(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;

  // The calls counted so far.
  unsigned long count() const { return kesto_faults_count(); }
};

}  // namespace kesto_test
