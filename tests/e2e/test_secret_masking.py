"""No line of a call shows its secrets, whatever a server echoes: the hub token (authToken or
HF_TOKEN), the AWS secret key and session token, as sent or percent-encoded, nor what a
presigned URL or an Authorization field carries. Each becomes "[redacted]" and the rest of
the server's words stay. Beside it: an S3 listing answer that is not a listing fails the
call, and a body under a content coding the client does not decode is never read as text."""
from __future__ import annotations

import gzip
import http.client
import json
import re
import zlib
from urllib.parse import parse_qs, quote, urlsplit

import pytest
import tavro
from fixtures import fault_server, models, s3_front
from test_refusals import (API, FILE, HEADER_ERR, JSON, META, NAME, PROBE, PROBE_ERR, REPO, TASK1, XML, Call,
                           chunk_refused, hub_body, hub_error, probe_then, s3_error)
from test_s3 import ACCESS_KEY, moto, s3_env  # noqa: F401
from test_s3_refusals import lines_for

CHUNK = 64 * 1024
# Each holds characters that percent-encoding changes ("/", "+", "=").
TOKEN = "hf_Tavro/Hub+Token=Secret"
OTHER = "hf_Someone/Else+Bearer=Token"  # never registered: only the Authorization rule hides it
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCY=Tavro"
SESSION = "FwoGZXIvYXdzEBYa/Session+Token=="
S3_PREFIX = "models/llama/model-a"  # one file of three chunks
REDACTED = "[redacted]"
SHOWN = 256  # what a line shows of a server's message


def encoded(secret: str, safe: str = "") -> str:
    return quote(secret, safe=safe)


def lower_hex(text: str) -> str:
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), text)


def forms(secret: str) -> set[str]:
    """The secret as sent and as a URL would carry it: "/" encoded or kept, hex in either case."""
    return {secret, *(f(encoded(secret, safe)) for safe in ("", "/") for f in (str, lower_hex))}


def output(capfd) -> tuple[str, str]:
    tavro.flush_c_stdio()
    return capfd.readouterr()


def assert_lines(call: Call, lines, secrets) -> None:
    """Each expected line whole (the status, the server's other words, the marks), and no
    form of any secret anywhere in what the call wrote."""
    assert (call.code, call.rows) == (1, 0), call.err[-3000:]
    for where, head, rest in lines:
        assert call.lines(head, where) == [head + rest], (call.out + call.err)[-3000:]
    text = call.out + call.err
    for secret in secrets:
        for form in forms(secret):
            assert form not in text, form


# --- the hub: the fault server over TLS ---------------------------------------------------

@pytest.fixture
def hub_call(lib, capfd, fault_tls, tmp_path, monkeypatch):
    """hub_call(api=None, file=None, token=TOKEN, via="arg") -> Call: REPO streamed from the
    fault server as the hub, the token passed as authToken ("arg") or HF_TOKEN ("env")."""
    monkeypatch.setenv("HF_ENDPOINT", fault_tls.base_url)
    monkeypatch.setenv("TAVRO_HTTP_READ_TIMEOUT_MS", "2000")
    [path] = models.write_model(tmp_path, [3 * CHUNK + 100], seed=7)

    def run(api=None, file=None, token=TOKEN, via="arg") -> Call:
        fault_tls.route(API, api or fault_server.respond(200, JSON, fault_server.siblings([NAME])))
        fault_tls.route(FILE, (file or fault_server.serve)(path.read_bytes()))
        if via == "env" and token:
            monkeypatch.setenv("HF_TOKEN", token)
        result = lib.stream(REPO, chunk_size=CHUNK, download_workers=2, gpu_workers=1,
                            token=token if via == "arg" else None)
        out, err = output(capfd)
        lib.free(result if result.code == 0 else None)
        return Call(result.code, len(result.tensors), out, err)
    return run


def sent_token(req) -> str:
    """The token as the request carried it."""
    return (req.header("authorization") or "").removeprefix("Bearer ")


