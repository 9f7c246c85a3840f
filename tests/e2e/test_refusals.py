"""What the line of a refused request says: the hub's code and message (its X-Error-Code
and X-Error-Message headers; without them an S3 <Error> document or a JSON {"error": ...}
in the body's first 16 KiB), and that hostile answers in their place stay harmless: the
body read no further than its start, every line printable, the server's words cut short."""
from __future__ import annotations

import gzip
import json
import struct
import zlib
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
    printed is UTF-8 made of printable characters, and at most 1 KiB: a server's words
    are shown cut."""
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
            assert len(line.encode()) <= 1024, line[:200]
        return Call(result.code, len(result.tensors), out, err)
    return run


def hub_error(code: str | None, message: str | None):
    """The hub's answer fields for a refusal."""
    return ([("X-Error-Code", code)] if code else []) + ([("X-Error-Message", message)] if message else [])


def hub_body(message: str) -> bytes:
    return json.dumps({"error": message}).encode()


def s3_error(code: str | bytes, message: str | bytes) -> bytes:
    """S3's error document; str fields go out as UTF-8, bytes as they are."""
    code, message = (f.encode() if isinstance(f, str) else f for f in (code, message))
    return (b'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>' + code + b"</Code><Message>" + message
            + b"</Message><RequestId>4442587FB7D0A2F9</RequestId><HostId>h0st</HostId></Error>")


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


def padded_to_window(extra: int) -> bytes:
    """An error document whose code ends at the last byte of the window read, `extra` bytes
    later when positive: a comment before it takes up the rest."""
    doc = b"<Error><Code>AccessDenied"
    pad = WINDOW - len(b"<!---->") - len(doc) + extra
    return b"<!--" + b"p" * pad + b"-->" + doc + b"</Code><Message>Access Denied</Message></Error>"


