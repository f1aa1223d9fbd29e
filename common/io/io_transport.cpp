#include "common/io/io_transport.h"

namespace rtio {

bool IoTransport::read_gpu(int /*device*/, void* dst, size_t offset, size_t size) {
  return read_gpu(dst, offset, size);
}

bool IoTransport::register_buffer(void* /*buffer*/, size_t /*size*/) { return true; }

void IoTransport::deregister_all() {}

}  // namespace rtio
