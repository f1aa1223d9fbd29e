// IoBulkReader: the disk grouping rule, request errors, the worker and single-file paths over
// real files, the transport-name rules, and the failure paths through transports and thread
// starts of the test's own.

#include "common/io/bulk_reader.h"

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/detail/bulk_read.h"
#include "support/latch.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::LogCapture;
using kesto_test::LogLine;
using kesto_test::random_bytes;
using kesto_test::TempDir;
using kesto_test::write_file;
using rtio::BulkReadFile;
using rtio::BulkReadResult;
using rtio::IoBulkReader;
using rtio::IoPolicy;
using spdlog::level::err;

// ---------------------------------------------------------------------------------------------
// Disk groups

struct GroupCase {
  const char* name;
  std::vector<std::string> disks;
  std::string path;
  int group;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class DiskGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(DiskGroupTest, LongestTextualPrefixWins) {
  const GroupCase& c = GetParam();
  const IoBulkReader reader(IoPolicy::staged, c.disks, 1);
  EXPECT_EQ(reader.disk_group_for_path(c.path), c.group);
}

const std::vector<std::string> kNested = {"/x", "/mnt/a", "/mnt/a/sub"};
const std::vector<std::string> kNvme = {"/other", "/mnt/nvme1", "/mnt/nvme10"};

INSTANTIATE_TEST_SUITE_P(
    Rule, DiskGroupTest,
    ::testing::Values(GroupCase{"NoDisksEverythingInGroup0", {}, "/mnt/a/f", 0},
                      GroupCase{"DirectoryBelowMountPoint", kNested, "/mnt/a/sub/f", 2},
                      GroupCase{"MountPoint", kNested, "/mnt/a/f", 1},
                      GroupCase{"UnmatchedGoesToGroup0", kNested, "/elsewhere/f", 0},
                      GroupCase{"PathEqualToDisk", kNested, "/mnt/a", 1},
                      GroupCase{"PathShorterThanDisk", kNested, "/mnt", 0},
                      GroupCase{"DuplicateFirstWins", {"/o", "/d", "/d"}, "/d/f", 1},
                      GroupCase{"EqualLengthEarlierWins", {"/o", "/d/a", "/d/a"}, "/d/a/f", 1},
                      GroupCase{"EmptyDiskNeverMatches", {"/o", ""}, "/x/f", 0},
                      GroupCase{"EmptyDiskAtZeroKeepsUnmatched", {"", "/d"}, "/x/f", 0},
                      GroupCase{"EmptyDiskAtZeroOthersStillMatch", {"", "/d"}, "/d/f", 1},
                      GroupCase{"Nvme1ClaimsNvme10Files", {"/other", "/mnt/nvme1"}, "/mnt/nvme10/f", 1},
                      GroupCase{"Nvme10WinsWhenListed", kNvme, "/mnt/nvme10/f", 2},
                      GroupCase{"Nvme1KeepsItsOwn", kNvme, "/mnt/nvme1/f", 1},
                      GroupCase{"TrailingSlashNotStripped", {"/o", "/mnt/d/"}, "/mnt/d", 0},
                      GroupCase{"NothingNormalised", {"/o", "/mnt//d"}, "/mnt/d/f", 0},
                      GroupCase{"RelativeStaysRelative", {"/o", "data"}, "./data/f", 0},
                      GroupCase{"LongerLaterDiskWins", {"/o", "/m", "/mnt/disk"}, "/mnt/disk/f", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BulkReaderConstruction, KeepsArgumentsAndRaisesCountSetting) {
  const struct {
    int given;
    int kept;
  } counts[] = {{-5, 1}, {0, 1}, {1, 1}, {3, 3}};
  for (const auto& c : counts) {
    const IoBulkReader reader(IoPolicy::mmap, {"/a", "", "/a"}, c.given);
    EXPECT_EQ(reader.count_setting(), c.kept) << c.given;
    EXPECT_EQ(reader.policy(), IoPolicy::mmap);
    EXPECT_EQ(reader.disk_paths(), (std::vector<std::string>{"/a", "", "/a"}));
    EXPECT_EQ(reader.num_disks(), 3u);
  }
  EXPECT_EQ(IoBulkReader(IoPolicy::staged, {}, 1).num_disks(), 1u);
}

// ---------------------------------------------------------------------------------------------
// A transport of the test's own: it serves device reads from a byte vector and records what
// the reader does with it.

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;  // "open PATH", "register PTR SIZE", "read", "deregister", "close"
  std::map<std::string, std::thread::id> opened_on;
  std::vector<IoPolicy> policies;
  unsigned thread_starts = 0;

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// The first and second word of a recorded event.
std::string kind_of(const std::string& event) { return event.substr(0, event.find(' ')); }
std::string path_of(const std::string& event) {
  const size_t start = event.find(' ') + 1;
  return event.substr(start, event.find(' ', start) - start);
}

enum class ReadOutcome { ok, fail, throws, throws_int };

// What a fake transport says of its last transfer.
struct FakeReasons {
  std::string fallback_reason;
  int last_error = 0;
  const char* name = "fake";  // the transport's name
};

class FakeTransport : public rtio::IoTransport {
 public:
  FakeTransport(Recorder& recorder, std::string path, std::vector<uint8_t> bytes, ReadOutcome outcome,
                std::function<void()> on_close, FakeReasons reasons = {})
      : recorder_(recorder),
        path_(std::move(path)),
        bytes_(std::move(bytes)),
        outcome_(outcome),
        on_close_(std::move(on_close)),
        reasons_(std::move(reasons)) {}
  ~FakeTransport() override {
    recorder_.note("close " + path_);
    if (on_close_) on_close_();
  }

  bool write(const void*, size_t, size_t) override { return false; }
  bool read(void*, size_t, size_t) override { return false; }
  bool write_gpu(const void*, size_t, size_t) override { return false; }
  bool read_gpu(void* dst, size_t offset, size_t size) override {
    recorder_.note("read " + path_);
    if (outcome_ == ReadOutcome::throws) throw std::runtime_error("CUDA error at fake:1: boom");
    if (outcome_ == ReadOutcome::throws_int) throw 42;
    if (outcome_ == ReadOutcome::fail || offset + size > bytes_.size()) return false;
    return cudaMemcpy(dst, bytes_.data() + offset, size, cudaMemcpyHostToDevice) == cudaSuccess;
  }
  using rtio::IoTransport::read_gpu;
  void reset_crc() override {}
  uint32_t crc32() const override { return 0; }
  const std::string& path() const override { return path_; }
  size_t file_size() const override { return bytes_.size(); }
  bool used_gds() const override { return false; }
  const char* transport_name() const override { return reasons_.name; }
  bool register_buffer(void* buffer, size_t size) override {
    recorder_.note("register " + path_ + " " + std::to_string(reinterpret_cast<uintptr_t>(buffer)) + " " +
                   std::to_string(size));
    return true;
  }
  void deregister_all() override { recorder_.note("deregister " + path_); }
  int last_error() const override { return reasons_.last_error; }
  std::string fallback_reason() const override { return reasons_.fallback_reason; }

 private:
  Recorder& recorder_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  ReadOutcome outcome_;
  std::function<void()> on_close_;
  FakeReasons reasons_;
};

using kesto_test::Latch;

// How each fake file behaves when the reader opens it.
struct FakeFile {
  size_t size = 0;
  ReadOutcome outcome = ReadOutcome::ok;
  bool open_throws = false;
  Latch* wait_before_open = nullptr;  // held until opened
  Latch* open_on_close = nullptr;     // opened when the file's transport is destroyed
  Latch* open_on_open = nullptr;      // opened as soon as the reader starts to open the file
  FakeReasons reasons = {};
  bool open_throws_int = false;  // the open throws something that is not a std::exception
};

class FakeWorld {
 public:
  void add(const std::string& path, FakeFile file) { files_[path] = file; }

  std::vector<uint8_t> contents(const std::string& path) const {
    return random_bytes(files_.at(path).size, std::hash<std::string>{}(path));
  }

  rtio::detail::BulkReadSeams seams(rtio::detail::ThreadStarter starter = rtio::detail::start_std_thread) {
    return rtio::detail::BulkReadSeams{
        [this](const std::string& path, IoPolicy policy) -> std::unique_ptr<rtio::IoTransport> {
          {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            recorder.opened_on[path] = std::this_thread::get_id();
            recorder.policies.push_back(policy);
          }
          recorder.note("open " + path);
          const FakeFile& file = files_.at(path);
          if (file.open_on_open != nullptr) file.open_on_open->open();
          if (file.wait_before_open != nullptr) file.wait_before_open->wait();
          if (file.open_throws) throw std::runtime_error("Failed to open file: " + path);
          if (file.open_throws_int) throw 7;
          Latch* on_close = file.open_on_close;
          return std::make_unique<FakeTransport>(
              recorder, path, contents(path), file.outcome,
              [on_close] {
                if (on_close != nullptr) on_close->open();
              },
              file.reasons);
        },
        [this, starter](std::function<void()> work) {
          {
            std::lock_guard<std::mutex> lock(recorder.mutex);
            ++recorder.thread_starts;
          }
          return starter(std::move(work));
        }};
  }

  std::vector<BulkReadFile> request(const std::vector<std::string>& paths) const {
    std::vector<BulkReadFile> files;
    for (const auto& path : paths) files.push_back({path, files_.at(path).size});
    return files;
  }

  Recorder recorder;

 private:
  std::map<std::string, FakeFile> files_;
};

std::vector<void*> pointers(const std::vector<std::unique_ptr<DeviceBuffer>>& buffers) {
  std::vector<void*> out;
  for (const auto& b : buffers) out.push_back(b->get());
  return out;
}

std::vector<std::unique_ptr<DeviceBuffer>> device_buffers(size_t count, size_t size) {
  std::vector<std::unique_ptr<DeviceBuffer>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique<DeviceBuffer>(size));
  return out;
}

// read() or, with reuse, read_reuse_buffer() with disk buffers of 8 bytes.
BulkReadResult list_read(bool reuse, const IoBulkReader& reader, const std::vector<BulkReadFile>& files,
                         const std::vector<void*>& buffers, const rtio::detail::BulkReadSeams& seams) {
  return reuse ? rtio::detail::bulk_read_reuse_buffer_with(reader, files, buffers, 8, seams)
               : rtio::detail::bulk_read_with(reader, files, buffers, seams);
}

// Disk a holds `bad` and then a good file, disk b one good file: read() or, with reuse,
// read_reuse_buffer() of all three, in that order.
struct BadFileFirstOnDiskA {
  explicit BadFileFirstOnDiskA(const FakeFile& bad) {
    world.add("/a/bad", bad);
    world.add("/a/after", {8});
    world.add("/b/1", {8});
  }
  BulkReadResult read(bool reuse) {
    const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
    return list_read(reuse, reader, world.request({"/a/bad", "/a/after", "/b/1"}), pointers(buffers), world.seams());
  }

  FakeWorld world;
  std::vector<std::unique_ptr<DeviceBuffer>> buffers = device_buffers(3, 8);
};

// ---------------------------------------------------------------------------------------------
// Request errors: logged, failed, nothing opened and no thread started.

TEST(BulkReaderRequest, EmptyRequestSucceedsWhateverTheBuffers) {
  FakeWorld world;
  const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
  LogCapture log;
  int dummy = 0;
  for (const std::vector<void*>& buffers : {std::vector<void*>{}, std::vector<void*>{&dummy, &dummy, &dummy}}) {
    for (const BulkReadResult& r : {rtio::detail::bulk_read_with(reader, {}, buffers, world.seams()),
                                    rtio::detail::bulk_read_reuse_buffer_with(reader, {}, buffers, 0, world.seams())}) {
      EXPECT_TRUE(r.ok);
      EXPECT_EQ(r.seconds, 0.0);
      EXPECT_EQ(r.bytes, 0u);
      EXPECT_EQ(r.transport, "");
    }
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(world.recorder.snapshot().empty());
}

TEST(BulkReaderRequest, ErrorsAreLoggedAndOpenNothing) {
  FakeWorld world;
  for (const char* path : {"/a/1", "/a/2", "/b/1"}) world.add(path, {16});
  const auto files = world.request({"/a/1", "/a/2", "/b/1"});
  DeviceBuffer device(16);
  const struct {
    const char* name;
    std::function<BulkReadResult(const rtio::detail::BulkReadSeams&)> call;
    std::string message;
  } cases[] = {
      {"fewer buffers than files",
       [&](const auto& seams) {
         return rtio::detail::bulk_read_with(IoBulkReader(IoPolicy::staged, {"/a", "/b"}, 1), files,
                                             {device.get(), device.get()}, seams);
       },
       "[io] read(): files.size()=3 != buffers.size()=2"},
      {"more buffers than files",
       [&](const auto& seams) {
         return rtio::detail::bulk_read_with(IoBulkReader(IoPolicy::staged, {"/a", "/b"}, 1), {files[0]},
                                             {device.get(), device.get()}, seams);
       },
       "[io] read(): files.size()=1 != buffers.size()=2"},
      {"fewer disk buffers than disks",
       [&](const auto& seams) {
         return rtio::detail::bulk_read_reuse_buffer_with(IoBulkReader(IoPolicy::staged, {"/a", "/b", "/c"}, 1), files,
                                                          {device.get(), device.get()}, 16, seams);
       },
       "[io] read_reuse_buffer(): disk_bufs.size()=2 < num_disks=3"},
      {"no disk buffer without disk paths",
       [&](const auto& seams) {
         return rtio::detail::bulk_read_reuse_buffer_with(IoBulkReader(IoPolicy::staged, {}, 1), files, {}, 16, seams);
       },
       "[io] read_reuse_buffer(): disk_bufs.size()=0 < num_disks=1"},
      {"a check that begins past its file's end",
       [&](const auto& seams) {
         auto checked = files;
         checked[1].expected_crc = 0;
         checked[1].crc_from = 17;
         return rtio::detail::bulk_read_with(IoBulkReader(IoPolicy::staged, {"/a", "/b"}, 1), checked,
                                             {device.get(), device.get(), device.get()}, seams);
       },
       "[io] read(): /a/2: the CRC is to start at byte 17 of 16"},
      {"the same in a request of one file",
       [&](const auto& seams) {
         BulkReadFile checked = files[0];
         checked.expected_crc = 0;
         checked.crc_from = 17;
         return rtio::detail::bulk_read_with(IoBulkReader(IoPolicy::staged, {"/a", "/b"}, 1), {checked}, {device.get()},
                                             seams);
       },
       "[io] read(): /a/1: the CRC is to start at byte 17 of 16"},
      {"the same for a reused buffer",
       [&](const auto& seams) {
         auto checked = files;
         checked[2].expected_crc = 0;
         checked[2].crc_from = 1000;
         return rtio::detail::bulk_read_reuse_buffer_with(IoBulkReader(IoPolicy::staged, {"/a", "/b"}, 1), checked,
                                                          {device.get(), device.get()}, 16, seams);
       },
       "[io] read_reuse_buffer(): /b/1: the CRC is to start at byte 1000 of 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const BulkReadResult r = c.call(world.seams());
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{err, c.message}}));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.seconds, 0.0);
    EXPECT_EQ(r.transport, "");
    EXPECT_TRUE(world.recorder.snapshot().empty());
    EXPECT_EQ(world.recorder.thread_starts, 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Worker paths through the fakes.

TEST(BulkReaderWorkers, OneThreadPerDiskFilesInRequestOrderEachRegisteredOnce) {
  FakeWorld world;
  // Files of two disks interleaved in the request, plus one that matches no disk.
  const std::vector<std::string> paths = {"/b/1", "/a/1", "/b/2", "/elsewhere", "/a/2", "/b/3"};
  // Each file's transport has a name of its own, so that the result shows whose it reports.
  const char* const names[] = {"fake b1", "fake a1", "fake b2", "fake elsewhere", "fake a2", "fake b3"};
  for (size_t i = 0; i < paths.size(); ++i) {
    FakeFile file{100 + i};
    file.reasons.name = names[i];
    world.add(paths[i], file);
  }
  const IoBulkReader reader(IoPolicy::mmap, {"/a", "/b"}, 1);
  auto buffers = device_buffers(paths.size(), 128);

  const BulkReadResult r = rtio::detail::bulk_read_with(reader, world.request(paths), pointers(buffers), world.seams());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, 100u + 101 + 102 + 103 + 104 + 105);
  EXPECT_EQ(r.transport, "fake a1");  // group 0 ("/a" and the unmatched file) read its first file
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(r.files[i].transport, names[i]) << paths[i];
  EXPECT_GT(r.seconds, 0.0);
  EXPECT_EQ(world.recorder.thread_starts, 2u);

  for (size_t i = 0; i < paths.size(); ++i) {
    auto bytes = buffers[i]->download();
    bytes.resize(100 + i);
    EXPECT_EQ(bytes, world.contents(paths[i])) << paths[i];
  }
  // Each disk's files on one thread, not the caller's, in request order; a transport per file,
  // its buffer registered before the read and withdrawn before it is closed.
  const auto& on = world.recorder.opened_on;
  EXPECT_EQ(on.at("/a/1"), on.at("/elsewhere"));
  EXPECT_EQ(on.at("/a/1"), on.at("/a/2"));
  EXPECT_EQ(on.at("/b/1"), on.at("/b/2"));
  EXPECT_EQ(on.at("/b/1"), on.at("/b/3"));
  EXPECT_NE(on.at("/a/1"), on.at("/b/1"));
  EXPECT_NE(on.at("/a/1"), std::this_thread::get_id());

  std::map<std::string, std::vector<std::string>> per_disk;
  for (const auto& event : world.recorder.snapshot()) {
    per_disk[path_of(event).rfind("/b", 0) == 0 ? "b" : "a"].push_back(event);
  }
  auto file_events = [&](size_t i) {
    const std::string& p = paths[i];
    return std::vector<std::string>{"open " + p,
                                    "register " + p + " " +
                                        std::to_string(reinterpret_cast<uintptr_t>(buffers[i]->get())) + " " +
                                        std::to_string(100 + i),
                                    "read " + p, "deregister " + p, "close " + p};
  };
  auto concat = [&](std::initializer_list<size_t> order) {
    std::vector<std::string> all;
    for (size_t i : order) {
      auto e = file_events(i);
      all.insert(all.end(), e.begin(), e.end());
    }
    return all;
  };
  EXPECT_EQ(per_disk["a"], concat({1, 3, 4}));
  EXPECT_EQ(per_disk["b"], concat({0, 2, 5}));
  for (IoPolicy policy : world.recorder.policies) EXPECT_EQ(policy, IoPolicy::mmap);
}

// Which transport name a call reports, and when it reports none.
TEST(BulkReaderWorkers, TransportNameRules) {
  FakeWorld world;
  world.add("/b/1", {8});
  world.add("/b/2", {8});
  world.add("/a/1", {8, ReadOutcome::fail});
  world.add("/a/2", {8});
  const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
  auto buffers = device_buffers(2, 8);
  LogCapture log;

  // Every file on disk 1: read() reports only group 0's first file, read_reuse_buffer() the
  // first file completed.
  const auto on_b = world.request({"/b/1", "/b/2"});
  EXPECT_EQ(rtio::detail::bulk_read_with(reader, on_b, pointers(buffers), world.seams()).transport, "");
  EXPECT_EQ(rtio::detail::bulk_read_reuse_buffer_with(reader, on_b, pointers(buffers), 8, world.seams()).transport,
            "fake");
  // A request of one file, even on disk 1, is read on the calling thread and names its transport.
  EXPECT_EQ(rtio::detail::bulk_read_with(reader, world.request({"/b/1"}), {buffers[0]->get()}, world.seams()).transport,
            "fake");
  // A failed first file of group 0 leaves the name empty in read().
  const BulkReadResult failed =
      rtio::detail::bulk_read_with(reader, world.request({"/a/1", "/b/1"}), pointers(buffers), world.seams());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.transport, "");
  EXPECT_EQ(failed.bytes, 16u);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{err, "[io] read_gpu failed for /a/1"}}));
}

