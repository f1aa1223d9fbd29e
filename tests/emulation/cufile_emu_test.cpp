// Tests of the emulated cuFile. The GDS transport's tests trust it to refuse what the real library refuses and to
// report every call it saw, so a lax check or a missing log entry here would hide faults there. The library is
// loaded by name, as the code under test loads it, from the directory ctest puts on LD_LIBRARY_PATH.
#include <cuda_runtime_api.h>
#include <dlfcn.h>
#include <kesto_cuda_emu_control.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/io/cufile_decls.h"
#include "support/cufile_emu.h"
#include "support/run_process.h"
#include "support/test_support.h"

namespace {

using kesto_test::CuFileEmu;
using kesto_test::DeviceBuffer;
using kesto_test::TempDir;

// cuFile's published layout and entry points, declared once for the library and the emulator alike.
using rtio::CUfileDescr_t;
using rtio::CUfileError_t;
using rtio::CUfileHandle_t;

constexpr int32_t kNotInitialised = 5001;
constexpr int32_t kCudaDriverError = 5011;
constexpr int32_t kContextMismatch = 5015;
constexpr int32_t kInvalidValue = 5022;
constexpr int32_t kAlreadyRegistered = 5023;
constexpr int32_t kNotRegistered = 5027;
constexpr int32_t kInternal = 5030;

// cuFile's DMA does not wait for the work queued on the CUDA stream: a program finishes that work (here the uploads
// that fill the buffers) before a transfer, and so does each test.
void finish_queued_work() { ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess); }

// The eight entry points of one loaded library.
struct CuFile {
  explicit CuFile(void* library) {
    resolve(library, driver_open, "cuFileDriverOpen");
    resolve(library, driver_close, "cuFileDriverClose");
    resolve(library, driver_close_v2, "cuFileDriverClose_v2");
    resolve(library, handle_register, "cuFileHandleRegister");
    resolve(library, handle_deregister, "cuFileHandleDeregister");
    resolve(library, buf_register, "cuFileBufRegister");
    resolve(library, buf_deregister, "cuFileBufDeregister");
    resolve(library, read, "cuFileRead");
    resolve(library, write, "cuFileWrite");
  }
  template <typename Fn>
  static void resolve(void* library, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
    if (fn == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
  }

  // Named only in decltype: the test must never link cuFile's symbols, only resolve them.
  decltype(&rtio::cuFileDriverOpen) driver_open = nullptr;
  decltype(&rtio::cuFileDriverClose) driver_close = nullptr;
  decltype(&rtio::cuFileDriverClose) driver_close_v2 = nullptr;
  decltype(&rtio::cuFileHandleRegister) handle_register = nullptr;
  decltype(&rtio::cuFileHandleDeregister) handle_deregister = nullptr;
  decltype(&rtio::cuFileBufRegister) buf_register = nullptr;
  decltype(&rtio::cuFileBufDeregister) buf_deregister = nullptr;
  decltype(&rtio::cuFileRead) read = nullptr;
  decltype(&rtio::cuFileWrite) write = nullptr;
};

// Owns a descriptor the test opened.
class Fd {
 public:
  Fd(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sets an environment variable for one test, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

CUfileDescr_t descr_of(int fd) {
  CUfileDescr_t descr{};
  descr.type = rtio::CU_FILE_HANDLE_TYPE_OPAQUE_FD;
  descr.handle.fd = fd;
  return descr;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                              bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Probes may point outside every object, so offsets go through integers.
const void* shifted(const void* base, std::ptrdiff_t offset) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset));
}

// A fresh emulator with the driver open and a file of random bytes, opened with O_DIRECT.
class CuFileEmuTest : public kesto_test::NoDescriptorLeak {
 protected:
  static constexpr size_t kFileSize = 10000;

  void SetUp() override {
    NoDescriptorLeak::SetUp();
    emu_.reset();
    // The driver opens only once the process has made a CUDA runtime call.
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
    ASSERT_EQ(api_.driver_open().err, 0);
    kesto_test::write_file(path_, contents_);
  }
  void TearDown() override {
    api_.driver_close();
    kesto_cuda_emu_set_device_count(1);
    NoDescriptorLeak::TearDown();
  }

  // Registers `fd`, failing the test when that is refused.
  CUfileHandle_t register_fd(int fd) {
    CUfileDescr_t descr = descr_of(fd);
    CUfileHandle_t handle = nullptr;
    const CUfileError_t status = api_.handle_register(&handle, &descr);
    EXPECT_EQ(status.err, 0);
    EXPECT_EQ(status.cu_err, 0);
    EXPECT_NE(handle, nullptr);
    return handle;
  }

  CuFileEmu emu_ = CuFileEmu::load();
  CuFile api_{emu_.library()};
  TempDir dir_;
  std::string path_ = dir_.file("data.bin");
  std::vector<uint8_t> contents_ = kesto_test::random_bytes(kFileSize);
};

TEST_F(CuFileEmuTest, MovesBytesAtUnalignedOffsetsThroughAnODirectDescriptor) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  EXPECT_EQ(emu_.live_handles(), 1u);
  DeviceBuffer device(8192, std::vector<uint8_t>(8192, 0xEE));
  finish_queued_work();

