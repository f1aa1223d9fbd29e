"""Fixtures of the kesto_io tests: the build tree they run against, key sets made by kesto-io."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import kesto_io

REPO = pathlib.Path(__file__).resolve().parents[2]
# The C++ tree the extension was built against: kesto-io and the emulated cuFile come from it.
TREE = pathlib.Path(os.environ.get("KESTO_IO_BUILD_DIR", REPO / "build" / "emulated"))
EMULATED = kesto_io.device_runtime() == "emulated"


def pytest_collection_modifyitems(config, items):
    if EMULATED:
        return
    skip = pytest.mark.skip(reason="needs device memory: the emulated runtime stands in for it")
    for item in items:
        if "toolkit" not in item.keywords:
            item.add_marker(skip)


def pytest_configure(config):
    config.addinivalue_line("markers", "toolkit: runs against the real CUDA runtime too")


def kesto_io_tool():
    tool = TREE / "tools" / "kesto-io"
    if not tool.exists():
        pytest.fail(f"{tool} is not built: build the tree first (./dev test builds it)")
    return tool


def generate(directory, disks, keys, key_size, seed=1):
    """A key set written by `kesto-io generate`; returns the path of its index.json."""
    subprocess.run(
        [str(kesto_io_tool()), "generate", str(directory), "--disks", str(disks), "--keys", str(keys),
         "--key-size", str(key_size), "--seed", str(seed)],
        check=True, stdout=subprocess.DEVNULL)
    return pathlib.Path(directory) / "index.json"


def key_files(index_path):
    """The key files of an index, as absolute paths, in index order."""
    index = json.loads(pathlib.Path(index_path).read_text())
    return [pathlib.Path(index_path).parent / key["file"] for key in index["relin_keys"]]


@pytest.fixture(scope="session")
def key_set(tmp_path_factory):
    """A small set shared by the tests that only read it: 6 keys of 96 KiB over 3 disks."""
    return generate(tmp_path_factory.mktemp("keys") / "set", disks=3, keys=6, key_size=96 * 1024,
                    seed=5)


@pytest.fixture
def own_key_set(key_set, tmp_path):
    """A copy of the shared set that a test may damage."""
    copy = tmp_path / "set"
    shutil.copytree(key_set.parent, copy)
    return copy / "index.json"


def run_python(code, cufile, *args):
    """Runs `code` in a fresh interpreter (cuFile is probed once per process) with the emulated
    cuFile on its library path or none, and returns its stdout."""
    env = dict(os.environ)
    paths = [p for p in env.get("LD_LIBRARY_PATH", "").split(":") if p and "cufile" not in p]
    if cufile:
        paths.insert(0, str(TREE / "cufile" / "full"))
    env["LD_LIBRARY_PATH"] = ":".join(paths)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(__file__).parent)] + sys.path)
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout
