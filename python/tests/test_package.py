"""The package as installed: the wheel that pip builds, its libraries and run path, the stubs,
the docstrings, the version and runtime it reports, and where the library's log lines go."""

import ast
import inspect
import logging
import os
import pathlib
import re
import subprocess
import sys
import zipfile

import pytest

import kesto_io
from conftest import REPO, TREE


def cache_value(name):
    match = re.search(rf"^{name}:\w+=(.*)$", (TREE / "CMakeCache.txt").read_text(), re.M)
    return match.group(1)


@pytest.mark.toolkit
def test_version_and_runtime_are_the_trees():
    project_version = re.search(r"project\(KestoIo VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text())
    assert kesto_io.version() == kesto_io.__version__ == project_version.group(1)
    if cache_value("KESTO_IO_CUDA") == "emulated":
        assert kesto_io.device_runtime() == "emulated"
    else:
        assert re.fullmatch(r"CUDA toolkit \d+\.\d+", kesto_io.device_runtime())


@pytest.mark.toolkit
def test_without_a_gpu_the_runtimes_words_reach_python():
    # Against the real runtime on a machine without a driver every call fails; with one, memory is had.
    if kesto_io.device_runtime() == "emulated":
        pytest.skip("the emulated runtime always has a device")
    try:
        kesto_io.DeviceArray(16)
    except RuntimeError as error:
        assert "CUDA" in str(error) or "driver" in str(error)


def public_members():
    for name in kesto_io.__all__:
        item = getattr(kesto_io, name)
        yield name, item
        if inspect.isclass(item):
            for member, value in vars(item).items():
                if not member.startswith("_"):
                    yield f"{name}.{member}", value


@pytest.mark.toolkit
def test_everything_public_has_a_docstring():
    undocumented = [name for name, item in public_members() if not (getattr(item, "__doc__", None) or "").strip()]
    assert undocumented == []


@pytest.mark.toolkit
def test_the_stubs_declare_everything_public():
    stubs = (pathlib.Path(kesto_io.__file__).parent / "_kesto_io.pyi").read_text()
    ast.parse(stubs)  # what a type checker reads must at least be Python
    for name, _ in public_members():
        leaf = name.split(".")[-1]
        assert re.search(rf"^\s*(def|class) {leaf}\b", stubs, re.M), f"{name} has no stub"
    assert (pathlib.Path(kesto_io.__file__).parent / "py.typed").exists()


def test_log_lines_go_to_python_logging_not_stdout(key_set, caplog, capfd):
    with caplog.at_level(logging.INFO, logger="kesto_io"):
        kesto_io.KeyIndex.read(key_set)
    assert any(r.name == "kesto_io" and r.levelno == logging.INFO and r.getMessage().startswith("[kms] Read ")
               for r in caplog.records)
    assert capfd.readouterr().out == ""


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The wheel `pip install ./python` would install, built against this tree's library (kept
    built beside the tree, so that a second run only relinks)."""
    out = tmp_path_factory.mktemp("wheel")
    build_dir = TREE.parent / f"python-{TREE.name}" / "wheel"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(REPO / "python"), "--no-build-isolation", "--no-deps",
         "--quiet", "--disable-pip-version-check", "-w", str(out),
         "-C", f"cmake.define.KESTO_IO_BUILD_DIR={TREE}", "-C", f"build-dir={build_dir}"],
        capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    (wheel_file,) = out.glob("kesto_io-*.whl")
    return wheel_file


@pytest.mark.toolkit
def test_the_wheel_carries_the_library_and_finds_it_by_its_run_path(wheel, tmp_path):
    names = zipfile.ZipFile(wheel).namelist()
    runtime = ["libKesto_io.so.0"] + (["libkesto_cuda_emu.so.0"] if kesto_io.device_runtime() == "emulated" else [])
    for name in runtime + ["__init__.py", "_kesto_io.pyi", "py.typed"]:
        assert f"kesto_io/{name}" in names
    extension = next(n for n in names if re.fullmatch(r"kesto_io/_kesto_io\..*\.so", n))

    target = tmp_path / "site"
    zipfile.ZipFile(wheel).extractall(target)
    dynamic = subprocess.run(["readelf", "-d", str(target / extension)], capture_output=True, text=True).stdout
    assert re.search(r"RUNPATH.*\[\$ORIGIN[:\]]", dynamic)

    # Imported from nowhere but the unpacked wheel: the libraries it loads are the wheel's own.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(target)
    code = ("import kesto_io; print(kesto_io.__file__); "
            "print(*sorted({l.split()[-1] for l in open('/proc/self/maps') if 'libKesto_io' in l or 'cuda_emu' in l}))")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    module_file, libraries = done.stdout.splitlines()
    assert module_file == str(target / "kesto_io" / "__init__.py")
    assert sorted(libraries.split()) == sorted(str(target / "kesto_io" / name) for name in runtime)
