"""A hub model streamed through the library: resolution, chunked download, the token
rule, return codes and what the host gets back."""
from __future__ import annotations

import os
import re
import subprocess
import sys

import pytest
import tavro
from fixtures import fault_server, models, servers
from pathlib import Path

CHUNK = 64 * 1024


def output(capfd) -> tuple[str, str]:
    tavro.flush_c_stdio()
    return capfd.readouterr()


def assert_model_on_device(result, expected):
    assert result.code == 0
    models.assert_on_device(result, expected)


def persisted_chunks(stdout: str) -> list[tuple[int, int, int]]:
    return [tuple(map(int, m)) for m in
            re.findall(r"^\[DiskCache\] File (\d+): Persisted (\d+) bytes at offset (\d+)$", stdout, re.M)]


@pytest.mark.parametrize("scheme, reference", [
    ("https", "repo"), ("https", "hub-url"), ("https", "hub-url-with-tail"), ("http", "repo"), ("http", "hub-url")])
def test_hub_model_lands_byte_for_byte(lib, hub, make_model, capfd, monkeypatch, scheme, reference):
    base = hub.base_url if scheme == "https" else hub.http_base_url
    monkeypatch.setenv("HF_ENDPOINT", base)
    # A last chunk shorter than the rest, a file smaller than one chunk.
    model = make_model([5 * CHUNK + 1234, 3000], redirect=302 if scheme == "http" else None)
    ref = {"repo": model.repo_id,
           "hub-url": f"{base}/{model.repo_id}",
           "hub-url-with-tail": f"{base}/{model.repo_id}/tree/dev"}[reference]
    result = lib.stream(ref, chunk_size=CHUNK, download_workers=4, gpu_workers=2)
    out, err = output(capfd)
    try:
        assert_model_on_device(result, model.expected)
        assert "Resolved Model ID to 2 URL(s)" in out
        # Every chunk reached the consumers exactly once and the chunks cover each file.
        chunks = persisted_chunks(out)
        assert len(chunks) == len(set(chunks))
        for file_id, path in enumerate(model.paths, start=1):
            length, _ = models.read_header(path)
            offsets = sorted((off, n) for fid, n, off in chunks if fid == file_id)
            position = length + 8
            for offset, n in offsets:
                assert offset == position
                position += n
            assert position == path.stat().st_size
            with open(f"cache/model-{file_id:05d}.safetensors", "rb") as copy:
                assert copy.read() == path.read_bytes()
        assert err == ""
    finally:
        lib.free(result)


def test_file_with_an_empty_data_region(lib, hub, tmp_path, capfd):
    path = tmp_path / "empty.safetensors"
    models.write_file(path, {}, metadata={"format": "pt"})
    hub.add_model("tavro-test/empty", [path])
    result = lib.stream("tavro-test/empty", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, _ = output(capfd)
    assert result.code == 0 and result.tensors == [] and result.table is None
    assert "[Native API] Allocating CTensor array..." not in out
    assert "[File 1] RAM Download Complete!" in out
    lib.free(result)


@pytest.mark.parametrize("redirect", [None, 302, 307])
def test_token_reaches_only_hub_urls(lib, hub, make_model, capfd, redirect):
    model = make_model([3 * CHUNK], redirect=redirect)
    hub.clear_logs()
    result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=2, gpu_workers=1,
                        token="hf_secret_token")
    out, err = output(capfd)
    assert_model_on_device(result, model.expected)
    lib.free(result)
    assert "hf_secret_token" not in out + err

    hub_requests = hub.hub_log.wait_for(1)
    assert hub_requests and all(e["authorization"] == "Bearer hf_secret_token" for e in hub_requests)
    if redirect:
        cdn_requests = hub.cdn_log.wait_for(5)  # probe, header, three chunks
        assert len(cdn_requests) >= 5
        assert all(e["authorization"] in ("", "-", None) for e in cdn_requests)
        assert "Redirected to CDN:" in out


def test_no_token_sends_no_authorization(lib, hub, make_model, capfd):
    model = make_model([2 * CHUNK])
    hub.clear_logs()
    result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=2, gpu_workers=1, token="")
    output(capfd)
    assert result.code == 0
    lib.free(result)
    assert all(e["authorization"] in ("", "-", None) for e in hub.hub_log.wait_for(4))


