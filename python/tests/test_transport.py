"""kesto_io.open and Transport: round trips through every policy, host reads, errors, bad input."""

import errno
import json
import threading
import zlib

import numpy as np
import pytest

import kesto_io
from conftest import run_python
from round_trip import round_trip


# (policy, emulated cuFile on the library path, the transport expected to carry the bytes)
POLICIES = [
    ("staged", False, "staged"),
    ("mmap", False, "mmap"),
    ("auto", False, "staged"),
    ("auto", True, "gds+mt"),
    ("gds", True, "gds+mt"),
]


@pytest.mark.parametrize("policy,cufile,transport", POLICIES,
                         ids=[f"{p[0]}-{'cufile' if p[1] else 'no_cufile'}" for p in POLICIES])
def test_device_round_trip(tmp_path, policy, cufile, transport):
    path = tmp_path / "data.bin"
    code = "import json, sys, round_trip; print(json.dumps(round_trip.round_trip(sys.argv[1], sys.argv[2])))"
    seen = json.loads(run_python(code, cufile, path, policy))
    assert seen["read_transport"] == seen["write_transport"] == transport
    assert seen["written"] == seen["read"] == 3 * 1024 * 1024 + 4099
    assert seen["file_intact"] and seen["intact"] and seen["host_tail_intact"]
    assert seen["device_crc"] == seen["expected_crc"]
    if not transport.startswith("gds"):  # cuFile leaves no host copy to fold
        assert seen["running_crc"] == seen["expected_crc"]


def test_round_trip_in_this_process(tmp_path):
    # The same, through the process's own cuFile probe (none here): auto stages through host memory.
    seen = round_trip(tmp_path / "data.bin", "auto")
    assert seen["read_transport"] == "staged"
    assert seen["intact"] and seen["file_intact"]


@pytest.fixture
def data_file(tmp_path):
    data = np.random.default_rng(3).integers(0, 256, 200_003, dtype=np.uint8).tobytes()
    path = tmp_path / "data.bin"
    path.write_bytes(data)
    return path, data


@pytest.mark.parametrize("offset,size", [(0, 100), (1000, 65536), (199_000, 1003), (199_000, 5000),
                                         (200_003, 10), (300_000, 1)])
def test_read_returns_the_bytes_and_fewer_at_the_end(data_file, offset, size):
    path, data = data_file
    with kesto_io.open(path, loc="host") as file:
        assert file.read(offset, size) == data[offset:offset + size]


@pytest.mark.parametrize("policy", ["staged", "mmap"])
def test_read_into_numpy_fills_the_array_in_place(data_file, policy):
    path, data = data_file
    array = np.zeros(50_000, dtype=np.uint8)
    address = array.ctypes.data
    with kesto_io.open(path, policy=policy) as file:
        assert file.read_into(array, 100) == 50_000
    assert array.ctypes.data == address
    assert array.tobytes() == data[100:50_100]


def test_read_into_typed_array_and_part_of_a_buffer(data_file):
    path, data = data_file
    words = np.empty(1000, dtype=np.uint32)
    buffer = bytearray(10)
    with kesto_io.open(path, loc="host") as file:
        file.read_into(words, 4)
        file.read_into(memoryview(buffer)[2:], 0, size=5)
    assert words.tobytes() == data[4:4004]
    assert buffer == bytearray(2) + data[:5] + bytearray(3)


def test_running_crc_covers_the_bytes_read_since_reset(data_file):
    path, data = data_file
    with kesto_io.open(path, loc="host", policy="staged") as file:
        assert file.crc32 == 0
        file.read(0, 10)
        file.reset_crc()
        file.read(0, 100_000)
        file.read(100_000, 100_003)
        assert file.crc32 == zlib.crc32(data)


def test_crc32_of_host_and_device_memory_continues_like_zlib(data_file):
    _, data = data_file
    device = kesto_io.DeviceArray(len(data))
    device.copy_from_host(data)
    assert kesto_io.crc32(data) == kesto_io.crc32(device) == zlib.crc32(data)
    assert kesto_io.crc32(data[1000:], kesto_io.crc32(data[:1000])) == zlib.crc32(data)
    assert kesto_io.crc32(b"123456789") == 0xCBF43926


def test_host_writes_then_sync_and_size(tmp_path):
    path = tmp_path / "out.bin"
    with kesto_io.open(path, "wb", loc="host") as file:
        assert file.write(b"abcdef") == 6
        assert file.write(np.arange(4, dtype=np.uint8), 10) == 4
        file.sync()
        assert file.size == 14
    assert path.read_bytes() == b"abcdef" + bytes(4) + bytes([0, 1, 2, 3])


