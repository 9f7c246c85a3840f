"""The disk cache through the host: exact copies in ./cache, and its failures harming
nothing else."""
from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest
import tavro
from host_child import digests_match, model_call, run_calls

CHUNK = 64 * 1024


def output(capfd):
    tavro.flush_c_stdio()
    return capfd.readouterr()


def cache_file(file_id: int) -> Path:
    return Path("cache") / f"model-{file_id:05d}.safetensors"


def test_copies_are_exact_even_over_longer_old_files(lib, make_model, capfd):
    model = make_model([5 * CHUNK + 3, 2 * CHUNK])
    Path("cache").mkdir()
    cache_file(1).write_bytes(b"\xee" * (model.paths[0].stat().st_size + 5000))
    # Small chunks and many workers: chunks reach the writers out of order.
    result = lib.stream(model.repo_id, chunk_size=4096, download_workers=16, gpu_workers=2)
    out, err = output(capfd)
    assert result.code == 0
    lib.free(result)
    for file_id, path in enumerate(model.paths, start=1):
        assert cache_file(file_id).read_bytes() == path.read_bytes()
    assert out.index("[Manager] Registered consumer: disk_cache") < out.index("[Manager] Registered consumer: gpu_loader")
    assert "DiskCache" not in err


def test_disabled_cache_writes_nothing_and_names_nothing(lib, make_model, capfd):
    model = make_model([2 * CHUNK])
    result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=2, gpu_workers=1,
                        disable_disk_cache=True)
    out, err = output(capfd)
    assert result.code == 0
    lib.free(result)
    assert not Path("cache").exists()
    assert not re.search("disk_cache|DiskCache", out + err)


def test_cache_that_cannot_be_created_leaves_the_model_on_the_device(lib, make_model, tmp_path, capfd):
    model = make_model([3 * CHUNK])
    gone = tmp_path / "gone"
    gone.mkdir()
    os.chdir(gone)
    gone.rmdir()  # nothing can be created in a deleted working directory
    result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, err = output(capfd)
    os.chdir(tmp_path)
    assert result.code == 0
    assert len(re.findall(r"ERR\] Failed to instantiate disk_cache: ", err)) == 1
    assert "[Manager] Registered consumer: disk_cache" not in out
    assert "[Manager] Registered consumer: gpu_loader" in out
    assert len(result.tensors) == len(model.expected)
    lib.free(result)


def test_write_failures_of_one_file_harm_nothing_else(lib, make_model, capfd):
    model = make_model([3 * CHUNK, 2 * CHUNK])
    Path("cache").mkdir()
    cache_file(2).write_bytes(b"")
    if subprocess.run(["chattr", "+i", str(cache_file(2))], capture_output=True).returncode != 0:
        pytest.skip("this file system has no immutable flag")
    try:
        result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=4, gpu_workers=1)
        out, err = output(capfd)
    finally:
        subprocess.run(["chattr", "-i", str(cache_file(2))])
    assert result.code == 0
    lib.free(result)
    assert cache_file(1).read_bytes() == model.paths[0].read_bytes()
    assert "[DiskCache] Error writing header to cache for file 2: " in err
    assert len(re.findall(r"\[DiskCache\] File write error for file 2: ", err)) >= 1
    assert "for file 1" not in err


def test_cache_files_that_are_fifos_are_refused_without_blocking(build_dir, make_model, workdir):
    # An open for writing would wait for ever for a reader: run in a child, bounded.
    model = make_model([3 * CHUNK, 2 * CHUNK])
    Path("cache").mkdir()
    for file_id in (1, 2):
        os.mkfifo(cache_file(file_id))
    run = run_calls(build_dir, [model_call(model, chunk_size=CHUNK, download_workers=4, gpu_workers=1)],
                    cwd=workdir, timeout=60)
    assert run.returncode == 0, run.err[-2000:]
    [result] = run.results
    assert result["code"] == 0 and digests_match(result, model)
    for file_id in (1, 2):
        path = f"cache/model-{file_id:05d}.safetensors"
        assert (f"[DiskCache] Error writing header to cache for file {file_id}: cannot open {path} for writing: "
                "not a regular file") in run.err
        assert re.search(rf"\[DiskCache\] File write error for file {file_id}: cannot open {path} for update: "
                         "not a regular file", run.err)
        assert cache_file(file_id).is_fifo()
