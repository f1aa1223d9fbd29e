// Callers written to the key-file and data-file interface as it was first published: default-built
// writers and readers whose fields the caller sets and reads, the reader's CRC as an rtio::Crc32,
// DataFileWriter::close() as a statement. This program is built with warnings as errors, so that
// what such a caller writes keeps compiling as it stands.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/io/crc32.h"
#include "common/io/io_transport.h"
#include "common/io/keystore/data_file.h"
#include "common/io/keystore/key_file.h"
#include "support/test_support.h"

namespace {

using kesto_test::DeviceBuffer;
using kesto_test::random_bytes;
using kesto_test::TempDir;

TEST(PublishedInterface, KeyFilesThroughFieldsTheCallerSets) {
  const TempDir dir;
  const std::string path = dir.file("key.kehf");
  const std::vector<uint8_t> meta = random_bytes(48, 1);
  const std::vector<uint8_t> data = random_bytes(3000, 2);
  DeviceBuffer source(data.size(), data);
  {
    std::unique_ptr<rtio::IoTransport> out = rtio::open_writer(path, rtio::IoLoc::device, rtio::IoPolicy::staged);
    kesto::KeyWriter w;
    w.transport = out.get();
    w.header.key_type = 2;
    w.header.id0 = 7;
    ASSERT_TRUE(w.write_header());
    ASSERT_TRUE(w.write_meta(meta.data(), meta.size()));
    ASSERT_TRUE(w.write_gpu_data(source.get(), data.size()));
    EXPECT_EQ(w.offset, 64u + meta.size() + data.size());
    EXPECT_FALSE(w.crc_skipped);
    const rtio::Crc32 running = w.crc;
    ASSERT_EQ(w.finish(), w.offset);
    EXPECT_EQ(w.header.crc32, running.finalize());
  }
  std::unique_ptr<rtio::IoTransport> in = rtio::open_reader(path, rtio::IoLoc::device, rtio::IoPolicy::staged);
  kesto::KeyReader r;
  r.transport = in.get();
  const kesto::KeyFileHeader header = r.read_header(7, 0);
  ASSERT_EQ(header.key_type, 2);
  std::vector<uint8_t> back(meta.size());
  ASSERT_TRUE(r.read_meta(back.data(), back.size()));
  DeviceBuffer target(data.size());
  ASSERT_TRUE(r.read_gpu_data(target.get(), data.size()));
  const rtio::Crc32& crc = r.crc;
  EXPECT_EQ(crc.finalize(), header.crc32);
  EXPECT_TRUE(r.validate_crc(header.crc32));
  EXPECT_EQ(target.download(), data);
}

TEST(PublishedInterface, ADefaultWriterWithoutATransportFailsEveryCall) {
  kesto::KeyWriter w;
  EXPECT_FALSE(w.write_header());
  EXPECT_FALSE(w.write_meta("x", 1));
  EXPECT_EQ(w.finish(), 0u);
  kesto::KeyReader r;
  EXPECT_EQ(r.read_header(0, 0).key_type, 0);
}

TEST(PublishedInterface, DataFileCloseAsAStatement) {
  const TempDir dir;
  kesto::DataFileWriter writer;
  ASSERT_TRUE(writer.open(dir.file("data.bin"), "label", "note", fhe::core::DATA_ENTRY_TYPE{2}, 0));
  writer.append_entry("entry", "abc", 3, 0, 0);
  writer.close();
  kesto::DataFileReader reader;
  EXPECT_TRUE(reader.open(dir.file("data.bin")));
  reader.close();
}

}  // namespace
