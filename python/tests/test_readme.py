"""The README's "From Python" example runs as printed and prints what the README shows."""

import os
import re
import subprocess
import sys

from conftest import REPO, generate


def test_the_readme_example_prints_what_the_readme_shows(tmp_path):
    readme = REPO.joinpath("README.md").read_text()
    section = readme[readme.index("## From Python\n"):]
    section = section[:section.index("\n## ", 1)]
    code = re.search(r"<!-- python example -->\n```python\n(.*?)```", section, re.S).group(1)
    shown = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    # The set the README tells the reader to make, in the folder the example runs in.
    assert "kesto-io generate keys --disks 4 --keys 8 --key-size\n1MiB" in section
    generate(tmp_path / "keys", disks=4, keys=8, key_size="1MiB")
    # As shown: without cuFile on the library path, so that 'auto' stages through host memory.
    env = dict(os.environ, LD_LIBRARY_PATH=":".join(
        p for p in os.environ.get("LD_LIBRARY_PATH", "").split(":") if p and "cufile" not in p))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown
