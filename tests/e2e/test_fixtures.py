"""The test fixtures themselves, checked with the standard library as client."""
import gzip
import http.client
import json
import ssl

import numpy as np
import pytest
from safetensors import safe_open

from fixtures import fault_server as fs
from fixtures import models


def get(base_url, path, headers=None, context=None, conn=None):
    """One GET; returns (response, body, connection) so a caller can reuse the connection."""
    if conn is None:
        scheme, _, hostport = base_url.partition("://")
        host, port = hostport.rsplit(":", 1)
        conn = (http.client.HTTPSConnection(host, int(port), context=context, timeout=10)
                if scheme == "https" else http.client.HTTPConnection(host, int(port), timeout=10))
    conn.request("GET", path, headers=headers or {})
    response = conn.getresponse()
    return response, response.read(), conn


def path_of(url):
    return "/" + url.split("://", 1)[1].split("/", 1)[1]


# --- models --------------------------------------------------------------------------

def test_model_files_have_exact_sizes_and_match_the_reference_reader(tmp_path):
    sizes = [2000, 100_003, 1 << 20]
    paths = models.write_model(tmp_path, sizes, seed=7)
    assert [p.stat().st_size for p in paths] == sizes

    expected = models.expected_tensors(paths)
    for path in paths:
        with safe_open(str(path), framework="numpy") as f:
            for name in f.keys():
                array = f.get_tensor(name)
                assert expected[name].shape == array.shape
                assert expected[name].data == np.ascontiguousarray(array).tobytes()
    kinds = {(t.dtype, len(t.shape)) for t in expected.values()}
    assert {("F32", 0), ("F16", 2), ("I64", 3), ("BOOL", 1), ("U8", 1)} <= kinds
    assert expected["layers.1.empty"].data == b"" and expected["layers.1.empty"].shape == (0, 4)


def test_model_content_is_deterministic_per_seed(tmp_path):
    a, = models.write_model(tmp_path / "a", [5000], seed=1)
    b, = models.write_model(tmp_path / "b", [5000], seed=1)
    c, = models.write_model(tmp_path / "c", [5000], seed=2)
    assert a.read_bytes() == b.read_bytes() != c.read_bytes()


def test_model_too_small_is_refused(tmp_path):
    with pytest.raises(ValueError):
        models.write_model(tmp_path, [100])


# --- nginx hub and CDN ------------------------------------------------------------------

@pytest.mark.parametrize("https", [True, False], ids=["https", "http"])
def test_hub_serves_ranges_on_one_kept_alive_connection(hub, make_model, test_ca, https):
    model = make_model([3000, 40_000])
    data = model.paths[1].read_bytes()
    url = hub.file_url(model.repo_id, model.paths[1].name, https=https)
    base = url.split("/" + model.repo_id)[0]
    hub.clear_logs()

    cases = [("bytes=0-7", data[:8]), ("bytes=8-1000", data[8:1001]),
             (f"bytes=39990-{len(data) + 50}", data[39990:])]
    conn = None
    for header, body in cases:
        response, got, conn = get(base, path_of(url), {"Range": header, "Authorization": "Bearer t"},
                                  test_ca.client_context(), conn)
        assert (response.status, got) == (206, body)
        assert response.getheader("Content-Range").endswith(f"/{len(data)}")

    log = hub.hub_log.wait_for(3)
    assert [e["range"] for e in log] == [c[0] for c in cases]
    assert {e["authorization"] for e in log} == {"Bearer t"}
    assert len({e["connection"] for e in log}) == 1
    assert [e["connection_requests"] for e in log] == [1, 2, 3]
    assert {e["scheme"] for e in log} == {"https" if https else "http"}


def test_hub_model_api_lists_siblings_in_order_and_gzips(hub, make_model, test_ca):
    model = make_model([3000, 3000], siblings=["README.md", "model-00002-of-00002.safetensors",
                                               "sub/x.safetensors"])
    ctx = test_ca.client_context()
    response, body, _ = get(hub.base_url, f"/api/models/{model.repo_id}",
                            {"Accept-Encoding": "gzip"}, ctx)
    assert response.status == 200 and response.getheader("Content-Encoding") == "gzip"
    assert [s["rfilename"] for s in json.loads(gzip.decompress(body))["siblings"]] == \
        ["README.md", "model-00002-of-00002.safetensors", "sub/x.safetensors"]

    hub.set_api_answer("tavro-test/broken", b'{"siblings": [')
    assert get(hub.base_url, "/api/models/tavro-test/broken", context=ctx)[1] == b'{"siblings": ['
    assert get(hub.base_url, "/api/models/tavro-test/absent", context=ctx)[0].status == 404
    assert get(hub.base_url, f"/{model.repo_id}/resolve/main/absent", context=ctx)[0].status == 404


def test_hub_tls_is_trusted_through_ssl_cert_file_only(hub):
    untrusting = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies, trusts nothing
    with pytest.raises(ssl.SSLCertVerificationError):
        get(hub.base_url, "/api/models/x", context=untrusting)
    # The default verify paths honour SSL_CERT_FILE, as the library's OpenSSL does.
    assert get(hub.base_url, "/api/models/x", context=ssl.create_default_context())[0].status == 404


