"""kesto_io.load and KeyIndex against key sets that kesto-io generate wrote."""

import errno
import json
import threading
import zlib

import pytest

import kesto_io
from conftest import generate, key_files, run_python


def index_json(index_path):
    return json.loads(index_path.read_text())


def test_key_index_reads_what_generate_wrote(key_set):
    index = kesto_io.KeyIndex.read(key_set)
    recorded = index_json(key_set)
    assert index.path == str(key_set)
    assert (index.version, index.poly_modulus_degree, index.coeff_modulus_size) == (
        recorded["version"], recorded["poly_modulus_degree"], recorded["coeff_modulus_size"])
    assert list(index.parms_id) == recorded["parms_id"]
    assert index.galois_elts == recorded["galois_elts"]
    assert index.key_component_bytes == recorded["key_component_bytes"]
    assert index.disk_paths == [str(key_set.parent / d) for d in recorded["disk_paths"]]
    assert len(index) == 6
    for key, record, path in zip(index.keys, recorded["relin_keys"], key_files(key_set)):
        assert (key.file, key.size, key.crc32) == (record["file"], record["size"], int(record["crc32"], 16))
        assert key.path == str(path)
        assert key.crc32 == zlib.crc32(path.read_bytes()[64:])
    assert index.total_bytes == sum(r["size"] for r in recorded["relin_keys"])


def check_loaded(result, index_path):
    assert result.ok
    assert len(result) == len(result.outcomes) == len(result.arrays) == len(index_json(index_path)["relin_keys"])
    for outcome, array, path in zip(result.outcomes, result.arrays, key_files(index_path)):
        data = path.read_bytes()
        assert outcome.path == str(path)
        assert (outcome.status, outcome.bytes, outcome.reason) == ("read", len(data), "")
        assert outcome.crc_checked and outcome.crc_ok
        assert outcome.crc32 == zlib.crc32(data[64:])
        assert outcome.file_crc32 == zlib.crc32(data)
        assert (array.nbytes, array.device) == (len(data), 0)
        assert array.copy_to_host() == data
    assert result.failed == []


@pytest.mark.parametrize("policy,transport", [("auto", "staged"), ("staged", "staged"), ("mmap", "mmap")])
def test_load_puts_every_key_in_an_array_of_its_own(key_set, policy, transport):
    result = kesto_io.load(key_set, policy=policy)
    check_loaded(result, key_set)
    assert result.bytes == kesto_io.KeyIndex.read(key_set).total_bytes
    assert {o.transport for o in result.outcomes} == {transport}


def test_load_accepts_an_index_already_read(key_set):
    index = kesto_io.KeyIndex.read(key_set)
    result = kesto_io.load(index)
    check_loaded(result, key_set)
    assert result.index is index


@pytest.mark.parametrize("policy", ["gds", "auto"])
def test_load_through_gpudirect_storage(key_set, policy):
    code = """
import sys, kesto_io, zlib
result = kesto_io.load(sys.argv[1], policy=sys.argv[2])
print(result.ok, sorted({o.transport for o in result.outcomes}),
      all(o.crc_ok and a.copy_to_host()[64:] and zlib.crc32(a.copy_to_host()[64:]) == k.crc32
          for o, a, k in zip(result.outcomes, result.arrays, result.index.keys)))
"""
    assert run_python(code, True, key_set, policy).split() == ["True", "['gds+mt']", "True"]


def flip_a_data_byte(path):
    data = bytearray(path.read_bytes())
    data[1000] ^= 0x10
    path.write_bytes(bytes(data))


def cut_short(path):
    path.write_bytes(path.read_bytes()[:-10])


DAMAGE = [
    ("flipped_byte", flip_a_data_byte, True, "CRC"),
    ("cut_short", cut_short, False, ""),
    ("missing", lambda path: path.unlink(), False, "Failed to open file"),
]


@pytest.mark.parametrize("damage,crc_checked,words", [d[1:] for d in DAMAGE], ids=[d[0] for d in DAMAGE])
@pytest.mark.parametrize("policy", ["staged", "mmap"])
def test_a_damaged_key_is_named_in_the_outcomes(own_key_set, damage, crc_checked, words, policy):
    damaged = key_files(own_key_set)[3]
    damage(damaged)
    result = kesto_io.load(own_key_set, policy=policy)
    assert not result.ok
    assert [o.path for o in result.outcomes if o.status == "failed"] == [str(damaged)]
    outcome = result.outcomes[3]
    assert outcome.crc_checked == crc_checked and not outcome.crc_ok
    assert words in outcome.reason
    others = [o for i, o in enumerate(result.outcomes) if i != 3]
    if crc_checked:
        # The bytes did arrive, so a CRC that differs stops no disk: every other key arrives.
        assert all(o.status == "read" and o.crc_ok for o in others)
        assert [o.path for o in result.failed] == [str(damaged)]
    else:
        # A failed read stops the other disks before their next file.
        assert {o.status for o in others} <= {"read", "not_read"}
        assert all(o.reason for o in others if o.status == "not_read")


def test_unverified_load_takes_a_damaged_key_as_it_is(own_key_set):
    damaged = key_files(own_key_set)[1]
    flip_a_data_byte(damaged)
    result = kesto_io.load(own_key_set, verify=False)
    assert result.ok
    assert not result.outcomes[1].crc_checked
    assert result.arrays[1].copy_to_host() == damaged.read_bytes()


def test_progress_is_told_growing_totals_up_to_the_whole(key_set):
    seen = []
    result = kesto_io.load(key_set, progress=seen.append)
    assert result.ok
    assert seen == sorted(set(seen)) and seen[-1] == result.bytes
    assert len(seen) <= len(result)


def test_a_raising_progress_callback_raises_from_load(key_set):
    calls = []

    def progress(done):
        calls.append(done)
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        kesto_io.load(key_set, progress=progress)
    assert len(calls) == 1  # called no more after it raised


def test_threads_load_at_once(tmp_path):
    # Several loads in flight together, each reporting progress: its callbacks need the GIL on the
    # reader's threads, so they only get it because every load released it.
    index = generate(tmp_path / "set", disks=4, keys=12, key_size=256 * 1024, seed=9)
    results, progress, errors = {}, {}, []

    def load(i):
        try:
            progress[i] = []
            results[i] = kesto_io.load(index, policy=["staged", "mmap"][i % 2], progress=progress[i].append)
        except Exception as error:  # noqa: BLE001 - reported below, with the thread
            errors.append((i, error))

    threads = [threading.Thread(target=load, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a load never finished"
    assert errors == []
    for i in range(6):
        check_loaded(results[i], index)
        assert progress[i][-1] == results[i].bytes
    # Each load has memory of its own.
    assert len({a.ptr for r in results.values() for a in r.arrays}) == 6 * 12


def test_missing_index_is_file_not_found_with_errno_and_path(tmp_path):
    missing = tmp_path / "nothing" / "index.json"
    for call in (kesto_io.KeyIndex.read, kesto_io.load):
        with pytest.raises(FileNotFoundError) as raised:
            call(missing)
        assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, str(missing))


def test_a_directory_as_index_is_is_a_directory_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        kesto_io.load(tmp_path)


@pytest.mark.parametrize("text,words", [
    ("{ not json", r"^\[kms\] Failed to read index.json: .*parse error"),
    ('{"poly_modulus_degree": 8, "coeff_modulus_size": 1, "relin_keys": []}',
     r"^\[kms\] index.json has no relin_keys entries$"),
    ('{"relin_keys": [{"file": "k", "size": 1}]}',
     r"^\[kms\] index.json missing poly_modulus_degree or coeff_modulus_size$"),
    ('{"poly_modulus_degree": -8, "coeff_modulus_size": 1, "relin_keys": [{"file": "k"}]}',
     r"^\[kms\] Failed to read index.json: "),
], ids=["malformed", "no_keys", "no_parameters", "negative"])
def test_an_index_that_is_none_raises_the_readers_words(tmp_path, text, words):
    index = tmp_path / "index.json"
    index.write_text(text)
    with pytest.raises(RuntimeError, match=words):
        kesto_io.load(index)


@pytest.mark.parametrize("kwargs,error,words", [
    ({"policy": "fast"}, ValueError, "policy must be 'auto', 'gds', 'staged' or 'mmap', not 'fast'"),
    ({"device": 3}, ValueError, "device 3: no such CUDA device"),
    ({"device": -1}, ValueError, "no such CUDA device"),
    ({"progress": 5}, TypeError, "progress must be callable"),
])
def test_bad_arguments_raise_before_anything_is_read(key_set, kwargs, error, words):
    with pytest.raises(error, match=words):
        kesto_io.load(key_set, **kwargs)


def test_keys_at_an_offset_are_refused(own_key_set):
    recorded = index_json(own_key_set)
    recorded["relin_keys"][2]["offset"] = 4096
    own_key_set.write_text(json.dumps(recorded))
    with pytest.raises(ValueError, match="offset 4096; only whole key files can be loaded"):
        kesto_io.load(own_key_set)


def test_gds_demanded_without_cufile_fails_every_key_with_the_librarys_words(key_set):
    result = kesto_io.load(key_set, policy="gds")
    assert not result.ok
    assert result.outcomes[0].status == "failed"
    assert "GDS policy requested" in result.outcomes[0].reason
