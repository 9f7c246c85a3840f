"""Failure paths of a whole call through the host: settings that cannot work, fatal
errors on the worker-thread pool and while building the result table, the order of the
first progress lines, and the task tags of error lines. Calls that could abort or hang
the host run in a child process (host_child), bounded in time."""
from __future__ import annotations

import re

import pytest
import tavro
from fixtures import fault_server
from host_child import digests_match, model_call, run_calls

CHUNK = 64 * 1024
FATAL = "[Native API] FATAL Error (Memory/Sync): "


@pytest.mark.parametrize("options, env, code, line", [
    # Would divide by zero, or leave every file waiting for a worker.
    ({"chunk_size": 0}, {}, 1, "[Native API] Loop Exception: Invalid StreamConfig: chunkSize must be greater than 0"),
    ({"download_workers": 0}, {}, 1,
     "[Native API] Loop Exception: Invalid StreamConfig: downloadWorkers must be at least 1"),
    ({"gpu_workers": 0}, {}, 1, "[Native API] Loop Exception: Invalid StreamConfig: gpuWorkers must be at least 1"),
    ({"gpu_workers": -1}, {}, 1, "[Native API] Loop Exception: Invalid StreamConfig: gpuWorkers must be at least 1"),
    # A thread and a connection each: -1 passed into the unsigned field would ask for 2^32-1.
    ({"download_workers": 2**32 - 1}, {}, 1,
     "[Native API] Loop Exception: Invalid StreamConfig: downloadWorkers must be at most 256"),
    ({"download_workers": 257}, {}, 1,
     "[Native API] Loop Exception: Invalid StreamConfig: downloadWorkers must be at most 256"),
    ({"gpu_workers": 2**31 - 1}, {}, 1,
     "[Native API] Loop Exception: Invalid StreamConfig: gpuWorkers must be at most 64"),
    ({"download_workers": 256, "gpu_workers": 64}, {}, 0, None),
    # One chunk per file; the chunk count and the chunk's end must not wrap.
    ({"chunk_size": 2**64 - 1}, {}, 0, None),
    # Beyond what a timer holds: clamped, not overflowed.
    ({}, {"TAVRO_HTTP_READ_TIMEOUT_MS": "9223372036854775807"}, 0, None),
    ({}, {"TAVRO_HTTP_READ_TIMEOUT_MS": "99999999999999999999999"}, 0, None),
], ids=["chunk size 0", "no download worker", "no gpu worker", "gpu workers -1", "download workers 2^32-1",
        "download workers 257", "gpu workers 2^31-1", "workers at their bounds", "chunk size 2^64-1",
        "read timeout int64 max", "read timeout beyond"])
def test_settings(build_dir, make_model, workdir, options, env, code, line):
    model = make_model([3 * CHUNK + 17, 2000])
    run = run_calls(build_dir, [model_call(model, chunk_size=options.get("chunk_size", CHUNK),
                                           download_workers=options.get("download_workers", 4),
                                           gpu_workers=options.get("gpu_workers", 2))],
                    env=env, cwd=workdir, timeout=60)
    assert run.returncode == 0, run.err[-2000:]
    [result] = run.results
    assert result["code"] == code
    if code == 0:
        assert digests_match(result, model)
        persisted = re.findall(r"^\[DiskCache\] File (\d+): Persisted", run.out, re.M)
        if options.get("chunk_size") == 2**64 - 1:
            assert sorted(persisted) == ["1", "2"], "one chunk per file"
    else:
        assert not result["written"]
        assert (run.out + run.err).count("Invalid StreamConfig") == 1
        assert line in run.out
        assert "[Native API] Setting up workers" not in run.out, "refused before anything starts"