def test_chunk_workers_reuse_their_connections(lib, hub, make_model, capfd):
    model = make_model([40 * CHUNK])
    hub.clear_logs()
    result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    output(capfd)
    assert result.code == 0
    lib.free(result)
    entries = hub.hub_log.wait_for(42)
    assert max(int(e["connection_requests"]) for e in entries) > 10


@pytest.mark.parametrize("reference, message", [
    ("s3://", "Invalid S3 URL: missing bucket name"),
    ("tavro-test/does-not-exist", "Could not find any .safetensors files from Huggingface API."),
    ("https://elsewhere.example/owner/name", "URLs are supported. Got: https://elsewhere.example/owner/name"),
])
def test_failed_resolution_returns_1_and_leaves_outputs(lib, capfd, reference, message):
    result = lib.stream(reference, chunk_size=CHUNK, download_workers=1, gpu_workers=1)
    out, err = output(capfd)
    assert result.code == 1 and not result.outputs_written
    assert re.search(r"ERR\] Failed to resolve URL: .*" + re.escape(message), err)
    assert out.rstrip().splitlines()[-1] == "[Native API] Thread joined, returnCode: 1"


def test_log_level_none_silences_log_lines_not_progress(lib, capfd):
    result = lib.stream("tavro-test/does-not-exist", chunk_size=CHUNK, download_workers=1, gpu_workers=1,
                        log_level=tavro.NONE)
    out, err = output(capfd)
    assert result.code == 1
    assert err == ""
    assert [line for line in out.splitlines() if line] == [
        line for line in out.splitlines() if line.startswith("[Native API] ")]
    assert "[Native API] Starting thread\n\n" in out


def test_two_calls_in_a_row_leave_no_threads(lib, make_model, capfd):
    model = make_model([4 * CHUNK])
    before = len(os.listdir("/proc/self/task"))
    for _ in range(2):
        result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=8, gpu_workers=4)
        assert_model_on_device(result, model.expected)
        lib.free(result)
        assert len(os.listdir("/proc/self/task")) == before
    out, _ = output(capfd)
    assert out.count("[Native API] stream_model finished") == 2


# Faults of a file server, one file broken, the other served well. The fault server is
# the hub for these tests.

@pytest.fixture
def fault_hub(two_file_hub):
    """A good file and a broken one: publish(make_behaviour)."""
    return two_file_hub("faulty/model", "bad.safetensors", seed=7)


def run_faulty(lib, capfd, **kwargs):
    result = lib.stream("faulty/model", chunk_size=CHUNK, download_workers=2, gpu_workers=1, **kwargs)
    out, err = output(capfd)
    return result, out, err


def good_file_arrived(out):
    return "[File 1] RAM Download Complete!" in out and "[File 1] Warning" not in out


@pytest.mark.parametrize("fault, line", [
    (lambda d: fault_server.chunks_only(fault_server.ignore_range(d), d), r"\[File 2 \| Task \d+\] failed with status 200"),
    (lambda d: fault_server.chunks_only(fault_server.respond(404, reason="Not Found"), d),
     r"\[File 2 \| Task \d+\] failed with status 404"),
    (lambda d: fault_server.chunks_only(fault_server.respond(416), d), r"\[File 2 \| Task \d+\] failed with status 416"),
    (lambda d: fault_server.chunks_only(fault_server.respond(503), d), r"\[File 2 \| Task \d+\] failed with status 503"),
    (lambda d: fault_server.chunks_only(fault_server.reset_mid_body(d, 1000), d), r"\[File 2 \| Task \d+\] error: "),
    # A body shorter than its range names the bytes that came.
    (lambda d: fault_server.chunks_only(fault_server.short_body(d, 10), d),
     r"\[File 2 \| Task \d+\] error: the answer ended after \d+ of \d+ bytes"),
])
def test_chunk_faults_fail_the_file_not_the_others(lib, capfd, fault_hub, fault, line):
    _, _ = fault_hub(fault)
    result, out, err = run_faulty(lib, capfd)
    try:
        assert result.code == 1 and not result.outputs_written
        assert good_file_arrived(out)
        assert re.search(r"\[File 2\] Warning: only \d+ / 3 chunks completed successfully\.", err)
        if line:
            assert re.search(line, err)
        assert "[Manager] System completely loaded! GPU inference could start RIGHT NOW." in out
    finally:
        lib.free()


