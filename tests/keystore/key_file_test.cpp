#include "common/io/keystore/key_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"
#include "support/emulator.h"
#include "support/io_printers.h"
#include "support/test_support.h"

namespace {

using kesto::KeyFileHeader;
using kesto::KeyReader;
using kesto::KeyWriter;
using kesto_test::bytes_of;
using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::read_file;
using kesto_test::TempDir;
using kesto_test::write_file;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMiB = 1 << 20;

void put_le(Bytes& bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t le_at(const Bytes& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes.at(offset + i)} << (8 * i);
  return value;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes bytes_of_header(const KeyFileHeader& header) {
  const auto* p = reinterpret_cast<const uint8_t*>(&header);
  return Bytes(p, p + sizeof header);
}

// A header as the file must hold it, encoded here field by field rather than through the struct.
Bytes encode_header(uint16_t key_type, uint64_t id0, uint64_t id1, const Bytes& caller, uint32_t crc) {
  Bytes bytes = {0x4B, 0x45, 0x48, 0x46, 0x01, 0x00};  // "KEHF", version 1
  bytes.resize(64, 0);
  put_le(bytes, 6, key_type, 2);
  put_le(bytes, 8, 64, 4);
  put_le(bytes, 12, id0, 8);
  put_le(bytes, 20, id1, 8);
  std::copy(caller.begin(), caller.end(), bytes.begin() + 28);
  put_le(bytes, 60, crc, 4);
  return bytes;
}

const Bytes kDefaultHeader = encode_header(0, 0, 0, {}, 0);

uint32_t crc_behind_header(const Bytes& file) { return rtio::Crc32::compute(file.data() + 64, file.size() - 64); }

// Identifiers whose bytes all differ, so that a swapped or misplaced byte shows.
constexpr uint64_t kSampleId0 = 0x0123456789ABCDEFull;
constexpr uint64_t kSampleId1 = 0xFEDCBA9876543210ull;

Bytes sample_caller_bytes() {
  Bytes bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return bytes;
}

KeyFileHeader sample_header(uint16_t key_type = 3) {
  KeyFileHeader header;
  header.key_type = key_type;
  header.id0 = kSampleId0;
  header.id1 = kSampleId1;
  const Bytes caller = sample_caller_bytes();
  std::copy(caller.begin(), caller.end(), header.caller_defined);
  return header;
}

// A file held in memory that records every transfer and can be told to fail the next ones;
// device transfers move the bytes with cudaMemcpy, as a host-staged transport does.
class RecordingTransport : public rtio::IoTransport {
 public:
  struct Call {
    char op;  // 'w' write, 'r' read, 'W' write_gpu, 'R' read_gpu
    size_t offset;
    size_t size;
    bool operator==(const Call& o) const { return op == o.op && offset == o.offset && size == o.size; }
  };

  bool write(const void* src, size_t offset, size_t size) override {
    if (!record('w', offset, size)) return false;
    grow(offset + size);
    std::memcpy(file.data() + offset, src, size);
    return true;
  }
  bool read(void* dst, size_t offset, size_t size) override {
    if (!record('r', offset, size) || offset + size > file.size()) {
      std::memset(dst, 0xEE, size);  // what a broken transfer may leave behind
      return false;
    }
    std::memcpy(dst, file.data() + offset, size);
    return true;
  }
  bool write_gpu(const void* src, size_t offset, size_t size) override {
    if (!record('W', offset, size)) return false;
    grow(offset + size);
    return cudaMemcpy(file.data() + offset, src, size, cudaMemcpyDeviceToHost) == cudaSuccess;
  }
  bool read_gpu(void* dst, size_t offset, size_t size) override {
    if (!record('R', offset, size) || offset + size > file.size()) return false;
    return cudaMemcpy(dst, file.data() + offset, size, cudaMemcpyHostToDevice) == cudaSuccess;
  }
  using IoTransport::read_gpu;

  void reset_crc() override {}
  uint32_t crc32() const override { return 0; }
  const std::string& path() const override { return path_; }
  size_t file_size() const override { return file.size(); }
  bool used_gds() const override { return gds; }
  const char* transport_name() const override { return "recording"; }

  Bytes file;
  std::vector<Call> calls;
  int fail_next = 0;  // transfers still to fail
  bool gds = false;   // what used_gds() reports

 private:
  bool record(char op, size_t offset, size_t size) {
    calls.push_back({op, offset, size});
    if (fail_next == 0) return true;
    --fail_next;
    return false;
  }
  void grow(size_t end) {
    if (file.size() < end) file.resize(end);
  }
  std::string path_ = "recording";
};

class KeyFileTest : public kesto_test::NoDescriptorLeak {
 protected:
  void SetUp() override {
    NoDescriptorLeak::SetUp();
    kesto_cuda_emu_reset_counters();
  }

  // Writes `header` with one write_meta() per metadata part and one write_gpu_data() per data
  // part; returns what finish() returned and leaves the final header in `header`.
  static uint64_t write_key_file(rtio::IoTransport& transport, KeyFileHeader& header, const std::vector<Bytes>& meta,
                                 const std::vector<Bytes>& data) {
    KeyWriter writer(transport);
    writer.header = header;
    EXPECT_TRUE(writer.write_header());
    for (const Bytes& part : meta) EXPECT_TRUE(writer.write_meta(part.data(), part.size()));
    for (const Bytes& part : data) {
      const DeviceBuffer device(part.size(), part);
      EXPECT_TRUE(writer.write_gpu_data(device.get(), part.size()));
    }
    const uint64_t length = writer.finish();
    header = writer.header;
    return length;
  }

  static uint64_t write_key_file(const std::string& path, rtio::IoPolicy policy, KeyFileHeader& header,
                                 const std::vector<Bytes>& meta, const std::vector<Bytes>& data) {
    auto transport = rtio::open_writer(path, rtio::IoLoc::device, policy);
    return write_key_file(*transport, header, meta, data);
  }

  TempDir dir_;
};

// --- Round trips and the bytes on disk -----------------------------------------------------

class KeyFileRoundTrip : public KeyFileTest, public ::testing::WithParamInterface<rtio::IoPolicy> {};

TEST_P(KeyFileRoundTrip, SectionsComeBackAndTheCrcCoversThem) {
  const std::vector<Bytes> meta = {random_bytes(10, 1), random_bytes(300, 2)};
  const std::vector<Bytes> data = {random_bytes(1000, 3), random_bytes(1, 4), random_bytes(5000, 5)};
  const std::string path = dir_.file("key.kehf");
  KeyFileHeader written = sample_header();
  const uint64_t length = write_key_file(path, GetParam(), written, meta, data);
  ASSERT_EQ(length, 64u + 310 + 6001);

  const Bytes file = read_file(path);
  ASSERT_EQ(file.size(), length);
  Bytes sections;
  for (const auto* parts : {&meta, &data})
    for (const Bytes& part : *parts) sections = concat(sections, part);
  EXPECT_EQ(Bytes(file.begin() + 64, file.end()), sections) << "sections follow one another without gaps";
  EXPECT_NE(written.crc32, 0u);
  EXPECT_EQ(written.crc32, crc_behind_header(file));
  EXPECT_EQ(le_at(file, 60, 4), written.crc32);

  auto transport = rtio::open_reader(path, rtio::IoLoc::device, GetParam());
  KeyReader reader(*transport);
  const KeyFileHeader header = reader.read_header(written.id0, written.id1);
  EXPECT_EQ(bytes_of_header(header), bytes_of_header(written));
  EXPECT_EQ(reader.offset, 64u);
  for (const Bytes& part : meta) {
    Bytes back(part.size());
    ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
    EXPECT_EQ(back, part);
  }
  for (const Bytes& part : data) {
    DeviceBuffer device(part.size());
    ASSERT_TRUE(reader.read_gpu_data(device.get(), part.size()));
    EXPECT_EQ(device.download(), part);
  }
  EXPECT_EQ(reader.offset, length);
  EXPECT_FALSE(reader.crc_skipped);
  EXPECT_TRUE(reader.validate_crc(header.crc32));
  EXPECT_FALSE(reader.validate_crc(header.crc32 ^ 1)) << "the reader checksummed what it read";
}

// A caller that keeps its own running CRC on the transport sees it go on over every byte the reader brought, header
// and sections in file order: the reader's check of the device sections restarts nothing.
TEST_P(KeyFileRoundTrip, TheCallersRunningCrcGoesOnOverEveryByteRead) {
  const Bytes meta = random_bytes(300, 6);
  const Bytes data = random_bytes(5000, 7);
  const std::string path = dir_.file("key.kehf");
  KeyFileHeader written = sample_header();
  const uint64_t length = write_key_file(path, GetParam(), written, {meta}, {data});
  auto transport = rtio::open_reader(path, rtio::IoLoc::device, GetParam());
  transport->reset_crc();
  KeyReader reader(*transport);
  const KeyFileHeader header = reader.read_header(0, 0);
  Bytes back(meta.size());
  ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
  DeviceBuffer device(data.size());
  ASSERT_TRUE(reader.read_gpu_data(device.get(), data.size()));
  EXPECT_TRUE(reader.validate_crc(header.crc32));
  const Bytes file = read_file(path);
  ASSERT_EQ(file.size(), length);
  EXPECT_EQ(transport->crc32(), rtio::Crc32::compute(file.data(), file.size()));
}

}  // namespace

namespace {

INSTANTIATE_TEST_SUITE_P(Transports, KeyFileRoundTrip, ::testing::Values(rtio::IoPolicy::staged, rtio::IoPolicy::mmap),
                         [](const auto& info) { return info.param == rtio::IoPolicy::staged ? "staged" : "mmap"; });

TEST_F(KeyFileTest, HeaderBytesOnDisk) {
  const Bytes meta = random_bytes(20, 6);
  KeyFileHeader header = sample_header(4);
  ASSERT_EQ(write_key_file(dir_.file("key.kehf"), rtio::IoPolicy::staged, header, {meta}, {}), 84u);
  const Bytes file = read_file(dir_.file("key.kehf"));
  ASSERT_EQ(file.size(), 84u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 64),
            encode_header(4, kSampleId0, kSampleId1, sample_caller_bytes(), rtio::Crc32::compute(meta.data(), 20)));
}

// Sections of known bytes: the file length and the CRC-32 of both sections in file order.
TEST_F(KeyFileTest, LengthAndCrcOfKnownSections) {
  const Bytes meta10 = random_bytes(10, 7);
  const Bytes data100 = random_bytes(100, 8);
  struct Case {
    const char* what;
    Bytes meta, data;
    uint64_t length;
    uint32_t crc;
  };
  const Case cases[] = {
      {"no sections", {}, {}, 64, 0},
      {"10 bytes of metadata, 100 of device data", meta10, data100, 174,
       rtio::Crc32::compute(concat(meta10, data100).data(), 110)},
      {"the check string across both sections", bytes_of("12345"), bytes_of("6789"), 73, 0xCBF43926},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.file("key.kehf");
    KeyFileHeader header = sample_header();
    std::vector<Bytes> data;
    if (!c.data.empty()) data.push_back(c.data);
    EXPECT_EQ(write_key_file(path, rtio::IoPolicy::staged, header, {c.meta}, data), c.length);
    EXPECT_EQ(header.crc32, c.crc);
    const Bytes file = read_file(path);
    ASSERT_EQ(file.size(), c.length);
    EXPECT_EQ(le_at(file, 60, 4), c.crc);
  }
}

// What a reader of a file with one metadata and one device section makes of it.
struct CheckedRead {
  bool valid;              // validate_crc() with the header's CRC
  size_t copies_back = 0;  // device-to-host copies during the device read
};

CheckedRead read_and_check(rtio::IoTransport& transport, size_t meta_size, size_t data_size) {
  KeyReader reader(transport);
  const KeyFileHeader header = reader.read_header(0, 0);
  Bytes back(meta_size);
  DeviceBuffer device(data_size);
  // A flipped byte must be caught by the check, not by a read that fails.
  EXPECT_NE(header.key_type, 0);
  EXPECT_TRUE(reader.read_meta(back.data(), back.size()));
  kesto_cuda_emu_reset_counters();
  EXPECT_TRUE(reader.read_gpu_data(device.get(), data_size));
  CheckedRead result{reader.validate_crc(header.crc32)};
  for (const auto& copy : kesto_test::copies_since_reset()) result.copies_back += copy.kind == cudaMemcpyDeviceToHost;
  return result;
}

// Every way the reader takes the CRC of device data: from the staged or the mapped transport's
// own CRC, folded as the bytes pass through host memory, or copied back from the device
// through a transport that keeps none. Each catches a flipped byte in either section.
TEST_F(KeyFileTest, FlippedSectionByteFailsTheCrcCheck) {
  const Bytes meta = random_bytes(40, 9);
  const Bytes data = random_bytes(3 * 4096 + 5, 10);
  KeyFileHeader header = sample_header();
  const std::string path = dir_.file("key.kehf");
  write_key_file(path, rtio::IoPolicy::staged, header, {meta}, {data});
  const Bytes valid = read_file(path);

  struct Case {
    const char* what;
    size_t flip_at;  // 0: the file as written
    bool valid;
  };
  const Case cases[] = {
      {"untouched", 0, true},
      {"a metadata byte", 64 + 17, false},
      {"the first device data byte", 64 + 40, false},
      {"a device data byte of the middle chunk", 64 + 40 + 5000, false},
      {"the last device data byte", valid.size() - 1, false},
  };
  enum class Route { staged, mmap, copied_back };
  for (const Route route : {Route::staged, Route::mmap, Route::copied_back}) {
    SCOPED_TRACE(route == Route::staged ? "staged" : route == Route::mmap ? "mmap" : "copied back");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Bytes bytes = valid;
      if (c.flip_at != 0) bytes.at(c.flip_at) ^= 0x10;
      write_file(path, bytes);
      RecordingTransport in_memory;
      in_memory.file = bytes;
      // Chunks of 4 KiB: the CRC of the device data is folded over several chunks.
      std::unique_ptr<rtio::IoTransport> on_disk;
      if (route == Route::staged) on_disk = std::make_unique<rtio::StagedTransport>(path, "rb", 4096);
      if (route == Route::mmap) on_disk = std::make_unique<rtio::MmapTransport>(path, "rb", 4096);
      const CheckedRead read = read_and_check(on_disk ? *on_disk : in_memory, meta.size(), data.size());
      EXPECT_EQ(read.valid, c.valid);
      // Only the transport that keeps no CRC has its device bytes copied back.
      EXPECT_EQ(read.copies_back, route == Route::copied_back ? 1u : 0u);
    }
  }
}