@pytest.mark.usefixtures("fault_hooks")
@pytest.mark.parametrize("fault, line", [
    # A pool thread that cannot start (4 + 2 + 2 threads, the fourth fails).
    ("pool-thread:3", FATAL + "Cannot start thread 4 of 8 of the worker-thread pool: Resource temporarily unavailable"),
    # A fatal error in a chunk worker: its chunk is still answered, the file ends.
    ("chunk-worker:2", FATAL + "forced fault in a chunk worker"),
    # Memory for a row of the result table runs out: no out-parameter is written.
    ("result-table:3", "[Native API] Failed to build the result table: out of memory for the result table"),
    # Memory runs out where the call starts a task (the first-chunk watcher, 4 chunk
    # workers, then a downloader and a task per file): at the watcher, at the third
    # worker, at the second file's downloader while the first file runs, at its task.
    ("call-spawn:0", FATAL + "std::bad_alloc"),
    ("call-spawn:3", FATAL + "std::bad_alloc"),
    ("call-spawn:7", FATAL + "std::bad_alloc"),
    ("call-spawn:8", FATAL + "std::bad_alloc"),
])
def test_fatal_errors_end_the_call_with_2_and_the_host_goes_on(build_dir, make_model, workdir, fault, line):
    model = make_model([4 * CHUNK, 3 * CHUNK + 5])
    calls = [model_call(model, chunk_size=CHUNK, download_workers=4, gpu_workers=2, env={"TAVRO_TEST_FAULT": fault}),
             model_call(model, chunk_size=CHUNK, download_workers=4, gpu_workers=2, env={"TAVRO_TEST_FAULT": None})]
    run = run_calls(build_dir, calls, cwd=workdir, timeout=60)
    assert run.returncode == 0, run.err[-2000:]
    failed, again = run.results
    assert failed["code"] == 2 and not failed["written"], run.out[-3000:] + run.err[-3000:]
    first = run.out[:run.out.index("[Native API] Thread joined")]
    assert line in run.out
    if fault.startswith("result-table"):
        assert "[Native API] Thread joined, returnCode: 0" in run.out
        assert run.out.index(line) < run.out.index("[Native API] stream_model finished"), "no success line for it"
    else:
        # The FATAL line stands in place of the loop's exit line.
        assert line in first and "[Native API] Event loop exited" not in first
    if fault.startswith("chunk-worker"):
        assert "[File 1] RAM Download Complete!" in first and "[File 2] RAM Download Complete!" in first
    assert again["code"] == 0 and digests_match(again, model)


@pytest.mark.usefixtures("fault_hooks")
def test_an_unknown_fault_fails_the_call(build_dir, make_model, workdir):
    model = make_model([CHUNK])
    run = run_calls(build_dir, [model_call(model, chunk_size=CHUNK, env={"TAVRO_TEST_FAULT": "pool-threads:1"})],
                    cwd=workdir, timeout=60)
    assert [r["code"] for r in run.results] == [1], run.out[-3000:]
    assert '[Native API] Loop Exception: TAVRO_TEST_FAULT: unknown fault point "pool-threads"' in run.out


def call_lines(out: str) -> list[list[str]]:
    """The output lines of each call, split at its "Thread joined" line."""
    calls, current = [], []
    for text in out.splitlines():
        current.append(text)
        if text.startswith("[Native API] Thread joined"):
            calls.append(current)
            current = []
    return calls


def first_index(lines: list[str], pattern: str) -> int:
    return next(i for i, text in enumerate(lines) if re.search(pattern, text))


def test_the_task_runs_at_once_until_its_first_wait(build_dir, make_model, workdir):
    model = make_model([CHUNK])
    # "s3://" fails before any wait; a hub model waits for its answer first.
    run = run_calls(build_dir, [{"model": "s3://", "options": {"chunk_size": CHUNK}},
                                model_call(model, chunk_size=CHUNK, download_workers=2, gpu_workers=1)],
                    cwd=workdir, timeout=60, merged=True)
    assert [r["code"] for r in run.results] == [1, 0], run.out[-3000:]
    refused, streamed = call_lines(run.out)
    start = first_index(refused, r"^\[Native API\] Running dm\.call task$")
    failed = first_index(refused, r"ERR\] Failed to resolve URL: Invalid S3 URL: missing bucket name$")
    loop = first_index(refused, r"^\[Native API\] Running event loop$")
    assert start < failed < loop
    assert first_index(streamed, r"^\[Native API\] Running event loop$") < \
        first_index(streamed, r"^\[Native API\] Resolved Model ID to 1 URL\(s\)$")


def test_each_failing_file_tags_its_line_with_its_own_task(lib, fault_tls, monkeypatch, capfd):
    names = ["a.safetensors", "b.safetensors", "c.safetensors"]
    fault_tls.route("/api/models/failing/files", fault_server.respond(
        200, [("Content-Type", "application/json")], fault_server.siblings(names)))
    # Every file answers 404 after a network wait of its own.
    monkeypatch.setenv("HF_ENDPOINT", fault_tls.base_url)
    result = lib.stream("failing/files", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    tavro.flush_c_stdio()
    _, err = capfd.readouterr()
    lib.free()
    by_file = {file: tag for tag, file in re.findall(
        r"^\[[^(\]]+\(([0-9A-F]{4}|----)\) ERR\] \[File (\d)\] Error during download: ", err, re.M)}
    assert result.code == 1
    assert sorted(by_file) == ["1", "2", "3"], err
    assert "----" not in by_file.values() and len(set(by_file.values())) == 3, by_file
