"""DeviceArray as another library sees it: the CUDA array interface and DLPack capsules, read
field by field by a small consumer written here (no GPU library imports them on this machine),
and who owns the memory."""

import ctypes

import numpy as np
import pytest

import kesto_io

KDL_CUDA = 2
KDL_UINT = 1


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32),
                ("dtype", DLDataType), ("shape", ctypes.POINTER(ctypes.c_int64)),
                ("strides", ctypes.POINTER(ctypes.c_int64)), ("byte_offset", ctypes.c_uint64)]


class DLManagedTensor(ctypes.Structure):
    pass


DLManagedTensor._fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p),
                            ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensor)))]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    pass


DLManagedTensorVersioned._fields_ = [
    ("version", DLPackVersion), ("manager_ctx", ctypes.c_void_p),
    ("deleter", ctypes.CFUNCTYPE(None, ctypes.POINTER(DLManagedTensorVersioned))),
    ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]

_api = ctypes.pythonapi
_api.PyCapsule_IsValid.restype = ctypes.c_int
_api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_SetName.restype = ctypes.c_int
_api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]


class Consumed:
    """What a DLPack consumer takes from a capsule: the managed tensor, which it must delete."""

    def __init__(self, capsule):
        for name, struct in ((b"dltensor_versioned", DLManagedTensorVersioned),
                             (b"dltensor", DLManagedTensor)):
            if _api.PyCapsule_IsValid(capsule, name):
                self.name = name.decode()
                pointer = _api.PyCapsule_GetPointer(capsule, name)
                _api.PyCapsule_SetName(capsule, b"used_" + name)
                self.managed = ctypes.cast(pointer, ctypes.POINTER(struct)).contents
                break
        else:
            raise AssertionError("not a DLPack capsule")
        self.tensor = self.managed.dl_tensor

    def delete(self):
        self.managed.deleter(ctypes.pointer(self.managed))


class DeviceView:
    """Device memory at an address, as a foreign library would describe it."""

    def __init__(self, ptr, nbytes):
        self.__cuda_array_interface__ = {"shape": (nbytes,), "typestr": "|u1", "data": (ptr, False),
                                         "version": 3}


@pytest.fixture
def array():
    a = kesto_io.DeviceArray(4096)
    a.copy_from_host(bytes(range(256)) * 16)
    return a


def test_cuda_array_interface_fields(array):
    interface = array.__cuda_array_interface__
    assert interface["version"] == 3
    assert interface["shape"] == (4096,)
    assert interface["typestr"] == "|u1"
    assert interface["descr"] == [("", "|u1")]
    assert interface["data"] == (array.ptr, False)
    assert interface["strides"] is None
    assert interface["stream"] == 1
    assert array.ptr % 256 == 0


@pytest.mark.parametrize("max_version,name", [(None, "dltensor"), ((1, 0), "dltensor_versioned"),
                                              ((1, 3), "dltensor_versioned"), ((0, 8), "dltensor")])
def test_dlpack_capsule_fields(array, max_version, name):
    consumed = Consumed(array.__dlpack__(max_version=max_version))
    try:
        assert consumed.name == name
        tensor = consumed.tensor
        assert tensor.data == array.ptr
        assert (tensor.device.device_type, tensor.device.device_id) == (KDL_CUDA, 0)
        assert tensor.ndim == 1
        assert (tensor.dtype.code, tensor.dtype.bits, tensor.dtype.lanes) == (KDL_UINT, 8, 1)
        assert tensor.shape[0] == 4096
        assert tensor.strides[0] == 1
        assert tensor.byte_offset == 0
        if name == "dltensor_versioned":
            assert (consumed.managed.version.major, consumed.managed.version.minor) == (1, 0)
            assert consumed.managed.flags == 0  # writable, not a copy
    finally:
        consumed.delete()
    assert array.__dlpack_device__() == (KDL_CUDA, 0)


