#pragma once

// Owners of the cuFile registrations one device transfer makes, released when the owner goes
// away, on every path out of the transfer.

#include <utility>

#include "common/io/cufile_api.h"

namespace rtio::detail {

// One registered cuFile handle; deregistered by reset() or the destructor.
class CuFileHandle {
 public:
  CuFileHandle() = default;
  ~CuFileHandle() { reset(); }

  CuFileHandle(CuFileHandle&& other) noexcept
      : api_(std::exchange(other.api_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}
  CuFileHandle& operator=(CuFileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = std::exchange(other.api_, nullptr);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  CuFileHandle(const CuFileHandle&) = delete;
  CuFileHandle& operator=(const CuFileHandle&) = delete;

  // Registers the descriptor `fd` (opened with O_DIRECT) through `api`; false when cuFile
  // refuses, and the owner then holds nothing. `refusal`, when given, receives cuFile's code.
  bool register_fd(const CuFileApi& api, int fd, int* refusal = nullptr) {
    reset();
    CUfileDescr_t descr{};
    descr.type = CU_FILE_HANDLE_TYPE_OPAQUE_FD;
    descr.handle.fd = fd;
    descr.fs_ops = nullptr;
    CUfileHandle_t handle = nullptr;
    const CUfileError_t status = api.handle_register(&handle, &descr);
    if (status.err != 0) {
      if (refusal != nullptr) *refusal = status.err;
      return false;
    }
    api_ = &api;
    handle_ = handle;
    return true;
  }

  bool valid() const noexcept { return api_ != nullptr; }
  CUfileHandle_t get() const noexcept { return handle_; }

  void reset() noexcept {
    if (api_ != nullptr) api_->handle_deregister(handle_);
    api_ = nullptr;
    handle_ = nullptr;
  }

 private:
  const CuFileApi* api_ = nullptr;
  CUfileHandle_t handle_ = nullptr;
};

// One device buffer registered with cuFile by the transfer itself; deregistered by reset() or
// the destructor, its result ignored.
class CuFileBufferRegistration {
 public:
  CuFileBufferRegistration() = default;
  CuFileBufferRegistration(const CuFileApi& api, const void* dev_ptr) noexcept
      : api_(&api), dev_ptr_(dev_ptr) {}
  ~CuFileBufferRegistration() { reset(); }

  CuFileBufferRegistration(CuFileBufferRegistration&& other) noexcept
      : api_(std::exchange(other.api_, nullptr)),
        dev_ptr_(std::exchange(other.dev_ptr_, nullptr)) {}
  CuFileBufferRegistration& operator=(CuFileBufferRegistration&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = std::exchange(other.api_, nullptr);
      dev_ptr_ = std::exchange(other.dev_ptr_, nullptr);
    }
    return *this;
  }
  CuFileBufferRegistration(const CuFileBufferRegistration&) = delete;
  CuFileBufferRegistration& operator=(const CuFileBufferRegistration&) = delete;

  bool active() const noexcept { return api_ != nullptr; }

  void reset() noexcept {
    if (api_ != nullptr) api_->buf_deregister(dev_ptr_);
    api_ = nullptr;
    dev_ptr_ = nullptr;
  }

 private:
  const CuFileApi* api_ = nullptr;
  const void* dev_ptr_ = nullptr;
};

}  // namespace rtio::detail
