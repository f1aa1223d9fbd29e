#pragma once

// The owner of a stdio stream, shared by the transports that keep one, so that neither needs
// the other's header for it.

#include <cstdio>
#include <memory>

namespace rtio::detail {

struct StreamCloser {
  void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};

// A stdio stream closed when its owner goes away, on every path.
using FileStream = std::unique_ptr<std::FILE, StreamCloser>;

}  // namespace rtio::detail
