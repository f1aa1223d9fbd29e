#pragma once

// The fault layer linked into a test program (kesto_link_faults, kesto_link_no_odirect), one of
// its modes put in force for one scope.

#include <kesto_faults.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kesto_test {

// The counting mode. While alive, the calls named in `ops` (comma-separated, or "any") on files
// under `dir` are counted, and the `nth` of them (1-based; 0: none) fails with `error` or, with
// KESTO_FAULTS_KILL, kills the process. Afterwards nothing counts.
class ScopedFaults {
 public:
  ScopedFaults(const std::string& dir, const char* ops, unsigned long nth = 0, int error = EIO,
               KestoFaultsAction action = KESTO_FAULTS_FAIL) {
    if (kesto_faults_configure(dir.c_str(), ops, nth, action, error) != 0) {
      throw std::invalid_argument(std::string("the fault layer refuses the calls \"") + ops + "\"");
    }
  }
  ~ScopedFaults() { kesto_faults_reset(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;

  // The calls counted so far.
  unsigned long count() const { return kesto_faults_count(); }
};

// The no-O_DIRECT mode. While alive, opens with O_DIRECT of files under `dir` fail with EINVAL,
// whatever KESTO_NO_ODIRECT_DIR says; afterwards the mode follows that variable again.
class ScopedODirectRefusal {
 public:
  explicit ScopedODirectRefusal(const std::string& dir) {
    if (kesto_faults_refuse_odirect(dir.c_str()) != 0) {
      throw std::invalid_argument("the fault layer refuses the directory \"" + dir + "\"");
    }
  }
  ~ScopedODirectRefusal() { kesto_faults_refuse_odirect(nullptr); }
  ScopedODirectRefusal(const ScopedODirectRefusal&) = delete;
  ScopedODirectRefusal& operator=(const ScopedODirectRefusal&) = delete;
};

}  // namespace kesto_test