  ASSERT_EQ(api_.read(handle, device.get(), 5000, 123, 7), 5000);
  auto expected = std::vector<uint8_t>(8192, 0xEE);
  std::copy(contents_.begin() + 123, contents_.begin() + 5123, expected.begin() + 7);
  EXPECT_EQ(device.download(), expected);

  // A read is short only at the end of the file, and empty at or past it.
  EXPECT_EQ(api_.read(handle, device.get(), 4096, kFileSize - 1000, 0), 1000);
  EXPECT_EQ(slice(device.download(), 0, 1000), slice(contents_, kFileSize - 1000, 1000));
  EXPECT_EQ(api_.read(handle, device.get(), 4096, kFileSize, 0), 0);
  EXPECT_EQ(api_.read(handle, device.get(), 4096, 2 * kFileSize, 0), 0);

  const auto fresh = kesto_test::random_bytes(3001, 7);
  device.upload(std::vector<uint8_t>(11, 0));
  DeviceBuffer source(4096);
  ASSERT_EQ(cudaMemcpy(source.bytes() + 11, fresh.data(), fresh.size(), cudaMemcpyHostToDevice), cudaSuccess);
  finish_queued_work();
  ASSERT_EQ(api_.write(handle, source.get(), fresh.size(), 4097, 11), 3001);
  std::copy(fresh.begin(), fresh.end(), contents_.begin() + 4097);
  EXPECT_EQ(kesto_test::read_file(path_), contents_);

  api_.handle_deregister(handle);
  EXPECT_EQ(emu_.live_handles(), 0u);
  EXPECT_NE(::fcntl(fd.get(), F_GETFL), -1) << "deregistration closed the caller's descriptor";
}

TEST_F(CuFileEmuTest, WritesThroughAReadOnlyDescriptorFailWithEbadf) {
  const Fd fd(path_, O_RDONLY | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096);
  errno = 0;
  EXPECT_EQ(api_.write(handle, device.get(), 100, 0, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kesto_test::read_file(path_), contents_);
  api_.handle_deregister(handle);
}

// cuFile writes inside the file as it is and never extends it, so a writer makes the file long
// enough first: a range that runs past the end moves nothing, one that ends at it is written.
TEST_F(CuFileEmuTest, WritesOnlyInsideTheFileAsItIs) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096, std::vector<uint8_t>(4096, 0x33));
  finish_queued_work();
  struct Case {
    const char* name;
    off_t offset;
    size_t size;
    ssize_t result;
  };
  const Case cases[] = {
      {"ending_at_the_end", static_cast<off_t>(kFileSize - 100), 100, 100},
      {"one_byte_past_the_end", static_cast<off_t>(kFileSize - 100), 101, -1},
      {"starting_at_the_end", static_cast<off_t>(kFileSize), 1, -1},
      {"starting_past_the_end", static_cast<off_t>(2 * kFileSize), 10, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kesto_test::write_file(path_, contents_);
    errno = 0;
    EXPECT_EQ(api_.write(handle, device.get(), c.size, c.offset, 0), c.result);
    auto expected = contents_;
    if (c.result > 0) {
      std::fill_n(expected.begin() + c.offset, c.size, 0x33);
    } else {
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(kesto_test::read_file(path_), expected);
  }
  api_.handle_deregister(handle);
}

// KESTO_CUFILE_EMU_LOST_WRITES: a write passes its checks and reports every byte, and none
// reaches the file.
TEST_F(CuFileEmuTest, LostWritesReportEveryByteAndMoveNone) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096, std::vector<uint8_t>(4096, 0x44));
  finish_queued_work();
  {
    const kesto_test::ScopedEnv lost("KESTO_CUFILE_EMU_LOST_WRITES", "1");
    EXPECT_EQ(api_.write(handle, device.get(), 1000, 10, 0), 1000);
    EXPECT_EQ(kesto_test::read_file(path_), contents_);
    EXPECT_EQ(api_.write(handle, device.get(), 1000, kFileSize, 0), -1) << "the checks come first";
  }
  EXPECT_EQ(api_.write(handle, device.get(), 1000, 10, 0), 1000);
  EXPECT_NE(kesto_test::read_file(path_), contents_);
  api_.handle_deregister(handle);
}

