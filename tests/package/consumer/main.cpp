// A program outside the project, built against the installed package only.
#include <common/io/bulk_reader.h>
#include <common/io/crc32.h>
#include <common/io/cufile_loader.h>
#include <common/io/gds_transport.h>
#include <common/io/io_transport.h>
#include <common/io/keystore/data_file.h>
#include <common/io/keystore/galois_key_index.h>
#include <common/io/keystore/key_file.h>
#include <common/io/staged_transport.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string text = "123456789";
  {
    rtio::StagedTransport writer(argv[1], "wb", 4096);
    if (!writer.write(text.data(), 0, text.size())) return 1;
  }
  // The factory: host buffers never go through GPUDirect Storage, so this needs no cuFile.
  if (std::string(rtio::open_reader(argv[1], rtio::IoLoc::host, rtio::IoPolicy::auto_)->transport_name()) != "staged" ||
      rtio::gds_env_enabled() < -1) {
    return 1;
  }
  rtio::StagedTransport reader(argv[1], "rb", 4096);
  reader.reset_crc();
  char back[9];
  if (!reader.read(back, 0, sizeof back)) return 1;
  const bool transport_ok = reader.crc32() == 0xCBF43926u && rtio::Crc32::compute(back, 9) == 0xCBF43926u &&
                            rtio::get_global_io_config().staging_bytes == 8388608u;
  spdlog::info("consumer: crc32 0x{:08X}", reader.crc32());
  std::remove(argv[1]);

  // A data file of one entry, and an index naming it.
  const std::string data_path = std::string(argv[1]) + ".dat";
  kesto::DataFileWriter data_writer;
  bool formats_ok = data_writer.open(data_path, "consumer", nullptr, fhe::core::DATA_ENTRY_TYPE{2}, 12);
  data_writer.append_entry("text", text.data(), static_cast<uint32_t>(text.size()), 0, 0);
  formats_ok = data_writer.close() && formats_ok;
  kesto::DataFileReader data_reader;
  char entry[9] = {};
  formats_ok = formats_ok && data_reader.open(data_path) && data_reader.lut.size() == 1 &&
               data_reader.read_entry(data_reader.lut[0], entry) && text.compare(0, 9, entry, 9) == 0;
  data_reader.close();
  std::remove(data_path.c_str());

  const std::string index_path = std::string(argv[1]) + ".json";
  kesto::GaloisKeyIndex index;
  index.poly_modulus_degree = 8192;
  index.coeff_modulus_size = 2;
  index.relin_keys.push_back({data_path, 0, 1, 4096, 9, 2, 0xCBF43926u});
  kesto::GaloisKeyIndex read_back;
  formats_ok = formats_ok && kesto::write_galois_key_index(index_path, index) &&
               kesto::read_galois_key_index(index_path, read_back) && read_back.relin_keys.size() == 1 &&
               read_back.relin_keys[0].crc32 == 0xCBF43926u;
  std::remove(index_path.c_str());

  // A key file with a metadata section only: host memory, so no device runtime is needed.
  const std::string key_path = std::string(argv[1]) + ".key";
  {
    auto out = rtio::open_writer(key_path, rtio::IoLoc::host, rtio::IoPolicy::staged);
    kesto::KeyWriter key_writer(*out);
    key_writer.header.key_type = 1;
    key_writer.header.id0 = 42;
    formats_ok = formats_ok && key_writer.write_header() && key_writer.write_meta(text.data(), text.size()) &&
                 key_writer.finish() == 64 + text.size() && key_writer.header.crc32 == 0xCBF43926u;
  }
  {
    auto in = rtio::open_reader(key_path, rtio::IoLoc::host, rtio::IoPolicy::staged);
    kesto::KeyReader key_reader(*in);
    const kesto::KeyFileHeader header = key_reader.read_header(42, 0);
    char meta[9];
    formats_ok = formats_ok && header.key_type == 1 && key_reader.read_meta(meta, sizeof meta) &&
                 key_reader.validate_crc(header.crc32);
  }
  std::remove(key_path.c_str());

  // The bulk reader's grouping, and an empty request, which needs no device memory.
  const rtio::IoBulkReader bulk(rtio::IoPolicy::staged, {"/mnt/nvme0", "/mnt/nvme1"}, 1);
  const bool bulk_ok = bulk.disk_group_for_path("/mnt/nvme1/k.bin") == 1 && bulk.read({}, {}).ok;
  return transport_ok && formats_ok && bulk_ok ? 0 : 1;
}
