// kesto_io.DeviceArray: bytes of CUDA device memory owned by Python, handed to other libraries
// without a copy through the CUDA array interface (version 3) and DLPack.

#include <cuda_runtime_api.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "binding.h"
#include "dlpack.h"

namespace kesto_py {

namespace {

// Makes `device` current for the calling thread while it lives.
class DeviceScope {
 public:
  // Reads the thread's current device and switches only when it differs from the one wanted. If it
  // cannot be read, previous_ is -1, so the switch is made and nothing is restored later.
  explicit DeviceScope(int device) {
    if (cudaGetDevice(&previous_) != cudaSuccess) previous_ = -1;
    if (previous_ != device) cudaSetDevice(device);
  }
  ~DeviceScope() {
    // With the thread on device 0 and a scope for device 1, this goes back to 0, also when an
    // exception leaves the scope.
    if (previous_ >= 0) cudaSetDevice(previous_);
  }
  // A copy would restore the device a second time, possibly in the middle of another scope.
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

 private:
  int previous_ = -1;
};

// Throws a plain C++ exception, since the callers reach it with the GIL released, where no Python
// error may be set.
[[noreturn]] void cuda_failure(const std::string& what, cudaError_t error) {
  throw std::runtime_error(what + ": " + cudaGetErrorString(error));
}

// Holds one shared reference to an allocation. Capsules and running transfers take references of
// their own, so the memory may outlive this object.
class DeviceArray {
 public:
  explicit DeviceArray(std::shared_ptr<DeviceAllocation> allocation)
      : allocation_(std::move(allocation)) {}

  size_t nbytes() const { return allocation_->size; }
  int device() const { return allocation_->device; }
  uintptr_t ptr() const { return reinterpret_cast<uintptr_t>(allocation_->ptr); }
  const std::shared_ptr<DeviceAllocation>& allocation() const { return allocation_; }

  nb::dict cuda_array_interface() const {
    nb::dict d;
    d["shape"] = nb::make_tuple(nbytes());
    // Unsigned one-byte elements, with '|' because byte order has no meaning for a single byte.
    d["typestr"] = "|u1";
    nb::list descr;
    descr.append(nb::make_tuple("", "|u1"));
    d["descr"] = descr;
    // The address, and false for read-only. The dict carries no reference to the allocation,
    // unlike a DLPack capsule, so the address is good only while this object or another owner
    // lives.
    d["data"] = nb::make_tuple(ptr(), false);
    d["strides"] = nb::none();
    // Bytes written through copy_from_host may still be on their way on the legacy default
    // stream, so a consumer orders its work after that stream.
    d["stream"] = 1;
    d["version"] = 3;
    return d;
  }

  nb::tuple dlpack_device() const { return nb::make_tuple(int(dlpack::kDLCUDA), device()); }

  nb::object dlpack(nb::handle stream, nb::handle max_version, nb::handle dl_device,
                    nb::handle copy) const;

  nb::object copy_to_host(nb::handle out) const;
  void copy_from_host(nb::handle data, size_t offset) const;

