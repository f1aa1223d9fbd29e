#pragma once

// The emulated cuFile's controls, reached through dlopen/dlsym of the library the code under test loaded: tests
// never link libcufile.so.1, which would load it into every process.

#include <dlfcn.h>
#include <kesto_cufile_emu_control.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace kesto_test {

class CuFileEmu {
 public:
  // The library the process has already loaded; throws when none is.
  CuFileEmu() : CuFileEmu(RTLD_NOW | RTLD_NOLOAD) {}

  // Loads the library by its name (found through LD_LIBRARY_PATH) when it is not loaded yet.
  static CuFileEmu load() { return CuFileEmu(RTLD_NOW); }

  ~CuFileEmu() {
    if (library_ != nullptr) ::dlclose(library_);
  }
  CuFileEmu(CuFileEmu&& other) noexcept : library_(std::exchange(other.library_, nullptr)), fn_(other.fn_) {}
  CuFileEmu(const CuFileEmu&) = delete;
  CuFileEmu& operator=(const CuFileEmu&) = delete;
  CuFileEmu& operator=(CuFileEmu&&) = delete;

  // The library's handle, for resolving its cuFile entry points.
  void* library() const { return library_; }

  void reset() const { fn_.reset(); }
  void set_driver_open_error(int err) const { fn_.set_driver_open_error(err); }
  void fail_handle_register(unsigned k, int err) const { fn_.fail_handle_register(k, err); }
  void refuse_buf_register(int err) const { fn_.refuse_buf_register(err); }
  void set_default_outcome(KestoCuFileEmuEntry entry, KestoCuFileEmuOutcome outcome) const {
    fn_.set_default_outcome(entry, outcome);
  }
  void script_outcome(KestoCuFileEmuEntry entry, unsigned n, KestoCuFileEmuOutcome outcome) const {
    fn_.script_outcome(entry, n, outcome);
  }
  void hold_reads(unsigned n) const { fn_.hold_reads(n); }
  void release_reads() const { fn_.release_reads(); }
  void wait_for_held_reads(size_t n) const { fn_.wait_for_held_reads(n); }
  size_t live_handles() const { return fn_.live_handles(); }
  size_t live_buffers() const { return fn_.live_buffers(); }
  unsigned driver_opens() const { return fn_.driver_opens(); }
  unsigned driver_closes() const { return fn_.driver_closes(); }
  uint64_t interior_pointer_ios() const { return fn_.interior_pointer_ios(); }
  // Calls refused because they came from a forked child of the process that opened the driver.
  uint64_t forked_child_calls() const { return fn_.forked_child_calls(); }

  // Calls since the last reset, oldest first.
  std::vector<KestoCuFileEmuCall> calls() const {
    std::vector<KestoCuFileEmuCall> log(fn_.call_log(nullptr, 0));
    const size_t held = fn_.call_log(log.data(), log.size());
    if (held < log.size()) log.resize(held);
    return log;
  }

  // The entry points of calls(), in the same order.
  std::vector<KestoCuFileEmuEntry> entries() const {
    std::vector<KestoCuFileEmuEntry> kinds;
    for (const auto& call : calls()) kinds.push_back(call.entry);
    return kinds;
  }

