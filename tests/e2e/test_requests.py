"""What goes on the wire: servers on loopback record every request while references,
hub answers, endpoints, redirects and tokens try to add header lines, move a signed
request to a host of their choosing, or show a secret; file names with blanks, "?",
"#", "%" and UTF-8 are fetched under their real names; a signature covers the Host
header and the path the server received."""
from __future__ import annotations

import json
import re
import socket
from dataclasses import dataclass, field
from urllib.parse import parse_qs, quote, urlsplit

import pytest
import tavro
from fixtures import fault_server, models, servers, sigv4_reference

CHUNK = 64 * 1024
HF_TOKEN = "hf_SECRET_hub_token"
ACCESS_KEY = "AKIDSECRETACCESSKEYID"
SECRET_KEY = "aws-SECRET-secret-key"
SESSION_TOKEN = "aws-SECRET-session-token"
QUERY_SECRET = "qSECRETq"
PASSWORD = "pSECRETp"
SECRETS = (HF_TOKEN, ACCESS_KEY, SECRET_KEY, SESSION_TOKEN, QUERY_SECRET, PASSWORD, "X-Amz-Signature")
INJECTED = "\r\nX-Injected: 1"


def output(capfd):
    tavro.flush_c_stdio()
    out, err = capfd.readouterr()
    return out + err


