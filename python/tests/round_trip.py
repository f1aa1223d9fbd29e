"""A device round trip through one policy, run in this process or in a fresh one (with or without
the emulated cuFile on its library path): prints what it saw as JSON."""

import json
import sys
import zlib

import kesto_io


def round_trip(path, policy):
    # Not a multiple of any chunk or alignment, so that the tail of every transfer is exercised.
    payload = bytes((i * 131 + 7) % 256 for i in range(3 * 1024 * 1024 + 4099))
    source = kesto_io.DeviceArray(len(payload))
    source.copy_from_host(payload)
    with kesto_io.open(path, "wb", policy=policy) as out:
        written = out.write(source)
        out.sync()
        write_transport = out.transport_name

    back = kesto_io.DeviceArray(len(payload))
    with kesto_io.open(path, "rb", policy=policy) as file:
        file.reset_crc()
        read = file.read_into(back)
        read_transport = file.transport_name
        running_crc = file.crc32
        host_tail = file.read(len(payload) - 100, 1000)
    return {
        "written": written,
        "read": read,
        "write_transport": write_transport,
        "read_transport": read_transport,
        "intact": back.copy_to_host() == payload,
        "device_crc": kesto_io.crc32(back),
        "expected_crc": zlib.crc32(payload),
        "running_crc": running_crc,
        "host_tail_intact": host_tail == payload[-100:],
        "file_intact": open(path, "rb").read() == payload,
    }


if __name__ == "__main__":
    print(json.dumps(round_trip(sys.argv[1], sys.argv[2])))
