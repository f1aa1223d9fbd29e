#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <common/io/io_transport.h>

#include "binding.h"

namespace kesto_py {

// One open file, as kesto_io.open returns it. A transport serves one thread at a time, so each
// call takes the lock, which Python threads sharing the object then wait for (without the GIL).
class Transport {
 public:
  Transport(std::unique_ptr<rtio::IoTransport> transport, std::string path, std::string mode);
  ~Transport();

  // Runs `work` on the open transport without the GIL and under the lock; ValueError once closed.
  template <class Work>
  auto locked(Work&& work) -> decltype(work(std::declval<rtio::IoTransport&>())) {
    return without_gil(path_, [&] {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_) throw PythonException(PyExc_ValueError, "I/O operation on closed transport");
      return work(*transport_);
    });
  }
  // As locked(), also once closed (for what a closed transport still tells).
  template <class Work>
  auto inspect(Work&& work) -> decltype(work(std::declval<rtio::IoTransport&>())) {
    return without_gil(path_, [&] {
      std::lock_guard<std::mutex> guard(mutex_);
      return work(*transport_);
    });
  }

  const std::string& path() const { return path_; }
  const std::string& mode() const { return mode_; }
  bool closed() const { return closed_; }
  void close();

 private:
  std::unique_ptr<rtio::IoTransport> transport_;
  std::string path_;
  std::string mode_;
  std::mutex mutex_;
  bool closed_ = false;
};

// Opens `path` through the factory, as kesto_io.open does. Call with the GIL held.
nb::object open_transport(const std::string& path, const std::string& mode, rtio::IoLoc loc,
                          rtio::IoPolicy policy);

// The Transport a Python object is, or null.
Transport* transport_of(nb::handle object);

// A failed transfer as the exception it stands for: OSError with the transport's errno when it
// recorded one, RuntimeError naming the transfer otherwise (with the fallback reason, if any).
[[noreturn]] void transfer_failed(const rtio::IoTransport& transport, const std::string& what);

}  // namespace kesto_py