def echo(status: int, fields=lambda req: [], body=lambda req: b""):
    """A refusal whose header fields and body are made from the request it answers."""
    return lambda req, conn: fault_server.respond(status, fields(req), body(req))(req, conn)


def at_file(behaviour):
    """A file behaviour: every request for the file, the probe first, answered by `behaviour`."""
    return lambda data: behaviour


HUB_ROWS = [
    pytest.param(
        dict(api=echo(401, lambda r: hub_error("BadToken", f"Token {sent_token(r)} is invalid; {sent_token(r)} "
                                                           "was revoked"))),
        [("err", META, f"401 (BadToken: Token {REDACTED} is invalid; {REDACTED} was revoked)")],
        id="token twice in X-Error-Message"),
    # Masked before the cut: the line shows a piece of the mark, not of the token.
    pytest.param(
        dict(api=echo(403, lambda r: hub_error("Cut", "A" * (SHOWN - 6) + sent_token(r)))),
        [("err", META, "403 (Cut: " + "A" * (SHOWN - 6) + REDACTED[:6] + "...)")],
        id="token across the cut"),
    pytest.param(
        dict(api=echo(401, lambda r: JSON, lambda r: hub_body(f"Invalid token '{sent_token(r)}' for {REPO}")),
             via="env"),
        [("err", META, f"401 (Invalid token '{REDACTED}' for {REPO})")],
        id="HF_TOKEN in a JSON error"),
    pytest.param(
        dict(api=echo(400, lambda r: hub_error("BadRequest", f"Header Authorization: {r.header('authorization')} "
                                                             "not accepted"))),
        [("err", META, f"400 (BadRequest: Header Authorization: Bearer {REDACTED} not accepted)")],
        id="Authorization field echoed"),
    pytest.param(
        dict(api=echo(403, lambda r: JSON, lambda r: hub_body(json.dumps({"authorization": f"Bearer {OTHER}"},
                                                                         separators=(",", ":")) + " refused")),
             token=None),
        [("err", META, f'403 ({{"authorization":"Bearer {REDACTED}"}} refused)')],
        id="unregistered bearer token as JSON"),
    pytest.param(
        dict(api=echo(403, lambda r: hub_error("Replay", f"seen ?h=Authorization%3A%20Bearer%20{encoded(OTHER)}&x=1")),
             token=None),
        [("err", META, f"403 (Replay: seen ?h=Authorization%3A%20Bearer%20{REDACTED}&x=1)")],
        id="unregistered bearer token percent-encoded"),
    pytest.param(
        dict(file=at_file(echo(403, lambda r: hub_error("GatedRepo", f"Token {encoded(sent_token(r))} may not read "
                                                                     f"{REPO}")))),
        [("out", PROBE, f"403 (GatedRepo: Token {REDACTED} may not read {REPO})"),
         ("err", PROBE_ERR, f"Forbidden (GatedRepo: Token {REDACTED} may not read {REPO})")],
        id="upper-hex token at the probe"),
    pytest.param(
        dict(file=probe_then(echo(404, lambda r: JSON,
                                  lambda r: hub_body(f"No entry for token {lower_hex(encoded(sent_token(r)))}")))),
        [("err", HEADER_ERR, f"404 Not Found (No entry for token {REDACTED})")],
        id="lower-hex token at the header"),
    pytest.param(
        dict(file=chunk_refused(1, echo(403, lambda r: hub_error(
            "Expired", f"{FILE}?token={encoded(sent_token(r), '/')}&sig=1 expired")))),
        [("err", TASK1, f"403 (Expired: {FILE}?token={REDACTED}&sig=1 expired)"),
         ("err", "[File 1] Warning: ", "only 2 / 3 chunks completed successfully.")],
        id="token with its slashes kept at a chunk"),
]


@pytest.mark.parametrize("answers, lines", HUB_ROWS)
def test_hub_lines_hide_the_token(hub_call, answers, lines):
    assert_lines(hub_call(**answers), lines, [TOKEN, OTHER])