// A read that fails, throws, or a file that cannot be opened: each ends its worker with the
// file's message, the call fails, and nothing is left registered.
TEST(BulkReaderWorkers, FileFailuresAreCaughtAndLogged) {
  const struct {
    const char* name;
    FakeFile bad;
    std::string message;
    std::vector<std::string> bad_events;
  } cases[] = {
      {"read false",
       {8, ReadOutcome::fail},
       "[io] read_gpu failed for /a/bad",
       {"open", "register", "read", "deregister", "close"}},
      {"read throws",
       {8, ReadOutcome::throws},
       "[io] read_gpu failed for /a/bad",
       {"open", "register", "read", "deregister", "close"}},
      {"open throws", {8, ReadOutcome::ok, true}, "[io] Failed to open reader for /a/bad", {"open"}},
  };
  for (const auto& c : cases) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? ", read_reuse_buffer" : ", read"));
      BadFileFirstOnDiskA set(c.bad);
      LogCapture log;
      const BulkReadResult r = set.read(reuse);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.bytes, 24u);
      EXPECT_EQ(log.lines(), (std::vector<LogLine>{{err, c.message}}));
      std::vector<std::string> bad_events;
      for (const auto& event : set.world.recorder.snapshot()) {
        EXPECT_NE(path_of(event), "/a/after") << "the failed disk went on";
        if (path_of(event) == "/a/bad") bad_events.push_back(kind_of(event));
      }
      EXPECT_EQ(bad_events, c.bad_events);
    }
  }
}

