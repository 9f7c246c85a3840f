"""The disk cache through the host: exact copies in ./cache, each name holding one whole
model file whatever other processes or failed chunks do, and its failures harming nothing
else."""
from __future__ import annotations

import hashlib
import os
import re
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace

import pytest
import tavro
from fixtures import fault_server, models
from host_child import call, digests_match, model_call, run_calls

CHUNK = 64 * 1024


def output(capfd):
    tavro.flush_c_stdio()
    return capfd.readouterr()


def cache_file(file_id: int) -> Path:
    return Path("cache") / f"model-{file_id:05d}.safetensors"


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def cache_entries() -> list[str]:
    """Every name in ./cache: a temporary copy left behind shows here."""
    return sorted(os.listdir("cache"))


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
        assert f"[DiskCache] File {file_id}: Complete cache file at {cache_file(file_id)}\n" in out
    assert cache_entries() == ["model-00001.safetensors", "model-00002.safetensors"]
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


def test_a_copy_that_cannot_take_its_name_harms_nothing_else(lib, make_model, capfd):
    # An immutable file cannot be replaced: the new copy of file 2 is removed, the old
    # file stays, and file 1 is cached as usual.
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
    assert cache_file(2).read_bytes() == b""
    assert cache_entries() == ["model-00001.safetensors", "model-00002.safetensors"]
    assert re.search(r"\[DiskCache\] File write error for file 2: cannot rename cache/\.model-00002\.safetensors\.\d+\.\d+"
                     r"\.tmp to cache/model-00002\.safetensors: Operation not permitted", err)
    assert "for file 1" not in err


def test_fifos_at_the_cache_names_are_replaced_not_opened(build_dir, make_model, workdir):
    # Opening a FIFO for writing would wait for ever for a reader: run in a child, bounded.
    model = make_model([3 * CHUNK, 2 * CHUNK])
    Path("cache").mkdir()
    for file_id in (1, 2):
        os.mkfifo(cache_file(file_id))
    run = run_calls(build_dir, [model_call(model, chunk_size=CHUNK, download_workers=4, gpu_workers=1)],
                    cwd=workdir, timeout=60)
    assert run.returncode == 0, run.err[-2000:]
    [result] = run.results
    assert result["code"] == 0 and digests_match(result, model)
    assert "DiskCache" not in run.err
    for file_id, path in enumerate(model.paths, start=1):
        assert not cache_file(file_id).is_fifo()
        assert cache_file(file_id).read_bytes() == path.read_bytes()


def hold_chunks_until_all_started(repos):
    """hold(repo, behaviour): chunk answers of every repo wait until each repo has asked
    for a chunk, so that the calls streaming them are all under way at once."""
    seen, lock, everyone = set(), threading.Lock(), threading.Event()

    def hold(repo, behaviour):
        def held(req, conn):
            with lock:
                seen.add(repo)
                if seen == set(repos):
                    everyone.set()
            everyone.wait(30)
            return behaviour(req, conn)
        return held
    return hold


def test_two_processes_streaming_different_models_leave_whole_files(build_dir, fault, workdir, tmp_path_factory):
    # Two models of two files each, of different sizes, so that any mixture of them is neither.
    sizes = {"left/model": [3 * CHUNK + 100, 2 * CHUNK + 7], "right/model": [4 * CHUNK + 3, CHUNK + 500]}
    hold = hold_chunks_until_all_started(sizes)
    published = {}
    for seed, (repo, file_sizes) in enumerate(sizes.items(), start=1):
        paths = models.write_model(tmp_path_factory.mktemp("model"), file_sizes, seed=seed)
        fault_server.publish_model(fault, repo, {
            path.name: fault_server.chunks_only(hold(repo, fault_server.serve(path.read_bytes())),
                                                path.read_bytes())
            for path in paths})
        published[repo] = SimpleNamespace(paths=paths, expected=models.expected_tensors(paths))

    def stream(repo):
        expected = published[repo].expected
        return run_calls(build_dir, [call(repo, {name: len(t.data) for name, t in expected.items()},
                                          chunk_size=16 * 1024, download_workers=4, gpu_workers=1)],
                         env={"HF_ENDPOINT": fault.base_url}, cwd=workdir, timeout=90)

    with ThreadPoolExecutor(2) as pool:
        runs = dict(zip(published, pool.map(stream, published)))
    for repo, run in runs.items():
        assert run.returncode == 0, run.err[-2000:]
        [result] = run.results
        assert result["code"] == 0 and digests_match(result, published[repo])
    for file_id in (1, 2):
        candidates = {digest(model.paths[file_id - 1]) for model in published.values()}
        assert digest(cache_file(file_id)) in candidates, f"file {file_id} is whole for neither model"
    assert cache_entries() == ["model-00001.safetensors", "model-00002.safetensors"]


def last_chunk_refused(data: bytes):
    """Serves `data`, but answers 503 to every request for its last byte."""
    good, refused = fault_server.serve(data), fault_server.respond(503)

    def behaviour(req, conn):
        last = (req.header("range") or "").endswith(f"-{len(data) - 1}")
        return (refused if last else good)(req, conn)
    return behaviour


@pytest.mark.parametrize("older", [None, b"an older copy"], ids=["no older file", "an older file"])
def test_a_file_with_a_failed_chunk_leaves_no_copy(lib, capfd, two_file_hub, older):
    two_file_hub("cached/model", "second.safetensors", seed=4)(
        lambda d: fault_server.chunks_only(last_chunk_refused(d), d))
    if older is not None:
        Path("cache").mkdir()
        cache_file(2).write_bytes(older)
    result = lib.stream("cached/model", chunk_size=CHUNK, download_workers=4, gpu_workers=1)
    out, err = output(capfd)
    lib.free(result)
    assert result.code == 1
    assert re.search(r"\[File 2\] Warning: only 2 / 3 chunks completed successfully\.", err)
    if older is None:
        assert cache_entries() == ["model-00001.safetensors"]
    else:
        assert cache_entries() == ["model-00001.safetensors", "model-00002.safetensors"]
        assert cache_file(2).read_bytes() == older
    assert "[DiskCache] File 1: Complete cache file at cache/model-00001.safetensors" in out
    assert re.search(r"\[DiskCache\] File 2: Incomplete copy discarded \(\d+ of \d+ bytes written\)", err)
    assert "File 2: Complete" not in out