# --- S3: moto behind the verifying front ---------------------------------------------------

def moto_relay(endpoint: str):
    """Passes a request on to moto and its answer back."""
    address = urlsplit(endpoint).netloc

    def behaviour(req, conn):
        upstream = http.client.HTTPConnection(address, timeout=10)
        try:
            wanted = req.header("range")
            upstream.request("GET", req.target, headers={"Range": wanted} if wanted else {})
            answer = upstream.getresponse()
            body = answer.read()
            fields = [(k, answer.getheader(k)) for k in ("Content-Range", "Content-Type") if answer.getheader(k)]
        finally:
            upstream.close()
        return fault_server.respond(answer.status, fields, body, reason=answer.reason)(req, conn)
    return behaviour


def sent_session(req) -> str:
    return parse_qs(urlsplit(req.target).query)["X-Amz-Security-Token"][0]


def masked_target(message: str) -> str:
    """`message` as a line shows it: the credential, token and signature of the request
    target it quotes marked, then cut."""
    shown = re.sub(r"(X-Amz-(?:Credential|Security-Token|Signature)=)[^&\s]*",
                   lambda m: m.group(1) + REDACTED, message)
    return shown if len(shown) <= SHOWN else shown[:SHOWN] + "..."


@pytest.fixture(scope="module")
def bucket(moto, tmp_path_factory) -> tuple[str, bytes]:
    """A bucket holding one model file under S3_PREFIX; its name short enough that a line
    shows a presigned request target whole."""
    _, client = moto
    name = "tavro-mask"
    data = models.write_model(tmp_path_factory.mktemp("s3model"), [3 * CHUNK + 10], seed=3)[0].read_bytes()
    client.create_bucket(Bucket=name)
    client.put_object(Bucket=name, Key=f"{S3_PREFIX}.safetensors", Body=data)
    return name, data


@pytest.fixture
def s3_call(lib, capfd, moto, s3_env, bucket, fault):
    """s3_call(where, code, message) -> (Call, the request refused): S3_PREFIX streamed with
    presigned URLs (SECRET, SESSION) through the front; the first request of kind `where`
    ("listing", "probe", or the third "chunk") is refused with 403 and an <Error> of
    `code` and message(request)."""
    endpoint, _ = moto
    name, _ = bucket
    s3_env.setenv("AWS_ENDPOINT_URL", fault.base_url)
    s3_env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
    s3_env.setenv("AWS_SECRET_ACCESS_KEY", SECRET)
    s3_env.setenv("AWS_SESSION_TOKEN", SESSION)

    def run(where: str, code: str, message):
        relay = moto_relay(endpoint)
        refused = []
        seen: dict[str, int] = {}

        def dispatch(req, conn):
            kind = s3_front.kind(req)
            seen[kind] = seen.get(kind, 0) + 1
            if kind == where and seen[kind] == (3 if kind == "chunk" else 1):
                refused.append(req)
                document = s3_front.error_document(code, message(req))
                return fault_server.respond(403, XML, document)(req, conn)
            return relay(req, conn)
        # The front checks each request as S3 would: they reach the refusal signed with SECRET.
        front = s3_front.S3Front(dispatch, keys={ACCESS_KEY: SECRET})
        fault.route_default(front)
        result = lib.stream(f"s3://{name}/{S3_PREFIX}", chunk_size=CHUNK, download_workers=1, gpu_workers=1)
        out, err = output(capfd)
        lib.free(result if result.code == 0 else None)
        assert front.refused == [] and len(refused) == 1
        return Call(result.code, len(result.tensors), out, err), refused[0]
    return run