// A failure on one disk stops the others before their next file; the file another disk is
// reading at that moment is finished.
TEST(BulkReaderWorkers, FailureStopsOtherDisksBeforeTheirNextFile) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "read_reuse_buffer" : "read");
    FakeWorld world;
    // Disk b has begun its first file when disk a fails, and gets that file's transport only
    // once the failure is told; it finishes that file and opens no other.
    Latch b_started;
    Latch failure_told;
    world.add("/a/bad", {8, ReadOutcome::fail, false, &b_started, &failure_told});
    world.add("/b/1", {8, ReadOutcome::ok, false, &failure_told, nullptr, &b_started});
    world.add("/b/2", {8});
    world.add("/b/3", {8});
    const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
    auto buffers = device_buffers(4, 8);
    const auto files = world.request({"/a/bad", "/b/1", "/b/2", "/b/3"});
    const BulkReadResult r = list_read(reuse, reader, files, pointers(buffers), world.seams());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, 32u);
    std::vector<std::string> b_events;
    for (const auto& event : world.recorder.snapshot())
      if (path_of(event).rfind("/b/", 0) == 0) b_events.push_back(kind_of(event) + " " + path_of(event));
    EXPECT_EQ(b_events,
              (std::vector<std::string>{"open /b/1", "register /b/1", "read /b/1", "deregister /b/1", "close /b/1"}));
    // Request entry 1 and disk buffer 1 alike.
    EXPECT_EQ(buffers[1]->download(), world.contents("/b/1")) << "the file in flight is finished and kept";
  }
}

