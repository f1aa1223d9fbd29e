#include "common/io/mmap_transport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/io/crc32.h"
#include "support/emulator.h"
#include "support/maps.h"
#include "support/sigbus.h"
#include "support/test_support.h"

namespace {

using kesto_test::CutMapping;
using kesto_test::DeviceBuffer;
using kesto_test::page_size;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;

class MmapTransportTest : public kesto_test::NoDescriptorLeak {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    kesto_cuda_emu_reset_counters();
  }
  TempDir dir_;
};

// The mapping starts at the page below the offset; the bytes handed over start at the offset.
TEST_F(MmapTransportTest, ReadsAtOffsetsThatAreNotPageMultiples) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto contents = random_bytes(5 * page + 321, 2);
  write_file(dir_.file("pages.bin"), contents);
  rtio::MmapTransport transport(dir_.file("pages.bin"), "rb", 1000);
  struct Case {
    size_t offset;
    size_t size;
  };
  const Case cases[] = {{0, 1},
                        {100, 1},
                        {100, 3 * page},
                        {page - 1, 2},
                        {page, page},
                        {page + 1, 17},
                        {2 * page + 7, 2 * page},
                        {contents.size() - 1, 1},
                        {0, contents.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", size " << c.size);
    std::vector<uint8_t> guard(c.size + 64, 0x5C);
    DeviceBuffer target(guard.size(), guard);
    transport.reset_crc();
    ASSERT_TRUE(transport.read_gpu(target.get(), c.offset, c.size));
    const auto arrived = target.download();
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + c.size, contents.begin() + c.offset));
    EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + c.size, arrived.end()), std::vector<uint8_t>(64, 0x5C))
        << "bytes after the range were touched";
    EXPECT_EQ(transport.crc32(), rtio::Crc32::compute(contents.data() + c.offset, c.size));
  }
  EXPECT_EQ(kesto_test::mappings_of(dir_.file("pages.bin")), 0);
}

TEST_F(MmapTransportTest, RangeMustLieInsideTheTrackedSize) {
  const auto contents = random_bytes(10000, 4);
  write_file(dir_.file("range.bin"), contents);
  rtio::MmapTransport transport(dir_.file("range.bin"), "rb", 4096);
  DeviceBuffer target(20000);
  transport.reset_crc();
  EXPECT_TRUE(transport.read_gpu(target.get(), 9000, 1000));  // ends exactly at the end
  const uint32_t crc_after_good_read = transport.crc32();
  kesto_cuda_emu_reset_counters();
  EXPECT_FALSE(transport.read_gpu(target.get(), 9000, 1001));
  EXPECT_FALSE(transport.read_gpu(target.get(), 10000, 1));
  EXPECT_FALSE(transport.read_gpu(target.get(), 0, 20000));
  EXPECT_FALSE(transport.read_gpu(target.get(), SIZE_MAX, 2));
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u) << "a refused range copies nothing";
  EXPECT_EQ(transport.crc32(), crc_after_good_read);

  write_file(dir_.file("empty.bin"), {});
  rtio::MmapTransport empty(dir_.file("empty.bin"), "rb", 4096);
  EXPECT_FALSE(empty.read_gpu(target.get(), 0, 1));
}

// Bytes written through the stream reach the mapping: the read flushes first.
TEST_F(MmapTransportTest, SeesBytesJustWrittenThroughTheSameTransport) {
  rtio::MmapTransport transport(dir_.file("rw.bin"), "wb", 4096);
  const auto host_part = random_bytes(300, 8);
  const auto device_part = random_bytes(5000, 9);
  DeviceBuffer source(device_part.size(), device_part);
  ASSERT_TRUE(transport.write(host_part.data(), 0, host_part.size()));
  ASSERT_TRUE(transport.write_gpu(source.get(), 300, device_part.size()));
  const uint8_t tail[3] = {1, 2, 3};
  ASSERT_TRUE(transport.write(tail, 5300, 3));

  std::vector<uint8_t> expected = host_part;
  expected.insert(expected.end(), device_part.begin(), device_part.end());
  expected.insert(expected.end(), tail, tail + 3);
  DeviceBuffer target(expected.size());
  ASSERT_TRUE(transport.read_gpu(target.get(), 0, expected.size()));
  EXPECT_EQ(target.download(), expected);
}

