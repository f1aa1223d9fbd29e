#include "common/io/io_config.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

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

// Whether the whole of `value` is one decimal number as strtol reads it: blanks, a sign, digits,
// and blanks after them. "true", "on", "" and "0x10" are not.
bool is_decimal_number(const char* value) {
  const char* p = value;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

// "ZOR_GDS_ENABLED=true" reads as 0 and so turns GPUDirect Storage off, the opposite of what was
// meant: say so, once per value, since the switch is read at every open.
void warn_once_if_not_a_number(const char* value, long number) {
  if (is_decimal_number(value)) return;
  // Never destroyed: a transport opened during exit may still read the switch.
  static std::mutex* const mutex = new std::mutex;
  static std::set<std::string>* const warned = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(*mutex);
    if (!warned->insert(value).second) return;
  }
  spdlog::warn(
      "[io] ZOR_GDS_ENABLED=\"{}\" is not a number: it reads as {}, which turns GPUDirect "
      "Storage {}; set it to 1 (on) or 0 (off), or unset it",
      value, number, static_cast<int>(number) != 0 ? "on" : "off");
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
  if (global.io_threads >= 0) effective.io_threads = global.io_threads;
  effective.io_depth = std::max(global.io_depth, 1);
  return effective;
}

int io_threads() {
  if (const char* value = std::getenv("KESTO_IO_THREADS"); value != nullptr) {
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    if (end != value && *end == '\0' && number >= 0 && number <= 1024) {
      return static_cast<int>(number);
    }
    spdlog::warn("[io] KESTO_IO_THREADS=\"{}\" is not a number from 0 to 1024: ignored", value);
  }
  return effective_io_config().io_threads;
}

int io_depth() { return effective_io_config().io_depth; }

int gds_env_enabled() {
  const char* value = std::getenv("ZOR_GDS_ENABLED");
  if (value == nullptr) return -1;
  const long number = std::strtol(value, nullptr, 10);
  warn_once_if_not_a_number(value, number);
  return static_cast<int>(number) != 0 ? 1 : 0;
}

}  // namespace rtio