TEST_F(CuFileEmuTest, RefusesRecordsItCannotServe) {
  const Fd buffered(path_, O_RDWR);
  const Fd direct(path_, O_RDWR | O_DIRECT);
  int closed_fd = ::dup(direct.get());
  ::close(closed_fd);
  struct Case {
    const char* what;
    bool null_out;
    bool null_descr;
    int32_t type;
    int fd;
  };
  const Case cases[] = {
      {"descriptor without O_DIRECT", false, false, 1, buffered.get()},
      {"closed descriptor", false, false, 1, closed_fd},
      {"handle type other than a descriptor", false, false, 2, direct.get()},
      {"no record", false, true, 1, direct.get()},
      {"no place for the handle", true, false, 1, direct.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu_.reset();
    CUfileDescr_t descr = descr_of(c.fd);
    descr.type = static_cast<rtio::CUfileFileHandleType>(c.type);
    CUfileHandle_t handle = reinterpret_cast<CUfileHandle_t>(0x1);
    const CUfileError_t status = api_.handle_register(c.null_out ? nullptr : &handle, c.null_descr ? nullptr : &descr);
    EXPECT_EQ(status.err, kInternal);
    if (!c.null_out) {
      EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(emu_.live_handles(), 0u);
    const auto calls = emu_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, KESTO_CUFILE_EMU_HANDLE_REGISTER);
    EXPECT_EQ(calls[0].handle, nullptr);
    EXPECT_EQ(calls[0].result, kInternal);
  }
}

TEST_F(CuFileEmuTest, ChecksHandleOffsetsAndDeviceRangeBeforeMovingBytes) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096, std::vector<uint8_t>(4096, 0xEE));
  finish_queued_work();
  std::vector<uint8_t> host(4096);
  struct Case {
    const char* what;
    CUfileHandle_t handle;
    const void* dev;
    size_t size;
    off_t file_off;
    off_t buf_off;
    ssize_t result;
    int error;  // 0: errno not checked
  };
  const Case cases[] = {
      {"unknown handle", reinterpret_cast<CUfileHandle_t>(0x7), device.get(), 16, 0, 0, -kNotRegistered, 0},
      {"negative file offset", handle, device.get(), 16, -1, 0, -1, EINVAL},
      {"negative buffer offset", handle, device.get(), 16, 0, -1, -1, EINVAL},
      {"null device pointer", handle, nullptr, 16, 0, 0, -1, EFAULT},
      {"host pointer", handle, host.data(), 16, 0, 0, -1, EFAULT},
      {"range one byte past the allocation", handle, device.get(), 97, 0, 4000, -1, EFAULT},
      {"start past the allocation", handle, shifted(device.get(), 4096), 1, 0, 0, -1, EFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_EQ(api_.read(c.handle, const_cast<void*>(c.dev), c.size, c.file_off, c.buf_off), c.result);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    EXPECT_EQ(api_.write(c.handle, c.dev, c.size, c.file_off, c.buf_off), c.result);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(device.download(), std::vector<uint8_t>(4096, 0xEE));
  EXPECT_EQ(kesto_test::read_file(path_), contents_);
  // The last byte of the allocation is still inside it.
  EXPECT_EQ(api_.read(handle, device.get(), 96, 0, 4000), 96);
  api_.handle_deregister(handle);
}

TEST_F(CuFileEmuTest, ScriptedOutcomesReplaceTheTransferOfTheChosenCall) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  struct Case {
    KestoCuFileEmuOutcome outcome;
    ssize_t result;
    size_t moved;
    int error;
  };
  // 1001 bytes asked: half rounds up.
  const Case cases[] = {
      {KESTO_CUFILE_EMU_FULL, 1001, 1001, 0},
      {KESTO_CUFILE_EMU_HALF, 501, 501, 0},
      {KESTO_CUFILE_EMU_ZERO, 0, 0, 0},
      {KESTO_CUFILE_EMU_NEGATIVE, -1, 0, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "outcome " << c.outcome);
    emu_.reset();
    kesto_test::write_file(path_, contents_);
    emu_.script_outcome(KESTO_CUFILE_EMU_READ, 2, c.outcome);
    emu_.script_outcome(KESTO_CUFILE_EMU_WRITE, 2, c.outcome);
    DeviceBuffer device(2048);
    for (unsigned call = 1; call <= 3; ++call) {
      const bool scripted = call == 2;
      device.upload(std::vector<uint8_t>(2048, 0xEE));
      finish_queued_work();
      errno = 0;
      const ssize_t got = api_.read(handle, device.get(), 1001, 0, 0);
      EXPECT_EQ(got, scripted ? c.result : 1001) << "read " << call;
      if (scripted && c.error != 0) {
        EXPECT_EQ(errno, c.error);
      }
      if (scripted) {
        const auto bytes = device.download();
        EXPECT_EQ(slice(bytes, 0, c.moved), slice(contents_, 0, c.moved));
        EXPECT_EQ(slice(bytes, c.moved, 2048 - c.moved), std::vector<uint8_t>(2048 - c.moved, 0xEE));
      }
    }
    const std::vector<uint8_t> ones(1001, 0x11);
    for (unsigned call = 1; call <= 3; ++call) {
      const bool scripted = call == 2;
      device.upload(ones);
      finish_queued_work();
      kesto_test::write_file(path_, contents_);
      errno = 0;
      EXPECT_EQ(api_.write(handle, device.get(), 1001, 0, 0), scripted ? c.result : 1001) << "write " << call;
      if (scripted && c.error != 0) {
        EXPECT_EQ(errno, c.error);
      }
      auto expected = contents_;
      std::fill_n(expected.begin(), scripted ? c.moved : 1001, 0x11);
      EXPECT_EQ(kesto_test::read_file(path_), expected) << "write " << call;
    }
  }
  // A default outcome serves every call without a script entry; a reset restores FULL.
  DeviceBuffer device(2048);
  emu_.reset();
  emu_.set_default_outcome(KESTO_CUFILE_EMU_READ, KESTO_CUFILE_EMU_ZERO);
  emu_.script_outcome(KESTO_CUFILE_EMU_READ, 2, KESTO_CUFILE_EMU_HALF);
  EXPECT_EQ(api_.read(handle, device.get(), 100, 0, 0), 0);
  EXPECT_EQ(api_.read(handle, device.get(), 100, 0, 0), 50);
  EXPECT_EQ(api_.read(handle, device.get(), 100, 0, 0), 0);
  EXPECT_EQ(api_.write(handle, device.get(), 100, 0, 0), 100) << "the default of reads leaked into writes";
  emu_.reset();
  EXPECT_EQ(api_.read(handle, device.get(), 100, 0, 0), 100);
  EXPECT_EQ(api_.read(handle, device.get(), 100, 0, 0), 100);
  api_.handle_deregister(handle);
}