// The CRC is folded from the staging the device copies read: a copy that fails leaves the chunks that reached
// staging folded, as the staged read does.
TEST_F(MmapTransportTest, CrcHoldsTheChunksThatReachedStagingWhenACopyFails) {
  const auto contents = random_bytes(3 * 4096, 10);
  write_file(dir_.file("f"), contents);
  for (const unsigned failing : {1u, 3u}) {
    SCOPED_TRACE(failing);
    DeviceBuffer target(contents.size());
    rtio::MmapTransport transport(dir_.file("f"), "rb", 4096);
    transport.reset_crc();
    kesto_cuda_emu_fail_copy(failing, cudaErrorUnknown);
    EXPECT_THROW(static_cast<void>(transport.read_gpu(target.get(), 0, contents.size())), std::runtime_error);
    EXPECT_EQ(transport.crc32(), rtio::Crc32::compute(contents.data(), failing * 4096));
    EXPECT_EQ(kesto_test::mappings_of(dir_.file("f")), 0);
  }
}

// Rewrites a file in place from inside the emulated runtime, just before the k-th device copy: the pages the mapping
// reads after that hold the new bytes.
class RewriteDuringCopy {
 public:
  RewriteDuringCopy(std::string path, unsigned at_copy, std::vector<uint8_t> bytes)
      : path_(std::move(path)), at_copy_(at_copy), bytes_(std::move(bytes)) {
    kesto_cuda_emu_set_copy_hook(&RewriteDuringCopy::on_copy, this);
  }
  ~RewriteDuringCopy() { kesto_cuda_emu_set_copy_hook(nullptr, nullptr); }
  RewriteDuringCopy(const RewriteDuringCopy&) = delete;
  RewriteDuringCopy& operator=(const RewriteDuringCopy&) = delete;

 private:
  static void on_copy(const KestoCudaEmuCopy*, void* context) {
    auto* self = static_cast<RewriteDuringCopy*>(context);
    if (++self->copies_ == self->at_copy_) write_file(self->path_, self->bytes_);
  }

  std::string path_;
  unsigned at_copy_;
  std::vector<uint8_t> bytes_;
  unsigned copies_ = 0;
};

// Whatever mix of old and new bytes a torn read brings, the CRC it reports is that of the bytes in device memory.
TEST_F(MmapTransportTest, CrcOfATornReadIsThatOfTheDeviceBytes) {
  const auto before = random_bytes(4 * 4096, 21);
  const auto after = random_bytes(4 * 4096, 22);
  for (const unsigned at_copy : {1u, 2u, 4u}) {
    SCOPED_TRACE(at_copy);
    write_file(dir_.file("f"), before);
    DeviceBuffer target(before.size());
    rtio::MmapTransport transport(dir_.file("f"), "rb", 4096);
    transport.reset_crc();
    {
      const RewriteDuringCopy rewrite(dir_.file("f"), at_copy, after);
      ASSERT_TRUE(transport.read_gpu(target.get(), 0, before.size()));
    }
    const auto arrived = target.download();
    EXPECT_NE(arrived, after) << "the rewrite came before the first chunk was read";
    EXPECT_EQ(transport.crc32(), rtio::Crc32::compute(arrived.data(), arrived.size()));
  }
}

// The device copies run on a stream of the transport's own: a copy failing part-way throws the transport's CUDA
// error text and leaves nothing in flight, with the chunks before it on the device and nothing after.
TEST_F(MmapTransportTest, FailingCopyPartWayLeavesNothingInFlight) {
  constexpr size_t kChunk = 4096;
  const auto contents = random_bytes(5 * kChunk, 12);
  write_file(dir_.file("f"), contents);
  for (const unsigned failing : {1u, 3u, 5u}) {
    SCOPED_TRACE(failing);
    DeviceBuffer target(contents.size(), std::vector<uint8_t>(contents.size(), 0));
    rtio::MmapTransport transport(dir_.file("f"), "rb", kChunk);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    kesto_cuda_emu_reset_counters();
    kesto_cuda_emu_fail_copy(failing, cudaErrorUnknown);
    std::string text = "(nothing thrown)";
    try {
      static_cast<void>(transport.read_gpu(target.get(), 0, contents.size()));
    } catch (const std::runtime_error& error) {
      text = error.what();
    }
    EXPECT_NE(text.find("common/io/mmap_transport"), std::string::npos) << text;
    EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
    EXPECT_EQ(kesto_test::memcpy_calls(), failing) << "no copy after the failing one";
    const size_t before = (failing - 1) * kChunk;
    const auto arrived = target.download();
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.begin() + before, contents.begin()));
    EXPECT_EQ(std::vector<uint8_t>(arrived.begin() + before, arrived.end()),
              std::vector<uint8_t>(contents.size() - before, 0));
    EXPECT_EQ(kesto_test::mappings_of(dir_.file("f")), 0);
  }
}

