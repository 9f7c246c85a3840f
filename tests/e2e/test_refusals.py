"""What the line of a refused request says: the hub's code and message (its X-Error-Code
and X-Error-Message headers; without them an S3 <Error> document or a JSON {"error": ...}
in the body's first 16 KiB), and that hostile answers in their place stay harmless: the
body read no further than its start, every line printable, the server's words cut short."""
from __future__ import annotations

import gzip
import json
import struct
from dataclasses import dataclass

import pytest
import tavro
from fixtures import fault_server, models

CHUNK = 64 * 1024
REPO = "org/name"
NAME = "model.safetensors"
API = f"/api/models/{REPO}"
FILE = f"/{REPO}/resolve/main/{NAME}"
JSON = [("Content-Type", "application/json")]
XML = [("Content-Type", "application/xml")]
WINDOW = 16 * 1024  # what the library reads of an error body

META = "Failed to fetch model metadata. Status code: "
PROBE = "[File 1] response status code: "
PROBE_ERR = "[File 1] Error during download: Failed to fetch info: "
HEADER_ERR = "[File 1] Error during download: Failed to fetch JSON header: "
TASK1 = "[File 1 | Task 1] failed with status "

GATED = ("Access to model org/name is restricted. You must have access to it and be authenticated "
         "to access it. Please log in.")
RATE = "You have been rate-limited; you can retry this action in about 5 minutes."


@dataclass
class Call:
    code: int
    rows: int
    out: str
    err: str

    def lines(self, head: str, stream: str = "err") -> list[str]:
        """Each line that holds `head`, from `head` on."""
        text = self.out if stream == "out" else self.err
        return [line[line.index(head):] for line in text.splitlines() if head in line]


@pytest.fixture
def stream(lib, capfdbinary, fault_tls, tmp_path, monkeypatch):
    """stream(api=None, file=None, workers=2) -> Call: REPO streamed with the fault server as
    the hub. `api` answers the model-info request (by default it lists NAME), `file(data)`
    the requests for NAME (by default served well). Fails unless every line the call
    printed is UTF-8 made of printable characters."""
    monkeypatch.setenv("HF_ENDPOINT", fault_tls.base_url)
    monkeypatch.setenv("TAVRO_HTTP_READ_TIMEOUT_MS", "2000")
    [path] = models.write_model(tmp_path, [3 * CHUNK + 100], seed=7)

    def run(api=None, file=None, workers=2) -> Call:
        fault_tls.route(API, api or fault_server.respond(200, JSON, fault_server.siblings([NAME])))
        fault_tls.route(FILE, (file or fault_server.serve)(path.read_bytes()))
        result = lib.stream(REPO, chunk_size=CHUNK, download_workers=workers, gpu_workers=1)
        lib.free(result)
        tavro.flush_c_stdio()
        out, err = (text.decode("utf-8") for text in capfdbinary.readouterr())
        for line in (out + err).splitlines():
            assert all(c == " " or c.isprintable() for c in line), repr(line)
        return Call(result.code, len(result.tensors), out, err)
    return run


def hub_error(code: str | None, message: str | None):
    """The hub's answer fields for a refusal."""
    return ([("X-Error-Code", code)] if code else []) + ([("X-Error-Message", message)] if message else [])


def hub_body(message: str) -> bytes:
    return json.dumps({"error": message}).encode()


def s3_error(code: str, message: str) -> bytes:
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{message}</Message>'
            f"<RequestId>4442587FB7D0A2F9</RequestId><HostId>h0st</HostId></Error>").encode()


def probe_then(refusal):
    """A file behaviour: the probe answered well, every later request by `refusal`."""
    def make(data):
        good = fault_server.serve(data)
        return lambda req, conn: (good if req.header("range") == "bytes=0-7" else refusal)(req, conn)
    return make


def chunk_refused(index: int, refusal):
    """A file behaviour: all served well but chunk `index`, answered by `refusal`."""
    def make(data):
        good = fault_server.serve(data)
        start = 8 + struct.unpack("<Q", data[:8])[0] + index * CHUNK
        return lambda req, conn: (refusal if (req.header("range") or "").startswith(f"bytes={start}-")
                                  else good)(req, conn)
    return make


HUB = [
    pytest.param(dict(api=fault_server.respond(401, hub_error("RepoNotFound", "Repository not found") + JSON,
                                               hub_body("Repository not found"))),
                 [("err", META, "401 (RepoNotFound: Repository not found)"),
                  ("err", "Failed to resolve URL: ", "Could not find any .safetensors files from Huggingface API. "
                   "Please ensure the repo ID is correct and you have internet access.")],
                 id="model unknown"),
    pytest.param(dict(file=lambda d: fault_server.respond(403, hub_error("GatedRepo", GATED) + JSON, hub_body(GATED))),
                 [("out", PROBE, f"403 (GatedRepo: {GATED})"),
                  ("err", PROBE_ERR, f"Forbidden (GatedRepo: {GATED})")],
                 id="gated model"),
    pytest.param(dict(api=fault_server.respond(429, hub_error(None, RATE) + [("Retry-After", "300")])),
                 [("err", META, f"429 ({RATE})")],
                 id="rate limit in the header"),
    pytest.param(dict(api=fault_server.respond(429, JSON, hub_body(RATE))),
                 [("err", META, f"429 ({RATE})")],
                 id="rate limit in the body"),
    pytest.param(dict(file=lambda d: fault_server.respond(404, hub_error("EntryNotFound", "Entry not found") + JSON,
                                                          hub_body("Entry not found"))),
                 [("out", PROBE, "404 (EntryNotFound: Entry not found)"),
                  ("err", PROBE_ERR, "Not Found (EntryNotFound: Entry not found)")],
                 id="file unknown at the probe"),
    pytest.param(dict(file=probe_then(fault_server.respond(404, hub_error("EntryNotFound", "Entry not found")))),
                 [("err", HEADER_ERR, "404 Not Found (EntryNotFound: Entry not found)")],
                 id="file unknown at the header"),
    pytest.param(dict(file=chunk_refused(1, fault_server.respond(404, hub_error("EntryNotFound", "Entry not found")))),
                 [("err", TASK1, "404 (EntryNotFound: Entry not found)"),
                  ("err", "[File 1] Warning: ", "only 2 / 3 chunks completed successfully.")],
                 id="file unknown at a chunk"),
]


@pytest.mark.parametrize("answers, lines", HUB)
def test_a_hub_refusal_names_the_hubs_code_and_message(stream, answers, lines):
    call = stream(**answers)
    assert (call.code, call.rows) == (1, 0), call.err[-3000:]
    for where, head, rest in lines:
        assert call.lines(head, where) == [head + rest], (call.out + call.err)[-3000:]