// A file shorter than its sections: the device read fails through either transport, leaves
// the offset and the CRC as they were, and the check still covers what was read before.
TEST_F(KeyFileTest, FileShorterThanAnnouncedFailsTheDeviceRead) {
  const Bytes meta = random_bytes(40, 24);
  const Bytes data = random_bytes(3 * 4096 + 5, 25);
  KeyFileHeader header = sample_header();
  const std::string path = dir_.file("key.kehf");
  write_key_file(path, rtio::IoPolicy::staged, header, {meta}, {data});
  Bytes cut = read_file(path);
  cut.resize(cut.size() - 100);
  write_file(path, cut);
  for (const rtio::IoPolicy policy : {rtio::IoPolicy::staged, rtio::IoPolicy::mmap}) {
    SCOPED_TRACE(policy == rtio::IoPolicy::staged ? "staged" : "mmap");
    auto transport = rtio::open_reader(path, rtio::IoLoc::device, policy);
    KeyReader reader(*transport);
    const KeyFileHeader got = reader.read_header(0, 0);
    ASSERT_EQ(got.crc32, header.crc32);
    Bytes back(meta.size());
    ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
    DeviceBuffer device(data.size());
    EXPECT_FALSE(reader.read_gpu_data(device.get(), data.size()));
    EXPECT_EQ(reader.offset, 64u + meta.size());
    EXPECT_TRUE(reader.validate_crc(rtio::Crc32::compute(meta.data(), meta.size())))
        << "the CRC holds the metadata and nothing of the failed read";
    EXPECT_FALSE(reader.validate_crc(got.crc32));
  }
}