def gzipped(body: bytes, zeros: int = 0) -> bytes:
    coder = zlib.compressobj(6, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    return coder.compress(body) + b"".join(coder.compress(block) for _ in range(zeros >> 20)) + coder.flush()


BODIES = [
    pytest.param(503, XML, s3_error("SlowDown", "Please reduce your request rate."),
                 " (SlowDown: Please reduce your request rate.)", id="S3 document"),
    pytest.param(403, XML, b"<Error><Code>AccessDenied</Code></Error>", " (AccessDenied)", id="S3 code alone"),
    pytest.param(404, XML, s3_error("NoSuchKey", "The key &apos;a&amp;b&lt;1&gt;&apos; is &#x263A;&#9731;"),
                 " (NoSuchKey: The key 'a&b<1>' is \u263a\u2603)", id="references decoded"),
    pytest.param(403, XML + [("Content-Encoding", "gzip")], gzip.compress(s3_error("AccessDenied", "Denied")),
                 " (AccessDenied: Denied)", id="gzip-coded document"),
    pytest.param(403, XML + [("Content-Encoding", "gzip")], gzipped(s3_error("AccessDenied", "Denied"), 64 << 20),
                 " (AccessDenied: Denied)", id="document opening a gzip bomb"),
    pytest.param(403, XML, padded_to_window(0), " (AccessDenied...)", id="code ends the window"),
    pytest.param(403, XML, padded_to_window(1), " (AccessDenie...)", id="code cut by the window"),
    # What a terminal or log reader would act on, as bytes and as character references.
    pytest.param(400, XML, s3_error("Bad\aCode", "\x1b[31mred\x1b[0m\b\0 one\rtwo\nthree &#27;[2J&#x9B;1m"),
                 " (Bad?Code: ?[31mred?[0m?? one?two?three ?[2J?1m)", id="control bytes and escapes"),
    # Latin-1, stray bytes, an overlong form, a surrogate; then valid UTF-8.
    pytest.param(400, XML, s3_error("InvalidRequest", b"caf\xe9 \xff\xfe \xc0\xaf \xed\xa0\x80 \xc3\xa9t\xc3\xa9"),
                 " (InvalidRequest: caf? ?? ?? ??? \u00e9t\u00e9)", id="bytes not UTF-8"),
    pytest.param(500, XML, s3_error("InternalError", "A" * 100_000), " (InternalError: " + "A" * 256 + "...)",
                 id="message of 100 KB"),
    pytest.param(500, XML, s3_error("InternalError", "x" + "\u00e9" * 200),
                 " (InternalError: x" + "\u00e9" * 127 + "...)", id="message cut between characters"),
    pytest.param(400, XML, s3_error("C" * 100, "m"), " (" + "C" * 64 + "...: m)", id="code of 100 bytes"),
    pytest.param(500, hub_error("E" * 1000, "M" * 16_000), b"", " (" + "E" * 64 + "...: " + "M" * 256 + "...)",
                 id="headers of 16 KB"),
    pytest.param(500, hub_error("Bad", "caf\xe9 \xff na\xc3\xafve"), b"", " (Bad: caf? ? na\u00efve)",
                 id="header bytes not UTF-8"),
    pytest.param(500, JSON, hub_body("\x1b[2J\agone"), " (?[2J?gone)", id="JSON error with escapes"),
    # Neither an S3 error document nor a hub error.
    pytest.param(502, [("Content-Type", "text/html")], b"<html><body><h1>502 Bad Gateway</h1></body></html>", "",
                 id="HTML page"),
    pytest.param(403, [("Content-Type", "text/plain")], b"Forbidden\n", "", id="plain text"),
    pytest.param(404, XML, b"<Errors><Error><Code>NoSuchKey</Code></Error></Errors>", "", id="other root element"),
    pytest.param(404, XML, b"oops <Error><Code>NoSuchKey</Code></Error>", "", id="text before the document"),
    pytest.param(500, JSON, b'{"error": {"message": "nested"}}', "", id="JSON error not a string"),
    pytest.param(500, JSON, b'{"message": "not the error field"}', "", id="JSON without an error"),
    pytest.param(500, JSON, b"", "", id="empty body"),
]


@pytest.mark.parametrize("status, headers, body, suffix", BODIES)
def test_what_the_line_shows_of_a_refusal(stream, status, headers, body, suffix):
    call = stream(api=fault_server.respond(status, headers, body))
    assert (call.code, call.rows) == (1, 0)
    assert call.lines(META) == [f"{META}{status}{suffix}"]


@pytest.mark.parametrize("chunked", [False, True], ids=["short of its Content-Length", "chunked"])
def test_a_refusal_whose_body_breaks_off_adds_nothing(stream, chunked):
    doc = s3_error("AccessDenied", "Denied")

    def broken_off(req, conn):
        conn.send_head(403, [("Transfer-Encoding", "chunked")] if chunked else [("Content-Length", len(doc) + 100)])
        conn.send(b"%x\r\n%s\r\n" % (len(doc), doc) if chunked else doc)
        return False  # closed before the body's end
    call = stream(api=broken_off)
    assert (call.code, call.rows) == (1, 0)
    assert call.lines(META) == [f"{META}403"]


def requests_after_chunk(server, index: int) -> list:
    """The requests that followed chunk `index`'s on its connection."""
    def start(req) -> int:
        return int(req.header("range", "bytes=0-")[len("bytes="):].split("-")[0])
    refused = sorted((r for r in server.requests if start(r) > 8), key=start)[index]
    return [r for r in server.requests if r.connection == refused.connection and r.index > refused.index]


@pytest.mark.parametrize("shape", [{}, {"chunked": True}, {"length": 50 << 20}],
                         ids=["endless until the close", "endless chunked", "50 MB"])
def test_a_long_refusal_is_read_no_further_than_its_start(stream, fault_tls, shape):
    refusal = fault_server.long_refusal(503, XML, b"<Error><Code>SlowDown</Code><Message>", **shape)
    # One worker: the next chunk would go out on the refused answer's connection if it were kept.
    call = stream(file=chunk_refused(1, refusal), workers=1)
    assert (call.code, call.rows) == (1, 0)
    assert call.lines(TASK1) == [TASK1 + "503 (SlowDown: " + "x" * 256 + "...)"]
    # The chunk after it came whole over a new connection: none was read from the rest.
    assert call.lines("[File 1] Warning: ") == ["[File 1] Warning: only 2 / 3 chunks completed successfully."]
    assert requests_after_chunk(fault_tls, 1) == []
    # The window, the client's buffers and the sockets' own hold far less than this.
    [sent] = refusal.sent
    assert sent < 2 << 20


def laughs(_directory) -> bytes:
    """A billion laughs: &lol9; stands for 10^9 "lol"s."""
    entities = b"".join(b'<!ENTITY lol%d "%s">' % (i, b"&lol%s;" % (b"%d" % (i - 1) if i > 1 else b"") * 10)
                        for i in range(1, 10))
    return (b'<?xml version="1.0"?><!DOCTYPE Error [<!ENTITY lol "lol">' + entities + b"]>"
            b"<Error><Code>&lol9;</Code><Message>&lol9;</Message></Error>")


def external_entity(directory) -> bytes:
    """&xxe; stands for a local file's text."""
    secret = directory / "secret.txt"
    secret.write_text("not for the log")
    return (b'<!DOCTYPE Error [<!ENTITY xxe SYSTEM "file://' + bytes(secret) + b'">]>'
            b"<Error><Code>&xxe;</Code><Message>&xxe;</Message></Error>")


@pytest.mark.parametrize("document, entity", [(laughs, "&lol9;"), (external_entity, "&xxe;")],
                         ids=["billion laughs", "external entity"])
def test_an_error_documents_entities_are_never_expanded(stream, tmp_path, document, entity):
    call = stream(api=fault_server.respond(400, XML, document(tmp_path)))
    assert (call.code, call.rows) == (1, 0)
    # As sent, or nothing; never what the entity stands for.
    assert call.lines(META) in ([f"{META}400 ({entity}: {entity})"], [f"{META}400"])
