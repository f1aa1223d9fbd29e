// Bulk loads beside their caller: a submitted load gives what the synchronous read gives, stops
// at a cancel, keeps no thread once waited for or destroyed, and several run at once; a
// stream-ordered load lands its bytes before the stream's later work.

#include <gtest/gtest.h>
#include <kesto_cuda_emu_control.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/io/bulk_reader.h"
#include "common/io/crc32.h"
#include "common/io/detail/bulk_read.h"
#include "common/io/detail/load_job.h"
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
using rtio::BulkFileStatus;
using rtio::BulkLoad;
using rtio::BulkReadFile;
using rtio::BulkReadResult;
using rtio::IoBulkReader;
using rtio::IoPolicy;
using spdlog::level::err;

constexpr const char* kCancelled = "not read: the load was cancelled";

using kesto_test::Latch;

void expect_same_result(const BulkReadResult& got, const BulkReadResult& want) {
  EXPECT_EQ(got.ok, want.ok);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.transport, want.transport);
  ASSERT_EQ(got.files.size(), want.files.size());
  for (size_t i = 0; i < want.files.size(); ++i) {
    const rtio::BulkFileOutcome& g = got.files[i];
    const rtio::BulkFileOutcome& w = want.files[i];
    SCOPED_TRACE(w.path);
    EXPECT_EQ(g.path, w.path);
    EXPECT_EQ(g.status, w.status);
    EXPECT_EQ(g.transport, w.transport);
    EXPECT_EQ(g.way, w.way);
    EXPECT_EQ(g.bytes, w.bytes);
    EXPECT_EQ(g.reason, w.reason);
    EXPECT_EQ(g.crc_checked, w.crc_checked);
    EXPECT_EQ(g.crc_ok, w.crc_ok);
    EXPECT_EQ(g.crc32, w.crc32);
    EXPECT_EQ(g.file_crc32, w.file_crc32);
  }
}

// The largest total a progress callback was told.
class ProgressSeen {
 public:
  rtio::BulkReadProgress callback() {
    return [this](uint64_t total) {
      std::lock_guard<std::mutex> lock(mutex_);
      largest_ = std::max(largest_, total);
    };
  }
  uint64_t largest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(largest_, 0);
  }

 private:
  std::mutex mutex_;
  uint64_t largest_ = 0;
};

