// The streaming copy (common/io/detail/streaming_copy.h) against memcpy: every byte of the destination as memcpy
// leaves it, and nothing on either side of it touched, at every alignment of source and destination within a cache
// line and at the sizes where the copy changes its way (the threshold, the 16-byte head, the 64-byte blocks and the
// tail).
#include "common/io/detail/streaming_copy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using rtio::detail::kStreamingCopyThreshold;

constexpr size_t kLine = 64;    // alignments 0..63 of either side
constexpr size_t kGuard = 256;  // bytes on either side of the destination that must stay as they were

// A source of random bytes and two destination areas filled alike with other bytes, all aligned to a cache line, so
// that an offset of k puts a pointer k bytes past a line's start.
class Arena {
 public:
  explicit Arena(size_t max_size)
      : source_(kesto_test::random_bytes(max_size + 2 * kLine, 7)),
        copied_(allocate(max_size)),
        expected_(allocate(max_size)),
        background_(kesto_test::random_bytes(copied_.size(), 11)) {}

  // Copies n bytes from source offset `from` to destination offset `to`, with `copy` into one destination and with
  // memcpy into the other, both filled with the same background first.
  template <typename Copy>
  void run(Copy copy, size_t from, size_t to, size_t n) {
    std::memcpy(line(copied_), background_.data(), background_.size() - kLine);
    std::memcpy(line(expected_), background_.data(), background_.size() - kLine);
    copy(line(copied_) + kGuard + to, line(source_) + from, n);
    std::memcpy(line(expected_) + kGuard + to, line(source_) + from, n);
  }

  // Where the two destinations first differ, or npos.
  size_t first_difference() {
    const uint8_t* a = line(copied_);
    const uint8_t* b = line(expected_);
    const size_t n = background_.size() - kLine;
    if (std::memcmp(a, b, n) == 0) return std::string::npos;
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return i;
    }
    return std::string::npos;
  }

 private:
  static std::vector<uint8_t> allocate(size_t max_size) {
    return std::vector<uint8_t>(max_size + 2 * kGuard + 3 * kLine);
  }
  // The first cache-line boundary inside `v`.
  static uint8_t* line(std::vector<uint8_t>& v) {
    const auto at = reinterpret_cast<uintptr_t>(v.data());
    return v.data() + ((kLine - at % kLine) % kLine);
  }

  std::vector<uint8_t> source_;
  std::vector<uint8_t> copied_;
  std::vector<uint8_t> expected_;
  std::vector<uint8_t> background_;
};

// Where the copy at (from, to, n) went wrong, as a trace for the failure; empty when it did not.
template <typename Copy>
std::string check(Arena& arena, Copy copy, size_t from, size_t to, size_t n) {
  arena.run(copy, from, to, n);
  const size_t at = arena.first_difference();
  if (at == std::string::npos) return {};
  const bool inside = at >= kGuard + to && at < kGuard + to + n;
  return "n=" + std::to_string(n) + " src+" + std::to_string(from) + " dst+" + std::to_string(to) + ": byte " +
         std::to_string(at) + (inside ? " of the copy is wrong" : " outside the destination was written");
}

// The streaming stores themselves, at any size: every pair of alignments, each size from nothing to past two blocks
// beyond the largest head, and a few sizes with many blocks and every tail length.
TEST(StreamingStores, MatchMemcpyAtEveryAlignmentAndSize) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 16 + 2 * 64 + 1; ++n) sizes.push_back(n);
  for (const size_t n : {size_t{4096}, size_t{4096 + 1}, size_t{4096 + 63}, size_t{10000}}) sizes.push_back(n);
  Arena arena(10000);
  size_t failures = 0;
  for (const size_t n : sizes) {
    for (size_t from = 0; from < kLine; ++from) {
      for (size_t to = 0; to < kLine; ++to) {
        const std::string wrong = check(arena, rtio::detail::copy_with_streaming_stores, from, to, n);
        if (!wrong.empty() && ++failures <= 5) ADD_FAILURE() << wrong;
      }
    }
  }
  EXPECT_EQ(failures, 0u);
}

// copy_streaming() at the sizes around its threshold, where it turns from memcpy to streaming stores: each alignment
// of the source against an aligned destination, of the destination against an aligned source, and of both at once.
TEST(CopyStreaming, MatchesMemcpyAroundTheThreshold) {
  const size_t sizes[] = {kStreamingCopyThreshold - 1, kStreamingCopyThreshold, kStreamingCopyThreshold + 1,
                          kStreamingCopyThreshold + 63, kStreamingCopyThreshold + 64 + 15};
  Arena arena(kStreamingCopyThreshold + 64 + 15);
  for (const size_t n : sizes) {
    for (size_t k = 0; k < kLine; ++k) {
      for (const auto& [from, to] : {std::pair{k, size_t{0}}, std::pair{size_t{0}, k}, std::pair{k, kLine - 1 - k}}) {
        const std::string wrong = check(arena, rtio::detail::copy_streaming, from, to, n);
        ASSERT_TRUE(wrong.empty()) << wrong;
      }
    }
  }
}

}  // namespace