// The largest of the process's mappings of `path`, in bytes, as /proc/self/maps shows them now.
size_t largest_mapping_of(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  size_t largest = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0) continue;
    const size_t dash = line.find('-');
    const size_t space = line.find(' ');
    const uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    largest = std::max<size_t>(largest, end - start);
  }
  return largest;
}

// A large read keeps one window of the file mapped at a time, not the whole range: what it holds resident is bounded.
TEST_F(MmapTransportTest, MapsALargeReadAWindowAtATime) {
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kWindow = size_t{64} << 20;
  const auto contents = random_bytes(kWindow + 3 * kChunk + 5, 16);
  write_file(dir_.file("large"), contents);
  DeviceBuffer target(contents.size());
  rtio::MmapTransport transport(dir_.file("large"), "rb", kChunk);
  transport.reset_crc();
  struct Sampler {
    std::string path;
    size_t largest = 0;
    static void on_copy(const KestoCudaEmuCopy*, void* context) {
      auto* self = static_cast<Sampler*>(context);
      self->largest = std::max(self->largest, largest_mapping_of(self->path));
    }
  } sampler{dir_.file("large")};
  kesto_cuda_emu_set_copy_hook(&Sampler::on_copy, &sampler);
  const bool read = transport.read_gpu(target.get(), 0, contents.size());
  kesto_cuda_emu_set_copy_hook(nullptr, nullptr);
  ASSERT_TRUE(read);
  EXPECT_GT(sampler.largest, 0u) << "no mapping was seen during the copies";
  EXPECT_LE(sampler.largest, kWindow + page_size()) << "more than one window was mapped";
  EXPECT_EQ(transport.crc32(), rtio::Crc32::compute(contents.data(), contents.size()));
  EXPECT_EQ(target.download(), contents);
  EXPECT_EQ(kesto_test::mappings_of(dir_.file("large")), 0);
}

// Bytes a device write left in the stream's buffer before it failed part-way reach the file before the mapping is
// read: the mapped read sees what the transport wrote, as the staged read does.
TEST_F(MmapTransportTest, SeesTheChunksAPartlyFailedWriteLeftInTheStream) {
  constexpr size_t kChunk = 1000;  // less than the stream's buffer, where the first chunk then waits
  const auto old_bytes = random_bytes(3 * kChunk, 14);
  const auto new_bytes = random_bytes(3 * kChunk, 15);
  rtio::MmapTransport transport(dir_.file("f"), "wb", kChunk);
  ASSERT_TRUE(transport.write(old_bytes.data(), 0, old_bytes.size()));
  DeviceBuffer source(new_bytes.size(), new_bytes);
  kesto_cuda_emu_fail_copy(2, cudaErrorUnknown);  // the second chunk's copy from the device
  EXPECT_THROW(static_cast<void>(transport.write_gpu(source.get(), 0, new_bytes.size())), std::runtime_error);
  DeviceBuffer target(kChunk);
  ASSERT_TRUE(transport.read_gpu(target.get(), 0, kChunk));
  EXPECT_EQ(target.download(), std::vector<uint8_t>(new_bytes.begin(), new_bytes.begin() + kChunk));
  EXPECT_FALSE(transport.sync()) << "the write failed part-way";
}

