#pragma once

// The subcommands of kesto-io. Each returns the program's exit status and reports a failure
// that ends it by throwing ToolError.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kesto_tool {

struct GenerateOptions {
  std::string dir;
  size_t disks = 0;                     // --disks: DIR/disk0 to DIR/disk{N-1}
  std::vector<std::string> disk_paths;  // --disk, in order: disk directories anywhere
  size_t keys = 0;
  uint64_t key_size = 0;
  uint64_t seed = 1;
  unsigned threads = 0;  // writer threads; 0: two per disk directory, at most 16
  bool json = false;     // one JSON document on stdout, also on failure
};
int run_generate(const GenerateOptions& options);

struct LoadOptions {
  std::string index;
  std::string policy = "auto";  // auto, gds, staged or mmap
  uint64_t staging_bytes = 0;
  int gds_threads = 0;
  int device = 0;  // the CUDA device the keys are loaded onto
  bool json = false;
  bool no_fallback =
      false;  // a file host staging carried in place of GPUDirect Storage fails the load
};
int run_load(const LoadOptions& options);

struct VerifyOptions {
  std::string index;
  bool json = false;
};
int run_verify(const VerifyOptions& options);

struct InspectOptions {
  std::string file;
  bool json = false;
};
int run_inspect(const InspectOptions& options);

struct CheckOptions {
  std::vector<std::string> dirs;
  bool json = false;
};
int run_check(const CheckOptions& options);

struct BenchOptions {
  std::string index;
  bool cold = false;  // drop every file's cached pages before each run
  unsigned reps = 5;
  bool json = false;
  // Threads of one GPUDirect Storage read, also tried per directory by the pread baseline;
  // 0 keeps the configured count.
  unsigned threads = 0;
  int device = 0;  // the CUDA device the keys are loaded onto
};
int run_bench(const BenchOptions& options);

// What --version prints: the program's version, the library's and its device runtime, one per
// line, without a final newline.
std::string version_text();
// A device runtime as rtio::device_runtime() names it, in words for a person.
std::string device_runtime_words(const std::string& runtime);

}  // namespace kesto_tool