uint64_t bytes_read(const BulkReadResult& result) {
  uint64_t bytes = 0;
  for (const auto& file : result.files) bytes += file.status == BulkFileStatus::read ? file.bytes : 0;
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// A submitted load against the synchronous read, over real files

// Files on two disks, each with its own bytes, and a device buffer for each.
class KeySet {
 public:
  // A file of `size` bytes on `disk`, checked against its CRC (or, with `wrong_crc`, another);
  // `exists` false leaves it missing.
  void add(int disk, size_t size, bool wrong_crc = false, bool exists = true) {
    const std::string dir = dir_.file("disk" + std::to_string(disk));
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/key" + std::to_string(files.size());
    contents.push_back(random_bytes(size, 10 + files.size()));
    if (exists) write_file(path, contents.back());
    const uint32_t crc = rtio::Crc32::compute(contents.back().data(), size);
    files.emplace_back(path, size, wrong_crc ? crc ^ 1u : crc);
    memory.push_back(std::make_unique<DeviceBuffer>(size));
    buffers.push_back(memory.back()->get());
  }
  std::vector<std::string> disks() const { return {dir_.file("disk0"), dir_.file("disk1")}; }

  std::vector<BulkReadFile> files;
  std::vector<void*> buffers;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::unique_ptr<DeviceBuffer>> memory;

 private:
  TempDir dir_;
};

struct SameResultCase {
  const char* name;
  std::function<void(KeySet&)> build;
  bool drop_a_buffer;  // a request error: fewer buffers than files
};

void PrintTo(const SameResultCase& c, std::ostream* os) { *os << c.name; }

class BulkLoadSameResult : public testing::TestWithParam<SameResultCase> {};

TEST_P(BulkLoadSameResult, AsTheSynchronousRead) {
  KeySet set;
  GetParam().build(set);
  if (GetParam().drop_a_buffer) set.buffers.pop_back();
  IoBulkReader reader(IoPolicy::staged, set.disks(), 1);
  ProgressSeen progress;
  reader.set_progress(progress.callback());

  LogCapture sync_log;
  const BulkReadResult want = reader.read(set.files, set.buffers);
  const std::vector<LogLine> sync_lines = sync_log.lines();
  const uint64_t sync_progress = progress.largest();
  for (const auto& m : set.memory) ASSERT_EQ(cudaMemset(m->get(), 0, m->size()), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

  LogCapture async_log;
  BulkLoad load = reader.submit(set.files, set.buffers);
  ASSERT_TRUE(load.valid());
  const BulkReadResult& got = load.wait();
  EXPECT_TRUE(load.ready());
  expect_same_result(got, want);
  EXPECT_EQ(&load.wait(), &got) << "a second wait gives the same result";
  EXPECT_EQ(async_log.lines(), sync_lines);
  EXPECT_EQ(progress.largest(), sync_progress);
  EXPECT_EQ(sync_progress, bytes_read(want));
  for (size_t i = 0; i < got.files.size(); ++i) {
    if (got.files[i].status == BulkFileStatus::read) {
      EXPECT_EQ(set.memory[i]->download(), set.contents[i]) << i;
    }
  }
  EXPECT_EQ(kesto_cuda_emu_calls_in_progress(), 0u);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BulkLoadSameResult,
    testing::Values(SameResultCase{"ManyFilesOnTwoDisks",
                                   [](KeySet& s) {
                                     for (size_t i = 0; i < 6; ++i) s.add(static_cast<int>(i % 2), 5000 + 700 * i);
                                   },
                                   false},
                    SameResultCase{"OneFile", [](KeySet& s) { s.add(1, 9000); }, false},
                    SameResultCase{"AnotherCrcAmongMany",
                                   [](KeySet& s) {
                                     for (size_t i = 0; i < 5; ++i) s.add(static_cast<int>(i % 2), 3000, i == 2);
                                   },
                                   false},
                    // One disk, so that which files the failure leaves not read does not depend on timing.
                    SameResultCase{"MissingFileAmongManyOnOneDisk",
                                   [](KeySet& s) {
                                     for (size_t i = 0; i < 4; ++i) s.add(0, 4000, false, i != 1);
                                   },
                                   false},
                    SameResultCase{"FewerBuffersThanFiles",
                                   [](KeySet& s) {
                                     s.add(0, 100);
                                     s.add(1, 100);
                                   },
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// Where read() of one file throws, the submitted load fails the file and says why.
TEST(BulkLoadSubmit, MissingSingleFileFailsInsteadOfThrowing) {
  KeySet set;
  set.add(0, 100, false, /*exists=*/false);
  const IoBulkReader reader(IoPolicy::staged, set.disks(), 1);
  EXPECT_THROW(static_cast<void>(reader.read(set.files, set.buffers)), std::runtime_error);
  LogCapture log;
  BulkLoad load = reader.submit(set.files, set.buffers);
  const BulkReadResult& result = load.wait();
  EXPECT_FALSE(result.ok);
  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_EQ(result.files[0].status, BulkFileStatus::failed);
  EXPECT_EQ(result.files[0].reason.rfind("cannot open: ", 0), 0u) << result.files[0].reason;
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{err, "[io] Failed to open reader for " + set.files[0].path}}));
}

// ---------------------------------------------------------------------------------------------
// Loads held part-way, through transports and thread starts of the test's own

class HeldTransport : public rtio::IoTransport {
 public:
  HeldTransport(std::string path, size_t size, std::function<void()> on_read, std::function<void()> on_close)
      : path_(std::move(path)),
        bytes_(random_bytes(size, size)),
        on_read_(std::move(on_read)),
        on_close_(std::move(on_close)) {}
  ~HeldTransport() override { on_close_(); }

  bool write(const void*, size_t, size_t) override { return false; }
  bool read(void*, size_t, size_t) override { return false; }
  bool write_gpu(const void*, size_t, size_t) override { return false; }
  bool read_gpu(void* dst, size_t offset, size_t size) override {
    on_read_();
    return cudaMemcpy(dst, bytes_.data() + offset, size, cudaMemcpyHostToDevice) == cudaSuccess;
  }
  using rtio::IoTransport::read_gpu;
  void reset_crc() override {}
  uint32_t crc32() const override { return 0; }
  const std::string& path() const override { return path_; }
  size_t file_size() const override { return bytes_.size(); }
  bool used_gds() const override { return false; }
  const char* transport_name() const override { return "held"; }

 private:
  std::string path_;
  std::vector<uint8_t> bytes_;
  std::function<void()> on_read_;
  std::function<void()> on_close_;
};

// Files that read at once, or, when held, tell that their read began and wait to be let go;
// threads counted while they run.
class HeldDisks {
 public:
  void add(const std::string& path, bool held = false) { files_[path].held = held; }
  void wait_reading(const std::string& path) { files_.at(path).reading.wait(); }
  void release(const std::string& path) { files_.at(path).released.open(); }

  std::set<std::string> opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  std::set<std::string> closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  int running_threads() const { return running_.load(); }

  std::vector<BulkReadFile> request() const {
    std::vector<BulkReadFile> files;
    for (const auto& entry : files_) files.emplace_back(entry.first, kSize);
    return files;
  }

  rtio::detail::BulkReadSeams seams() {
    return {[this](const std::string& path, IoPolicy) -> std::unique_ptr<rtio::IoTransport> {
              {
                std::lock_guard<std::mutex> lock(mutex_);
                opened_.insert(path);
              }
              File& file = files_.at(path);
              return std::make_unique<HeldTransport>(
                  path, kSize,
                  [&file] {
                    if (!file.held) return;
                    file.reading.open();
                    file.released.wait();
                  },
                  [this, path] {
                    std::lock_guard<std::mutex> lock(mutex_);
                    closed_.insert(path);
                  });
            },
            [this](std::function<void()> work) {
              ++running_;
              return std::thread([this, work = std::move(work)] {
                work();
                --running_;
              });
            }};
  }

  static constexpr size_t kSize = 64;

 private:
  struct File {
    bool held = false;
    Latch reading;
    Latch released;
  };
  std::map<std::string, File> files_;  // in path order, which is request order here
  std::mutex mutex_;
  std::set<std::string> opened_;
  std::set<std::string> closed_;
  std::atomic<int> running_{0};
};

std::vector<void*> pointers(const std::vector<std::unique_ptr<DeviceBuffer>>& memory) {
  std::vector<void*> out;
  for (const auto& m : memory) out.push_back(m->get());
  return out;
}

std::vector<std::unique_ptr<DeviceBuffer>> device_buffers(size_t count) {
  std::vector<std::unique_ptr<DeviceBuffer>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique<DeviceBuffer>(HeldDisks::kSize));
  return out;
}

// Disk a holds its second file; a cancel then leaves the files after it, and disk b's files
// that had not begun, not read, while the held file finishes.
TEST(BulkLoadCancel, FilesNotBegunAreNotReadAndTheHeldOneFinishes) {
  HeldDisks disks;
  disks.add("/a/1");
  disks.add("/a/2", /*held=*/true);
  disks.add("/a/3");
  disks.add("/a/4");
  disks.add("/b/1", /*held=*/true);
  disks.add("/b/2");
  const auto memory = device_buffers(6);
  const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
  LogCapture log;
  BulkLoad load = rtio::detail::submit_with(reader, disks.request(), pointers(memory), disks.seams());
  disks.wait_reading("/a/2");
  disks.wait_reading("/b/1");
  EXPECT_FALSE(load.ready());
  EXPECT_FALSE(load.wait_for(std::chrono::seconds(0)));
  load.cancel();
  disks.release("/a/2");
  disks.release("/b/1");

  const BulkReadResult& result = load.wait();
  EXPECT_FALSE(result.ok);
  const std::map<std::string, std::pair<BulkFileStatus, std::string>> want = {
      {"/a/1", {BulkFileStatus::read, ""}},
      {"/a/2", {BulkFileStatus::read, ""}},
      {"/a/3", {BulkFileStatus::not_read, kCancelled}},
      {"/a/4", {BulkFileStatus::not_read, kCancelled}},
      {"/b/1", {BulkFileStatus::read, ""}},
      {"/b/2", {BulkFileStatus::not_read, kCancelled}},
  };
  ASSERT_EQ(result.files.size(), want.size());
  for (const auto& file : result.files) {
    EXPECT_EQ(file.status, want.at(file.path).first) << file.path;
    EXPECT_EQ(file.reason, want.at(file.path).second) << file.path;
  }
  EXPECT_EQ(disks.opened(), (std::set<std::string>{"/a/1", "/a/2", "/b/1"}));
  EXPECT_EQ(disks.closed(), disks.opened());
  EXPECT_EQ(disks.running_threads(), 0);
  EXPECT_TRUE(log.lines().empty()) << "a cancel is the caller's choice, not a failure";
  EXPECT_EQ(kesto_cuda_emu_calls_in_progress(), 0u);
}

// A cancel after the last file began changes nothing.
TEST(BulkLoadCancel, LoadAlreadyDoneStaysAsItIs) {
  HeldDisks disks;
  disks.add("/a/1");
  disks.add("/a/2");
  const auto memory = device_buffers(2);
  const IoBulkReader reader(IoPolicy::staged, {"/a"}, 1);
  BulkLoad load = rtio::detail::submit_with(reader, disks.request(), pointers(memory), disks.seams());
  EXPECT_TRUE(load.wait().ok);
  load.cancel();
  EXPECT_TRUE(load.wait().ok);
}

// Two loads, each held in a file of its own, are both part-way at once.
TEST(BulkLoadSubmit, TwoLoadsRunAtOnce) {
  HeldDisks first;
  first.add("/a/1", /*held=*/true);
  first.add("/a/2");
  HeldDisks second;
  second.add("/b/1", /*held=*/true);
  const auto memory = device_buffers(3);
  const IoBulkReader reader(IoPolicy::staged, {"/a", "/b"}, 1);
  BulkLoad one =
      rtio::detail::submit_with(reader, first.request(), {memory[0]->get(), memory[1]->get()}, first.seams());
  BulkLoad two = rtio::detail::submit_with(reader, second.request(), {memory[2]->get()}, second.seams());
  first.wait_reading("/a/1");
  second.wait_reading("/b/1");
  EXPECT_FALSE(one.ready());
  EXPECT_FALSE(two.ready());
  second.release("/b/1");
  EXPECT_TRUE(two.wait().ok);
  EXPECT_FALSE(one.ready()) << "the first load is still held";
  first.release("/a/1");
  EXPECT_TRUE(one.wait().ok);
  EXPECT_EQ(one.wait().files.size(), 2u);
  EXPECT_EQ(first.running_threads() + second.running_threads(), 0);
}

// Destroying a handle whose load is held part-way waits for it: afterwards no thread of it runs
// and every file it opened is closed.
TEST(BulkLoadHandle, DestroyingMidLoadWaitsForTheLoad) {
  HeldDisks disks;
  disks.add("/a/1");
  disks.add("/a/2", /*held=*/true);
  const auto memory = device_buffers(2);
  const IoBulkReader reader(IoPolicy::staged, {"/a"}, 1);
  auto load =
      std::make_unique<BulkLoad>(rtio::detail::submit_with(reader, disks.request(), pointers(memory), disks.seams()));
  disks.wait_reading("/a/2");
  std::thread release([&disks] { disks.release("/a/2"); });
  load.reset();
  EXPECT_EQ(disks.running_threads(), 0);
  EXPECT_EQ(disks.closed(), (std::set<std::string>{"/a/1", "/a/2"}));
  release.join();
}

// The destructor raises the cancel a load is waiting for, and returns only once the load has
// ended: the load below ends only when it sees the cancel, and then not before it is let go.
TEST(BulkLoadHandle, DestructorCancelsThenWaits) {
  Latch saw_cancel;
  Latch let_go;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> ended_before_destroyed{false};
  auto job = std::make_unique<rtio::detail::LoadJob>();
  std::string error;
  const auto body = [&](const rtio::detail::StopFlag& cancel) {
    while (!cancel.raised()) std::this_thread::yield();
    saw_cancel.open();
    let_go.wait();
    ended_before_destroyed = !destroyed.load();
    return BulkReadResult{};
  };
  ASSERT_TRUE(job->start(rtio::detail::TaskPlace{}, body, error)) << error;
  auto load = std::make_unique<BulkLoad>(rtio::detail::BulkLoadAccess::make(std::move(job)));
  std::thread destroyer([&] {
    load.reset();
    destroyed = true;
  });
  saw_cancel.wait();
  let_go.open();
  destroyer.join();
  EXPECT_TRUE(ended_before_destroyed);
}

// A thread that cannot be started fails the load at once, as read() fails its call.
TEST(BulkLoadSubmit, UnstartableThreadFailsEveryFile) {
  HeldDisks disks;
  disks.add("/a/1");
  disks.add("/a/2");
  const auto memory = device_buffers(2);
  rtio::detail::BulkReadSeams seams = disks.seams();
  seams.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  LogCapture log;
  BulkLoad load =
      rtio::detail::submit_with(IoBulkReader(IoPolicy::staged, {"/a"}, 1), disks.request(), pointers(memory), seams);
  EXPECT_TRUE(load.ready());
  const BulkReadResult& result = load.wait();
  EXPECT_FALSE(result.ok);
  for (const auto& file : result.files) {
    EXPECT_EQ(file.status, BulkFileStatus::not_read);
    EXPECT_EQ(file.reason.rfind("not read: a worker thread could not be started: ", 0), 0u) << file.reason;
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text.rfind("[io] Failed to start worker thread: ", 0), 0u);
  EXPECT_TRUE(disks.opened().empty());
}

TEST(BulkLoadHandle, EmptyHandleIsReadyWithNoFiles) {
  BulkLoad load;
  EXPECT_FALSE(load.valid());
  EXPECT_TRUE(load.ready());
  EXPECT_FALSE(load.wait().ok);
  EXPECT_TRUE(load.wait().files.empty());
}

// ---------------------------------------------------------------------------------------------
// Stream-ordered loads, over real files and the emulated runtime's streams

constexpr size_t kChunk = 4096;

enum class StreamKind { blocking, non_blocking, legacy };

struct StreamCase {
  const char* name;
  StreamKind kind;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// A stream of the kind asked for, destroyed with its owner when it was made.
class TestStream {
 public:
  explicit TestStream(StreamKind kind) {
    if (kind == StreamKind::legacy) {
      stream_ = cudaStreamLegacy;
      return;
    }
    const unsigned flags = kind == StreamKind::non_blocking ? cudaStreamNonBlocking : cudaStreamDefault;
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream_, flags), cudaSuccess);
    made_ = true;
  }
  ~TestStream() {
    if (made_) {
      EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
    }
  }
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  cudaStream_t get() const { return stream_; }
  bool made() const { return made_; }

 private:
  cudaStream_t stream_ = nullptr;
  bool made_ = false;
};