def test_longer_body_than_the_range_still_succeeds(lib, capfd, fault_hub):
    expected, bad = fault_hub(lambda d: fault_server.chunks_only(fault_server.long_body(d, 500), d))
    result, out, err = run_faulty(lib, capfd)
    expected.update(models.expected_tensors(bad))
    assert_model_on_device(result, expected)
    assert "Warning" not in err
    lib.free(result)


@pytest.mark.parametrize("fault, message", [
    (lambda d: fault_server.ignore_range(d), "[File 2] Error during download: "),   # header is not JSON
    (lambda d: fault_server.star_total(d), "[File 2] Error during download: Content-Range 'bytes 0-7/*' gives no total size"),
    (lambda d: fault_server.respond(404, reason="Not Found"),
     "[File 2] Error during download: Failed to fetch info: Not Found"),
    (lambda d: fault_server.respond(200, body=b"\x10" + b"\0" * 7), "[File 2] Error during download: "),
])
def test_file_faults_end_that_file_with_one_line(lib, capfd, fault_hub, fault, message):
    fault_hub(fault)
    result, out, err = run_faulty(lib, capfd)
    assert result.code == 1
    assert good_file_arrived(out)
    assert message in err
    assert "[File 2] RAM Download Complete!" not in out
    lib.free()


def test_stalled_server_hits_the_read_timeout(lib, capfd, fault_hub, monkeypatch):
    monkeypatch.setenv("TAVRO_HTTP_READ_TIMEOUT_MS", "500")
    fault_hub(lambda d: fault_server.chunks_only(fault_server.stall(3, d), d))
    result, out, err = run_faulty(lib, capfd)
    assert result.code == 1
    assert good_file_arrived(out)
    assert re.search(r"(Task \d+ exception|\[File 2 \| Task \d+\] error): .*tim", err, re.I)
    lib.free()


# A host process that leaves SIGPIPE at its default action dies of a write to a
# connection the server has reset; such a write must be an ordinary error.
SIGPIPE_DEFAULT_HOST = r"""
import ctypes, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
sys.path[:0] = [sys.argv[1]]
import tavro
ctypes.CDLL(sys.argv[2])
lib = tavro.Library(sys.argv[3])
result = lib.stream("faulty/model", chunk_size=int(sys.argv[4]), download_workers=2, gpu_workers=1)
tavro.flush_c_stdio()
print("RESULT", result.code, len(result.tensors), flush=True)
"""


def test_connections_reset_between_requests_cost_a_retry_not_the_host(fault_hub, build_dir, tmp_path):
    # Small chunks: many reuses of connections the server has just reset; whether a
    # reset arrives before the next request is a race, which many tries make likely.
    expected, bad = fault_hub(fault_server.reset_after_answer)
    expected.update(models.expected_tensors(bad))
    script = tmp_path / "host.py"
    script.write_text(SIGPIPE_DEFAULT_HOST)
    repo = Path(__file__).resolve().parents[2]
    env = dict(os.environ, LD_LIBRARY_PATH=str(build_dir / "sim"))
    run = subprocess.run([sys.executable, str(script), str(repo / "python"), str(build_dir / "sim" / "libcudart.so.12"),
                          str(build_dir / "lib" / "libtavro.so"), str(CHUNK // 64)],
                         env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"exit {run.returncode}: {run.stderr[-2000:]}"
    assert f"RESULT 0 {len(expected)}" in run.stdout, run.stdout[-2000:] + run.stderr[-2000:]


@pytest.mark.parametrize("case", ["certificate from an untrusted CA", "certificate for another name"])
def test_a_server_that_fails_verification_gets_no_request(lib, capfd, tmp_path, monkeypatch, case):
    if case == "certificate from an untrusted CA":
        ca = servers.make_ca(tmp_path / "ca")  # the client still trusts only the session's CA
    else:
        ca = servers.make_ca(tmp_path / "ca", names="DNS:elsewhere.example,IP:127.0.0.2")
        monkeypatch.setenv("SSL_CERT_FILE", str(ca.ca_file))
    with fault_server.FaultServer(tls_context=ca.server_context()) as server:
        server.route("/api/models/verify/model", fault_server.respond(200, body=b'{"siblings": []}'))
        monkeypatch.setenv("HF_ENDPOINT", server.base_url)
        result = lib.stream("verify/model", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
        _, err = output(capfd)
        assert result.code == 1
        assert "certificate verify failed" in err
        assert server.requests == []
    lib.free()