@pytest.mark.parametrize("code", [302, 307])
@pytest.mark.parametrize("https", [True, False], ids=["https", "http"])
def test_hub_redirects_downloads_to_the_cdn(hub, make_model, test_ca, code, https):
    model = make_model([3000], redirect=code)
    name = model.paths[0].name
    url = hub.file_url(model.repo_id, name, https=https)
    base = url.split("/" + model.repo_id)[0]
    hub.clear_logs()

    response, _, _ = get(base, path_of(url), {"Range": "bytes=0-7", "Authorization": "Bearer t"},
                         test_ca.client_context())
    location = response.getheader("Location")
    assert (response.status, location) == (code, hub.cdn_url(model.repo_id, name, https=https))

    cdn_base = location.split("/" + model.repo_id)[0]
    response, body, _ = get(cdn_base, path_of(location), {"Range": "bytes=0-7"},
                            test_ca.client_context())
    assert (response.status, body) == (206, model.paths[0].read_bytes()[:8])
    hub_entry, = hub.hub_log.wait_for(1)
    cdn_entry, = hub.cdn_log.wait_for(1)
    assert hub_entry["authorization"] == "Bearer t" and cdn_entry["authorization"] == ""
    assert cdn_entry["range"] == "bytes=0-7"


# --- fault server -------------------------------------------------------------------

DATA = bytes(range(256)) * 40  # 10240 bytes


@pytest.mark.parametrize("behaviour, range_, status, content_range, body", [
    (fs.serve(DATA), "bytes=10-5009", 206, "bytes 10-5009/10240", DATA[10:5010]),
    (fs.serve(DATA), "bytes=10000-20000", 206, "bytes 10000-10239/10240", DATA[10000:]),
    (fs.serve(DATA), None, 200, None, DATA),
    (fs.serve(DATA), "bytes=10240-10300", 416, "bytes */10240", b""),
    (fs.serve(DATA, piece=1000, delay=0.001), "bytes=0-4999", 206, "bytes 0-4999/10240", DATA[:5000]),
    (fs.ignore_range(DATA), "bytes=0-7", 200, None, DATA),
    (fs.short_body(DATA, 10), "bytes=100-199", 206, "bytes 100-199/10240", DATA[100:190]),
    (fs.long_body(DATA, 10), "bytes=100-199", 206, "bytes 100-199/10240", DATA[100:210]),
    (fs.long_body(DATA, 10), "bytes=10200-10239", 206, "bytes 10200-10239/10240",
     DATA[10200:] + b"\0" * 10),
    (fs.star_total(DATA), "bytes=0-7", 206, "bytes 0-7/*", DATA[:8]),
    (fs.respond(206, [("Content-Range", "bytes 0-7")], DATA[:8]), "bytes=0-7", 206, "bytes 0-7",
     DATA[:8]),
], ids=["range", "range-past-end", "no-range", "unsatisfiable", "pieces", "ignore-range",
        "short-body", "long-body", "long-body-at-end", "star-total", "no-total"])
def test_fault_behaviours(fault, behaviour, range_, status, content_range, body):
    fault.route("/f", behaviour)
    response, got, _ = get(fault.base_url, "/f", {"Range": range_} if range_ else {})
    assert (response.status, response.getheader("Content-Range"), got) == (status, content_range, body)
    assert int(response.getheader("Content-Length")) == len(body)


@pytest.mark.parametrize("behaviour, status, reason, location", [
    (fs.respond(503, reason="Slow Down"), 503, "Slow Down", None),
    (fs.respond(404, reason=""), 404, "", None),
    (fs.redirect("http://127.0.0.1:1/elsewhere", 301), 301, "Moved Permanently",
     "http://127.0.0.1:1/elsewhere"),
    (fs.redirect("/relative"), 302, "Found", "/relative"),
    (None, 404, "Not Found", None),  # unrouted path
])
def test_fault_status_lines(fault, behaviour, status, reason, location):
    if behaviour:
        fault.route("/s", behaviour)
    response, _, _ = get(fault.base_url, "/s")
    assert (response.status, response.reason, response.getheader("Location")) == \
        (status, reason, location)


def test_fault_server_keeps_connections_and_logs_requests(fault):
    fault.route("/a", fs.serve(DATA))
    _, _, conn = get(fault.base_url, "/a?x=1", {"Range": "bytes=0-7", "Authorization": "Bearer t"})
    get(fault.base_url, "/a", {"Range": "bytes=8-15"}, conn=conn)
    get(fault.base_url, "/a")

    first, second, third = fault.requests_for("/a")
    assert (first.target, first.header("RANGE"), first.header("authorization")) == \
        ("/a?x=1", "bytes=0-7", "Bearer t")
    assert second.header("authorization") is None
    assert (first.connection, first.index) == (second.connection, 1) and second.index == 2
    assert third.connection != first.connection


def test_fault_reset_breaks_the_body(fault):
    fault.route("/r", fs.reset_mid_body(DATA, 100))
    with pytest.raises((http.client.IncompleteRead, ConnectionResetError)):
        get(fault.base_url, "/r", {"Range": "bytes=0-4999"})


def test_fault_stall_sends_the_head_and_then_nothing(fault):
    fault.route("/s", fs.stall(60, DATA))
    conn = http.client.HTTPConnection("127.0.0.1", fault.port, timeout=0.5)
    conn.request("GET", "/s", headers={"Range": "bytes=0-99"})
    response = conn.getresponse()
    assert (response.status, response.getheader("Content-Length")) == (206, "100")
    with pytest.raises(TimeoutError):
        response.read()


def test_fault_server_over_tls(fault_tls, test_ca):
    fault_tls.route("/f", fs.serve(DATA))
    assert fault_tls.base_url.startswith("https://")
    response, body, _ = get(fault_tls.base_url, "/f", {"Range": "bytes=0-7"}, test_ca.client_context())
    assert (response.status, body) == (206, DATA[:8])