S3_ROWS = [
    pytest.param("listing", "InvalidToken", lambda r: f"The token {sent_session(r)} is malformed.",
                 f"The token {REDACTED} is malformed.", id="session token at the listing"),
    pytest.param("listing", "SignatureDoesNotMatch", lambda r: f"Not signed with {SECRET} as we know it",
                 f"Not signed with {REDACTED} as we know it", id="secret key at the listing"),
    pytest.param("probe", "ExpiredToken", lambda r: f"The token {lower_hex(encoded(sent_session(r)))} has expired.",
                 f"The token {REDACTED} has expired.", id="lower-hex session token at the probe"),
    pytest.param("chunk", "AccessDenied", lambda r: f"Key {encoded(SECRET, '/')} + {encoded(SECRET)} denied",
                 f"Key {REDACTED} + {REDACTED} denied", id="encoded secret key at a chunk"),
    pytest.param("listing", "SignatureDoesNotMatch", lambda r: f"Refused {r.target}", None,
                 id="presigned target at the listing"),
    pytest.param("chunk", "AccessDenied", lambda r: f"Refused {r.target}", None,
                 id="presigned target at a chunk"),
]


@pytest.mark.parametrize("where, code, message, said", S3_ROWS)
def test_s3_lines_hide_the_credentials(s3_call, fault, where, code, message, said):
    call, refused = s3_call(where, code, message)
    if said is None:
        said = masked_target(message(refused))
        # What stands around the marks is the target's own text.
        assert said.count(REDACTED) == 3 and not said.endswith("...")
    out_lines, err_lines = lines_for(where, f"{code}: {said}")
    signatures = [q["X-Amz-Signature"][0] for r in fault.requests
                  if "X-Amz-Signature" in (q := parse_qs(urlsplit(r.target).query))]
    assert signatures
    lines = [("out", line, "") for line in out_lines] + [("err", line, "") for line in err_lines]
    assert_lines(call, lines, [SECRET, SESSION, *signatures])


# --- answers the call needs that are not what they claim ----------------------------------

S3_KEY = "models/x.safetensors"
S3_MODEL = "s3://bucket/models/"
S3_LIST = "Failed to fetch S3 ListObjectsV2. Status code: "
S3_FAILED = "Exception while fetching S3 objects: "
RESOLVE = "Failed to resolve URL: "


@pytest.fixture
def fake_call(lib, capfd, fault_tls, fault, tmp_path, monkeypatch):
    """(hub, s3, run(model) -> Call): the TLS fault server as the hub holding REPO, the plain
    one as an S3 endpoint holding S3_KEY in "bucket", both serving the file well; what a
    case changes is the model-info answer and the listing."""
    monkeypatch.setenv("HF_ENDPOINT", fault_tls.base_url)
    monkeypatch.setenv("TAVRO_HTTP_READ_TIMEOUT_MS", "2000")
    monkeypatch.setenv("AWS_ENDPOINT_URL", fault.base_url)
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    monkeypatch.delenv("ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING", raising=False)
    data = models.write_model(tmp_path, [3 * CHUNK + 100], seed=5)[0].read_bytes()
    fault_tls.route(FILE, fault_server.serve(data))
    fault.route(f"/bucket/{S3_KEY}", fault_server.serve(data))

    def run(model: str) -> Call:
        result = lib.stream(model, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
        out, err = output(capfd)
        lib.free(result if result.code == 0 else None)
        return Call(result.code, len(result.tensors), out, err)
    return fault_tls, fault, run


# Each names the key under the prefix, which a scan for <Key> would load as the model.
DENIED = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code><Message>Access Denied</Message>'
          f"<Key>{S3_KEY}</Key><RequestId>4442587FB7D0A2F9</RequestId></Error>").encode()
SIGN_IN = (f'<!DOCTYPE html><html><head><title>Sign in</title></head><body><p>Sign in to reach '
           f'<a href="/bucket/{S3_KEY}"><Key>{S3_KEY}</Key></a></p></body></html>').encode()