// Pinned host memory, freed with its owner.
class PinnedBytes {
 public:
  explicit PinnedBytes(size_t size) : size_(size) { EXPECT_EQ(cudaMallocHost(&ptr_, size), cudaSuccess); }
  ~PinnedBytes() { cudaFreeHost(ptr_); }
  PinnedBytes(const PinnedBytes&) = delete;
  PinnedBytes& operator=(const PinnedBytes&) = delete;
  uint8_t* get() const { return static_cast<uint8_t*>(ptr_); }
  std::vector<uint8_t> bytes() const { return {get(), get() + size_}; }

 private:
  void* ptr_ = nullptr;
  size_t size_;
};

class BulkLoadOnStream : public testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override { kesto_cuda_emu_reset_counters(); }

  BulkLoad submit(const IoBulkReader& reader, const KeySet& set, cudaStream_t stream) {
    return rtio::detail::submit_on_stream_with(reader, set.files, set.buffers, stream,
                                               rtio::detail::default_stream_load_seams(), kChunk);
  }
};

// Sizes around chunk multiples: so that chunks cross files, and both staging buffers turn over.
void add_stream_key_set(KeySet& set) {
  for (const size_t size : {3 * kChunk + 100, kChunk, size_t{1}, 2 * kChunk - 1}) set.add(0, size);
}

