"""S3 sources through the host: one ListObjectsV2 listing of the moto server on
loopback, the ".safetensors" keys streamed in listing order, presigned when both keys
are set, and the listing's failures."""
from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import sys
import threading
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest
import tavro
from fixtures import fault_server, models, servers

CHUNK = 64 * 1024
ACCESS_KEY = "AKIDEXAMPLETAVRO"
SECRET_KEY = "tavro-secret-key-never-logged"


def output(capfd):
    tavro.flush_c_stdio()
    return capfd.readouterr()


@pytest.fixture(scope="session")
def moto():
    """The moto server on a free loopback port: (endpoint URL, botocore S3 client)."""
    if (why := servers.moto_missing()) is not None:
        pytest.fail(f"{why} (scripts/setup.sh installs moto)")
    with servers.MotoServer() as server:
        yield server.endpoint, server.client(ACCESS_KEY, SECRET_KEY)


@pytest.fixture
def s3_env(moto, monkeypatch):
    endpoint, _ = moto
    monkeypatch.setenv("AWS_ENDPOINT_URL", endpoint)
    monkeypatch.setenv("AWS_REGION", "us-east-1")
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                 "ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def bucket(moto, tmp_path_factory, request):
    """A fresh bucket holding a model under "models/llama/" (one file in a subfolder),
    a text file beside it and a model file under another prefix; objects are public so
    unsigned URLs work too."""
    _, client = moto
    name = "tavro-" + re.sub(r"[^a-z0-9-]", "-", request.node.name.lower())[-40:].strip("-")
    client.create_bucket(Bucket=name)
    paths = models.write_model(tmp_path_factory.mktemp("s3model"), [3 * CHUNK + 10, 2 * CHUNK], seed=3)
    keys = {"models/llama/model-a.safetensors": paths[0],
            "models/llama/sub/model-b.safetensors": paths[1],
            "models/llama/README.txt": None,
            "models/other/model-c.safetensors": paths[1]}
    for key, path in keys.items():
        body = path.read_bytes() if path else b"not a model"
        client.put_object(Bucket=name, Key=key, Body=body, ACL="public-read")
    return name, paths


def assert_streamed(result, paths):
    assert result.code == 0
    expected = models.expected_tensors(paths)
    rows = result.by_name()
    assert set(rows) == set(expected)
    for tensor_name, tensor in expected.items():
        assert ctypes.string_at(rows[tensor_name].data_ptr, len(tensor.data)) == tensor.data


@pytest.mark.parametrize("signed", [True, False])
def test_prefix_streams_its_safetensors_keys_in_listing_order(lib, s3_env, bucket, capfd, signed):
    name, paths = bucket
    if signed:
        s3_env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
        s3_env.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
        s3_env.setenv("AWS_SESSION_TOKEN", "session-token-never-logged")
    result = lib.stream(f"s3://{name}/models/llama/", chunk_size=CHUNK, download_workers=4, gpu_workers=2,
                        token="hf_not_for_s3")
    out, err = output(capfd)
    try:
        assert_streamed(result, paths)
        assert "Resolved S3 URL to 2 file(s)" in out
        fetching = re.search(r"^Fetching S3 objects from: (.*)$", out, re.M).group(1)
        assert "?" not in fetching and fetching.endswith(f"/{name}")
        # The cache copies show which key became which file id: listing order.
        assert Path("cache/model-00001.safetensors").read_bytes() == paths[0].read_bytes()
        assert Path("cache/model-00002.safetensors").read_bytes() == paths[1].read_bytes()
        for secret in (SECRET_KEY, "session-token-never-logged", "X-Amz-Signature"):
            assert secret not in out + err
    finally:
        lib.free(result if result.code == 0 else None)


