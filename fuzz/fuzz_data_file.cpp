// Opens the input as a data file and reads every entry its LUT names.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <vector>

#include "common/io/keystore/data_file.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // the harness is the host: rejected files stay quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kesto_fuzz::InputFile file("fuzz_data_file");
  kesto::DataFileReader reader;
  if (reader.open(file.hold(data, size))) {
    for (const fhe::core::DATA_LUT_ENTRY& entry : reader.lut) {
      // An entry can never hold more than the file; a larger size would only measure malloc.
      if (entry.size > size) continue;
      std::vector<uint8_t> bytes(entry.size);
      static_cast<void>(reader.read_entry(entry, bytes.data()));  // the outcome is not the point
    }
  }
  reader.close();
  return 0;
}
