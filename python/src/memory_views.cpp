// The memory behind a Python object: the buffer protocol for host memory, the CUDA array
// interface and DLPack for device memory.

#include <cuda_runtime_api.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding.h"
#include "dlpack.h"

namespace kesto_py {

namespace {

// Turns a Python object into a MemoryView: a pointer, a byte count and whether the memory is on
// the device. view_of() tries the CUDA array interface, then the buffer protocol, then DLPack, and
// each route refuses memory that is not compact row-major. The view holds what the exporter lent
// until it is destroyed, so it must outlive every use of its pointer. view_of() and the destructor
// call into Python and need the GIL; synchronise() does not, and has to run before the bytes are
// touched.
[[noreturn]] void fail(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

std::string python_type_name(nb::handle object) {
  return nb::cast<std::string>(nb::type_name(object.type()));
}

// Whether `strides` (in units of `unit`) describe a compact row-major array of `shape`. Axes of
// length 1 may carry any stride, and an empty array is compact whatever its strides.
bool row_major(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides,
               int64_t unit) {
  // Works from the last axis back, and strides must have as many entries as shape. With shape {2,
  // 3} and unit 4, expected is 4 and then 4 * 3 = 12, so the strides must be {12, 4}.
  int64_t expected = unit;
  // Zero extents get a pass of their own, since the loop below could meet a mismatched stride
  // before it reached the zero.
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] == 0) return true;
  }
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] != 1 && strides[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

// The product starts at 1, so an empty shape, a scalar, counts as one element, and an extent of 0
// makes the count 0. Negative extents are refused before the cast, which would turn them into huge
// values.
size_t element_count(const std::vector<int64_t>& shape, const char* what) {
  size_t count = 1;
  for (const int64_t extent : shape) {
    if (extent < 0) fail(PyExc_ValueError, std::string(what) + " has a negative extent");
    count *= static_cast<size_t>(extent);
  }
  return count;
}

// "stream" of the CUDA array interface v3: 1 the legacy default stream, 2 the per-thread one,
// any other integer a stream handle; 0 is refused by the protocol as ambiguous.
void take_stream(MemoryView& view, nb::handle stream, const char* what) {
  // None leaves has_stream false, so synchronise() returns at once.
  if (stream.is_none()) return;
  const auto value = nb::cast<uintptr_t>(stream);
  if (value == 0) {
    fail(PyExc_ValueError, std::string(what) +
                               ": __cuda_array_interface__ names stream 0, which "
                               "the protocol does not allow");
  }
  view.has_stream = true;
  view.stream = value == 1   ? static_cast<void*>(cudaStreamLegacy)
                : value == 2 ? static_cast<void*>(cudaStreamPerThread)
                             : reinterpret_cast<void*>(value);
}

// The interface lends memory without any release step, so the view depends on owner_ to keep the
// exporting object, and with it the pointer, alive.
void from_cuda_array_interface(MemoryView& view, nb::handle object, Access access,
                               const char* what) {
  nb::object interface = object.attr("__cuda_array_interface__");
  if (!nb::isinstance<nb::dict>(interface)) {
    fail(PyExc_TypeError, std::string(what) + ": __cuda_array_interface__ is not a dict");
  }
  nb::dict d = nb::borrow<nb::dict>(interface);
  for (const char* key : {"shape", "typestr", "data"}) {
    if (!d.contains(key)) {
      fail(PyExc_TypeError, std::string(what) + ": __cuda_array_interface__ has no '" + key + "'");
    }
  }
  if (d.contains("mask") && !nb::handle(d["mask"]).is_none()) {
    fail(PyExc_ValueError, std::string(what) + ": masked arrays are not supported");
  }
  const auto shape = nb::cast<std::vector<int64_t>>(d["shape"]);
  const auto typestr = nb::cast<std::string>(d["typestr"]);
  // The size in bytes follows a byte-order and a kind character: '<f4' gives 4 and '|V16' gives
  // 16. Text without digits there gives 0 and is refused below.
  const int64_t itemsize = typestr.size() > 2 ? std::atoll(typestr.c_str() + 2) : 0;
  if (itemsize <= 0) {
    fail(PyExc_ValueError,
         std::string(what) + ": cannot tell the item size of typestr '" + typestr + "'");
  }
  if (d.contains("strides") && !nb::handle(d["strides"]).is_none()) {
    const auto strides = nb::cast<std::vector<int64_t>>(d["strides"]);
    // Strides are in bytes here, hence itemsize as the unit. The lengths are compared first
    // because row_major() indexes strides by the axes of shape.
    if (strides.size() != shape.size() || !row_major(shape, strides, itemsize)) {
      fail(PyExc_ValueError, std::string(what) + " is not C-contiguous; pass a contiguous array");
    }
  }
  const auto data = nb::cast<nb::tuple>(d["data"]);
  if (data.size() != 2) {
    fail(PyExc_TypeError, std::string(what) + ": __cuda_array_interface__ 'data' is not a pair");
  }
  // The pair is the address and a read-only flag.
  if (access == Access::write && nb::cast<bool>(data[1])) {
    fail(PyExc_TypeError, std::string(what) + " is read-only");
  }
  if (d.contains("stream")) take_stream(view, d["stream"], what);
  view.ptr = reinterpret_cast<void*>(nb::cast<uintptr_t>(data[0]));
  view.size = element_count(shape, what) * static_cast<size_t>(itemsize);
  view.device = true;
}

}  // namespace