TEST(BulkReaderWorkers, ReuseBufferSizeLimitIsInclusive) {
  FakeWorld world;
  world.add("/a/exact", {64});
  world.add("/a/larger", {65});
  world.add("/b/exact", {64});
  const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
  auto buffers = device_buffers(3, 80);
  const std::vector<uint8_t> untouched(80, 0xEE);
  for (auto& b : buffers) b->upload(untouched);
  LogCapture log;

  // Exactly as large as the disk buffer: read, with the whole buffer registered.
  BulkReadResult r = rtio::detail::bulk_read_reuse_buffer_with(reader, world.request({"/a/exact", "/b/exact"}),
                                                               pointers(buffers), 64, world.seams());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.transport, "fake");
  auto a = buffers[0]->download();
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 64), world.contents("/a/exact"));
  EXPECT_EQ(buffers[2]->download(), untouched) << "an extra disk buffer was used";
  EXPECT_NE(std::find(world.recorder.events.begin(), world.recorder.events.end(),
                      "register /a/exact " + std::to_string(reinterpret_cast<uintptr_t>(buffers[0]->get())) + " 64"),
            world.recorder.events.end());

  // One byte larger: refused before it is opened.
  world.recorder.events.clear();
  r = rtio::detail::bulk_read_reuse_buffer_with(reader, world.request({"/a/larger"}), pointers(buffers), 64,
                                                world.seams());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, 65u);
  EXPECT_EQ(r.transport, "");
  EXPECT_EQ(log.lines().back(), (LogLine{err, "[io] File /a/larger (65 bytes) exceeds disk buffer size (64)"}));
  EXPECT_TRUE(world.recorder.snapshot().empty());
}

// ---------------------------------------------------------------------------------------------
// What became of each file: one record per requested file, in request order.

using rtio::BulkFileOutcome;
using rtio::BulkFileStatus;

std::vector<std::string> paths_of(const std::vector<BulkFileOutcome>& outcomes) {
  std::vector<std::string> paths;
  for (const auto& outcome : outcomes) paths.push_back(outcome.path);
  return paths;
}