TEST_F(CuFileEmuTest, FailsTheChosenHandleRegistrationOnly) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  emu_.fail_handle_register(3, kCudaDriverError);
  std::vector<CUfileHandle_t> handles;
  for (int call = 1; call <= 4; ++call) {
    CUfileDescr_t descr = descr_of(fd.get());
    CUfileHandle_t handle = reinterpret_cast<CUfileHandle_t>(0x1);
    const CUfileError_t status = api_.handle_register(&handle, &descr);
    if (call == 3) {
      EXPECT_EQ(status.err, kCudaDriverError);
      EXPECT_EQ(handle, nullptr);
    } else {
      EXPECT_EQ(status.err, 0) << "call " << call;
      handles.push_back(handle);
    }
  }
  EXPECT_EQ(emu_.live_handles(), 3u);
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_NE(handles[1], handles[2]);
  EXPECT_NE(handles[0], handles[2]);
  // A cancelled injection fails nothing.
  emu_.fail_handle_register(1, kCudaDriverError);
  emu_.fail_handle_register(0, 0);
  handles.push_back(register_fd(fd.get()));
  for (CUfileHandle_t handle : handles) api_.handle_deregister(handle);
  EXPECT_EQ(emu_.live_handles(), 0u);
}

TEST_F(CuFileEmuTest, RegistersEachLiveDeviceBufferOnce) {
  DeviceBuffer device(4096);
  DeviceBuffer other(4096);
  std::vector<uint8_t> host(64);
  EXPECT_EQ(api_.buf_register(device.get(), 4096, 0).err, 0);
  EXPECT_EQ(api_.buf_register(device.get(), 4096, 0).err, kAlreadyRegistered) << "duplicate registration accepted";
  EXPECT_EQ(api_.buf_register(device.get(), 1024, 0).err, kAlreadyRegistered) << "the base again, shorter";
  EXPECT_EQ(api_.buf_register(other.bytes() + 1024, 1024, 0).err, 0) << "a range inside an allocation";
  EXPECT_EQ(emu_.live_buffers(), 2u);

  EXPECT_EQ(api_.buf_register(other.get(), 4097, 0).err, kInternal);
  EXPECT_EQ(api_.buf_register(other.get(), 0, 0).err, kInternal);
  EXPECT_EQ(api_.buf_register(nullptr, 16, 0).err, kInternal);
  EXPECT_EQ(api_.buf_register(host.data(), host.size(), 0).err, kInternal);
  emu_.refuse_buf_register(kCudaDriverError);
  EXPECT_EQ(api_.buf_register(other.get(), 16, 0).err, kCudaDriverError);
  emu_.refuse_buf_register(0);
  EXPECT_EQ(emu_.live_buffers(), 2u);

  EXPECT_EQ(api_.buf_deregister(other.get()).err, kInvalidValue) << "deregistered a base never registered";
  EXPECT_EQ(api_.buf_deregister(device.get()).err, 0);
  EXPECT_EQ(api_.buf_deregister(device.get()).err, kInvalidValue) << "deregistered twice";
  EXPECT_EQ(api_.buf_deregister(other.bytes() + 1024).err, 0);
  EXPECT_EQ(emu_.live_buffers(), 0u);
}

// cuFile's behaviour in a child forked after the driver was opened is undefined: the emulator refuses every call there,
// leaves the parent's driver, handles and buffers alone, and says so. The child reports the first check that failed
// as its exit status.
TEST_F(CuFileEmuTest, AForkedChildIsRefusedEveryCallAndClosesNothing) {
  const auto forked_child_calls = reinterpret_cast<kesto_cufile_emu_forked_child_calls_fn>(
      ::dlsym(emu_.library(), "kesto_cufile_emu_forked_child_calls"));
  ASSERT_NE(forked_child_calls, nullptr);
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096);
  ASSERT_EQ(api_.buf_register(device.get(), 4096, 0).err, 0);
  const std::string record = dir_.file("close.txt");
  const std::string errors = dir_.file("stderr.txt");
  const ScopedEnv record_env("KESTO_CUFILE_EMU_CLOSE_RECORD", record);
  const uint64_t refused_before = forked_child_calls();
  emu_.reset();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int err_fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err_fd < 0 || ::dup2(err_fd, STDERR_FILENO) < 0) ::_exit(100);
    CUfileDescr_t descr = descr_of(fd.get());
    CUfileHandle_t other = nullptr;
    int failed = 0;
    const auto check = [&failed](int number, bool ok) {
      if (!ok && failed == 0) failed = number;
    };
    check(1, api_.driver_open().err == kNotInitialised);
    check(2, api_.handle_register(&other, &descr).err == kNotInitialised && other == nullptr);
    check(3, api_.buf_register(device.bytes() + 1024, 1024, 0).err == kNotInitialised);
    check(4, api_.buf_deregister(device.get()).err == kNotInitialised);
    check(5, api_.read(handle, device.get(), 4096, 0, 0) == -kNotInitialised);
    check(6, api_.write(handle, device.get(), 4096, 0, 0) == -kNotInitialised);
    api_.handle_deregister(handle);
    check(7, api_.driver_close().err == kNotInitialised);
    check(8, api_.driver_close_v2().err == kNotInitialised);
    check(9, forked_child_calls() == refused_before + 9);
    check(10, emu_.live_handles() == 1 && emu_.live_buffers() == 1);
    ::_exit(failed);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "the number of the child's first failed check";

  EXPECT_EQ(
      kesto_test::read_file(record),
      kesto_test::bytes_of("cuFileDriverClose 5001 in a forked child\ncuFileDriverClose 5001 in a forked child\n"));
  const std::vector<uint8_t> printed = kesto_test::read_file(errors);
  const std::string text(printed.begin(), printed.end());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("forked child"), std::string::npos) << text;
  // The parent's driver, handle and buffer are untouched, and it was never refused.
  EXPECT_EQ(forked_child_calls(), refused_before);
  EXPECT_EQ(emu_.calls().size(), 0u) << "the child's calls reached the parent's log";
  EXPECT_EQ(emu_.live_handles(), 1u);
  EXPECT_EQ(emu_.live_buffers(), 1u);
  finish_queued_work();
  EXPECT_EQ(api_.read(handle, device.get(), 4096, 0, 0), 4096);
  EXPECT_EQ(api_.buf_deregister(device.get()).err, 0);
  api_.handle_deregister(handle);
  EXPECT_EQ(emu_.live_handles(), 0u);
}