// Blocks until the work already queued on the producer's stream is done. A failure is thrown as a
// C++ exception, not set as a Python error, so no GIL is needed.
void MemoryView::synchronise() const {
  if (!has_stream) return;
  const cudaError_t error = cudaStreamSynchronize(static_cast<cudaStream_t>(stream));
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string("cannot synchronise the array's stream: ") +
                             cudaGetErrorString(error));
  }
}

// Gives back the buffer or the tensor, whichever was taken. This body runs before the members are
// destroyed, so owner_ still holds the exporter during the release. versioned_ must agree with
// managed_, as the two DLPack structs are laid out differently.
MemoryView::~MemoryView() {
  if (has_buffer_) PyBuffer_Release(&buffer_);
  if (managed_ != nullptr) {
    if (versioned_) {
      auto* tensor = static_cast<dlpack::ManagedTensorVersioned*>(managed_);
      if (tensor->deleter != nullptr) tensor->deleter(tensor);
    } else {
      auto* tensor = static_cast<dlpack::ManagedTensor*>(managed_);
      if (tensor->deleter != nullptr) tensor->deleter(tensor);
    }
  }
}

// The view is filled in step by step, and a refusal may come halfway; the unique_ptr then destroys
// it, which returns whatever was borrowed up to that point.
std::unique_ptr<MemoryView> view_of(nb::handle object, Access access, const char* what) {
  auto view = std::make_unique<MemoryView>();
  view->owner_ = nb::borrow(object);

  if (nb::hasattr(object, "__cuda_array_interface__")) {
    from_cuda_array_interface(*view, object, access, what);
    return view;
  }

  int32_t dl_type = 0;
  if (nb::hasattr(object, "__dlpack_device__")) {
    nb::object device = object.attr("__dlpack_device__")();
    dl_type = nb::cast<int32_t>(nb::cast<nb::tuple>(device)[0]);
  }
  // A CUDA tensor passes over the buffer protocol even if it offers one. Host memory prefers the
  // buffer protocol and comes to DLPack only without it.
  const bool dl_device = dl_type == dlpack::kDLCUDA || dl_type == dlpack::kDLCUDAManaged;

  if (!dl_device && PyObject_CheckBuffer(object.ptr())) {
    // These flags accept read-only and strided buffers, so the checks below can refuse them with
    // messages that name the argument.
    if (PyObject_GetBuffer(object.ptr(), &view->buffer_, PyBUF_FULL_RO) != 0) {
      throw nb::python_error();
    }
    // Set only after the call succeeded, so an unfilled buffer is never released, and before the
    // checks, so a refused one is.
    view->has_buffer_ = true;
    if (access == Access::write && view->buffer_.readonly) {
      fail(PyExc_TypeError, std::string(what) + " is read-only (" + python_type_name(object) +
                                "); pass a writable buffer such as a bytearray or a NumPy array");
    }
    if (!PyBuffer_IsContiguous(&view->buffer_, 'C')) {
      fail(PyExc_ValueError, std::string(what) + " is not C-contiguous; pass a contiguous array");
    }
    view->ptr = view->buffer_.buf;
    view->size = static_cast<size_t>(view->buffer_.len);
    return view;
  }

  if (dl_type != 0 && nb::hasattr(object, "__dlpack__")) {
    // Device memory is asked for on the legacy default stream (1), which every transfer of the
    // library is ordered after; host memory takes no stream.
    nb::object stream = dl_device ? nb::object(nb::int_(1)) : nb::object(nb::none());
    nb::object capsule;
    try {
      capsule = object.attr("__dlpack__")(nb::arg("stream") = stream,
                                          nb::arg("max_version") = nb::make_tuple(1, 0));
    } catch (nb::python_error& error) {
      // A TypeError is taken to mean that this __dlpack__ does not know max_version; any other
      // error goes on to the caller.
      if (!error.matches(PyExc_TypeError)) throw;
      capsule = object.attr("__dlpack__")(nb::arg("stream") = stream);  // before DLPack 1.0
    }
    dlpack::Tensor* tensor = nullptr;
    bool read_only = false;
    if (PyCapsule_IsValid(capsule.ptr(), "dltensor_versioned")) {
      auto* managed = static_cast<dlpack::ManagedTensorVersioned*>(
          PyCapsule_GetPointer(capsule.ptr(), "dltensor_versioned"));
      // Renaming marks the capsule as consumed, so its own destructor no longer frees the tensor.
      // managed_ takes over that duty and is set before any check can throw.
      PyCapsule_SetName(capsule.ptr(), "used_dltensor_versioned");
      view->managed_ = managed;
      view->versioned_ = true;
      tensor = &managed->dl_tensor;
      read_only = (managed->flags & dlpack::kFlagReadOnly) != 0;
    } else if (PyCapsule_IsValid(capsule.ptr(), "dltensor")) {
      auto* managed =
          static_cast<dlpack::ManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), "dltensor"));
      PyCapsule_SetName(capsule.ptr(), "used_dltensor");
      view->managed_ = managed;
      tensor = &managed->dl_tensor;
    } else {
      fail(PyExc_TypeError, std::string(what) + ": __dlpack__ returned no DLPack capsule");
    }
    if (access == Access::write && read_only) {
      fail(PyExc_TypeError, std::string(what) + " is read-only");
    }
    if (tensor->dtype.bits % 8 != 0) {
      fail(PyExc_ValueError,
           std::string(what) + ": elements of less than a byte are not supported");
    }
    const std::vector<int64_t> shape(tensor->shape, tensor->shape + tensor->ndim);
    // Null strides mean compact row-major. Otherwise they count elements, not bytes, so the unit
    // is 1 and shape {2, 3} needs strides {3, 1}.
    if (tensor->strides != nullptr) {
      const std::vector<int64_t> strides(tensor->strides, tensor->strides + tensor->ndim);
      if (!row_major(shape, strides, 1)) {
        fail(PyExc_ValueError, std::string(what) + " is not C-contiguous; pass a contiguous array");
      }
    }
    view->ptr = static_cast<char*>(tensor->data) + tensor->byte_offset;
    // Shape {2, 3} of 32-bit elements with one lane gives 6 * 4 * 1 = 24 bytes.
    view->size = element_count(shape, what) * (tensor->dtype.bits / 8u) * tensor->dtype.lanes;
    view->device = dl_device;
    return view;
  }

  fail(PyExc_TypeError, std::string(what) +
                            " must support the buffer protocol, __cuda_array_interface__ or "
                            "DLPack, not " +
                            python_type_name(object));
}

}  // namespace kesto_py