TEST(BulkReaderOutcomes, EveryFileReadIsRecordedInRequestOrder) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "read_reuse_buffer" : "read");
    FakeWorld world;
    world.add("/b/1", {8});
    world.add("/a/1", {5});
    world.add("/a/2", {8, ReadOutcome::ok, false, nullptr, nullptr, nullptr, {"O_DIRECT refused: Invalid argument"}});
    world.add("/c/1", {3});
    const IoBulkReader reader(IoPolicy::staged, {"/a", "/b", "/c"}, 1);
    auto buffers = device_buffers(4, 8);
    const auto files = world.request({"/b/1", "/a/1", "/a/2", "/c/1"});
    const BulkReadResult r = list_read(reuse, reader, files, pointers(buffers), world.seams());
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(paths_of(r.files), (std::vector<std::string>{"/b/1", "/a/1", "/a/2", "/c/1"}));
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i].path);
      EXPECT_EQ(r.files[i].status, BulkFileStatus::read);
      EXPECT_EQ(r.files[i].transport, "fake");
      EXPECT_EQ(r.files[i].bytes, files[i].size);
      EXPECT_GE(r.files[i].seconds, 0.0);
      EXPECT_LE(r.files[i].seconds, r.seconds);
      EXPECT_EQ(r.files[i].reason, "");
    }
    EXPECT_EQ(r.files[2].fallback_reason, "O_DIRECT refused: Invalid argument") << "a fallback within a read is told";
    EXPECT_EQ(r.files[1].fallback_reason, "");
  }
}

// Each way a file can fail gives its reason in words, the files after it on its disk are marked
// as not read with the reason why, and only the failed file is marked failed.
TEST(BulkReaderOutcomes, EveryFailureSaysWhy) {
  const struct {
    const char* name;
    FakeFile bad;
    std::string transport;
    std::string reason;
  } cases[] = {
      {"read false", {8, ReadOutcome::fail}, "fake", "reading 8 bytes into device memory failed"},
      {"read false with reasons",
       {8, ReadOutcome::fail, false, nullptr, nullptr, nullptr, {"O_DIRECT refused: Invalid argument", EIO}},
       "fake",
       "reading 8 bytes into device memory failed (GPUDirect Storage: O_DIRECT refused: Invalid argument): " +
           std::string(std::strerror(EIO))},
      {"read throws", {8, ReadOutcome::throws}, "fake", "CUDA error at fake:1: boom"},
      {"read throws no std::exception",
       {8, ReadOutcome::throws_int},
       "fake",
       "an exception that is not a std::exception"},
      {"open throws", {8, ReadOutcome::ok, true}, "", "cannot open: Failed to open file: /a/bad"},
      {"open throws no std::exception",
       {8, ReadOutcome::ok, false, nullptr, nullptr, nullptr, {}, true},
       "",
       "cannot open: an exception that is not a std::exception"},
  };
  for (const auto& c : cases) {
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (reuse ? ", read_reuse_buffer" : ", read"));
      BadFileFirstOnDiskA set(c.bad);
      const BulkReadResult r = set.read(reuse);
      EXPECT_FALSE(r.ok);
      ASSERT_EQ(paths_of(r.files), (std::vector<std::string>{"/a/bad", "/a/after", "/b/1"}));
      EXPECT_EQ(r.files[0].status, BulkFileStatus::failed);
      EXPECT_EQ(r.files[0].reason, c.reason);
      EXPECT_EQ(r.files[0].transport, c.transport);
      EXPECT_EQ(r.files[0].bytes, 0u);
      EXPECT_EQ(r.files[1].status, BulkFileStatus::not_read);
      EXPECT_EQ(r.files[1].reason, "not read: the load stopped after another file failed");
      // Disk b may or may not have finished its file before it saw the failure.
      EXPECT_NE(r.files[2].status, BulkFileStatus::failed);
      EXPECT_EQ(r.files[2].reason.empty(), r.files[2].status == BulkFileStatus::read);
    }
  }
}

TEST(BulkReaderOutcomes, RequestErrorsLeaveEveryFileNotReadWithTheReason) {
  FakeWorld world;
  for (const char* path : {"/a/1", "/b/1"}) world.add(path, {8});
  const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
  DeviceBuffer device(8);
  LogCapture log;
  const auto files = world.request({"/a/1", "/b/1"});
  const struct {
    const char* name;
    BulkReadResult result;
    std::string reason;
  } cases[] = {
      {"read", rtio::detail::bulk_read_with(reader, files, {device.get()}, world.seams()),
       "not read: 2 files but 1 buffers"},
      {"read_reuse_buffer", rtio::detail::bulk_read_reuse_buffer_with(reader, files, {device.get()}, 8, world.seams()),
       "not read: 1 disk buffers for 2 disks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(paths_of(c.result.files), (std::vector<std::string>{"/a/1", "/b/1"}));
    for (const auto& outcome : c.result.files) {
      EXPECT_EQ(outcome.status, BulkFileStatus::not_read);
      EXPECT_EQ(outcome.reason, c.reason);
    }
  }
  EXPECT_TRUE(world.recorder.snapshot().empty());
}

TEST(BulkReaderOutcomes, AFileLargerThanTheDiskBufferSaysSo) {
  FakeWorld world;
  world.add("/a/larger", {65});
  world.add("/a/2", {8});
  const IoBulkReader reader(IoPolicy::staged, {"/a"}, 1);
  auto buffers = device_buffers(1, 80);
  LogCapture log;
  const BulkReadResult r = rtio::detail::bulk_read_reuse_buffer_with(reader, world.request({"/a/larger", "/a/2"}),
                                                                     pointers(buffers), 64, world.seams());
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].status, BulkFileStatus::failed);
  EXPECT_EQ(r.files[0].reason, "65 bytes, more than the disk buffer's 64");
  EXPECT_EQ(r.files[1].status, BulkFileStatus::not_read);
}

TEST(BulkReaderOutcomes, TheSingleFilePathRecordsItsFileToo) {
  const struct {
    const char* name;
    FakeFile file;
    BulkFileStatus status;
    uint64_t bytes;
    std::string reason;
  } cases[] = {
      {"read", {32}, BulkFileStatus::read, 32, ""},
      {"failed",
       {32, ReadOutcome::fail, false, nullptr, nullptr, nullptr, {"cuFileRead failed: x", 0}},
       BulkFileStatus::failed,
       0,
       "reading 32 bytes into device memory failed (GPUDirect Storage: cuFileRead failed: x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.add("/b/only", c.file);
    const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
    DeviceBuffer device(32);
    const BulkReadResult r =
        rtio::detail::bulk_read_with(reader, world.request({"/b/only"}), {device.get()}, world.seams());
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].path, "/b/only");
    EXPECT_EQ(r.files[0].status, c.status);
    EXPECT_EQ(r.files[0].transport, "fake");
    EXPECT_EQ(r.files[0].bytes, c.bytes);
    EXPECT_EQ(r.files[0].seconds, r.seconds);
    EXPECT_EQ(r.files[0].reason, c.reason);
    EXPECT_EQ(r.files[0].fallback_reason, c.file.reasons.fallback_reason);
  }
}

