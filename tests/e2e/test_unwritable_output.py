"""A host whose standard output cannot be written (a full disk behind a redirect) still
gets its model: every progress and log line that fails is lost, and nothing else is."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

HOST = r"""
import ctypes, sys
sys.path[:0] = [sys.argv[1]]
import tavro
ctypes.CDLL(sys.argv[2])
lib = tavro.Library(sys.argv[3])
result = lib.stream(sys.argv[4], chunk_size=65536, download_workers=2, gpu_workers=1)
sys.stderr.write(f"RESULT {result.code} {len(result.tensors)}\n")
"""


def test_a_model_loads_while_every_write_to_standard_output_fails(make_model, build_dir, tmp_path):
    model = make_model([3 * 65536 + 7, 5000])
    script = tmp_path / "host.py"
    script.write_text(HOST)
    repo = Path(__file__).resolve().parents[2]
    env = dict(os.environ, LD_LIBRARY_PATH=str(build_dir / "sim"))
    with open("/dev/full", "w") as full:
        run = subprocess.run([sys.executable, str(script), str(repo / "python"),
                              str(build_dir / "sim" / "libcudart.so.12"), str(build_dir / "lib" / "libtavro.so"),
                              model.repo_id], stdout=full, stderr=subprocess.PIPE, env=env, cwd=tmp_path,
                             text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert f"RESULT 0 {len(model.expected)}" in run.stderr, run.stderr[-2000:]
    assert " ERR] " not in run.stderr, run.stderr[-2000:]