// --- The header check ----------------------------------------------------------------------

TEST_F(KeyFileTest, HeaderAcceptance) {
  constexpr uint64_t kId0 = 5, kId1 = 9;
  KeyFileHeader header = sample_header(2);
  header.id0 = kId0;
  header.id1 = kId1;
  const std::string path = dir_.file("key.kehf");
  write_key_file(path, rtio::IoPolicy::staged, header, {random_bytes(100, 11)}, {});
  const Bytes valid = read_file(path);

  constexpr size_t kWhole = 1000;
  struct Patch {
    size_t at;
    uint64_t value;
    size_t width;  // 0: no patch
  };
  struct Case {
    const char* what;
    size_t length;  // the first `length` bytes of the valid file
    Patch patch;
    uint64_t expect_id0, expect_id1;
    bool accepted;
  };
  const Case cases[] = {
      {"wrong magic", kWhole, {0, 0x4648454C, 4}, 0, 0, false},
      {"version 2", kWhole, {4, 2, 2}, 0, 0, false},
      {"header size 128", kWhole, {8, 128, 4}, 0, 0, false},
      {"key type 0", kWhole, {6, 0, 2}, 0, 0, false},
      {"key type 5", kWhole, {6, 5, 2}, 0, 0, false},
      {"id0 mismatch", kWhole, {12, 6, 8}, kId0, 0, false},
      {"id1 mismatch", kWhole, {}, 0, kId1 + 1, false},
      {"file shorter than the header", 63, {}, 0, 0, false},
      {"empty file", 0, {}, 0, 0, false},
      {"key type 1", kWhole, {6, 1, 2}, 0, 0, true},
      {"key type 4", kWhole, {6, 4, 2}, 0, 0, true},
      {"no identifiers expected", kWhole, {12, 0xFFFFFFFFFFFFFFFFull, 8}, 0, 0, true},
      {"id0 expected, any id1", kWhole, {20, 0xFFFFFFFFFFFFFFFFull, 8}, kId0, 0, true},
      {"both identifiers expected", kWhole, {}, kId0, kId1, true},
      {"a header alone", 64, {}, kId0, kId1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes(valid.begin(), valid.begin() + std::min(c.length, valid.size()));
    if (c.patch.width != 0) put_le(bytes, c.patch.at, c.patch.value, c.patch.width);
    write_file(path, bytes);

    auto transport = rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::staged);
    KeyReader reader(*transport);
    const Bytes got = bytes_of_header(reader.read_header(c.expect_id0, c.expect_id1));
    if (c.accepted) {
      EXPECT_EQ(got, Bytes(bytes.begin(), bytes.begin() + 64));
      EXPECT_EQ(reader.offset, 64u);
    } else {
      EXPECT_EQ(got, kDefaultHeader);
      EXPECT_EQ(reader.offset, 0u);
    }
  }
}

// --- Transfers, failures and the CRC rules, over a file in memory --------------------------

TEST_F(KeyFileTest, NothingIsPositionedBeforeTheHeader) {
  RecordingTransport transport;
  EXPECT_EQ(KeyWriter(transport).offset, 0u);
  EXPECT_EQ(KeyReader(transport).offset, 0u);
  EXPECT_TRUE(transport.calls.empty());
}

// The state the accessors show: the borrowed transport, the running offset and the running CRC
// of what went behind the header, which is what finish() stores and validate_crc() compares.
TEST_F(KeyFileTest, AccessorsShowTheRunningState) {
  const Bytes meta = random_bytes(10, 18);
  const Bytes data = random_bytes(100, 19);
  RecordingTransport transport;
  KeyWriter writer(transport);
  writer.header = sample_header();
  ASSERT_TRUE(writer.write_header());
  ASSERT_TRUE(writer.write_meta(meta.data(), meta.size()));
  const DeviceBuffer device(data.size(), data);
  ASSERT_TRUE(writer.write_gpu_data(device.get(), data.size()));
  EXPECT_EQ(writer.transport, &transport);
  EXPECT_EQ(writer.offset, 174u);
  EXPECT_EQ(writer.crc.finalize(), rtio::Crc32::compute(concat(meta, data).data(), 110));
  EXPECT_FALSE(writer.crc_skipped);
  ASSERT_EQ(writer.finish(), 174u);
  EXPECT_EQ(writer.header.crc32, writer.crc.finalize());

  KeyReader reader(transport);
  ASSERT_EQ(reader.read_header(0, 0).key_type, 3);
  Bytes back(meta.size());
  ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
  EXPECT_EQ(reader.transport, &transport);
  EXPECT_EQ(reader.offset, 74u);
  EXPECT_EQ(reader.crc.finalize(), rtio::Crc32::compute(meta.data(), meta.size()));
  EXPECT_FALSE(reader.crc_skipped);
}

TEST_F(KeyFileTest, ZeroDeviceBytesMakeNoTransportCall) {
  RecordingTransport transport;
  KeyWriter writer(transport);
  ASSERT_TRUE(writer.write_header());
  const DeviceBuffer device(16);
  EXPECT_TRUE(writer.write_gpu_data(device.get(), 0));
  EXPECT_EQ(writer.offset, 64u);
  EXPECT_EQ(transport.calls, (std::vector<RecordingTransport::Call>{{'w', 0, 64}}));
  EXPECT_EQ(kesto_test::memcpy_calls(), 0u);
}

// A device read of 0 bytes is a transfer like any other: the transport is asked for it at the
// running offset, its false is the reader's false, and a transport that reports GPUDirect
// Storage gives up the CRC. Nothing is folded and the offset stays.
TEST_F(KeyFileTest, ZeroDeviceBytesOnReadStillGoToTheTransport) {
  const struct {
    const char* what;
    bool transport_fails;
    bool gds;
    bool read;
    bool crc_skipped;
  } cases[] = {
      {"a host-staged transport", false, false, true, false},
      {"a failing transport", true, false, false, false},
      {"a transport that used GPUDirect Storage", false, true, true, true},
  };
  using Call = RecordingTransport::Call;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingTransport transport;
    KeyFileHeader written = sample_header();
    write_key_file(transport, written, {}, {});
    transport.calls.clear();
    transport.gds = c.gds;

    KeyReader reader(transport);
    ASSERT_EQ(reader.read_header(0, 0).key_type, 3);
    const DeviceBuffer device(16);
    transport.fail_next = c.transport_fails;
    EXPECT_EQ(reader.read_gpu_data(device.get(), 0), c.read);
    EXPECT_EQ(transport.calls, (std::vector<Call>{{'r', 0, 64}, {'R', 64, 0}}));
    EXPECT_EQ(reader.crc_skipped, c.crc_skipped);
    EXPECT_EQ(reader.offset, 64u);
    EXPECT_EQ(reader.crc.finalize(), 0u) << "no byte was folded in";
    EXPECT_EQ(reader.transport, &transport);
  }
}