// The progress callback hears of every file read, from the thread that read it, with a running
// total that ends at the bytes read.
TEST(BulkReaderProgress, TotalsAddUpToTheBytesRead) {
  for (bool reuse : {false, true}) {
    for (bool with_failure : {false, true}) {
      SCOPED_TRACE(std::string(reuse ? "read_reuse_buffer" : "read") + (with_failure ? ", a file fails" : ""));
      FakeWorld world;
      const std::vector<std::string> paths = {"/a/1", "/a/2", "/b/1", "/b/2", "/c/1"};
      for (size_t i = 0; i < paths.size(); ++i) world.add(paths[i], {i + 1});
      if (with_failure) world.add("/c/1", {5, ReadOutcome::fail});
      IoBulkReader reader(IoPolicy::staged, {"/a", "/b", "/c"}, 1);
      std::mutex mutex;
      std::vector<uint64_t> totals;
      std::set<std::thread::id> threads;
      reader.set_progress([&](uint64_t total) {
        std::lock_guard<std::mutex> lock(mutex);
        totals.push_back(total);
        threads.insert(std::this_thread::get_id());
      });
      auto buffers = device_buffers(paths.size(), 8);
      const BulkReadResult r = list_read(reuse, reader, world.request(paths), pointers(buffers), world.seams());
      uint64_t read_bytes = 0;
      size_t read_files = 0;
      for (const auto& outcome : r.files) {
        read_bytes += outcome.bytes;
        read_files += outcome.status == BulkFileStatus::read ? 1 : 0;
      }
      EXPECT_EQ(totals.size(), read_files);
      std::sort(totals.begin(), totals.end());
      EXPECT_EQ(std::adjacent_find(totals.begin(), totals.end()), totals.end()) << "a total was told twice";
      // With a failure the other disks may stop before their first file: nothing read, nothing told.
      if (!with_failure) {
        ASSERT_EQ(totals.size(), paths.size());
      }
      EXPECT_EQ(totals.empty() ? 0u : totals.back(), read_bytes);
      EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "told from the calling thread";
    }
  }
}

