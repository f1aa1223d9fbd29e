#pragma once

// Fixtures shared by the library's tests: temporary directories, files, device buffers of the
// emulated runtime and a check that no descriptor outlives the code under test.

#include <cuda_runtime_api.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesto_test {

// A directory of its own for one test, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesto_io_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> random_bytes(size_t size, uint64_t seed = 1) {
  std::mt19937_64 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random() >> 56);
  return bytes;
}

inline std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Sets (or, with nullptr, unsets) one environment variable for the life of the owner and puts
// the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_old_ = std::getenv(name) != nullptr;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_old_ ? ::setenv(name_.c_str(), old_.c_str(), 1) : ::unsetenv(name_.c_str()); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_ = false;
};

// Descriptors the process holds right now.
inline int open_fd_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count - 3;  // ".", ".." and the descriptor of the listing itself
}

// Fails the test when it ends with more or fewer descriptors than it started with.
class NoDescriptorLeak : public ::testing::Test {
 protected:
  void SetUp() override { fds_at_start_ = open_fd_count(); }
  void TearDown() override {
    EXPECT_EQ(open_fd_count(), fds_at_start_) << "a descriptor was left open (or closed twice)";
  }

 private:
  int fds_at_start_ = 0;
};

// Runs `body` in a child process whose files may grow to at most `max_file_bytes`: a write
// beyond fails with EFBIG (SIGXFSZ is ignored), and nothing in the test's own process is
// limited. Returns what `body` returned, as the child's exit status; -1 when the child did not
// exit normally.
template <typename Body>
int exit_status_with_file_size_limit(rlim_t max_file_bytes, Body body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{max_file_bytes, max_file_bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Device memory of the runtime under test, freed with the owner. upload() queues its copy on the
// stream like any copy from pageable host memory; download() waits for the work queued before it.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t size) : size_(size) {
    if (cudaMalloc(&ptr_, size) != cudaSuccess) throw std::runtime_error("cudaMalloc failed");
  }
  DeviceBuffer(size_t size, const std::vector<uint8_t>& contents) : DeviceBuffer(size) { upload(contents); }
  ~DeviceBuffer() { cudaFree(ptr_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void* get() const { return ptr_; }
  // For pointer arithmetic only: device memory is out of the host's reach, as on a GPU.
  uint8_t* bytes() const { return static_cast<uint8_t*>(ptr_); }
  size_t size() const { return size_; }

  void upload(const std::vector<uint8_t>& contents) {
    if (contents.size() > size_ ||
        cudaMemcpy(ptr_, contents.data(), contents.size(), cudaMemcpyHostToDevice) != cudaSuccess) {
      throw std::runtime_error("upload failed");
    }
  }
  std::vector<uint8_t> download() const {
    std::vector<uint8_t> contents(size_);
    if (cudaMemcpy(contents.data(), ptr_, size_, cudaMemcpyDeviceToHost) != cudaSuccess) {
      throw std::runtime_error("download failed");
    }
    return contents;
  }

 private:
  void* ptr_ = nullptr;
  size_t size_;
};

}  // namespace kesto_test