// Work queued on the legacy default stream before the read comes before its copies; work queued after sees them.
TEST_F(MmapTransportTest, CopiesFollowTheLegacyDefaultStream) {
  const auto contents = random_bytes(3 * 4096 + 5, 13);
  write_file(dir_.file("f"), contents);
  DeviceBuffer target(contents.size());
  rtio::MmapTransport transport(dir_.file("f"), "rb", 4096);
  ASSERT_EQ(cudaMemset(target.get(), 0x5a, contents.size()), cudaSuccess);
  ASSERT_GT(kesto_cuda_emu_pending_operations(), 0u) << "the fill is to be still queued";
  ASSERT_TRUE(transport.read_gpu(target.get(), 0, contents.size()));
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  DeviceBuffer copy(contents.size());
  ASSERT_EQ(cudaMemcpy(copy.get(), target.get(), contents.size(), cudaMemcpyDeviceToDevice), cudaSuccess);
  EXPECT_EQ(copy.download(), contents) << "the earlier fill overwrote the read";
}

// ---------------------------------------------------------------------------------------------------------------
// Files cut short by someone else

constexpr const char* kSigbusKept =
    "a sanitizer keeps SIGBUS to itself here (handle_sigbus=2), so no fault can be contained";

// Whether a read of the file's first `size` bytes through the device gives those bytes of `contents` and their CRC.
testing::AssertionResult reads_back(rtio::MmapTransport& transport, const std::vector<uint8_t>& contents, size_t size) {
  DeviceBuffer target(size);
  transport.reset_crc();
  if (!transport.read_gpu(target.get(), 0, size)) return testing::AssertionFailure() << "read_gpu failed";
  if (target.download() != std::vector<uint8_t>(contents.begin(), contents.begin() + size)) {
    return testing::AssertionFailure() << "wrong bytes";
  }
  if (transport.crc32() != rtio::Crc32::compute(contents.data(), size)) {
    return testing::AssertionFailure() << "wrong CRC";
  }
  return testing::AssertionSuccess();
}

// After the transport has opened the file, it is cut to `cut_to` bytes; a read of [offset, offset + size) follows.
struct CutBeforeCase {
  const char* name;
  size_t cut_to;
  size_t offset;
  size_t size;
  bool ok;
};

TEST_F(MmapTransportTest, FileCutShortAfterOpeningIsCheckedBeforeMapping) {
  const size_t page = page_size();
  const size_t whole = 3 * page + 500;
  const CutBeforeCase cases[] = {
      {"cut to nothing", 0, 0, 1, false},
      {"whole pages past the new end", page + 10, 2 * page, 5, false},
      // Would read as zeros from the page that holds the new end, with no fault to tell.
      {"tail of the page holding the new end", page + 10, 0, page + 11, false},
      {"up to the new end", page + 10, 0, page + 10, true},
      {"inside what is left", page + 10, 100, page - 90, true},
  };
  const auto contents = random_bytes(whole, 11);
  for (const CutBeforeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("cut_before.bin");
    write_file(path, contents);
    rtio::MmapTransport transport(path, "rb", page);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.cut_to)), 0);
    transport.reset_crc();
    const uint32_t crc_before = transport.crc32();
    kesto_cuda_emu_reset_counters();
    DeviceBuffer target(c.size);
    EXPECT_EQ(transport.read_gpu(target.get(), c.offset, c.size), c.ok);
    if (c.ok) {
      const auto arrived = target.download();
      EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), contents.begin() + c.offset));
      EXPECT_EQ(transport.crc32(), rtio::Crc32::compute(contents.data() + c.offset, c.size));
    } else {
      EXPECT_EQ(kesto_test::memcpy_calls(), 0u) << "a range past the current end copies nothing";
      EXPECT_EQ(transport.crc32(), crc_before);
    }
    EXPECT_EQ(kesto_test::mappings_of(path), 0);
  }
}

// Cuts a file short from inside the emulated runtime, just before the k-th device copy reads the mapping.
class CutDuringCopy {
 public:
  CutDuringCopy(std::string path, unsigned at_copy, size_t cut_to)
      : path_(std::move(path)), at_copy_(at_copy), cut_to_(cut_to) {
    kesto_cuda_emu_set_copy_hook(&CutDuringCopy::on_copy, this);
  }
  ~CutDuringCopy() { kesto_cuda_emu_set_copy_hook(nullptr, nullptr); }
  CutDuringCopy(const CutDuringCopy&) = delete;
  CutDuringCopy& operator=(const CutDuringCopy&) = delete;