def test_whole_bucket_without_prefix(lib, s3_env, bucket, capfd):
    name, paths = bucket
    result = lib.stream(f"s3://{name}", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, _ = output(capfd)
    assert "Resolved S3 URL to 3 file(s)" in out
    assert result.code == 0
    lib.free(result)


def test_listing_of_a_missing_bucket_fails(lib, s3_env, capfd):
    result = lib.stream("s3://tavro-no-such-bucket/x", chunk_size=CHUNK, download_workers=1, gpu_workers=1)
    out, err = output(capfd)
    assert result.code == 1 and not result.outputs_written
    # S3's own code and message beside the status, and the reason phrase as moto's status line writes it.
    said = re.escape(" (NoSuchBucket: The specified bucket does not exist)")
    assert re.search(r"Failed to fetch S3 ListObjectsV2. Status code: 404" + said + "$", err, re.M)
    assert re.search(r"Exception while fetching S3 objects: S3 API error: not found" + said + "$", err, re.I | re.M)
    assert re.search(r"Failed to resolve URL: S3 API error: not found" + said + "$", err, re.I | re.M)


# The S3 endpoint played by the fault server, to see the requests and script answers.

@pytest.fixture
def fake_s3(fault, s3_env):
    s3_env.setenv("AWS_ENDPOINT_URL", fault.base_url)
    return fault


@pytest.mark.parametrize("answer, lines", [
    (fault_server.respond(403, reason="Forbidden"),
     ["Failed to fetch S3 ListObjectsV2. Status code: 403", "Failed to resolve URL: S3 API error: Forbidden"]),
    (fault_server.respond(200, body=b"<ListBucketResult><KeyCount>0</KeyCount></ListBucketResult>"),
     ["Failed to resolve URL: Could not find any .safetensors files in S3 bucket."]),
    (fault_server.respond(200, body=b"<ListBucketResult><Key>a.bin</Key><Key>b.SAFETENSORS</Key>"
                                     b"<Key></Key><Key>x.safetensors"),
     ["Failed to resolve URL: Could not find any .safetensors files in S3 bucket."]),
])
def test_listing_failures(lib, fake_s3, capfd, answer, lines):
    fake_s3.route("/bucket", answer)
    result = lib.stream("s3://bucket/p", chunk_size=CHUNK, download_workers=1, gpu_workers=1)
    _, err = output(capfd)
    assert result.code == 1
    for line in lines:
        assert line in err
    # Only a failed request is an exception; an answer without keys is not.
    assert ("Exception while fetching S3 objects" in err) == ("403" in lines[0])


@pytest.mark.parametrize("keys, signed", [
    ({"AWS_ACCESS_KEY_ID": ACCESS_KEY, "AWS_SECRET_ACCESS_KEY": SECRET_KEY}, True),
    ({"AWS_ACCESS_KEY_ID": ACCESS_KEY}, False),
    ({"AWS_SECRET_ACCESS_KEY": SECRET_KEY}, False),
    ({"AWS_SESSION_TOKEN": "only-a-session-token"}, False),
])
def test_credentials_are_read_at_every_call(lib, fake_s3, s3_env, capfd, keys, signed):
    fake_s3.route("/bucket", fault_server.respond(200, body=b"<Key>none.txt</Key>"))
    for name, value in keys.items():
        s3_env.setenv(name, value)
    result = lib.stream("s3://bucket/llama/7b/", chunk_size=CHUNK, download_workers=1, gpu_workers=1,
                        token="hf_not_for_s3")
    _, err = output(capfd)
    assert result.code == 1
    (listing,) = fake_s3.requests_for("/bucket")
    query = parse_qs(urlsplit(listing.target).query)
    assert query["list-type"] == ["2"] and query["prefix"] == ["llama/7b/"]
    assert ("X-Amz-Signature" in query) == signed
    assert listing.header("authorization") is None
    assert "Warning" not in err and SECRET_KEY not in err
    if signed:
        assert query["X-Amz-Credential"][0].startswith(f"{ACCESS_KEY}/")
        assert query["X-Amz-Expires"] == ["3600"]
        assert re.fullmatch(r"[0-9a-f]{64}", query["X-Amz-Signature"][0])


VIRTUAL_HOSTED = r"""
import ctypes, os, sys
sys.path[:0] = [sys.argv[1]]
import tavro
ctypes.CDLL(sys.argv[2])
lib = tavro.Library(sys.argv[3])
result = lib.stream(sys.argv[4], chunk_size=65536, download_workers=2, gpu_workers=1)
tavro.flush_c_stdio()
print("RESULT", result.code, len(result.tensors), flush=True)
"""


def test_virtual_hosted_addressing(moto, bucket, build_dir, tmp_path):
    """Virtual-hosted style needs the bucket's host name to resolve to loopback: the
    run gets its own /etc/hosts in a private mount namespace."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare")
    endpoint, _ = moto
    name, _ = bucket
    hosts = tmp_path / "hosts"
    hosts.write_text(f"127.0.0.1 localhost {name}.localhost\n")
    script = tmp_path / "run.py"
    script.write_text(VIRTUAL_HOSTED)
    env = dict(os.environ, AWS_ENDPOINT_URL=endpoint.replace("127.0.0.1", "localhost"),
               ZEDOZ_EVUZIZOD_S3_USE_VIRTUAL_ADDRESSING="1",
               LD_LIBRARY_PATH=str(build_dir / "sim"))
    repo = Path(__file__).resolve().parents[2]
    command = (f"mount --bind {hosts} /etc/hosts && exec {sys.executable} {script} {repo / 'python'} "
               f"{build_dir / 'sim' / 'libcudart.so.12'} {build_dir / 'lib' / 'libtavro.so'} "
               f"s3://{name}/models/llama/")
    run = subprocess.run(["unshare", "-m", "sh", "-c", command], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    if "RESULT" not in run.stdout and ("mount" in run.stderr or "unshare" in run.stderr):
        pytest.skip(f"no private mount namespace here: {run.stderr.strip()[:200]}")
    assert f"Fetching S3 objects from: http://{name}.localhost:" in run.stdout
    assert "RESULT 0 " in run.stdout, run.stdout[-2000:] + run.stderr[-2000:]


def test_keys_with_xml_entities_load_through_moto(lib, s3_env, moto, tmp_path_factory, capfd):
    """moto writes "&", "<" and ">" in keys as entities; each key is fetched by its real name."""
    _, client = moto
    name = "tavro-entity-keys"
    client.create_bucket(Bucket=name)
    keys = ["m/a&b.safetensors", "m/<1> it's \"q\".safetensors", "m/\u00fc b&amp;.safetensors"]
    paths = models.write_model(tmp_path_factory.mktemp("entities"), [CHUNK + 7] * len(keys), seed=9)
    for key, path in zip(keys, paths):
        client.put_object(Bucket=name, Key=key, Body=path.read_bytes())
    s3_env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
    s3_env.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    result = lib.stream(f"s3://{name}/m/", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, err = output(capfd)
    try:
        # Listing order is key order, which is the order of `keys` sorted.
        by_key = dict(zip(keys, paths))
        assert_streamed(result, [by_key[k] for k in sorted(keys)])
        assert f"Resolved S3 URL to {len(keys)} file(s)" in out, out + err
    finally:
        lib.free(result if result.code == 0 else None)


def listing_page(keys, token=None):
    body = "<ListBucketResult>" + "".join(f"<Contents><Key>{k}</Key></Contents>" for k in keys)
    body += f"<IsTruncated>{'true' if token is not None else 'false'}</IsTruncated>"
    if token is not None:
        body += f"<NextContinuationToken>{token}</NextContinuationToken>"
    return (body + "</ListBucketResult>").encode()


def paged_listing(pages):
    """Answers a ListObjectsV2 request with pages[token]: the first page for a request
    without "continuation-token"."""
    def behaviour(req, conn):
        token = parse_qs(urlsplit(req.target).query).get("continuation-token", [None])[0]
        return fault_server.respond(200, body=pages[token])(req, conn)
    return behaviour


def test_a_truncated_listing_is_followed_and_every_page_signed(lib, fake_s3, s3_env, tmp_path_factory, capfd):
    from fixtures import sigv4_reference
    s3_env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
    s3_env.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    paths = models.write_model(tmp_path_factory.mktemp("paged"), [CHUNK + 3, CHUNK + 5], seed=4)
    fake_s3.route("/bucket", paged_listing({
        None: listing_page(["p/a.safetensors", "p/x.bin"], token="1/tok+en=&amp;x"),
        "1/tok+en=&x": listing_page(["p/b&amp;c.safetensors"]),
    }))
    fake_s3.route("/bucket/p/a.safetensors", fault_server.serve(paths[0].read_bytes()))
    fake_s3.route("/bucket/p/b%26c.safetensors", fault_server.serve(paths[1].read_bytes()))
    result = lib.stream("s3://bucket/p/", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, err = output(capfd)
    try:
        assert_streamed(result, paths)
        assert "Resolved S3 URL to 2 file(s)" in out
        pages = fake_s3.requests_for("/bucket")
        assert len(pages) == 2
        for page in pages:
            query = parse_qs(urlsplit(page.target).query)
            assert query["prefix"] == ["p/"]
            assert query["X-Amz-Signature"] == [sigv4_reference.resign(page.target, page.header("host"),
                                                                       ACCESS_KEY, SECRET_KEY)]
        assert "continuation-token" not in parse_qs(urlsplit(pages[0].target).query)
        assert parse_qs(urlsplit(pages[1].target).query)["continuation-token"] == ["1/tok+en=&x"]
    finally:
        lib.free(result if result.code == 0 else None)


def test_a_listing_that_never_ends_is_cut_off(lib, fake_s3, capfd):
    fake_s3.route("/bucket", fault_server.respond(200, body=listing_page(["a.safetensors"], token="again")))
    result = lib.stream("s3://bucket", chunk_size=CHUNK, download_workers=1, gpu_workers=1)
    _, err = output(capfd)
    assert result.code == 1
    assert "Failed to resolve URL: S3 listing has more than 100 pages" in err
    assert len(fake_s3.requests_for("/bucket")) == 100


# The moto server behind a front that records every request, checks a presigned one's
# signature with botocore (re-signing what it received) and passes the request on, the
# range and the preconditions included.

RELAYED = ("range", "if-match", "if-unmodified-since")
ANSWERED = ("Content-Range", "Content-Type", "ETag", "Last-Modified")


def moto_front(endpoint, before_relay=None):
    """A behaviour relaying to moto; before_relay(request) runs before each request goes on."""
    import http.client
    from fixtures import sigv4_reference
    moto_address = urlsplit(endpoint).netloc

    def behaviour(req, conn):
        query = parse_qs(urlsplit(req.target).query)
        if "X-Amz-Signature" in query and query["X-Amz-Signature"] != [sigv4_reference.resign(
                req.target, req.header("host"), ACCESS_KEY, SECRET_KEY)]:
            return fault_server.respond(403, reason="Signature Does Not Match")(req, conn)
        if before_relay:
            before_relay(req)
        upstream = http.client.HTTPConnection(moto_address, timeout=10)
        try:
            upstream.request("GET", req.target, headers={k: req.header(k) for k in RELAYED if req.header(k)})
            answer = upstream.getresponse()
            body = answer.read()
            fields = [(k, answer.getheader(k)) for k in ANSWERED if answer.getheader(k) is not None]
        finally:
            upstream.close()
        fault_server.respond(answer.status, fields, body, reason=answer.reason)(req, conn)
        return True
    return behaviour


@pytest.fixture
def fronted_moto(moto, s3_env, fault):
    """The fault server as the S3 endpoint, every path relayed to moto: set(after_answer)."""
    endpoint, _ = moto
    s3_env.setenv("AWS_ENDPOINT_URL", fault.base_url)

    def set_front(before_relay=None):
        fault.route_default(moto_front(endpoint, before_relay))
    set_front()
    return set_front


def object_requests(fault, key):
    return [r for r in fault.requests if r.path.endswith("/" + key)]


@pytest.mark.parametrize("signed", [True, False], ids=["presigned", "unsigned"])
def test_objects_load_with_the_precondition_sent(lib, s3_env, bucket, fault, fronted_moto, capfd, signed):
    name, paths = bucket
    if signed:
        s3_env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
        s3_env.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    result = lib.stream(f"s3://{name}/models/llama/", chunk_size=CHUNK, download_workers=4, gpu_workers=2)
    output(capfd)
    try:
        assert_streamed(result, paths)
        for key in ("model-a.safetensors", "sub/model-b.safetensors"):
            probe, *later = object_requests(fault, key)
            assert probe.header("if-match") is None
            assert later and all(re.fullmatch(r'"[0-9a-f]{32}"', r.header("if-match") or "") for r in later), key
            assert all(("X-Amz-Signature" in r.target) == signed for r in later)
    finally:
        lib.free(result if result.code == 0 else None)


@pytest.mark.parametrize("replaced_after", [1, 3], ids=["after the probe", "after the first chunk"])
def test_an_object_replaced_during_the_call_fails_its_file(lib, s3_env, moto, bucket, fault, fronted_moto, capfd,
                                                          replaced_after):
    _, client = moto
    name, paths = bucket
    s3_env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
    s3_env.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    key = "models/llama/model-a.safetensors"
    original = paths[0].read_bytes()
    seen = 0
    lock = threading.Lock()

    # The request after the `replaced_after`-th finds the object replaced: pushed before that
    # request goes on to moto, so no request still in flight can outrun it.
    def push_again(req):
        nonlocal seen
        if req.path.endswith("/model-a.safetensors"):
            with lock:
                seen += 1
                if seen == replaced_after + 1:
                    client.put_object(Bucket=name, Key=key, Body=original[:-1] + bytes([original[-1] ^ 1]))
    fronted_moto(push_again)
    old_etag = client.head_object(Bucket=name, Key=key)["ETag"]
    result = lib.stream(f"s3://{name}/models/llama/", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, err = output(capfd)
    try:
        assert result.code == 1 and not result.outputs_written, err[-3000:]
        line = ("[File 1] Error: the file changed on the server during the download "
                f"(the server answered 412 Precondition Failed to If-Match {old_etag})")
        assert err.count("[File 1] Error: ") == 1 and line + "\n" in err, err[-3000:]
        # The other object still arrived whole.
        assert "[File 2] RAM Download Complete!" in out and "[File 2] Warning" not in err
        assert Path("cache/model-00002.safetensors").read_bytes() == paths[1].read_bytes()
    finally:
        lib.free(result if result.code == 0 else None)