TEST_F(KeyFileTest, FailedSectionCallsCanBeRepeated) {
  const Bytes meta = random_bytes(10, 12);
  const Bytes data = random_bytes(100, 13);
  using Call = RecordingTransport::Call;

  RecordingTransport transport;
  KeyWriter writer(transport);
  writer.header = sample_header();
  ASSERT_TRUE(writer.write_header());
  for (int attempt : {0, 1}) {
    transport.fail_next = attempt == 0;
    EXPECT_EQ(writer.write_meta(meta.data(), meta.size()), attempt == 1);
    EXPECT_EQ(writer.offset, attempt == 0 ? 64u : 74u);
  }
  const DeviceBuffer device(data.size(), data);
  for (int attempt : {0, 1}) {
    transport.fail_next = attempt == 0;
    EXPECT_EQ(writer.write_gpu_data(device.get(), data.size()), attempt == 1);
    EXPECT_EQ(writer.offset, attempt == 0 ? 74u : 174u);
  }
  transport.fail_next = 1;
  EXPECT_EQ(writer.finish(), 0u) << "the header could not be written";
  ASSERT_EQ(writer.finish(), 174u);
  EXPECT_EQ(
      transport.calls,
      (std::vector<Call>{
          {'w', 0, 64}, {'w', 64, 10}, {'w', 64, 10}, {'W', 74, 100}, {'W', 74, 100}, {'w', 0, 64}, {'w', 0, 64}}));
  EXPECT_EQ(writer.header.crc32, crc_behind_header(transport.file));

  transport.calls.clear();
  KeyReader reader(transport);
  const KeyFileHeader header = reader.read_header(0, 0);
  ASSERT_EQ(header.key_type, 3);
  Bytes back(meta.size());
  for (int attempt : {0, 1}) {
    transport.fail_next = attempt == 0;
    EXPECT_EQ(reader.read_meta(back.data(), back.size()), attempt == 1);
    EXPECT_EQ(reader.offset, attempt == 0 ? 64u : 74u);
  }
  EXPECT_EQ(back, meta);
  DeviceBuffer device_back(data.size());
  for (int attempt : {0, 1}) {
    transport.fail_next = attempt == 0;
    EXPECT_EQ(reader.read_gpu_data(device_back.get(), data.size()), attempt == 1);
    EXPECT_EQ(reader.offset, attempt == 0 ? 74u : 174u);
  }
  EXPECT_EQ(device_back.download(), data);
  EXPECT_EQ(transport.calls,
            (std::vector<Call>{{'r', 0, 64}, {'r', 64, 10}, {'r', 64, 10}, {'R', 74, 100}, {'R', 74, 100}}));
  EXPECT_TRUE(reader.validate_crc(header.crc32)) << "a failed read left its bytes out of the CRC";
}

TEST_F(KeyFileTest, OnlyAnAcceptedHeaderRestartsTheReader) {
  const Bytes meta = random_bytes(30, 14);
  RecordingTransport transport;
  KeyFileHeader written = sample_header();
  write_key_file(transport, written, {meta}, {});

  KeyReader reader(transport);
  const KeyFileHeader header = reader.read_header(0, 0);
  ASSERT_EQ(header.key_type, 3);
  Bytes back(meta.size());
  ASSERT_TRUE(reader.read_meta(back.data(), 12));

  EXPECT_EQ(bytes_of_header(reader.read_header(written.id0 + 1, 0)), kDefaultHeader);
  EXPECT_EQ(reader.offset, 76u);
  transport.fail_next = 1;
  EXPECT_EQ(bytes_of_header(reader.read_header(0, 0)), kDefaultHeader);
  EXPECT_EQ(reader.offset, 76u);

  ASSERT_TRUE(reader.read_meta(back.data() + 12, meta.size() - 12));
  EXPECT_EQ(back, meta);
  EXPECT_TRUE(reader.validate_crc(header.crc32)) << "the CRC kept running across the rejections";

  // An accepted header starts over: offset and CRC as for a fresh reader.
  ASSERT_EQ(reader.read_header(0, 0).key_type, 3);
  EXPECT_EQ(reader.offset, 64u);
  ASSERT_TRUE(reader.read_meta(back.data(), meta.size()));
  EXPECT_TRUE(reader.validate_crc(header.crc32));
}