// The stream's own copies after the load, queued before its bytes can have landed (the stream is
// held meanwhile, where it can be), see every file; the handle is ready only after them.
TEST_P(BulkLoadOnStream, LaterCopyOnTheStreamSeesTheBytes) {
  KeySet set;
  add_stream_key_set(set);
  const TestStream stream(GetParam().kind);
  for (const auto& m : set.memory) ASSERT_EQ(cudaMemsetAsync(m->get(), 0xA5, m->size(), stream.get()), cudaSuccess);
  if (stream.made()) {
    ASSERT_EQ(kesto_cuda_emu_hold_stream(stream.get(), 1), 0);
  }
  IoBulkReader reader(IoPolicy::staged, set.disks(), 1);
  ProgressSeen progress;
  reader.set_progress(progress.callback());

  BulkLoad load = submit(reader, set, stream.get());
  std::vector<std::unique_ptr<PinnedBytes>> seen;
  for (const auto& m : set.memory) {
    seen.push_back(std::make_unique<PinnedBytes>(m->size()));
    ASSERT_EQ(cudaMemcpyAsync(seen.back()->get(), m->get(), m->size(), cudaMemcpyDeviceToHost, stream.get()),
              cudaSuccess);
  }
  if (stream.made()) {
    EXPECT_FALSE(load.ready()) << "done before the held stream copied anything";
    ASSERT_EQ(kesto_cuda_emu_hold_stream(stream.get(), 0), 0);
  }
  ASSERT_EQ(cudaStreamSynchronize(stream.get()), cudaSuccess);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i]->bytes(), set.contents[i]) << set.files[i].path;

  const BulkReadResult& result = load.wait();
  EXPECT_TRUE(result.ok);
  for (const auto& file : result.files) {
    EXPECT_EQ(file.status, BulkFileStatus::read) << file.path << ": " << file.reason;
    EXPECT_TRUE(file.crc_ok) << file.path;
    EXPECT_EQ(file.transport, "staged");
  }
  EXPECT_EQ(progress.largest(), result.bytes);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  EXPECT_EQ(kesto_cuda_emu_in_flight_overwrites(), 0u) << "a staging buffer was filled while its copy was in flight";
  EXPECT_EQ(kesto_cuda_emu_calls_in_progress(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, BulkLoadOnStream,
                         testing::Values(StreamCase{"Blocking", StreamKind::blocking},
                                         StreamCase{"NonBlocking", StreamKind::non_blocking},
                                         StreamCase{"Legacy", StreamKind::legacy}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures the stream cannot see, told by the handle: a CRC other than the expected one fails its
// file only; a missing file fails and stops the load; a cancel while the stream is held lets the
// file being read finish and reads no other.
TEST(BulkLoadOnStreamFailures, TheHandleTellsWhatArrived) {
  enum class Trouble { wrong_crc, missing, cancel };
  const struct {
    const char* name;
    Trouble trouble;
    std::vector<BulkFileStatus> want;
  } cases[] = {
      {"wrong CRC", Trouble::wrong_crc, {BulkFileStatus::read, BulkFileStatus::failed, BulkFileStatus::read}},
      {"missing file", Trouble::missing, {BulkFileStatus::read, BulkFileStatus::failed, BulkFileStatus::not_read}},
      {"cancel", Trouble::cancel, {BulkFileStatus::read, BulkFileStatus::not_read, BulkFileStatus::not_read}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeySet set;
    set.add(0, 4 * kChunk);
    set.add(0, 2 * kChunk, c.trouble == Trouble::wrong_crc, c.trouble != Trouble::missing);
    set.add(0, kChunk);
    const TestStream stream(StreamKind::non_blocking);
    ASSERT_EQ(kesto_cuda_emu_hold_stream(stream.get(), 1), 0);
    Latch first_opened;
    rtio::detail::StreamLoadSeams seams = rtio::detail::default_stream_load_seams();
    seams.open_host = [&first_opened, &set, open = seams.open_host](const std::string& path, IoPolicy policy) {
      auto transport = open(path, policy);
      if (path == set.files[0].path) first_opened.open();
      return transport;
    };
    LogCapture log;
    BulkLoad load = rtio::detail::submit_on_stream_with(IoBulkReader(IoPolicy::staged, set.disks(), 1), set.files,
                                                        set.buffers, stream.get(), seams, kChunk);
    // The first file has begun, and it cannot end while the stream is held: the reading thread
    // waits for the stream to copy out its first chunk before it fills the third.
    first_opened.wait();
    if (c.trouble == Trouble::cancel) load.cancel();
    ASSERT_EQ(kesto_cuda_emu_hold_stream(stream.get(), 0), 0);
    const BulkReadResult& result = load.wait();
    EXPECT_FALSE(result.ok);
    ASSERT_EQ(result.files.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(result.files[i].status, c.want[i]) << i << ": " << result.files[i].reason;
    }
    EXPECT_EQ(set.memory[0]->download(), set.contents[0]);
    if (c.trouble == Trouble::cancel) {
      EXPECT_EQ(result.files[1].reason, kCancelled);
    }
    if (c.trouble == Trouble::missing) {
      EXPECT_EQ(log.lines(), (std::vector<LogLine>{{err, "[io] Failed to open reader for " + set.files[1].path}}));
      EXPECT_EQ(result.files[2].reason, "not read: the load stopped after another file failed");
    }
    if (c.trouble == Trouble::wrong_crc) {
      EXPECT_EQ(result.files[1].reason.rfind("CRC 0x", 0), 0u);
    }
    EXPECT_EQ(cudaStreamSynchronize(stream.get()), cudaSuccess);
    EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
  }
}

// A stream the runtime does not know is refused at the first call: nothing is queued, the load
// fails every file, and the log says why.
TEST(BulkLoadOnStreamFailures, UnknownStreamQueuesNothing) {
  KeySet set;
  set.add(0, 3 * kChunk);
  set.add(0, kChunk);
  LogCapture log;
  BulkLoad load = rtio::detail::submit_on_stream_with(IoBulkReader(IoPolicy::staged, set.disks(), 1), set.files,
                                                      set.buffers, reinterpret_cast<cudaStream_t>(std::uintptr_t{8}),
                                                      rtio::detail::default_stream_load_seams(), kChunk);
  const BulkReadResult& result = load.wait();
  EXPECT_FALSE(result.ok);
  const std::vector<LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const LogLine& line = lines[0];
  EXPECT_EQ(line.level, err);
  EXPECT_EQ(line.text.rfind("[io] submit_on_stream(): CUDA error at ", 0), 0u) << line.text;
  EXPECT_NE(line.text.find(": invalid resource handle"), std::string::npos) << line.text;
  // The first file can never get past its second chunk: nothing is copied out of the staging.
  EXPECT_EQ(result.files[0].status, BulkFileStatus::failed);
  EXPECT_EQ("[io] submit_on_stream(): " + result.files[0].reason, line.text);
  EXPECT_EQ(result.files[1].status, BulkFileStatus::not_read);
  EXPECT_EQ(kesto_cuda_emu_pending_operations(), 0u);
}

}  // namespace