TEST(BulkReaderProgress, TheSingleFilePathTellsOnceAndAnEmptyCallbackIsSilent) {
  FakeWorld world;
  world.add("/a/only", {24});
  IoBulkReader reader(IoPolicy::staged, {"/a"}, 1);
  std::vector<uint64_t> totals;
  reader.set_progress([&](uint64_t total) { totals.push_back(total); });
  DeviceBuffer device(24);
  ASSERT_TRUE(rtio::detail::bulk_read_with(reader, world.request({"/a/only"}), {device.get()}, world.seams()).ok);
  EXPECT_EQ(totals, (std::vector<uint64_t>{24}));
  reader.set_progress({});
  EXPECT_FALSE(reader.progress());
  ASSERT_TRUE(rtio::detail::bulk_read_with(reader, world.request({"/a/only"}), {device.get()}, world.seams()).ok);
  EXPECT_EQ(totals.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The single-file path: the calling thread, nothing caught, the registration always withdrawn.

TEST(BulkReaderSingleFile, ReadsOnTheCallingThread) {
  for (ReadOutcome outcome : {ReadOutcome::ok, ReadOutcome::fail}) {
    FakeWorld world;
    world.add("/b/only", {32, outcome});
    const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
    DeviceBuffer device(32);
    LogCapture log;
    const BulkReadResult r =
        rtio::detail::bulk_read_with(reader, world.request({"/b/only"}), {device.get()}, world.seams());
    EXPECT_EQ(r.ok, outcome == ReadOutcome::ok);
    EXPECT_EQ(r.bytes, 32u);
    EXPECT_EQ(r.transport, "fake");
    EXPECT_EQ(world.recorder.thread_starts, 0u);
    EXPECT_EQ(world.recorder.opened_on.at("/b/only"), std::this_thread::get_id());
    EXPECT_TRUE(log.lines().empty()) << "a failed single read is not logged";
    EXPECT_EQ(world.recorder.snapshot().back(), "close /b/only");
    EXPECT_EQ(world.recorder.snapshot()[3], "deregister /b/only");
  }
}

TEST(BulkReaderSingleFile, ExceptionsReachTheCallerAfterDeregistering) {
  FakeWorld world;
  world.add("/a/throws", {16, ReadOutcome::throws});
  world.add("/a/unopenable", {16, ReadOutcome::ok, true});
  const IoBulkReader reader(IoPolicy::staged, {"/a"}, 1);
  DeviceBuffer device(16);
  EXPECT_THROW(rtio::detail::bulk_read_with(reader, world.request({"/a/throws"}), {device.get()}, world.seams()),
               std::runtime_error);
  std::vector<std::string> kinds;
  for (const auto& event : world.recorder.snapshot()) kinds.push_back(kind_of(event));
  EXPECT_EQ(kinds, (std::vector<std::string>{"open", "register", "read", "deregister", "close"}));

  EXPECT_THROW(rtio::detail::bulk_read_with(reader, world.request({"/a/unopenable"}), {device.get()}, world.seams()),
               std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// A worker thread that cannot be started.

TEST(BulkReaderThreads, StartFailureStopsAndJoinsTheStartedWorkers) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "read_reuse_buffer" : "read");
    FakeWorld world;
    for (const char* path : {"/a/1", "/a/2", "/b/1", "/c/1"}) world.add(path, {8});
    const IoBulkReader reader(IoPolicy::staged, {"/a", "/b", "/c"}, 1);
    auto buffers = device_buffers(4, 8);
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    const rtio::detail::ThreadStarter refuse_second = [&](std::function<void()> work) {
      if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread([work = std::move(work), &finished] {
        work();
        ++finished;
      });
    };
    const auto files = world.request({"/a/1", "/a/2", "/b/1", "/c/1"});
    LogCapture log;
    const BulkReadResult r = list_read(reuse, reader, files, pointers(buffers), world.seams(refuse_second));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.bytes, 32u);
    EXPECT_EQ(started.load(), 2) << "no start after the failed one";
    EXPECT_EQ(finished.load(), 1) << "the started worker was joined before the call returned";
    const std::string why = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
    EXPECT_EQ(log.count(err, "[io] Failed to start worker thread: " + why), 1u);
    for (const auto& event : world.recorder.snapshot()) {
      EXPECT_EQ(path_of(event).rfind("/a/", 0), 0u) << "a disk without a worker was read: " << event;
    }
    ASSERT_EQ(r.files.size(), 4u);
    for (size_t i : {2, 3}) {
      EXPECT_EQ(r.files[i].status, rtio::BulkFileStatus::not_read) << files[i].path;
      EXPECT_EQ(r.files[i].reason, "not read: a worker thread could not be started: " + why) << files[i].path;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Real files through the factory's host-staged and memory-mapped transports.

struct PolicyCase {
  IoPolicy policy;
  const char* name;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class BulkFileSet : public ::testing::Test {
 protected:
  // `disks` directories with `per_disk` files each, of assorted sizes; file j of disk d is
  // request entry d * per_disk + j.
  void make_files(size_t disks, size_t per_disk) {
    for (size_t d = 0; d < disks; ++d) {
      const std::string disk = dir_.file("nvme" + std::to_string(d));
      std::filesystem::create_directory(disk);
      disk_paths_.push_back(disk);
      for (size_t j = 0; j < per_disk; ++j) {
        const size_t size = 4096 * (d + 1) + 977 * j + 13;
        contents_.push_back(random_bytes(size, d * 100 + j));
        files_.push_back({disk + "/key" + std::to_string(j) + ".bin", size});
        write_file(files_.back().path, contents_.back());
      }
    }
  }

  TempDir dir_;
  std::vector<std::string> disk_paths_;
  std::vector<BulkReadFile> files_;
  std::vector<std::vector<uint8_t>> contents_;
};

class BulkReaderFiles : public BulkFileSet, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(BulkReaderFiles, ReadFillsEveryBuffer) {
  // Nine disks: enough groups for the thread checker to see many workers at once.
  make_files(9, 3);
  const IoBulkReader reader(GetParam().policy, disk_paths_, 4);
  std::vector<std::unique_ptr<DeviceBuffer>> buffers;
  for (const auto& f : files_) buffers.push_back(std::make_unique<DeviceBuffer>(f.size));
  const int fds = kesto_test::open_fd_count();

  const BulkReadResult r = reader.read(files_, pointers(buffers));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.transport, GetParam().name);
  uint64_t total = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    total += files_[i].size;
    EXPECT_EQ(buffers[i]->download(), contents_[i]) << files_[i].path;
  }
  EXPECT_EQ(r.bytes, total);
  EXPECT_GT(r.seconds, 0.0);
  EXPECT_EQ(kesto_test::open_fd_count(), fds) << "a transport outlived the call";
}

TEST_P(BulkReaderFiles, ReuseBufferKeepsTheLastFileOfEachDisk) {
  make_files(9, 3);
  const IoBulkReader reader(GetParam().policy, disk_paths_, 1);
  uint64_t largest = 0;
  for (const auto& f : files_) largest = std::max(largest, f.size);
  auto buffers = device_buffers(disk_paths_.size() + 1, largest);
  const std::vector<uint8_t> untouched(largest, 0x5A);
  buffers.back()->upload(untouched);

  const BulkReadResult r = reader.read_reuse_buffer(files_, pointers(buffers), largest);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.transport, GetParam().name);
  for (size_t d = 0; d < disk_paths_.size(); ++d) {
    const size_t last = d * 3 + 2;
    auto bytes = buffers[d]->download();
    bytes.resize(files_[last].size);
    EXPECT_EQ(bytes, contents_[last]) << disk_paths_[d];
  }
  EXPECT_EQ(buffers.back()->download(), untouched);
}

TEST_P(BulkReaderFiles, SingleFile) {
  make_files(2, 1);
  const IoBulkReader reader(GetParam().policy, disk_paths_, 1);
  DeviceBuffer device(files_[1].size);
  BulkReadResult r = reader.read(files_[1].path, device.get(), files_[1].size);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.transport, GetParam().name);
  EXPECT_EQ(r.bytes, files_[1].size);
  EXPECT_EQ(device.download(), contents_[1]);

  // Past the end of the file: not read, not logged, but named and counted.
  LogCapture log;
  r = reader.read(files_[0].path, device.get(), files_[0].size + 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.transport, GetParam().name);
  EXPECT_EQ(r.bytes, files_[0].size + 1);
  EXPECT_TRUE(log.lines().empty());

  // A missing file: the factory's exception reaches the caller.
  EXPECT_THROW(reader.read(dir_.file("missing.bin"), device.get(), 1), std::runtime_error);
}

TEST_P(BulkReaderFiles, MissingFileAndFailingCopyFailTheCall) {
  make_files(2, 2);
  const IoBulkReader reader(GetParam().policy, disk_paths_, 1);
  std::vector<std::unique_ptr<DeviceBuffer>> buffers;
  for (const auto& f : files_) buffers.push_back(std::make_unique<DeviceBuffer>(f.size));
  std::filesystem::remove(files_[3].path);
  LogCapture log;
  BulkReadResult r = reader.read(files_, pointers(buffers));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{err, "[io] Failed to open reader for " + files_[3].path}}));

  // A failing device copy throws inside the transport: the worker catches it.
  write_file(files_[3].path, contents_[3]);
  log.clear();
  kesto_cuda_emu_fail_copy(1, cudaErrorInvalidValue);
  r = reader.read({files_[0], files_[1]}, {buffers[0]->get(), buffers[1]->get()});
  kesto_cuda_emu_fail_copy(0, cudaSuccess);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text.rfind("[io] read_gpu failed for " + disk_paths_[0] + "/key", 0), 0u);
}

uint32_t crc_from_byte(const std::vector<uint8_t>& bytes, size_t from) {
  return rtio::Crc32::compute(bytes.data() + from, bytes.size() - from);
}

std::string crc_words(uint32_t crc) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", crc);
  return text;
}

