"""Hostile hub answers through the library: bodies without bound in size or time, and a
status line without a reason phrase. Each ends as an ordinary failure with its line, or
does not hurt a model that still arrives whole."""
from __future__ import annotations

import re
from dataclasses import dataclass

import pytest
import tavro
from fixtures import fault_server, models

CHUNK = 64 * 1024
CAP = 32 * 1024 * 1024  # the client's cap on an API answer, after decoding
REPO = "hostile/model"
API = f"/api/models/{REPO}"
SIBLINGS = fault_server.siblings(["good.safetensors", "bad.safetensors"])


@dataclass
class Row:
    name: str
    api: object                  # behaviour of the hub's API answer
    bad_file: object             # data -> behaviour for bad.safetensors
    code: int                    # expected return code
    line: str                    # regular expression for the expected line
    stream: str                  # where that line goes: "out" or "err"
    read_timeout_ms: int = 1000  # short, so a regression cannot hold the test for long


ROWS = [
    Row("gzip bomb as the API answer", fault_server.gzip_bomb(CAP + (8 << 20)), fault_server.serve, 1,
        rf"Exception while fetching model metadata: Decoded response body larger than the {CAP} bytes allowed",
        "err"),
    Row("endless chunked API answer", fault_server.endless_chunked, fault_server.serve, 1,
        rf"Exception while fetching model metadata: Response body larger than the {CAP} bytes allowed", "err"),
    Row("API answer of 400 KB of nested brackets",
        fault_server.respond(200, [("Content-Type", "application/json")], b"[" * 400_000), fault_server.serve, 1,
        r"Exception while fetching model metadata: malformed JSON: ", "err"),
    Row("API answer that trickles", fault_server.trickle(SIBLINGS), fault_server.serve, 1,
        r"Exception while fetching model metadata: .*timeout", "err", read_timeout_ms=300),
    Row("API status line without a reason phrase", fault_server.bare_status(404), fault_server.serve, 1,
        r"Failed to fetch model metadata\. Status code: 404$", "err"),
    Row("probe status line without a reason phrase", None, lambda d: fault_server.bare_status(404), 1,
        r"\[File 2\] Error during download: Failed to fetch info: $", "err"),
    Row("chunk that trickles", None, lambda d: fault_server.chunks_only(fault_server.trickle(d), d), 1,
        r"\[File 2 \| Task \d+\] error: .*timeout", "err", read_timeout_ms=300),
    Row("chunk followed by an endless chunked tail",
        None, lambda d: fault_server.chunks_only(fault_server.endless_tail(d, chunked=True), d), 0,
        r"\[File 2\] RAM Download Complete!", "out"),
    Row("chunk under a Content-Length 1 TiB too long",
        None, lambda d: fault_server.chunks_only(fault_server.endless_tail(d, chunked=False), d), 0,
        r"\[File 2\] RAM Download Complete!", "out"),
]


@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_hostile_answer(lib, capfd, fault_tls, tmp_path, monkeypatch, row):
    good, bad = models.write_model(tmp_path, [3 * CHUNK + 100, 3 * CHUNK + 100], seed=11)
    fault_tls.route(API, row.api or fault_server.respond(200, [("Content-Type", "application/json")], SIBLINGS))
    fault_tls.route(f"/{REPO}/resolve/main/good.safetensors", fault_server.serve(good.read_bytes()))
    fault_tls.route(f"/{REPO}/resolve/main/bad.safetensors", row.bad_file(bad.read_bytes()))
    monkeypatch.setenv("HF_ENDPOINT", fault_tls.base_url)
    monkeypatch.setenv("TAVRO_HTTP_READ_TIMEOUT_MS", str(row.read_timeout_ms))

    result = lib.stream(REPO, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    tavro.flush_c_stdio()
    out, err = capfd.readouterr()
    try:
        assert result.code == row.code, out[-3000:] + err[-3000:]
        assert re.search(row.line, {"out": out, "err": err}[row.stream], re.M), out[-3000:] + err[-3000:]
        if row.code == 0:
            models.assert_on_device(result, models.expected_tensors(good) | models.expected_tensors(bad))
            assert "Warning" not in err and "error" not in err
    finally:
        lib.free(result)