TEST_F(CuFileEmuTest, LogsEveryCallInOrderWithItsFields) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  DeviceBuffer device(4096);
  emu_.reset();
  CUfileHandle_t handle = register_fd(fd.get());
  api_.buf_register(device.get(), 4096, 0);
  api_.read(handle, device.get(), 300, 17, 5);
  api_.write(handle, device.get(), 200, 9, 0);
  api_.read(handle, device.get(), 300, -4, 0);
  api_.buf_deregister(device.get());
  api_.handle_deregister(handle);
  api_.handle_deregister(handle);
  api_.driver_close();
  api_.driver_open();

  struct Expected {
    KestoCuFileEmuEntry entry;
    int fd;
    void* handle;
    const void* dev_ptr;
    size_t size;
    int64_t file_offset;
    int64_t result;
  };
  const Expected expected[] = {
      {KESTO_CUFILE_EMU_HANDLE_REGISTER, fd.get(), handle, nullptr, 0, 0, 0},
      {KESTO_CUFILE_EMU_BUF_REGISTER, 0, nullptr, device.get(), 4096, 0, 0},
      {KESTO_CUFILE_EMU_READ, fd.get(), handle, device.get(), 300, 17, 300},
      {KESTO_CUFILE_EMU_WRITE, fd.get(), handle, device.get(), 200, 9, 200},
      {KESTO_CUFILE_EMU_READ, fd.get(), handle, device.get(), 300, -4, -1},
      {KESTO_CUFILE_EMU_BUF_DEREGISTER, 0, nullptr, device.get(), 0, 0, 0},
      {KESTO_CUFILE_EMU_HANDLE_DEREGISTER, fd.get(), handle, nullptr, 0, 0, 0},
      {KESTO_CUFILE_EMU_HANDLE_DEREGISTER, -1, handle, nullptr, 0, 0, 0},
      {KESTO_CUFILE_EMU_DRIVER_CLOSE, 0, nullptr, nullptr, 0, 0, 0},
      {KESTO_CUFILE_EMU_DRIVER_OPEN, 0, nullptr, nullptr, 0, 0, 0},
  };
  const auto calls = emu_.calls();
  ASSERT_EQ(calls.size(), std::size(expected));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i);
    EXPECT_EQ(calls[i].entry, expected[i].entry);
    EXPECT_EQ(calls[i].fd, expected[i].fd);
    EXPECT_EQ(calls[i].handle, expected[i].handle);
    EXPECT_EQ(calls[i].dev_ptr, expected[i].dev_ptr);
    EXPECT_EQ(calls[i].size, expected[i].size);
    EXPECT_EQ(calls[i].file_offset, expected[i].file_offset);
    EXPECT_EQ(calls[i].result, expected[i].result);
  }
  std::vector<KestoCuFileEmuEntry> kinds;
  for (const auto& e : expected) kinds.push_back(e.entry);
  EXPECT_EQ(emu_.entries(), kinds);
  emu_.reset();
  EXPECT_TRUE(emu_.calls().empty());
}

TEST_F(CuFileEmuTest, RefusesEveryCallWhileTheDriverIsClosed) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096);
  const unsigned closes = emu_.driver_closes();
  ASSERT_EQ(api_.driver_close().err, 0);
  EXPECT_EQ(api_.driver_close_v2().err, kNotInitialised);
  EXPECT_EQ(emu_.driver_closes(), closes + 2);

  CUfileDescr_t descr = descr_of(fd.get());
  CUfileHandle_t second = nullptr;
  EXPECT_EQ(api_.handle_register(&second, &descr).err, kNotInitialised);
  EXPECT_EQ(api_.buf_register(device.get(), 4096, 0).err, kNotInitialised);
  EXPECT_EQ(api_.buf_deregister(device.get()).err, kNotInitialised);
  EXPECT_EQ(api_.read(handle, device.get(), 16, 0, 0), -kNotInitialised);
  EXPECT_EQ(api_.write(handle, device.get(), 16, 0, 0), -kNotInitialised);
  EXPECT_EQ(emu_.live_handles(), 1u);
  EXPECT_EQ(emu_.live_buffers(), 0u);

  const unsigned opens = emu_.driver_opens();
  ASSERT_EQ(api_.driver_open().err, 0);
  EXPECT_EQ(emu_.driver_opens(), opens + 1);
  EXPECT_EQ(api_.read(handle, device.get(), 16, 0, 0), 16);
  api_.handle_deregister(handle);
}