@pytest.mark.parametrize("fields, body, reason", [
    (XML, DENIED, "is an error document (AccessDenied: Access Denied)"),
    ([("Content-Type", "text/html")], SIGN_IN, "is not a listing: its root element is 'html'"),
    (JSON, json.dumps({"Contents": [{"Key": S3_KEY}]}).encode(), "is not a listing: it holds no XML element"),
], ids=["error document", "HTML page", "JSON"])
def test_a_listing_answer_that_is_not_a_listing_fails(fake_call, fields, body, reason):
    _, s3, run = fake_call
    s3.route("/bucket", fault_server.respond(200, fields, body))
    call = run(S3_MODEL)
    assert (call.code, call.rows) == (1, 0), call.err[-3000:]
    for head in (S3_FAILED, RESOLVE):
        assert call.lines(head) == [f"{head}S3 ListObjectsV2 answer {reason}"], call.err[-3000:]
    assert s3.requests_for(f"/bucket/{S3_KEY}") == []


def raw_deflate(data: bytes) -> bytes:
    coder = zlib.compressobj(9, zlib.DEFLATED, -15)
    return coder.compress(data) + coder.flush()


# Each body decodes to its text by raw deflate (or gzip, under two gzip fields): bytes a
# decoder trying its luck would read as the server's words.
CODINGS = [
    pytest.param([("Content-Encoding", "br")], raw_deflate, "'br'", id="br"),
    pytest.param([("Content-Encoding", "zstd")], raw_deflate, "'zstd'", id="zstd"),
    pytest.param([("Content-Encoding", "x-custom")], raw_deflate, "'x-custom'", id="x-custom"),
    pytest.param([("Content-Encoding", "gzip, gzip")], raw_deflate, "'gzip, gzip'", id="gzip, gzip"),
    pytest.param([("Content-Encoding", "gzip"), ("Content-Encoding", "gzip")], gzip.compress, "'gzip, gzip'",
                 id="two fields"),
]

WORDS = s3_error("QuotaExceeded", "Inflated words")
LISTING = (f"<ListBucketResult><Name>bucket</Name><Prefix>models/</Prefix><KeyCount>1</KeyCount>"
           f"<Contents><Key>{S3_KEY}</Key></Contents><IsTruncated>false</IsTruncated></ListBucketResult>").encode()


def hub_refusal(hub, s3, fields, code):
    hub.route(API, fault_server.respond(403, XML + fields, code(WORDS)))
    return REPO, [(META, "403")]


def listing_refusal(hub, s3, fields, code):
    s3.route("/bucket", fault_server.respond(403, XML + fields, code(WORDS)))
    forbidden = "S3 API error: Forbidden"
    return S3_MODEL, [(S3_LIST, "403"), (S3_FAILED, forbidden), (RESOLVE, forbidden)]


def hub_model_info(hub, s3, fields, code):
    hub.route(API, fault_server.respond(200, JSON + fields, code(fault_server.siblings([NAME]))))
    return REPO, [("Exception while fetching model metadata: ", "unsupported Content-Encoding {coding}"),
                  (RESOLVE, "unsupported Content-Encoding {coding}")]


def s3_listing(hub, s3, fields, code):
    s3.route("/bucket", fault_server.respond(200, XML + fields, code(LISTING)))
    return S3_MODEL, [(S3_FAILED, "unsupported Content-Encoding {coding}"),
                      (RESOLVE, "unsupported Content-Encoding {coding}")]


@pytest.mark.parametrize("fields, code, coding", CODINGS)
@pytest.mark.parametrize("place", [hub_refusal, listing_refusal, hub_model_info, s3_listing],
                         ids=["hub refusal", "S3 refusal", "hub model info", "S3 listing"])
def test_a_body_under_a_coding_not_decoded_is_never_read(fake_call, place, fields, code, coding):
    hub, s3, run = fake_call
    model, lines = place(hub, s3, fields, code)
    call = run(model)
    assert (call.code, call.rows) == (1, 0), call.err[-3000:]
    for head, rest in lines:
        assert call.lines(head) == [head + rest.format(coding=coding)], call.err[-3000:]
    assert "QuotaExceeded" not in call.out + call.err and "Inflated" not in call.out + call.err
    assert hub.requests_for(FILE) == [] and s3.requests_for(f"/bucket/{S3_KEY}") == []