def test_threads_sharing_one_transport_take_turns(data_file):
    path, data = data_file
    chunk = 20_000
    results = {}
    with kesto_io.open(path) as file:
        def read(i):
            target = kesto_io.DeviceArray(chunk)
            for _ in range(5):
                file.read_into(target, i * chunk)
            results[i] = target.copy_to_host()
        threads = [threading.Thread(target=read, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert all(results[i] == data[i * chunk:(i + 1) * chunk] for i in range(8))


def test_close_is_final_and_the_context_manager_closes(data_file):
    path, _ = data_file
    with kesto_io.open(path) as file:
        assert not file.closed
    assert file.closed
    file.close()  # again: nothing to do
    for call in (lambda: file.read(0, 1), lambda: file.read_into(bytearray(1)),
                 lambda: file.write(b"x"), file.sync, file.reset_crc):
        with pytest.raises(ValueError, match="closed transport"):
            call()
    assert file.transport_name == "staged"


class NonContiguousDevice:
    """Device memory described with every second byte: strides a consumer cannot read as one range."""

    def __init__(self, array, readonly=False, strides=(2,)):
        self.array = array
        self.__cuda_array_interface__ = {
            "shape": (array.nbytes // 2,), "typestr": "|u1", "data": (array.ptr, readonly),
            "strides": strides, "version": 3}


BAD_DESTINATIONS = [
    ("bytes", lambda: b"0123456789", TypeError, "read-only"),
    ("readonly_numpy", lambda: np.frombuffer(bytes(8), np.uint8), TypeError, "read-only"),
    ("strided_numpy", lambda: np.zeros(20, np.uint8)[::2], ValueError, "not C-contiguous"),
    ("fortran_numpy", lambda: np.zeros((4, 5), np.uint8, order="F"), ValueError, "not C-contiguous"),
    ("strided_device", lambda: NonContiguousDevice(kesto_io.DeviceArray(64)), ValueError,
     "not C-contiguous"),
    ("readonly_device", lambda: NonContiguousDevice(kesto_io.DeviceArray(64), True, None), TypeError,
     "read-only"),
    ("no_memory", lambda: 42, TypeError, "buffer protocol, __cuda_array_interface__ or DLPack"),
]


@pytest.mark.parametrize("make,error,words", [b[1:] for b in BAD_DESTINATIONS],
                         ids=[b[0] for b in BAD_DESTINATIONS])
def test_bad_destinations_raise(data_file, make, error, words):
    path, _ = data_file
    with kesto_io.open(path) as file:
        with pytest.raises(error, match=words):
            file.read_into(make())


@pytest.mark.parametrize("call,error,words", [
    (lambda f: f.read_into(bytearray(10), 0, size=11), ValueError, "holds 10 bytes, too few for 11"),
    (lambda f: f.read_into(bytearray(10), 199_999), EOFError, "run past the end of the file"),
    (lambda f: f.read_into(kesto_io.DeviceArray(10), 200_000), EOFError, "run past the end"),
    (lambda f: f.read_into(bytearray(10), -1), TypeError, "incompatible function arguments"),
], ids=["size_over_buffer", "host_past_end", "device_past_end", "negative_offset"])
def test_bad_ranges_raise(data_file, call, error, words):
    path, _ = data_file
    with kesto_io.open(path) as file:
        with pytest.raises(error, match=words):
            call(file)


@pytest.mark.parametrize("kwargs,words", [
    ({"policy": "fastest"}, "policy must be 'auto', 'gds', 'staged' or 'mmap', not 'fastest'"),
    ({"loc": "gpu"}, "loc must be 'device' or 'host', not 'gpu'"),
    ({"mode": "r+"}, "mode must be 'rb' or 'wb', not 'r\\+'"),
])
def test_bad_names_raise_value_error(data_file, kwargs, words):
    with pytest.raises(ValueError, match=words):
        kesto_io.open(data_file[0], **kwargs)


@pytest.mark.parametrize("path,mode,number", [
    ("missing/file.bin", "rb", errno.ENOENT),
    ("missing/file.bin", "wb", errno.ENOENT),
])
def test_open_failure_is_os_error_with_errno_and_path(tmp_path, path, mode, number):
    target = tmp_path / path
    with pytest.raises(OSError) as raised:
        kesto_io.open(target, mode)
    assert raised.value.errno == number
    assert raised.value.filename == str(target)
    # The library's words pass through unchanged.
    assert raised.value.strerror == f"[FileTransport] Failed to open file: {target} (errno={number})"


@pytest.mark.parametrize("data", [lambda: bytes(1 << 20), lambda: kesto_io.DeviceArray(1 << 20)],
                         ids=["host", "device"])
def test_write_failures_are_os_errors_with_the_systems_errno(data):
    # /dev/full accepts the open and refuses every byte with ENOSPC: the write, and the sync and
    # close that still find the refused bytes in the stream.
    file = kesto_io.open("/dev/full", "wb", policy="staged")
    for call in (lambda: file.write(data()), file.sync, file.close):
        with pytest.raises(OSError) as raised:
            call()
        assert (raised.value.errno, raised.value.filename) == (errno.ENOSPC, "/dev/full")
    file.close()  # closed now: nothing more to report


def test_gds_demanded_without_cufile_raises_the_librarys_words(data_file):
    # This process has no cuFile on its library path.
    with pytest.raises(RuntimeError, match=r"^\[IoTransport\] GDS policy requested .* cuFile is not available"):
        kesto_io.open(data_file[0], policy="gds")