TEST_F(CuFileEmuTest, OpenFailsWithTheInjectedError) {
  api_.driver_close();
  const unsigned opens = emu_.driver_opens();
  {
    const ScopedEnv env("KESTO_CUFILE_EMU_DRIVER_OPEN_ERR", "5011");
    EXPECT_EQ(api_.driver_open().err, kCudaDriverError);
    DeviceBuffer device(64);
    EXPECT_EQ(api_.buf_register(device.get(), 64, 0).err, kNotInitialised) << "a failed open opened the driver";
    emu_.set_driver_open_error(0);
    EXPECT_EQ(api_.driver_open().err, 0) << "the control does not override the environment";
    emu_.set_driver_open_error(kInternal);
    EXPECT_EQ(api_.driver_open().err, kInternal);
    emu_.reset();
    EXPECT_EQ(api_.driver_open().err, kCudaDriverError) << "a reset kept the injected error";
  }
  EXPECT_EQ(api_.driver_open().err, 0);
  EXPECT_EQ(emu_.driver_opens(), opens + 2);
}

// Several threads, each through a handle of its own, read one file into disjoint parts of one device buffer; the
// scripted call is counted across all of them.
TEST_F(CuFileEmuTest, ServesConcurrentReadsThroughDistinctHandles) {
  constexpr int kThreads = 8;
  constexpr int kReadsEach = 50;
  constexpr size_t kChunk = kFileSize / kThreads;
  DeviceBuffer device(kFileSize, std::vector<uint8_t>(kFileSize, 0));
  finish_queued_work();
  emu_.script_outcome(KESTO_CUFILE_EMU_READ, 77, KESTO_CUFILE_EMU_ZERO);
  std::vector<std::unique_ptr<Fd>> fds;
  std::vector<CUfileHandle_t> handles;
  for (int t = 0; t < kThreads; ++t) {
    fds.push_back(std::make_unique<Fd>(path_, O_RDONLY | O_DIRECT));
    handles.push_back(register_fd(fds.back()->get()));
  }
  std::atomic<int> zero_reads{0};
  std::atomic<int> wrong_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread works on device memory only with a current context, which its first runtime call gives it.
      ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
      const off_t offset = static_cast<off_t>(t * kChunk);
      for (int i = 0; i < kReadsEach; ++i) {
        const ssize_t got = api_.read(handles[t], device.get(), kChunk, offset, offset);
        if (got == 0) {
          ++zero_reads;
        } else if (got != static_cast<ssize_t>(kChunk)) {
          ++wrong_reads;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(zero_reads.load(), 1);
  EXPECT_EQ(wrong_reads.load(), 0);
  EXPECT_EQ(device.download(), contents_);
  size_t reads = 0;
  for (const auto& call : emu_.calls()) reads += call.entry == KESTO_CUFILE_EMU_READ;
  EXPECT_EQ(reads, static_cast<size_t>(kThreads * kReadsEach));
  for (CUfileHandle_t handle : handles) api_.handle_deregister(handle);
  EXPECT_EQ(emu_.live_handles(), 0u);
}

// Held reads: numbered on arrival, waiting (and not yet logged) until released, while later reads pass; a reset lets
// them go as well. Tests of the parallel read rely on this to have reads in flight on several threads at once.
TEST_F(CuFileEmuTest, HeldReadsWaitForTheReleaseWhileLaterReadsPass) {
  const Fd fd(path_, O_RDONLY | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(kFileSize, std::vector<uint8_t>(kFileSize, 0));
  finish_queued_work();
  const auto read_count = [this] {
    size_t reads = 0;
    for (const auto& call : emu_.calls()) reads += call.entry == KESTO_CUFILE_EMU_READ;
    return reads;
  };
  for (const bool by_reset : {false, true}) {
    SCOPED_TRACE(by_reset ? "let go by a reset" : "let go by the release");
    emu_.reset();
    emu_.script_outcome(KESTO_CUFILE_EMU_READ, 3, KESTO_CUFILE_EMU_ZERO);
    emu_.hold_reads(2);
    std::atomic<ssize_t> got[2] = {{-100}, {-100}};
    std::vector<std::thread> held;
    for (int t = 0; t < 2; ++t) {
      held.emplace_back([&, t] {
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        const off_t offset = static_cast<off_t>(t * 1000);
        got[t] = api_.read(handle, device.get(), 1000, offset, offset);
      });
    }
    emu_.wait_for_held_reads(2);
    EXPECT_EQ(read_count(), 0u) << "a held read was logged before it went on";
    // The third read to arrive is not held, and carries the third number.
    EXPECT_EQ(api_.read(handle, device.get(), 1000, 5000, 5000), 0);
    EXPECT_EQ(read_count(), 1u);
    EXPECT_EQ(got[0].load(), -100);
    EXPECT_EQ(got[1].load(), -100);
    by_reset ? emu_.reset() : emu_.release_reads();
    for (auto& thread : held) thread.join();
    EXPECT_EQ(got[0].load(), 1000);
    EXPECT_EQ(got[1].load(), 1000);
    EXPECT_EQ(slice(device.download(), 0, 2000), slice(contents_, 0, 2000));
    EXPECT_EQ(api_.read(handle, device.get(), 10, 0, 0), 10) << "a fourth read was held";
  }
  api_.handle_deregister(handle);
}

// A transfer without a current context, or into memory of another device than the current one, is refused before a
// byte moves; the same transfer goes through once the thread has the right device current.
struct ContextCase {
  const char* name;
  int devices;
  int buffer_device;
  bool fresh_thread;  // the transfer comes from a thread that has made no runtime call
  int thread_device;  // else the device current on the transferring thread
  int32_t refusal;
};

class CuFileEmuContext : public CuFileEmuTest, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(CuFileEmuContext, RefusesTransfersWithoutTheBuffersContext) {
  const ContextCase& c = GetParam();
  ASSERT_EQ(kesto_cuda_emu_set_device_count(c.devices), 0);
  ASSERT_EQ(cudaSetDevice(c.buffer_device), cudaSuccess);
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096, std::vector<uint8_t>(4096, 0xEE));
  finish_queued_work();
  auto attempt = [&](bool with_context) {
    std::thread transfer([&] {
      if (with_context || !c.fresh_thread) {
        ASSERT_EQ(cudaSetDevice(with_context ? c.buffer_device : c.thread_device), cudaSuccess);
      }
      const ssize_t expected = with_context ? 100 : -c.refusal;
      EXPECT_EQ(api_.read(handle, device.get(), 100, 0, 0), expected);
      EXPECT_EQ(api_.write(handle, device.get(), 100, 200, 0), expected);
      const CUfileError_t registered = api_.buf_register(device.get(), 4096, 0);
      EXPECT_EQ(registered.err, with_context ? 0 : c.refusal);
      if (registered.err == 0) {
        EXPECT_EQ(api_.buf_deregister(device.get()).err, 0);
      }
    });
    transfer.join();
  };
  attempt(false);
  EXPECT_EQ(device.download(), std::vector<uint8_t>(4096, 0xEE)) << "a refused read moved bytes";
  EXPECT_EQ(kesto_test::read_file(path_), contents_) << "a refused write moved bytes";
  EXPECT_EQ(emu_.live_buffers(), 0u);
  attempt(true);
  EXPECT_EQ(slice(device.download(), 0, 100), slice(contents_, 0, 100));
  api_.handle_deregister(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, CuFileEmuContext,
    ::testing::Values(ContextCase{"thread_without_runtime_call", 1, 0, true, -1, kCudaDriverError},
                      ContextCase{"device_1_memory_from_device_0", 2, 1, false, 0, kContextMismatch},
                      ContextCase{"device_0_memory_from_device_1", 2, 0, false, 1, kContextMismatch}),
    [](const auto& info) { return std::string(info.param.name); });

// Registrations are found by their base. A transfer that passes the base stays inside the registration; one that
// passes a pointer inside a registration works (through bounce buffers, on a GPU machine) and is counted, so that the
// library's tests can demand that none happens; unregistered memory is neither.
struct RegistrationCase {
  const char* name;
  size_t passed;  // offset from the allocation's base of the pointer passed
  off_t buf_off;
  size_t size;
  ssize_t result;     // of a read and a write alike
  uint64_t interior;  // counted per transfer
};

class CuFileEmuRegistration : public CuFileEmuTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(CuFileEmuRegistration, BaseAndOffsetMustStayInside) {
  const RegistrationCase& c = GetParam();
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(8192, std::vector<uint8_t>(8192, 0xEE));
  finish_queued_work();
  // Registered: [0, 4096) by its base, and [6144, 7168) by a base of its own inside the allocation.
  ASSERT_EQ(api_.buf_register(device.get(), 4096, 0).err, 0);
  ASSERT_EQ(api_.buf_register(device.bytes() + 6144, 1024, 0).err, 0);
  const uint64_t interior_before = emu_.interior_pointer_ios();
  void* passed = device.bytes() + c.passed;
  EXPECT_EQ(api_.read(handle, passed, c.size, 0, c.buf_off), c.result);
  EXPECT_EQ(api_.write(handle, passed, c.size, 0, c.buf_off), c.result);
  EXPECT_EQ(emu_.interior_pointer_ios() - interior_before, 2 * c.interior) << "a read and a write";
  if (c.result < 0) {
    EXPECT_EQ(device.download(), std::vector<uint8_t>(8192, 0xEE)) << "a refused read moved bytes";
    EXPECT_EQ(kesto_test::read_file(path_), contents_) << "a refused write moved bytes";
  }
  EXPECT_EQ(api_.buf_deregister(device.get()).err, 0);
  EXPECT_EQ(api_.buf_deregister(device.bytes() + 6144).err, 0);
  api_.handle_deregister(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, CuFileEmuRegistration,
    ::testing::Values(RegistrationCase{"base_inside", 0, 1000, 3000, 3000, 0},
                      RegistrationCase{"base_up_to_the_end", 0, 4000, 96, 96, 0},
                      RegistrationCase{"base_one_byte_past_the_end", 0, 4000, 97, -kInvalidValue, 0},
                      RegistrationCase{"base_offset_past_the_end", 0, 4097, 1, -kInvalidValue, 0},
                      RegistrationCase{"inner_registration_base", 6144, 24, 1000, 1000, 0},
                      RegistrationCase{"interior_pointer", 1024, 0, 1000, 1000, 1},
                      RegistrationCase{"interior_pointer_of_the_inner_registration", 6400, 0, 100, 100, 1},
                      RegistrationCase{"unregistered_memory", 4096, 0, 1000, 1000, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// cuFile's DMA is not ordered with the CUDA stream: what it reads or writes ignores device work still queued, which
// lands afterwards. This is the hazard a program must synchronise against before a transfer.
TEST_F(CuFileEmuTest, MovesBytesWithoutWaitingForQueuedWork) {
  const Fd fd(path_, O_RDWR | O_DIRECT);
  CUfileHandle_t handle = register_fd(fd.get());
  DeviceBuffer device(4096, std::vector<uint8_t>(4096, 0x11));
  finish_queued_work();
  ASSERT_EQ(cudaMemset(device.get(), 0x22, 4096), cudaSuccess);
  ASSERT_EQ(api_.write(handle, device.get(), 1000, 0, 0), 1000);
  EXPECT_EQ(slice(kesto_test::read_file(path_), 0, 1000), std::vector<uint8_t>(1000, 0x11))
      << "the write waited for the queued memset";
  ASSERT_EQ(api_.read(handle, device.get(), 1000, 2000, 0), 1000);
  EXPECT_EQ(device.download(), std::vector<uint8_t>(4096, 0x22)) << "the memset, done last, lost to the read";
  api_.handle_deregister(handle);
}

// The emulated cuFile meets the CUDA runtime's start and end as the real one does: its driver opens only after a
// runtime call, and a close after the runtime's exit teardown fails and is recorded as such. Each case is a process
// of its own, which the helper runs in the order the case names.
struct LifecycleCase {
  const char* mode;
  const char* record;  // what the closes left in the record file; nullptr: no file
  const char* printed;
};

class CuFileEmuLifecycle : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(CuFileEmuLifecycle, OpensAfterTheRuntimeAndRecordsEachClose) {
  const LifecycleCase& c = GetParam();
  const TempDir dir;
  const std::string record = dir.file("close.txt");
  const auto helper =
      kesto_test::run_process(KESTO_CUFILE_EMU_CLOSE_HELPER, {c.mode}, {"KESTO_CUFILE_EMU_CLOSE_RECORD=" + record});
  ASSERT_TRUE(helper.exited && helper.exit_code == 0) << helper;
  EXPECT_EQ(helper.out, c.printed);
  if (c.record == nullptr) {
    EXPECT_TRUE(kesto_test::read_file(record).empty());
  } else {
    EXPECT_EQ(kesto_test::read_file(record), kesto_test::bytes_of(c.record));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CuFileEmuLifecycle,
    ::testing::Values(LifecycleCase{"open-close", "cuFileDriverClose 0\ncuFileDriverClose 5001\n", ""},
                      LifecycleCase{"open-without-runtime", nullptr, "open: err=5011 cu_err=3\n"},
                      LifecycleCase{"close-before-teardown", "cuFileDriverClose 0\n", "close: err=0 cu_err=0\n"},
                      LifecycleCase{"close-after-teardown", "cuFileDriverClose 5011 after CUDA runtime teardown\n",
                                    "close: err=5011 cu_err=4\n"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

// The variants, each loaded by its full path in a process that has loaded no other.
TEST(CuFileEmuVariants, NoWriteVariantLacksCuFileWrite) {
  void* library = ::dlopen(KESTO_CUFILE_EMU_DIR_NOWRITE "/libcufile.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  EXPECT_EQ(::dlsym(library, "cuFileWrite"), nullptr);
  EXPECT_NE(::dlsym(library, "cuFileRead"), nullptr);
  EXPECT_NE(::dlsym(library, "cuFileDriverOpen"), nullptr);
  ::dlclose(library);
}

// The accessor finds a loaded variant by its SONAME, and says which symbol or library is missing.
TEST(CuFileEmuVariants, AccessorNamesWhatIsMissing) {
  try {
    const CuFileEmu emu;
    ADD_FAILURE() << "the accessor found a library nobody loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("libcufile.so.1 is not loaded"), std::string::npos) << error.what();
  }
  void* library = ::dlopen(KESTO_CUFILE_EMU_DIR_NOWRITE "/libcufile.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const CuFileEmu emu;
  EXPECT_EQ(emu.library(), library);
  EXPECT_EQ(emu.driver_opens(), 0u);
  ::dlclose(library);
}

TEST(CuFileEmuVariants, OpenFailVariantFailsToOpen) {
  void* library = ::dlopen(KESTO_CUFILE_EMU_DIR_OPENFAIL "/libcufile.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const CuFile api(library);
  auto opens = reinterpret_cast<kesto_cufile_emu_driver_count_fn>(::dlsym(library, "kesto_cufile_emu_driver_opens"));
  ASSERT_NE(opens, nullptr);
  EXPECT_EQ(api.driver_open().err, kInternal);
  EXPECT_EQ(api.driver_close().err, kNotInitialised);
  EXPECT_EQ(opens(), 0u);
  ::dlclose(library);
}

}  // namespace
