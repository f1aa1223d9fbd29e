#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace rtio::detail {

// Starts one thread running `work`; may throw std::system_error as std::thread does. Code that
// starts threads takes one of these so that a test can make a start fail.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

inline std::thread start_std_thread(std::function<void()> work) {
  return std::thread(std::move(work));
}

}  // namespace rtio::detail