// Every file checked against the CRC of its bytes from crc_from on, with a crc_from of 0, of a
// header's 64 bytes and of the whole file (nothing left to check), on both list operations and
// the single-file read; a request without CRCs computes none.
TEST_P(BulkReaderFiles, CrcsComeWithTheLoadAndMatchTheBytes) {
  make_files(3, 3);
  const uint64_t starts[] = {0, 64, 0};
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i].crc_from = i % 3 == 2 ? files_[i].size : starts[i % 3];
    files_[i].expected_crc = crc_from_byte(contents_[i], files_[i].crc_from);
  }
  const IoBulkReader reader(GetParam().policy, disk_paths_, 1);
  std::vector<std::unique_ptr<DeviceBuffer>> buffers;
  for (const auto& f : files_) buffers.push_back(std::make_unique<DeviceBuffer>(f.size));
  const auto expect_checked = [&](const rtio::BulkFileOutcome& o, size_t i) {
    EXPECT_EQ(o.status, rtio::BulkFileStatus::read) << o.reason;
    EXPECT_TRUE(o.crc_checked);
    EXPECT_TRUE(o.crc_ok);
    EXPECT_EQ(o.crc32, *files_[i].expected_crc);
    EXPECT_EQ(o.file_crc32, rtio::Crc32::compute(contents_[i].data(), contents_[i].size()));
  };

  BulkReadResult r = reader.read(files_, pointers(buffers));
  ASSERT_TRUE(r.ok);
  for (size_t i = 0; i < files_.size(); ++i) {
    SCOPED_TRACE(files_[i].path);
    expect_checked(r.files[i], i);
    EXPECT_EQ(buffers[i]->download(), contents_[i]);
  }
  const uint64_t largest = files_.back().size;
  auto disk_bufs = device_buffers(disk_paths_.size(), largest);
  r = reader.read_reuse_buffer(files_, pointers(disk_bufs), largest);
  ASSERT_TRUE(r.ok);
  for (size_t i = 0; i < files_.size(); ++i) expect_checked(r.files[i], i);
  r = reader.read({files_[4]}, {buffers[4]->get()});
  ASSERT_TRUE(r.ok);
  expect_checked(r.files[0], 4);

  r = reader.read({{files_[0].path, files_[0].size}, {files_[3].path, files_[3].size}},
                  {buffers[0]->get(), buffers[3]->get()});
  ASSERT_TRUE(r.ok);
  for (const auto& o : r.files) {
    EXPECT_FALSE(o.crc_checked) << o.path;
    EXPECT_EQ(o.crc32, 0u) << o.path;
    EXPECT_EQ(o.file_crc32, 0u) << o.path;
  }
}

struct CrcDamage {
  const char* name;
  std::function<void(std::vector<uint8_t>& bytes)> apply;
  bool arrives;  // the bytes are all read: only the CRC tells
  bool ok;       // the call succeeds all the same
};
void PrintTo(const CrcDamage& d, std::ostream* os) { *os << d.name; }

class BulkReaderDamage : public BulkFileSet, public ::testing::WithParamInterface<std::tuple<PolicyCase, CrcDamage>> {};

// One file of a load over three disks spoilt: with its bytes all there, only that file fails,
// with both CRCs named, while every other file is read and checked; cut short, it fails its read.
// A byte before crc_from is outside the check.
TEST_P(BulkReaderDamage, OnlyTheDamagedFileFails) {
  const auto& [policy, damage] = GetParam();
  make_files(3, 2);
  constexpr size_t kVictim = 2;  // the first file of disk 1
  for (size_t i = 0; i < files_.size(); ++i) {
    files_[i].crc_from = 64;
    files_[i].expected_crc = crc_from_byte(contents_[i], 64);
  }
  std::vector<uint8_t> spoilt = contents_[kVictim];
  damage.apply(spoilt);
  write_file(files_[kVictim].path, spoilt);
  const IoBulkReader reader(policy.policy, disk_paths_, 1);
  std::vector<std::unique_ptr<DeviceBuffer>> buffers;
  for (const auto& f : files_) buffers.push_back(std::make_unique<DeviceBuffer>(f.size));
  LogCapture log(spdlog::level::off);

  const BulkReadResult r = reader.read(files_, pointers(buffers));
  EXPECT_EQ(r.ok, damage.ok);
  const rtio::BulkFileOutcome& victim = r.files[kVictim];
  EXPECT_EQ(victim.status, damage.ok ? rtio::BulkFileStatus::read : rtio::BulkFileStatus::failed);
  EXPECT_EQ(victim.crc_checked, damage.arrives);
  if (damage.arrives) {
    const uint32_t found = crc_from_byte(spoilt, 64);
    EXPECT_EQ(victim.crc32, found);
    EXPECT_EQ(victim.file_crc32, rtio::Crc32::compute(spoilt.data(), spoilt.size()));
    EXPECT_EQ(victim.crc_ok, damage.ok);
    if (!damage.ok) {
      EXPECT_EQ(victim.reason, "CRC " + crc_words(found) + " in device memory, the index says " +
                                   crc_words(*files_[kVictim].expected_crc));
    }
    for (size_t i = 0; i < files_.size(); ++i) {
      if (i == kVictim) continue;
      EXPECT_EQ(r.files[i].status, rtio::BulkFileStatus::read) << files_[i].path;
      EXPECT_TRUE(r.files[i].crc_ok) << files_[i].path;
      EXPECT_EQ(buffers[i]->download(), contents_[i]) << files_[i].path;
    }
  }

  // The same file alone takes the single-file path, to the same verdict.
  const BulkReadResult alone = reader.read({files_[kVictim]}, {buffers[kVictim]->get()});
  EXPECT_EQ(alone.ok, damage.ok);
  EXPECT_EQ(alone.files[0].reason, victim.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, BulkReaderDamage,
    ::testing::Combine(
        ::testing::Values(PolicyCase{IoPolicy::staged, "staged"}, PolicyCase{IoPolicy::mmap, "mmap"}),
        ::testing::Values(CrcDamage{"last_byte_flipped", [](auto& b) { b.back() ^= 0x01; }, true, false},
                          CrcDamage{"first_checked_byte_flipped", [](auto& b) { b[64] ^= 0x80; }, true, false},
                          CrcDamage{"byte_before_crc_from_flipped", [](auto& b) { b[63] ^= 0x01; }, true, true},
                          CrcDamage{"shorter_than_requested", [](auto& b) { b.resize(b.size() - 1); }, false, false})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

INSTANTIATE_TEST_SUITE_P(Transports, BulkReaderFiles,
                         ::testing::Values(PolicyCase{IoPolicy::staged, "staged"}, PolicyCase{IoPolicy::mmap, "mmap"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