 private:
  std::shared_ptr<DeviceAllocation> allocation_;
};

// What a capsule's tensor keeps alive: the allocation, and the shape and strides it points to.
template <class Managed>
struct Exported {
  Managed managed{};
  std::shared_ptr<DeviceAllocation> allocation;
  int64_t shape[1]{};
  int64_t strides[1]{1};
};

// The deleter stored in each exported tensor. It finds the holder through manager_ctx, so it does
// not depend on where managed sits in Exported. Deleting the holder drops its reference to the
// allocation, and the last reference frees the device memory.
template <class Managed>
void delete_exported(Managed* managed) {
  delete static_cast<Exported<Managed>*>(managed->manager_ctx);
}

// Fills what both DLPack layouts have in common; the caller adds version and flags for the
// versioned one. The holder must stay at its heap address afterwards, because the tensor points at
// its shape and strides, and manager_ctx at the holder itself.
template <class Managed>
Exported<Managed>* export_tensor(const std::shared_ptr<DeviceAllocation>& allocation) {
  auto* exported = new Exported<Managed>();
  exported->allocation = allocation;
  exported->shape[0] = static_cast<int64_t>(allocation->size);
  dlpack::Tensor& tensor = exported->managed.dl_tensor;
  tensor.data = allocation->ptr;
  tensor.device = {dlpack::kDLCUDA, allocation->device};
  tensor.ndim = 1;
  // Type code, bits and lanes: a 4096-byte allocation becomes 4096 uint8 elements in one
  // dimension.
  tensor.dtype = {dlpack::kDLUInt, 8, 1};
  tensor.shape = exported->shape;
  tensor.strides = exported->strides;
  tensor.byte_offset = 0;
  exported->managed.manager_ctx = exported;
  exported->managed.deleter = &delete_exported<Managed>;
  return exported;
}

// A capsule nobody consumed (still under its first name) deletes its tensor itself.
template <class Managed>
void capsule_destructor(PyObject* capsule, const char* name) {
  if (!PyCapsule_IsValid(capsule, name)) return;  // renamed: the consumer deletes it
  auto* managed = static_cast<Managed*>(PyCapsule_GetPointer(capsule, name));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

// A capsule destructor receives nothing but the capsule, so each name has a function of its own.
// The name must match the one dlpack() gives the capsule, or an unused tensor would never be
// deleted.
void destroy_versioned(PyObject* capsule) {
  capsule_destructor<dlpack::ManagedTensorVersioned>(capsule, "dltensor_versioned");
}
void destroy_unversioned(PyObject* capsule) {
  capsule_destructor<dlpack::ManagedTensor>(capsule, "dltensor");
}

// Checks the consumer's requests first, then waits for pending copies if a stream asks for it, and
// only then builds the capsule, so a refusal leaves nothing to release.
nb::object DeviceArray::dlpack(nb::handle stream, nb::handle max_version, nb::handle dl_device,
                               nb::handle copy) const {
  if (!copy.is_none() && nb::cast<bool>(copy)) {
    throw nb::buffer_error("DeviceArray.__dlpack__: copy=True is not supported");
  }
  if (!dl_device.is_none()) {
    const auto wanted = nb::cast<nb::tuple>(dl_device);
    // The pair is (type, id): for an array on device 1, (2, 1) passes, while (2, 0) and (1, 0) are
    // refused.
    if (nb::cast<int>(wanted[0]) != dlpack::kDLCUDA || nb::cast<int>(wanted[1]) != device()) {
      throw nb::buffer_error("DeviceArray.__dlpack__: the array lives on another device");
    }
  }
  if (!stream.is_none()) {
    const auto value = nb::cast<intptr_t>(stream);
    if (value == 0) {
      throw nb::value_error(
          "DeviceArray.__dlpack__: stream 0 is ambiguous for CUDA; pass 1 for "
          "the legacy default stream, 2 for the per-thread one");
    }
    // Nothing of the library's is in flight on the array; only copy_from_host's bytes may be
    // pending on the legacy default stream, which the consumer's stream then finds done.
    if (value != -1) {
      // A local reference keeps the memory alive during the wait, when other Python threads may
      // run.
      const std::shared_ptr<DeviceAllocation> allocation = allocation_;
      without_gil("", [&] {
        // Each device has its own legacy default stream, so the array's device must be current
        // before the wait.
        DeviceScope scope(allocation->device);
        const cudaError_t error = cudaStreamSynchronize(cudaStreamLegacy);
        if (error != cudaSuccess) cuda_failure("DeviceArray.__dlpack__", error);
      });
    }
  }
  bool versioned = false;
  if (!max_version.is_none()) {
    const auto version = nb::cast<nb::tuple>(max_version);
    // Only the major number counts: (1, 0) gives the versioned layout, (0, 8) the older one, as
    // does None.
    versioned = nb::cast<int>(version[0]) >= 1;
  }
  PyObject* capsule = nullptr;
  if (versioned) {
    auto* exported = export_tensor<dlpack::ManagedTensorVersioned>(allocation_);
    exported->managed.version = {dlpack::kMajorVersion, dlpack::kMinorVersion};
    exported->managed.flags = 0;
    // From here the capsule's destructor looks after the holder. When PyCapsule_New fails there is
    // no capsule to run it, so the holder is deleted by hand.
    capsule = PyCapsule_New(&exported->managed, "dltensor_versioned", destroy_versioned);
    if (capsule == nullptr) delete exported;
  } else {
    auto* exported = export_tensor<dlpack::ManagedTensor>(allocation_);
    capsule = PyCapsule_New(&exported->managed, "dltensor", destroy_unversioned);
    if (capsule == nullptr) delete exported;
  }
  if (capsule == nullptr) throw nb::python_error();
  return nb::steal(capsule);
}

nb::object DeviceArray::copy_to_host(nb::handle out) const {
  const std::shared_ptr<DeviceAllocation> allocation = allocation_;
  auto copy = [&](void* destination) {
    without_gil("", [&] {
      if (allocation->size == 0) return;
      DeviceScope scope(allocation->device);
      const cudaError_t error =
          cudaMemcpy(destination, allocation->ptr, allocation->size, cudaMemcpyDeviceToHost);
      if (error != cudaSuccess) cuda_failure("DeviceArray.copy_to_host", error);
    });
  };
  if (out.is_none()) {
    // With a null source Python leaves the new bytes uninitialised. Writing into them is allowed
    // only because nobody else has a reference yet.
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(nbytes()));
    if (bytes == nullptr) throw nb::python_error();
    // Takes ownership before the copy, so that a CUDA error thrown from it releases the bytes
    // object.
    nb::object result = nb::steal(bytes);
    copy(PyBytes_AS_STRING(bytes));
    return result;
  }
  auto view = view_of(out, Access::write, "copy_to_host() destination");
  if (view->device) throw nb::type_error("copy_to_host() destination must be host memory");
  // A larger destination is accepted: with 100 bytes in the array and room for 128, the first 100
  // are written and the other 28 stay as they were.
  if (view->size < nbytes()) {
    throw nb::value_error(("copy_to_host() destination holds " + std::to_string(view->size) +
                           " bytes, the array " + std::to_string(nbytes()))
                              .c_str());
  }
  copy(view->ptr);
  return nb::borrow(out);
}

void DeviceArray::copy_from_host(nb::handle data, size_t offset) const {
  auto view = view_of(data, Access::read, "copy_from_host() data");
  if (view->device) throw nb::type_error("copy_from_host() data must be host memory");
  // Tests the offset first so that the subtraction cannot wrap below zero. For an array of 100
  // bytes and offset 90, 10 bytes fit and 11 are refused; adding offset and size instead could
  // overflow.
  if (offset > nbytes() || view->size > nbytes() - offset) {
    throw nb::value_error(("copy_from_host(): " + std::to_string(view->size) + " bytes at offset " +
                           std::to_string(offset) + " do not fit an array of " +
                           std::to_string(nbytes()))
                              .c_str());
  }
  const std::shared_ptr<DeviceAllocation> allocation = allocation_;
  without_gil("", [&] {
    // Comes after the bounds check, so empty data is accepted at any offset up to and including
    // nbytes.
    if (view->size == 0) return;
    DeviceScope scope(allocation->device);
    const cudaError_t error = cudaMemcpy(static_cast<char*>(allocation->ptr) + offset, view->ptr,
                                         view->size, cudaMemcpyHostToDevice);
    if (error != cudaSuccess) cuda_failure("DeviceArray.copy_from_host", error);
  });
}

}  // namespace

DeviceAllocation::~DeviceAllocation() {
  // allocate_device() leaves the pointer null when cudaMalloc fails.
  if (ptr == nullptr) return;
  auto free = [this] {
    DeviceScope scope(device);
    cudaFree(ptr);  // at exit the runtime may be gone already: nothing left to free then
  };
  // cudaFree waits for the device's queued work, which may be a load on another thread: never
  // with the GIL held, which that load's progress and log lines need.
  releasing_gil_if_held(free);
}

// Accepts 0 to count - 1, so with two devices 2 is refused. The PythonException names the Python
// type for raise_translated() to set, because the callers here run this with the GIL released.
void check_device(int device) {
  int count = 0;
  const cudaError_t error = cudaGetDeviceCount(&count);
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string("cannot count the CUDA devices: ") +
                             cudaGetErrorString(error));
  }
  if (device < 0 || device >= count) {
    throw PythonException(PyExc_ValueError, "device " + std::to_string(device) +
                                                ": no such CUDA device (this machine has " +
                                                std::to_string(count) + ")");
  }
}