def test_a_consumed_capsule_keeps_the_memory_until_its_deleter_runs():
    array = kesto_io.DeviceArray(4096)  # not the fixture's, which pytest holds on to
    array.copy_from_host(bytes(range(256)) * 16)
    ptr, expected = array.ptr, kesto_io.crc32(array)
    consumed = Consumed(array.__dlpack__(max_version=(1, 0)))
    del array
    assert kesto_io.crc32(DeviceView(ptr, 4096)) == expected
    consumed.delete()
    # Freed now: the emulated runtime refuses a copy from memory that is no longer allocated.
    with pytest.raises(RuntimeError, match="invalid argument"):
        kesto_io.crc32(DeviceView(ptr, 4096))


def test_an_unconsumed_capsule_frees_nothing_early_and_leaks_nothing():
    array = kesto_io.DeviceArray(4096)
    ptr = array.ptr
    capsule = array.__dlpack__()
    del array
    kesto_io.crc32(DeviceView(ptr, 4096))
    del capsule
    with pytest.raises(RuntimeError, match="invalid argument"):
        kesto_io.crc32(DeviceView(ptr, 4096))


@pytest.mark.parametrize("kwargs,error,words", [
    ({"stream": 0}, ValueError, "stream 0 is ambiguous"),
    ({"dl_device": (KDL_CUDA, 1)}, BufferError, "another device"),
    ({"dl_device": (1, 0)}, BufferError, "another device"),
    ({"copy": True}, BufferError, "copy=True"),
])
def test_dlpack_requests_it_cannot_serve(array, kwargs, error, words):
    with pytest.raises(error, match=words):
        array.__dlpack__(**kwargs)


@pytest.mark.parametrize("stream", [None, -1, 1, 2])
def test_dlpack_streams_a_consumer_may_name(array, stream):
    consumed = Consumed(array.__dlpack__(stream=stream))
    consumed.delete()


class DLPackOnly:
    """A producer that exports device memory through DLPack alone, as PyTorch tensors do."""

    def __init__(self, array, versioned):
        self.array, self.versioned, self.capsules = array, versioned, []

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()

    def __dlpack__(self, stream=None, max_version=None):
        self.stream = stream
        capsule = self.array.__dlpack__(stream=stream, max_version=max_version if self.versioned else None)
        self.capsules.append(capsule)
        return capsule


@pytest.mark.parametrize("versioned", [True, False])
def test_read_into_dlpack_device_memory_consumes_the_capsule(tmp_path, versioned):
    path = tmp_path / "data.bin"
    path.write_bytes(bytes(range(200)) * 50)
    producer = DLPackOnly(kesto_io.DeviceArray(10_000), versioned)
    with kesto_io.open(path) as file:
        assert file.read_into(producer) == 10_000
    assert producer.array.copy_to_host() == bytes(range(200)) * 50
    assert producer.stream == 1  # the legacy default stream, which transfers are ordered after
    # The library took the tensor (and so deletes it): a capsule left under its first name would
    # be deleted a second time by its own destructor.
    assert not _api.PyCapsule_IsValid(producer.capsules[0], b"dltensor_versioned")
    assert not _api.PyCapsule_IsValid(producer.capsules[0], b"dltensor")


def test_copy_to_host_into_numpy_without_a_copy(array):
    out = np.empty(4096, dtype=np.uint8)
    assert array.copy_to_host(out) is out
    assert out.tobytes() == bytes(range(256)) * 16
    assert np.frombuffer(array.copy_to_host(), np.uint8)[255] == 255


@pytest.mark.parametrize("call,error,words", [
    (lambda a: a.copy_to_host(bytearray(10)), ValueError, "holds 10 bytes, the array 4096"),
    (lambda a: a.copy_to_host(b"x" * 4096), TypeError, "read-only"),
    (lambda a: a.copy_to_host(kesto_io.DeviceArray(4096)), TypeError, "must be host memory"),
    (lambda a: a.copy_from_host(bytes(4000), 100), ValueError, "do not fit an array of 4096"),
    (lambda a: kesto_io.DeviceArray(16, device=1), ValueError, "device 1: no such CUDA device"),
    (lambda a: kesto_io.DeviceArray(1 << 62), RuntimeError, "cannot allocate"),
])
def test_device_array_misuse(array, call, error, words):
    with pytest.raises(error, match=words):
        call(array)
