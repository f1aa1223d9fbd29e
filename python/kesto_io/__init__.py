"""Kesto IO from Python: files and key sets into CUDA device memory.

``kesto_io.open`` gives one file through the transport that suits it (GPUDirect Storage, host
staging or a memory mapping); ``kesto_io.load`` reads a whole key set into device arrays that
CuPy, PyTorch and JAX take without a copy (``__cuda_array_interface__`` v3 and DLPack).

The library's log lines go to the Python logger ``"kesto_io"``.
"""

import atexit as _atexit

from ._kesto_io import (
    DeviceArray,
    FileOutcome,
    KeyEntry,
    KeyFileHeader,
    KeyIndex,
    KeyReader,
    LoadResult,
    Transport,
    _detach_log_bridge,
    crc32,
    device_runtime,
    load,
    open,
    version,
)

# Worker threads of the library must not call into an interpreter that is shutting down.
_atexit.register(_detach_log_bridge)

__version__ = version()

__all__ = [
    "DeviceArray",
    "FileOutcome",
    "KeyEntry",
    "KeyFileHeader",
    "KeyIndex",
    "KeyReader",
    "LoadResult",
    "Transport",
    "crc32",
    "device_runtime",
    "load",
    "open",
    "version",
]
