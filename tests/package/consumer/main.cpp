// A program outside the project, built against the installed package only.
#include <common/io/crc32.h>
#include <common/io/cufile_loader.h>
#include <common/io/gds_transport.h>
#include <common/io/io_transport.h>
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
  const bool ok = reader.crc32() == 0xCBF43926u && rtio::Crc32::compute(back, 9) == 0xCBF43926u &&
                  rtio::get_global_io_config().staging_bytes == 8388608u;
  spdlog::info("consumer: crc32 0x{:08X}", reader.crc32());
  std::remove(argv[1]);
  return ok ? 0 : 1;
}
