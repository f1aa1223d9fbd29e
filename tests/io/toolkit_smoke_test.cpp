// Runs against the real CUDA runtime of the installed toolkit. Without a GPU driver every
// device copy fails, which proves the library's error path against a runtime it did not write.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/io/staged_transport.h"
#include "support/test_support.h"

namespace {

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(ToolkitSmokeTest, StagedReadReportsTheRealRuntimesError) {
  // What the real runtime says about a copy on this machine.
  std::vector<uint8_t> host(64, 1), other(64, 2);
  const cudaError_t expected = cudaMemcpy(other.data(), host.data(), host.size(), cudaMemcpyHostToDevice);
  if (expected == cudaSuccess) GTEST_SKIP() << "this machine has a working GPU driver";
  const std::string text = cudaGetErrorString(expected);
  ASSERT_FALSE(text.empty());

  kesto_test::TempDir dir;
  kesto_test::write_file(dir.file("f"), kesto_test::random_bytes(100));
  rtio::StagedTransport transport(dir.file("f"), "rb", 4096);
  try {
    static_cast<void>(transport.read_gpu(other.data(), 0, 100));  // it throws: the result is moot
    FAIL() << "the copy to the device cannot succeed without a driver";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::regex_match(error.what(),
                                 std::regex("CUDA error at common/io/staged_transport\\.cpp:[0-9]+: " + escaped(text))))
        << error.what();
  }
}

}  // namespace