// Once GPUDirect Storage carries a device transfer, the file has no CRC: the writer stores 0
// although it checksummed the metadata, until it is restarted; the reader makes no copy for a
// CRC and accepts whatever it read, for the rest of its life.
TEST_F(KeyFileTest, GpuDirectTransferGivesUpTheCrc) {
  const Bytes meta = random_bytes(10, 15);
  const Bytes data = random_bytes(100, 16);
  RecordingTransport transport;
  transport.gds = true;
  KeyWriter writer(transport);
  writer.header = sample_header();
  ASSERT_TRUE(writer.write_header());
  ASSERT_TRUE(writer.write_meta(meta.data(), meta.size()));
  const DeviceBuffer device(data.size(), data);
  kesto_cuda_emu_reset_counters();
  ASSERT_TRUE(writer.write_gpu_data(device.get(), data.size()));
  EXPECT_EQ(kesto_test::memcpy_calls(), 1u) << "only the transfer itself copies";
  EXPECT_TRUE(writer.crc_skipped);
  EXPECT_EQ(writer.finish(), 174u);
  EXPECT_EQ(writer.header.crc32, 0u);
  EXPECT_EQ(le_at(transport.file, 60, 4), 0u);

  transport.file[64] ^= 1;
  transport.file[100] ^= 1;
  const uint32_t claimed = rtio::Crc32::compute(concat(meta, data).data(), 110);
  KeyReader reader(transport);
  ASSERT_EQ(reader.read_header(0, 0).key_type, 3);
  Bytes back(meta.size());
  ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
  EXPECT_FALSE(reader.validate_crc(claimed)) << "metadata alone is still checked";
  DeviceBuffer device_back(data.size());
  kesto_cuda_emu_reset_counters();
  ASSERT_TRUE(reader.read_gpu_data(device_back.get(), data.size()));
  EXPECT_EQ(kesto_test::memcpy_calls(), 1u);
  EXPECT_TRUE(reader.crc_skipped);
  EXPECT_TRUE(reader.validate_crc(claimed));

  ASSERT_EQ(reader.read_header(0, 0).key_type, 3);
  ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
  EXPECT_TRUE(reader.crc_skipped);
  EXPECT_TRUE(reader.validate_crc(claimed));

  // A writer restarted by write_header() checksums again, from its new header on.
  transport.gds = false;
  ASSERT_TRUE(writer.write_header());
  EXPECT_FALSE(writer.crc_skipped);
  ASSERT_TRUE(writer.write_gpu_data(device.get(), data.size()));
  EXPECT_EQ(writer.offset, 164u);
  ASSERT_EQ(writer.finish(), 164u);
  EXPECT_EQ(writer.header.crc32, rtio::Crc32::compute(data.data(), data.size()));
}

TEST_F(KeyFileTest, ValidateCrcRules) {
  const Bytes meta = random_bytes(50, 17);
  RecordingTransport transport;
  KeyFileHeader written = sample_header();
  write_key_file(transport, written, {meta}, {});
  transport.file[64 + 20] ^= 0x80;

  KeyReader reader(transport);
  const KeyFileHeader header = reader.read_header(0, 0);
  ASSERT_EQ(header.crc32, written.crc32);
  EXPECT_TRUE(reader.validate_crc(header.crc32)) << "nothing behind the header read yet";
  EXPECT_TRUE(reader.validate_crc(0x12345678));
  Bytes back(meta.size());
  ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
  EXPECT_FALSE(reader.validate_crc(header.crc32));
  EXPECT_FALSE(reader.validate_crc(header.crc32)) << "checking does not disturb the CRC";
  EXPECT_TRUE(reader.validate_crc(0)) << "0: the file carries no CRC";
  EXPECT_TRUE(reader.validate_crc(rtio::Crc32::compute(back.data(), back.size())));
}

// --- A CUDA failure while checksumming device bytes ----------------------------------------

// More than one CRC chunk of device data, through a staging buffer that moves it in one copy:
// the transfer makes copy 1 and the CRC copies 2 and 3, so failing copy 3 fails the CRC after
// it had folded a chunk.
class KeyFileDeviceCrcFailure : public KeyFileTest {
 protected:
  static constexpr size_t kStaging = 8 * kMiB;
  const Bytes meta_ = random_bytes(10, 18);
  const Bytes data_ = random_bytes(4 * kMiB + 100, 19);
  const uint64_t length_ = 64 + 10 + data_.size();