// Size and device are recorded before the malloc, since the destructor needs the device to free
// the memory. The calling thread gets its previous device back on return.
std::shared_ptr<DeviceAllocation> allocate_device(size_t size, int device,
                                                  const std::string& what) {
  auto allocation = std::make_shared<DeviceAllocation>();
  allocation->size = size;
  allocation->device = device;
  DeviceScope scope(device);
  const cudaError_t error = cudaMalloc(&allocation->ptr, size);
  if (error != cudaSuccess) {
    // Null tells the destructor that there is nothing to free when this exception drops the shared
    // pointer.
    allocation->ptr = nullptr;
    throw std::runtime_error(what + ": cannot allocate " + std::to_string(size) +
                             " bytes of device memory: " + cudaGetErrorString(error));
  }
  return allocation;
}

// Creates a Python object, so the GIL must be held, unlike for allocate_device().
nb::object device_array_object(std::shared_ptr<DeviceAllocation> allocation) {
  return nb::cast(DeviceArray(std::move(allocation)));
}

void bind_device_array(nb::module_& m) {
  nb::class_<DeviceArray>(
      m, "DeviceArray",
      "Bytes of CUDA device memory, owned by this object and by every DLPack capsule made from\n"
      "it: the memory is freed when the last of them goes.\n\n"
      "Other libraries take it without a copy: it exports ``__cuda_array_interface__`` (version\n"
      "3) and ``__dlpack__``/``__dlpack_device__`` as a one-dimensional array of ``uint8``, so\n"
      "``cupy.asarray(a)``, ``torch.from_dlpack(a)`` or ``jax.dlpack.from_dlpack(a)`` see the\n"
      "same memory (view it as another dtype there).")
      .def(
          "__init__",
          [](DeviceArray* self, size_t nbytes, int device) {
            // The device is checked first, so a bad number gives ValueError and not the
            // RuntimeError of a failed allocation.
            auto allocation = without_gil("", [&] {
              check_device(device);
              return allocate_device(nbytes, device, "DeviceArray");
            });
            // nanobind passes uninitialised storage as self. The object is built only once the
            // allocation has succeeded, so an error above leaves nothing to destroy.
            new (self) DeviceArray(std::move(allocation));
          },
          nb::arg("nbytes"), nb::arg("device") = 0,
          "Allocates ``nbytes`` bytes of device memory on ``device`` (contents undefined).\n\n"
          "Raises ValueError for a device this machine does not have, RuntimeError with the CUDA\n"
          "runtime's words when the memory cannot be had.")
      .def_prop_ro("nbytes", &DeviceArray::nbytes, "The size in bytes.")
      .def_prop_ro("device", &DeviceArray::device, "The CUDA device that owns the memory.")
      .def_prop_ro("ptr", &DeviceArray::ptr, "The device address, as an integer.")
      .def_prop_ro(
          "shape", [](const DeviceArray& a) { return nb::make_tuple(a.nbytes()); },
          "``(nbytes,)``: one byte per element.")
      .def("__len__", &DeviceArray::nbytes)
      .def_prop_ro("__cuda_array_interface__", &DeviceArray::cuda_array_interface,
                   "The CUDA array interface, version 3: shape ``(nbytes,)``, typestr ``'|u1'``,\n"
                   "no strides (C-contiguous), writable, stream 1 (the legacy default stream).")
      .def("__dlpack__", &DeviceArray::dlpack, nb::kw_only(), nb::arg("stream") = nb::none(),
           nb::arg("max_version") = nb::none(), nb::arg("dl_device") = nb::none(),
           nb::arg("copy") = nb::none(),
           "A DLPack capsule of the memory: ``dltensor_versioned`` (DLPack 1.0) when\n"
           "``max_version`` allows it, else ``dltensor``; device ``(kDLCUDA, device)``, dtype\n"
           "uint8, shape ``(nbytes,)``, strides ``(1,)``. The capsule shares ownership of the\n"
           "memory. ``stream`` is the consumer's stream (-1: no synchronisation; 0 is refused).")
      .def("__dlpack_device__", &DeviceArray::dlpack_device,
           "``(2, device)``: kDLCUDA and the device id.")
      .def("copy_to_host", &DeviceArray::copy_to_host, nb::arg("out") = nb::none(),
           nb::sig("def copy_to_host(self, out: object | None = None) -> bytes | object"),
           "Copies the bytes to host memory: into ``out`` (a writable, contiguous buffer of at\n"
           "least ``nbytes`` bytes, returned), or into new ``bytes``.")
      .def("copy_from_host", &DeviceArray::copy_from_host, nb::arg("data"), nb::arg("offset") = 0,
           "Copies the bytes of ``data`` (any contiguous buffer) to the array at ``offset``.")
      .def("__repr__", [](const DeviceArray& a) {
        return "<kesto_io.DeviceArray " + std::to_string(a.nbytes()) + " bytes on CUDA device " +
               std::to_string(a.device()) + ">";
      });
}

}  // namespace kesto_py