 private:
  explicit CuFileEmu(int mode) : library_(::dlopen("libcufile.so.1", mode)) {
    if (library_ == nullptr) {
      const char* why = ::dlerror();
      throw std::runtime_error(std::string("the emulated cuFile libcufile.so.1 is not loaded: ") +
                               (why != nullptr ? why : "dlopen failed"));
    }
    try {
      resolve(fn_.reset, "kesto_cufile_emu_reset");
      resolve(fn_.set_driver_open_error, "kesto_cufile_emu_set_driver_open_error");
      resolve(fn_.fail_handle_register, "kesto_cufile_emu_fail_handle_register");
      resolve(fn_.refuse_buf_register, "kesto_cufile_emu_refuse_buf_register");
      resolve(fn_.set_default_outcome, "kesto_cufile_emu_set_default_outcome");
      resolve(fn_.script_outcome, "kesto_cufile_emu_script_outcome");
      resolve(fn_.hold_reads, "kesto_cufile_emu_hold_reads");
      resolve(fn_.release_reads, "kesto_cufile_emu_release_reads");
      resolve(fn_.wait_for_held_reads, "kesto_cufile_emu_wait_for_held_reads");
      resolve(fn_.call_log, "kesto_cufile_emu_call_log");
      resolve(fn_.live_handles, "kesto_cufile_emu_live_handles");
      resolve(fn_.live_buffers, "kesto_cufile_emu_live_buffers");
      resolve(fn_.driver_opens, "kesto_cufile_emu_driver_opens");
      resolve(fn_.driver_closes, "kesto_cufile_emu_driver_closes");
      resolve(fn_.interior_pointer_ios, "kesto_cufile_emu_interior_pointer_ios");
      resolve(fn_.forked_child_calls, "kesto_cufile_emu_forked_child_calls");
    } catch (...) {
      ::dlclose(library_);
      throw;
    }
  }
  template <typename Fn>
  void resolve(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(library_, name));
    if (fn == nullptr) throw std::runtime_error(std::string("libcufile.so.1 has no symbol ") + name);
  }

  struct Table {
    kesto_cufile_emu_reset_fn reset = nullptr;
    kesto_cufile_emu_set_driver_open_error_fn set_driver_open_error = nullptr;
    kesto_cufile_emu_fail_handle_register_fn fail_handle_register = nullptr;
    kesto_cufile_emu_refuse_buf_register_fn refuse_buf_register = nullptr;
    kesto_cufile_emu_set_default_outcome_fn set_default_outcome = nullptr;
    kesto_cufile_emu_script_outcome_fn script_outcome = nullptr;
    kesto_cufile_emu_hold_reads_fn hold_reads = nullptr;
    kesto_cufile_emu_release_reads_fn release_reads = nullptr;
    kesto_cufile_emu_wait_for_held_reads_fn wait_for_held_reads = nullptr;
    kesto_cufile_emu_call_log_fn call_log = nullptr;
    kesto_cufile_emu_count_fn live_handles = nullptr;
    kesto_cufile_emu_count_fn live_buffers = nullptr;
    kesto_cufile_emu_driver_count_fn driver_opens = nullptr;
    kesto_cufile_emu_driver_count_fn driver_closes = nullptr;
    kesto_cufile_emu_interior_pointer_ios_fn interior_pointer_ios = nullptr;
    kesto_cufile_emu_forked_child_calls_fn forked_child_calls = nullptr;
  };

  void* library_;
  Table fn_;
};

// A fixture for tests of code that calls cuFile. Besides the descriptor check, it fails the test
// when one of its cuFile transfers passed a pointer inside a registered buffer instead of the
// registration's base and a buffer offset: on a GPU machine such a transfer bypasses the
// registration and goes through cuFile's bounce buffers.
class CuFileIoTest : public NoDescriptorLeak {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    interior_at_start_ = interior_pointer_ios();
  }
  void TearDown() override {
    EXPECT_EQ(interior_pointer_ios(), interior_at_start_)
        << "a cuFile transfer passed a pointer inside a registered buffer, not its base";
    NoDescriptorLeak::TearDown();
  }

 private:
  // Since the process began; 0 while no emulated cuFile is loaded, since nothing can have gone
  // through one.
  static uint64_t interior_pointer_ios() {
    void* library = ::dlopen("libcufile.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return 0;
    const auto count = reinterpret_cast<kesto_cufile_emu_interior_pointer_ios_fn>(
        ::dlsym(library, "kesto_cufile_emu_interior_pointer_ios"));
    const uint64_t ios = count != nullptr ? count() : 0;
    ::dlclose(library);
    return ios;
  }

  uint64_t interior_at_start_ = 0;
};

}  // namespace kesto_test