  static void expect_third_copy_failed(cudaMemcpyKind transfer_kind) {
    const auto copies = kesto_test::copies_since_reset();
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].kind, transfer_kind);
    EXPECT_EQ(copies[0].result, cudaSuccess);
    EXPECT_EQ(copies[1].count, 4 * kMiB);
    EXPECT_EQ(copies[1].result, cudaSuccess);
    EXPECT_EQ(copies[2].count, 100u);
    EXPECT_EQ(copies[2].kind, cudaMemcpyDeviceToHost);
    EXPECT_NE(copies[2].result, cudaSuccess);
  }

  // Runs `transfer` with its third copy failing: it must throw and leave `offset` behind the
  // metadata. Then repeats it, which must succeed.
  template <typename Transfer, typename Offset>
  void fail_the_crc_then_repeat(Transfer transfer, Offset offset, cudaMemcpyKind transfer_kind) const {
    kesto_cuda_emu_reset_counters();
    kesto_cuda_emu_fail_copy(3, cudaErrorInvalidValue);
    EXPECT_THROW(transfer(), std::runtime_error);
    expect_third_copy_failed(transfer_kind);
    EXPECT_EQ(offset(), 74u);
    EXPECT_TRUE(transfer());
    EXPECT_EQ(offset(), length_);
  }
};

TEST_F(KeyFileDeviceCrcFailure, WriterKeepsOffsetAndCrcAndCanRepeat) {
  const std::string path = dir_.file("key.kehf");
  {
    rtio::StagedTransport transport(path, "wb", kStaging);
    KeyWriter writer(transport);
    writer.header = sample_header();
    ASSERT_TRUE(writer.write_header());
    ASSERT_TRUE(writer.write_meta(meta_.data(), meta_.size()));
    const DeviceBuffer device(data_.size(), data_);
    fail_the_crc_then_repeat([&] { return writer.write_gpu_data(device.get(), data_.size()); },
                             [&] { return writer.offset; }, cudaMemcpyDeviceToHost);
    ASSERT_EQ(writer.finish(), length_);
    EXPECT_EQ(writer.header.crc32, rtio::Crc32::compute(concat(meta_, data_).data(), length_ - 64));
  }
  const Bytes file = read_file(path);
  ASSERT_EQ(file.size(), length_);
  EXPECT_EQ(le_at(file, 60, 4), crc_behind_header(file));
}

// A transport without a CRC of its own: the reader copies the device bytes back to check them.
TEST_F(KeyFileDeviceCrcFailure, ReaderKeepsOffsetAndCrcAndCanRepeat) {
  RecordingTransport transport;
  KeyFileHeader written = sample_header();
  ASSERT_EQ(write_key_file(transport, written, {meta_}, {data_}), length_);

  KeyReader reader(transport);
  const KeyFileHeader header = reader.read_header(0, 0);
  Bytes back(meta_.size());
  ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
  DeviceBuffer device(data_.size());
  fail_the_crc_then_repeat([&] { return reader.read_gpu_data(device.get(), data_.size()); },
                           [&] { return reader.offset; }, cudaMemcpyHostToDevice);
  EXPECT_TRUE(reader.validate_crc(header.crc32));
  EXPECT_FALSE(reader.validate_crc(header.crc32 ^ 1));
  EXPECT_EQ(device.download(), data_);
}

// A host-staged transport checksums the device bytes on their way in: the reader copies
// nothing back, and a device copy that fails leaves its offset and CRC as they were.
TEST_F(KeyFileDeviceCrcFailure, ReaderThroughAStagedTransportCopiesNothingBack) {
  const std::string path = dir_.file("key.kehf");
  KeyFileHeader written = sample_header();
  ASSERT_EQ(write_key_file(path, rtio::IoPolicy::staged, written, {meta_}, {data_}), length_);

  constexpr size_t kChunk = 1 * kMiB;  // five device copies: four whole chunks and 100 bytes
  rtio::StagedTransport transport(path, "rb", kChunk);
  KeyReader reader(transport);
  const KeyFileHeader header = reader.read_header(0, 0);
  Bytes back(meta_.size());
  ASSERT_TRUE(reader.read_meta(back.data(), back.size()));
  DeviceBuffer device(data_.size());
  kesto_cuda_emu_reset_counters();
  kesto_cuda_emu_fail_copy(5, cudaErrorInvalidValue);
  EXPECT_THROW(static_cast<void>(reader.read_gpu_data(device.get(), data_.size())), std::runtime_error);
  EXPECT_EQ(reader.offset, 74u);
  EXPECT_EQ(kesto_test::memcpy_calls(), 5u);

  kesto_cuda_emu_reset_counters();
  ASSERT_TRUE(reader.read_gpu_data(device.get(), data_.size()));
  EXPECT_EQ(reader.offset, length_);
  EXPECT_EQ(kesto_test::copy_sizes_since_reset(), (std::vector<size_t>{kChunk, kChunk, kChunk, kChunk, 100}));
  for (const auto& copy : kesto_test::copies_since_reset()) EXPECT_EQ(copy.kind, cudaMemcpyHostToDevice);
  EXPECT_TRUE(reader.validate_crc(header.crc32));
  EXPECT_FALSE(reader.validate_crc(header.crc32 ^ 1));
  EXPECT_EQ(device.download(), data_);
}

}  // namespace