  bool cut() const { return cut_; }

 private:
  static void on_copy(const KestoCudaEmuCopy*, void* context) {
    auto* self = static_cast<CutDuringCopy*>(context);
    if (++self->copies_ == self->at_copy_) {
      self->cut_ = ::truncate(self->path_.c_str(), static_cast<off_t>(self->cut_to_)) == 0;
    }
  }

  std::string path_;
  unsigned at_copy_;
  size_t cut_to_;
  unsigned copies_ = 0;
  bool cut_ = false;
};

// Blocks SIGBUS on the calling thread for the life of the owner, as hosts that leave signals to one thread do.
class SigbusBlocked {
 public:
  SigbusBlocked() {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_BLOCK, &bus, &before_);
  }
  ~SigbusBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SigbusBlocked(const SigbusBlocked&) = delete;
  SigbusBlocked& operator=(const SigbusBlocked&) = delete;

 private:
  sigset_t before_;
};

bool sigbus_blocked_here() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, SIGBUS) == 1;
}

struct CutDuringCase {
  const char* name;
  unsigned at_copy;  // of the five: four whole pages and 100 bytes
  size_t cut_to_pages;
  size_t cut_to_extra;
  bool sigbus_blocked;
};

// Four pages and 100 bytes, read whole in chunks of one page: five device copies.
TEST_F(MmapTransportTest, FileCutShortDuringTheCopyFailsTheReadAndNothingElse) {
  if (!kesto_test::sigbus_handlers_take()) GTEST_SKIP() << kSigbusKept;
  const size_t page = page_size();
  const CutDuringCase cases[] = {
      {"to nothing, before the first copy", 1, 0, 0, false},
      // The second copy still finds its page; the third faults.
      {"to two pages, before the second copy", 2, 2, 0, false},
      // No page lies wholly past the new end, so nothing faults: the last copy carries zeros.
      {"inside the last page, before its copy", 5, 4, 50, false},
      {"to one page, with SIGBUS blocked on the thread", 2, 1, 0, true},
  };
  const auto contents = random_bytes(4 * page + 100, 12);
  for (const CutDuringCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file("cut_during.bin");
    write_file(path, contents);
    rtio::MmapTransport transport(path, "rb", page);
    DeviceBuffer target(contents.size());
    transport.reset_crc();
    ASSERT_TRUE(transport.read_gpu(target.get(), 0, 10));
    const uint32_t crc_before = transport.crc32();
    const size_t cut_to = c.cut_to_pages * page + c.cut_to_extra;
    {
      std::optional<SigbusBlocked> blocked;
      if (c.sigbus_blocked) blocked.emplace();
      const CutDuringCopy cutter(path, c.at_copy, cut_to);
      EXPECT_FALSE(transport.read_gpu(target.get(), 0, contents.size()));
      EXPECT_TRUE(cutter.cut()) << "the file was not cut during the read";
      EXPECT_EQ(kesto_cuda_emu_calls_in_progress(), 0u) << "the fault left a runtime call by a jump";
      EXPECT_EQ(sigbus_blocked_here(), c.sigbus_blocked) << "the thread's signal mask changed";
    }
    EXPECT_EQ(transport.crc32(), crc_before);
    EXPECT_EQ(kesto_test::mappings_of(path), 0);
    if (cut_to > 0) {
      EXPECT_TRUE(reads_back(transport, contents, cut_to));
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// SIGBUS that the read does not own
//
// Each case runs in a child that starts afresh (the "threadsafe" death test style re-executes the program), so the
// disposition the case sets is in place before the first mapped read installs the library's handler.

constexpr int kHostHandlerRan = 42;
constexpr int kHandlerNotInFront = 3;
constexpr int kSurvivedTheFault = 4;
constexpr int kSetupFailed = 5;
constexpr int kWrongSignalInfo = 6;

// A page of a file since cut to nothing; set in the child before anything can fault.
volatile const uint8_t* g_victim = nullptr;

void host_handler(int) { ::_exit(kHostHandlerRan); }

void host_siginfo_handler(int, siginfo_t* info, void*) {
  const bool as_raised = info->si_code == BUS_ADRERR && info->si_addr == g_victim;
  ::_exit(as_raised ? kHostHandlerRan : kWrongSignalInfo);
}

enum class Host { handler, siginfo_handler, default_action, ignore };
// Where the page past the end of the other file is touched: after a mapped read, or during one of its copies.
enum class Fault { after_a_read, during_a_copy };

struct ForeignFaultCase {
  const char* name;
  Host host;
  Fault fault;
};

void PrintTo(const ForeignFaultCase& c, std::ostream* os) { *os << c.name; }

struct sigaction host_disposition(Host host) {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  switch (host) {
    case Host::handler:
      action.sa_handler = host_handler;
      break;
    case Host::siginfo_handler:
      action.sa_sigaction = host_siginfo_handler;
      action.sa_flags = SA_SIGINFO;
      break;
    case Host::default_action:
      action.sa_handler = SIG_DFL;
      break;
    case Host::ignore:
      action.sa_handler = SIG_IGN;
      break;
  }
  return action;
}

// Ends the child with kHandlerNotInFront unless a handler other than the host's own disposition now takes SIGBUS;
// a library that never installed one would pass every case here without passing anything on.
void require_a_handler_in_front(const struct sigaction& host) {
  struct sigaction now = {};
  if (::sigaction(SIGBUS, nullptr, &now) != 0 || now.sa_handler == host.sa_handler) ::_exit(kHandlerNotInFront);
}

void touch_victim_during_copy(const KestoCudaEmuCopy*, void* host) {
  require_a_handler_in_front(*static_cast<const struct sigaction*>(host));
  static_cast<void>(*g_victim);
}

[[noreturn]] void fault_outside_the_read(const ForeignFaultCase& c) {
  const TempDir dir;
  const size_t page = page_size();
  const CutMapping victim(dir.file("victim.bin"), 1, 0);
  write_file(dir.file("good.bin"), random_bytes(2 * page, 13));
  struct sigaction host = host_disposition(c.host);
  if (!victim.valid() || ::sigaction(SIGBUS, &host, nullptr) != 0) ::_exit(kSetupFailed);
  g_victim = victim.byte_of_page(0);

  rtio::MmapTransport transport(dir.file("good.bin"), "rb", page);
  DeviceBuffer target(2 * page);
  if (c.fault == Fault::during_a_copy) kesto_cuda_emu_set_copy_hook(touch_victim_during_copy, &host);
  if (!transport.read_gpu(target.get(), 0, 2 * page)) ::_exit(kSetupFailed);
  require_a_handler_in_front(host);
  static_cast<void>(*g_victim);
  ::_exit(kSurvivedTheFault);
}

class MmapTransportDeathTest : public ::testing::TestWithParam<ForeignFaultCase> {
 protected:
  void SetUp() override {
    if (!kesto_test::sigbus_handlers_take()) GTEST_SKIP() << kSigbusKept;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_P(MmapTransportDeathTest, SigbusOutsideTheRangeBeingReadGoesWhereItWentBefore) {
  const ForeignFaultCase& c = GetParam();
  if (c.host == Host::handler || c.host == Host::siginfo_handler) {
    EXPECT_EXIT(fault_outside_the_read(c), ::testing::ExitedWithCode(kHostHandlerRan), "");
  } else {
    EXPECT_EXIT(fault_outside_the_read(c), ::testing::KilledBySignal(SIGBUS), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dispositions, MmapTransportDeathTest,
    ::testing::Values(ForeignFaultCase{"host_handler_after_a_read", Host::handler, Fault::after_a_read},
                      ForeignFaultCase{"host_handler_during_a_copy", Host::handler, Fault::during_a_copy},
                      ForeignFaultCase{"host_siginfo_handler_after_a_read", Host::siginfo_handler, Fault::after_a_read},
                      ForeignFaultCase{"default_after_a_read", Host::default_action, Fault::after_a_read},
                      ForeignFaultCase{"default_during_a_copy", Host::default_action, Fault::during_a_copy},
                      ForeignFaultCase{"ignored_after_a_read", Host::ignore, Fault::after_a_read}),
    [](const ::testing::TestParamInfo<ForeignFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
