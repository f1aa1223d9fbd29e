#include "common/io/io_config.h"

#include <cstdlib>

#include "common/io/detail/io_config_internal.h"

namespace rtio {
namespace {

// Function-local statics: created on first use, thread-safe initialisation, destroyed at exit.
IoConfig& global_config() {
  static IoConfig config;
  return config;
}

IoPolicy& global_policy() {
  static IoPolicy policy = IoPolicy::auto_;
  return policy;
}

}  // namespace

IoConfig get_global_io_config() { return global_config(); }

void set_global_io_config(const IoConfig& config) { global_config() = config; }

IoPolicy get_global_io_policy() { return global_policy(); }

void set_global_io_policy(IoPolicy policy) { global_policy() = policy; }

IoConfig effective_io_config() {
  IoConfig effective;
  const IoConfig global = get_global_io_config();
  if (global.gds_threads > 0) effective.gds_threads = global.gds_threads;
  effective.aux_strings = global.aux_strings;
  effective.staging_bytes = global.staging_bytes;
  effective.gds_fallback = global.gds_fallback;
  effective.aux_flag = global.aux_flag;
  return effective;
}

int gds_env_enabled() {
  const char* value = std::getenv("ZOR_GDS_ENABLED");
  if (value == nullptr) return -1;
  const auto number = static_cast<int>(std::strtol(value, nullptr, 10));
  return number != 0 ? 1 : 0;
}

}  // namespace rtio
