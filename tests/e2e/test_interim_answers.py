"""Interim answers (1xx) before the final one are skipped for every kind of request: the
hub's API call, the probe, the header fetch and the chunks. Too many of them fail the
request that met them."""
from __future__ import annotations


import pytest
import tavro
from fixtures import fault_server, models

CHUNK = 64 * 1024
REPO = "interim/model"
SECOND = f"/{REPO}/resolve/main/second.safetensors"


def output(capfd) -> tuple[str, str]:
    tavro.flush_c_stdio()
    return capfd.readouterr()


def on_requests(kinds, heads):
    """The second file served well, with `heads` interim answers before the answers to the
    listed kinds of request ("probe", "header", "chunk")."""
    def make(data):
        good = fault_server.serve(data)
        slow = fault_server.interim_first(good, heads)

        def behaviour(req, conn):
            wanted = req.header("range") or ""
            kind = "probe" if wanted == "bytes=0-7" else "header" if wanted.startswith("bytes=8-") else "chunk"
            return (slow if kind in kinds else good)(req, conn)
        return behaviour
    return make


def interim_api(server, heads):
    """Interim answers before the hub's model answer too."""
    answer = fault_server.respond(200, [("Content-Type", "application/json")],
                                  fault_server.siblings(["good.safetensors", "second.safetensors"]))
    server.route(f"/api/models/{REPO}", fault_server.interim_first(answer, heads))


@pytest.mark.parametrize("where", ["api", "probe", "header", "chunk"])
def test_interim_answers_before_the_final_one_are_skipped(lib, capfd, two_file_hub, fault_tls, where):
    expected, second = two_file_hub(REPO, "second.safetensors", seed=3)(on_requests({where}, heads=2))
    if where == "api":
        interim_api(fault_tls, heads=2)
    result = lib.stream(REPO, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    _, err = output(capfd)
    try:
        assert result.code == 0, err[-2000:]
        expected.update(models.expected_tensors(second))
        models.assert_on_device(result, expected)
        assert err == ""
    finally:
        lib.free(result)


TOO_MANY = "More than 8 interim (1xx) answers before the final one"


@pytest.mark.parametrize("where, line", [
    ("api", "Exception while fetching model metadata: " + TOO_MANY),
    ("probe", "[File 2] Error during download: " + TOO_MANY),
    ("chunk", "Task 0 exception: " + TOO_MANY),
])
def test_too_many_interim_answers_fail_the_request(lib, capfd, two_file_hub, fault_tls, where, line):
    two_file_hub(REPO, "second.safetensors", seed=3)(on_requests({where}, heads=9))
    if where == "api":
        interim_api(fault_tls, heads=9)
    result = lib.stream(REPO, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, err = output(capfd)
    try:
        assert result.code == 1 and not result.outputs_written
        assert line in err, err[-2000:]
        if where != "api":
            assert "[File 1] RAM Download Complete!" in out
    finally:
        lib.free(result)