@pytest.fixture
def aws_env(monkeypatch):
    """AWS keys set (so listings would be signed), no endpoint, path style."""
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    monkeypatch.setenv("AWS_SESSION_TOKEN", SESSION_TOKEN)
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    for name in ("AWS_ENDPOINT_URL", "ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def model_bytes(tmp_path_factory):
    (path,) = models.write_model(tmp_path_factory.mktemp("m"), [2 * CHUNK + 100], seed=11)
    return path.read_bytes()


@dataclass
class Case:
    id: str
    reference: str                 # "{srv}": the main server's base URL; "{here}", "{off}", "{off_tls}": host:port
    token: str = ""
    env: dict = field(default_factory=dict)
    # Routes of the main server: path -> ("answer" | "listing", names), ("json", text), ("redirect", location)
    # or ("model",).
    routes: dict = field(default_factory=dict)
    line: str = ""                 # a line the output must hold
    targets: list | None = None    # every target the main server must receive, in order
    authorized: tuple = ()         # paths whose requests carry the hub token; no other does
    code: int = 1


HUB = {"HF_ENDPOINT": "{srv}"}
S3 = {"AWS_ENDPOINT_URL": "{srv}"}

CASES = [
    Case("reference with CR LF", "o/n" + INJECTED, token=HF_TOKEN, env=HUB,
         targets=["/api/models/o/n%0D%0AX-Injected%3A%201"], authorized=("/api/models/o/n%0D%0AX-Injected%3A%201",),
         line="Could not find any .safetensors files"),
    Case("rfilename with CR LF", "o/n", token=HF_TOKEN, env=HUB,
         routes={"/api/models/o/n": ("answer", ["a" + INJECTED + ".safetensors"])},
         targets=["/api/models/o/n", "/o/n/resolve/main/a%0D%0AX-Injected%3A%201.safetensors"],
         authorized=("/api/models/o/n", "/o/n/resolve/main/a%0D%0AX-Injected%3A%201.safetensors")),
    Case("HF_ENDPOINT with CR LF", "o/n", token=HF_TOKEN, env={"HF_ENDPOINT": "{srv}/x" + INJECTED},
         targets=[], line="Request refused: the URL holds a control byte"),
    Case("token with CR LF", "o/n", token=HF_TOKEN + INJECTED, env=HUB, targets=[],
         line="Request refused: header Authorization holds a control byte"),
    Case("query of a hub URL", "{srv}/o/n?token=" + QUERY_SECRET + "#" + QUERY_SECRET, token=HF_TOKEN, env=HUB,
         routes={"/api/models/o/n": ("answer", ["m.safetensors"]), "/o/n/resolve/main/m.safetensors": ("model",)},
         line="Extracted repo ID from URL: o/n", authorized=("/api/models/o/n", "/o/n/resolve/main/m.safetensors"),
         code=0),
    Case("query of an unsupported hub URL", "https://elsewhere.test/o?x=/a/b&token=" + QUERY_SECRET, env=HUB,
         targets=[], line="URLs are supported. Got: https://elsewhere.test/o\n"),
    Case("bucket naming a host, regional endpoint", "s3://{off_tls}?/x", targets=[],
         line="Invalid S3 URL: bad bucket name"),
    Case("bucket naming a host, custom endpoint", "s3://{off}?/x", env=S3, targets=[],
         line="Invalid S3 URL: bad bucket name"),
    Case("bucket naming a host, virtual addressing", "s3://{off}?/x",
         env={**S3, "ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING": "1"}, targets=[],
         line="Invalid S3 URL: bad bucket name"),
    Case("hub token with an S3 model on the hub's origin", "s3://bucket/p", token=HF_TOKEN, env={**HUB, **S3},
         routes={"/bucket": ("listing", ["p/m.safetensors"]), "/bucket/p/m.safetensors": ("model",)}, code=0),
    Case("userinfo in HF_ENDPOINT", "o/n", env={"HF_ENDPOINT": f"http://user:{PASSWORD}@{{here}}"}, targets=[],
         line="Fetching model metadata from: http://{here}/api/models/o/n\n"),
    Case("userinfo in a redirect", "o/n", env=HUB,
         routes={"/api/models/o/n": ("answer", ["m.safetensors"]),
                 "/o/n/resolve/main/m.safetensors": (
                     "redirect", f"http://user:{PASSWORD}@{{here}}/cdn/m.safetensors?sig={QUERY_SECRET}")},
         targets=["/api/models/o/n", "/o/n/resolve/main/m.safetensors"],
         line="[File 1] Redirected to CDN: http://{here}/cdn/m.safetensors...\n"),
    # Half a model is no model: nothing is fetched.
    Case("malformed sibling between two files", "o/n", env=HUB,
         routes={"/api/models/o/n": ("json", '{"siblings":[{"rfilename":"a.safetensors"},{"rfilename":5},'
                                             '{"rfilename":"b.safetensors"}]}')},
         targets=["/api/models/o/n"], line="Exception while fetching model metadata: malformed hub answer"),
    # Sent as curl sends it: the blank and the UTF-8 bytes percent-encoded.
    Case("blank and UTF-8 in a redirect", "o/n", env=HUB,
         routes={"/api/models/o/n": ("answer", ["m.safetensors"]),
                 "/o/n/resolve/main/m.safetensors": ("redirect", "{srv}/cdn/a b/\u00e9.safetensors"),
                 "/cdn/a%20b/%C3%A9.safetensors": ("model",)},
         line="[File 1] RAM Download Complete!", code=0),
]


def behaviour_of(spec, model, fill):
    kind, *args = spec
    if kind == "redirect":
        # The header goes out as latin-1: these are the location's UTF-8 bytes.
        return fault_server.redirect(fill(args[0]).encode().decode("latin-1"))
    if kind == "json":
        return fault_server.respond(200, [("Content-Type", "application/json")], args[0].encode())
    if kind == "answer":
        body = json.dumps({"siblings": [{"rfilename": n} for n in args[0]]}).encode()
        return fault_server.respond(200, [("Content-Type", "application/json")], body)
    if kind == "listing":
        keys = "".join(f"<Contents><Key>{k}</Key></Contents>" for k in args[0])
        return fault_server.respond(200, body=f"<ListBucketResult>{keys}</ListBucketResult>".encode())
    return fault_server.serve(model)


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_requests_carry_only_what_they_should(lib, aws_env, capfd, model_bytes, case, test_ca):
    servers = [fault_server.FaultServer(), fault_server.FaultServer(),
               fault_server.FaultServer(tls_context=test_ca.server_context())]
    for s in servers:
        s.start()
    srv, off, off_tls = servers
    try:
        def fill(text):
            return (text.replace("{srv}", srv.base_url).replace("{here}", f"127.0.0.1:{srv.port}")
                    .replace("{off_tls}", f"127.0.0.1:{off_tls.port}")
                    .replace("{off}", f"127.0.0.1:{off.port}"))

        for name, value in case.env.items():
            aws_env.setenv(name, fill(value))
        for path, spec in case.routes.items():
            srv.route(path, behaviour_of(spec, model_bytes, fill))
        result = lib.stream(fill(case.reference), chunk_size=CHUNK, download_workers=2, gpu_workers=1,
                            token=case.token)
        text = output(capfd)
        if result.code == 0:
            lib.free(result)

        assert not off.requests and not off_tls.requests, "a request left the endpoint"
        if case.targets is not None:
            assert [r.target for r in srv.requests] == case.targets
        assert result.code == case.code, text
        assert fill(case.line) in text
        for request in srv.requests:
            assert "x-injected" not in request.headers
            expected = f"Bearer {case.token}" if request.path in case.authorized else None
            assert request.header("authorization") == expected, request.target
        for line in text.splitlines():
            for secret in SECRETS:
                assert secret not in line
    finally:
        for s in servers:
            s.stop()


# Names the hub's own clients percent-encode; nginx decodes them and serves the file of
# exactly that name.
SPECIAL_NAMES = ["a b.safetensors", "q?x=1.safetensors", "h#x.safetensors", "p%20%.safetensors",
                 "sub dir/\u00fcn\u00efc\u00f8de \u65e5\u672c.safetensors"]


def test_hub_files_are_fetched_by_their_real_names(lib, hub, tmp_path_factory, capfd):
    paths = models.write_model(tmp_path_factory.mktemp("names"), [CHUNK + 10] * len(SPECIAL_NAMES), seed=5)
    repo = "tavro-test/special-names"
    hub.add_model(repo, dict(zip(SPECIAL_NAMES, paths)))
    hub.clear_logs()
    result = lib.stream(repo, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    text = output(capfd)
    try:
        assert result.code == 0, text
        models.assert_on_device(result, models.expected_tensors(paths))
    finally:
        lib.free(result if result.code == 0 else None)
    # The targets as sent: each name encoded as the hub's clients encode it.
    wanted = {f"/{repo}/resolve/main/{quote(name)}" for name in SPECIAL_NAMES}

    def all_requested():
        entries = hub.hub_log.entries()
        return entries if wanted <= {e["path"] for e in entries} else None

    entries = servers.wait_until(all_requested)
    assert entries, "not every file was requested"
    assert all(e["status"] in (200, 206) for e in entries)


def test_a_file_the_hub_lists_twice_loads_once(lib, make_model, capfd):
    first, second = "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"
    model = make_model([2 * CHUNK + 10, CHUNK + 10], seed=7, siblings=[first, second, first, first])
    result = lib.stream(model.repo_id, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    text = output(capfd)
    try:
        assert result.code == 0, text
        # Each tensor once in the table, at the bytes of its one copy on the device.
        assert sorted(t.name for t in result.tensors) == sorted(model.expected)
        models.assert_on_device(result, model.expected)
    finally:
        lib.free(result if result.code == 0 else None)
    assert text.count(f"Ignoring duplicate file in the hub answer: {first}") == 1, text
    assert "Resolved Model ID to 2 URL(s)" in text and "Total Files: 2" in text
    assert len(re.findall(r"\[GPULoader\] File \d+: Allocated \d+ bytes of VRAM", text)) == 2, text


def _bind_or_skip(port):
    probe = socket.socket()
    try:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        probe.bind(("127.0.0.1", port))
    except OSError as e:
        pytest.skip(f"cannot listen on 127.0.0.1:{port}: {e}")
    finally:
        probe.close()


@pytest.mark.parametrize("scheme, port", [("http", 80), ("https", 443)])
def test_signature_covers_the_host_header_sent_to_a_default_port(lib, aws_env, capfd, model_bytes, test_ca,
                                                                 scheme, port):
    _bind_or_skip(port)
    tls = test_ca.server_context() if scheme == "https" else None
    with fault_server.on_port(port, tls_context=tls) as srv:
        srv.route("/bucket", fault_server.respond(
            200, body=b"<ListBucketResult><Key>p/m.safetensors</Key></ListBucketResult>"))
        srv.route("/bucket/p/m.safetensors", fault_server.serve(model_bytes))
        aws_env.setenv("AWS_ENDPOINT_URL", f"{scheme}://127.0.0.1:{port}")
        result = lib.stream("s3://bucket/p/", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
        text = output(capfd)
        if result.code == 0:
            lib.free(result)
        assert result.code == 0, text
        assert len(srv.requests) >= 3  # listing, probe, header, chunks
        for request in srv.requests:
            assert request.header("host") == "127.0.0.1"
            query = parse_qs(urlsplit(request.target).query)
            assert query["X-Amz-Signature"] == [sigv4_reference.resign(
                request.target, request.header("host"), ACCESS_KEY, SECRET_KEY)], request.target


@pytest.mark.parametrize("path", ["", "/s3", "/s3/"])
@pytest.mark.parametrize("virtual", [False, True], ids=["path style", "virtual style"])
def test_signature_covers_the_host_and_path_sent_to_an_endpoint(lib, aws_env, capfd, model_bytes, path, virtual):
    """An endpoint on an explicit port, under a gateway's path or not: the server
    receives the path with the endpoint's path first and Host with the port, and
    botocore, signing what the server received, computes the same signature."""
    with fault_server.FaultServer() as srv:
        here = f"127.0.0.1:{srv.port}"
        if virtual:
            # The bucket "127" before the host "0.0.1" names 127.0.0.1, so no resolver is needed.
            endpoint, reference, root = f"http://0.0.1:{srv.port}{path}", "s3://127/p/", path.rstrip("/")
            aws_env.setenv("ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING", "1")
        else:
            endpoint, reference, root = f"http://{here}{path}", "s3://bucket/p/", path.rstrip("/") + "/bucket"
        srv.route(root or "/", fault_server.respond(
            200, body=b"<ListBucketResult><Key>p/m.safetensors</Key></ListBucketResult>"))
        srv.route(f"{root}/p/m.safetensors", fault_server.serve(model_bytes))
        aws_env.setenv("AWS_ENDPOINT_URL", endpoint)
        result = lib.stream(reference, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
        text = output(capfd)
        if result.code == 0:
            lib.free(result)
        assert result.code == 0, text
        assert srv.requests[0].path == (root or "/")
        assert len(srv.requests) >= 3  # listing, probe, header, chunks
        for request in srv.requests:
            assert request.header("host") == here
            query = parse_qs(urlsplit(request.target).query)
            assert query["X-Amz-Signature"] == [sigv4_reference.resign(
                request.target, request.header("host"), ACCESS_KEY, SECRET_KEY)], request.target
