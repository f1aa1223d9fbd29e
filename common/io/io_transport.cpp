#include "common/io/io_transport.h"

#include <exception>
#include <stdexcept>

#include "common/io/cufile_loader.h"
#include "common/io/detail/io_config_internal.h"
#include "common/io/gds_transport.h"
#include "common/io/mmap_transport.h"
#include "common/io/staged_transport.h"

namespace rtio {

bool IoTransport::read_gpu(int /*device*/, void* dst, size_t offset, size_t size) {
  return read_gpu(dst, offset, size);
}

bool IoTransport::register_buffer(void* /*buffer*/, size_t /*size*/) { return true; }

void IoTransport::deregister_all() {}

bool IoTransport::sync() { return false; }

bool IoTransport::close() { return true; }

int IoTransport::last_error() const { return 0; }

std::string IoTransport::fallback_reason() const { return {}; }

TransferWay IoTransport::transfer_way() const { return TransferWay::none; }

bool IoTransport::read_gpu_folded(void* dst, size_t offset, size_t size, uint32_t* crc,
                                  bool* folded) {
  *folded = false;
  *crc = 0;
  return read_gpu(dst, offset, size);
}

namespace {

std::unique_ptr<IoTransport> staged(const std::string& path, const char* mode,
                                    const IoConfig& config) {
  return std::make_unique<StagedTransport>(path, mode, config.staging_bytes);
}

}  // namespace

std::unique_ptr<IoTransport> create_io_transport(const std::string& path, const char* mode,
                                                 IoLoc loc, IoPolicy policy,
                                                 const IoConfig& config) {
  if (policy == IoPolicy::staged) return staged(path, mode, config);
  if (policy == IoPolicy::mmap)
    return std::make_unique<MmapTransport>(path, mode, config.staging_bytes);
  if (loc == IoLoc::host) return staged(path, mode, config);
  const int gds_switch = gds_env_enabled();
  if (gds_switch == 0) return staged(path, mode, config);
  const bool strict = policy == IoPolicy::gds || gds_switch == 1;
  if (gds_driver_available()) {
    try {
      return std::make_unique<GdsTransport>(path, mode, config.gds_fallback, config.staging_bytes,
                                            config.gds_threads);
    } catch (const std::exception&) {
      if (strict) throw;
    }
    return staged(path, mode, config);
  }
  if (strict && GdsDriver::instance().in_forked_child()) {
    throw std::runtime_error(
        "[IoTransport] GDS policy requested (IoPolicy::gds or ZOR_GDS_ENABLED=1) in a process "
        "forked after the cuFile driver was opened: cuFile cannot be used after fork. Open the "
        "file in the parent, or use IoPolicy::auto_.");
  }
  if (strict) {
    throw std::runtime_error(
        "[IoTransport] GDS policy requested (IoPolicy::gds or ZOR_GDS_ENABLED=1) but cuFile is not "
        "available. Install nvidia-gds or use IoPolicy::auto_.");
  }
  return staged(path, mode, config);
}

std::unique_ptr<IoTransport> open_reader(const std::string& path, IoLoc loc, IoPolicy policy) {
  return create_io_transport(path, "rb", loc, policy, effective_io_config());
}

std::unique_ptr<IoTransport> open_writer(const std::string& path, IoLoc loc, IoPolicy policy) {
  return create_io_transport(path, "wb", loc, policy, effective_io_config());
}

}  // namespace rtio
