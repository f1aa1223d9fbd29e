"""KeyReader over key files that kesto-io generate wrote: header, sections, CRC check."""

import struct
import zlib

import pytest

import kesto_io
from conftest import key_files

SEED = 5  # the shared key set's


def sections(header):
    return struct.unpack_from("<QQ", header.caller_defined)  # generate: metadata, data lengths


@pytest.mark.parametrize("position", [0, 4])
@pytest.mark.parametrize("policy", ["staged", "mmap"])
def test_reads_a_generated_key_back_as_written(key_set, position, policy):
    path = key_files(key_set)[position]
    data = path.read_bytes()
    with kesto_io.KeyReader(path, id0=position, id1=SEED, policy=policy) as reader:
        header = reader.header
        assert (header.magic, header.version, header.key_type, header.header_size) == (0x4648454B, 1, 1, 64)
        assert (header.id0, header.id1) == (position, SEED)
        meta_length, data_length = sections(header)
        assert 64 + meta_length + data_length == len(data)
        meta = reader.read_meta(meta_length)
        # generate's metadata: key number, key count, seed, data length.
        assert struct.unpack("<4Q", meta) == (position, 6, SEED, data_length)
        key = reader.read_data(data_length)
        assert reader.offset == len(data)
        assert reader.validate_crc()
        assert reader.crc32 == header.crc32 == zlib.crc32(data[64:])
        assert key.copy_to_host() == data[64 + meta_length:]
        assert reader.transport.transport_name == policy
    assert reader.transport.closed


def test_borrows_an_open_transport_and_leaves_it_open(key_set):
    path = key_files(key_set)[1]
    with kesto_io.open(path, policy="staged") as transport:
        with kesto_io.KeyReader(transport) as reader:
            meta_length, data_length = sections(reader.header)
            reader.read_meta(meta_length)
            target = kesto_io.DeviceArray(data_length)
            assert reader.read_data_into(target) == data_length
            assert reader.validate_crc()
        assert not transport.closed
        assert transport.read(0, 4) == b"KEHF"


def test_damaged_data_fails_the_crc_check(own_key_set):
    path = key_files(own_key_set)[2]
    data = bytearray(path.read_bytes())
    data[-1] ^= 1
    path.write_bytes(bytes(data))
    with kesto_io.KeyReader(path) as reader:
        meta_length, data_length = sections(reader.header)
        reader.read_meta(meta_length)
        reader.read_data(data_length)
        assert not reader.validate_crc()
        assert reader.validate_crc(zlib.crc32(bytes(data[64:])))


@pytest.mark.parametrize("ids,words", [
    ({"id0": 9}, "id0 9"),
    ({"id1": SEED + 1}, f"id1 {SEED + 1}"),
], ids=["id0", "id1"])
def test_a_header_naming_other_ids_is_refused(key_set, ids, words):
    with pytest.raises(ValueError, match=f"no key file header this reader accepts .*{words}"):
        kesto_io.KeyReader(key_files(key_set)[0], **ids)


def test_a_file_that_is_no_key_file_is_refused(key_set):
    with pytest.raises(ValueError, match="no key file header"):
        kesto_io.KeyReader(key_set)  # the index itself


def test_reading_past_the_sections_raises(key_set):
    with kesto_io.KeyReader(key_files(key_set)[0]) as reader:
        meta_length, data_length = sections(reader.header)
        with pytest.raises(RuntimeError, match="reading .* bytes of key data at offset 64 failed"):
            reader.read_data(meta_length + data_length + 1)
        assert reader.offset == 64  # a failed read leaves the reader where it was
        assert len(reader.read_meta(meta_length)) == meta_length
