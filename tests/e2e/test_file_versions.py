"""A file pushed again under the same name while a call downloads it: every request after
the probe carries the probed version's precondition, and an answer of another version
(a 412, or other validators) fails that file with one line, the call with 1, while the
other file of the model still loads. A server that sends no validators is not judged."""
from __future__ import annotations

import re
from pathlib import Path

import pytest
import tavro
from fixtures import fault_server, models

CHUNK = 64 * 1024
REPO = "versions/model"
SECOND = f"/{REPO}/resolve/main/second.safetensors"
CHANGED = "[File 2] Error: the file changed on the server during the download "
MONDAY = "Mon, 01 Jan 2024 10:00:00 GMT"
TUESDAY = "Tue, 02 Jan 2024 10:00:00 GMT"

STRONG = ([("ETag", '"v1"')], [("ETag", '"v2"')])
WEAK = ([("ETag", 'W/"v1"')], [("ETag", 'W/"v2"')])
WEAK_DATED = ([("ETag", 'W/"v1"'), ("Last-Modified", MONDAY)], [("ETag", 'W/"v2"'), ("Last-Modified", TUESDAY)])
DATED = ([("Last-Modified", MONDAY)], [("Last-Modified", TUESDAY)])
NONE = ((), ())

# Requests of the second file: the probe, the header, then its three chunks on two workers.
CHUNKS = 3
AFTER_PROBE, AFTER_FIRST_CHUNK, AFTER_SECOND_CHUNK = 1, 3, 4


def pushed_again(data: bytes) -> bytes:
    """The same file name and size, the same header, other tensor bytes."""
    data_start = 8 + int.from_bytes(data[:8], "little")
    return data[:data_start] + bytes(b ^ 0x5A for b in data[data_start:])


def run(lib, capfd):
    result = lib.stream(REPO, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    tavro.flush_c_stdio()
    out, err = capfd.readouterr()
    return result, out, err


def assert_first_file_loaded(out, err, expected):
    assert "[File 1] RAM Download Complete!" in out and "[File 1] Warning" not in err
    good = next(iter(expected.values())).file
    assert Path("cache/model-00001.safetensors").read_bytes() == good.read_bytes()


@pytest.mark.parametrize("validators, honour, after, reason", [
    # A server that ignores the precondition: the answer's validators tell.
    (STRONG, False, AFTER_PROBE, '(ETag "v1" then "v2")'),
    (STRONG, False, AFTER_SECOND_CHUNK, '(ETag "v1" then "v2")'),
    (STRONG, False, AFTER_FIRST_CHUNK, '(ETag "v1" then "v2")'),
    (WEAK, False, AFTER_SECOND_CHUNK, '(ETag W/"v1" then W/"v2")'),
    (DATED, False, AFTER_PROBE, f"(Last-Modified '{MONDAY}' then '{TUESDAY}')"),
    (DATED, False, AFTER_SECOND_CHUNK, f"(Last-Modified '{MONDAY}' then '{TUESDAY}')"),
    # A server that honours it answers 412.
    (STRONG, True, AFTER_PROBE, '(the server answered 412 Precondition Failed to If-Match "v1")'),
    (STRONG, True, AFTER_SECOND_CHUNK, '(the server answered 412 Precondition Failed to If-Match "v1")'),
    (WEAK_DATED, True, AFTER_SECOND_CHUNK,
     f"(the server answered 412 Precondition Failed to If-Unmodified-Since '{MONDAY}')"),
    (DATED, True, AFTER_PROBE, f"(the server answered 412 Precondition Failed to If-Unmodified-Since '{MONDAY}')"),
    # Without validators nothing tells the versions apart: the call is not judged.
    (NONE, False, AFTER_PROBE, None),
    (NONE, False, AFTER_SECOND_CHUNK, None),
], ids=["strong ETag, after the probe", "strong ETag, after the second chunk", "strong ETag, after the first chunk",
         "weak ETag, after the second chunk",
        "Last-Modified, after the probe", "Last-Modified, after the second chunk",
        "412 to If-Match, after the probe", "412 to If-Match, after the second chunk",
        "412 to If-Unmodified-Since beside a weak ETag", "412 to If-Unmodified-Since, after the probe",
        "no validators, after the probe", "no validators, after the second chunk"])
def test_a_file_replaced_during_the_call_fails_alone(lib, capfd, two_file_hub, fault_tls, validators, honour, after,
                                                     reason):
    expected, _ = two_file_hub(REPO, "second.safetensors", seed=13)(
        lambda d: fault_server.replaced(d, pushed_again(d), after, validators, honour=honour))
    result, out, err = run(lib, capfd)
    try:
        requests = fault_tls.requests_for(SECOND)
        if reason is None:
            assert result.code == 0, err[-3000:]
            assert "changed" not in err and "Warning" not in err
            assert not any(r.header("if-match") or r.header("if-unmodified-since") for r in requests)
            return
        assert result.code == 1 and not result.outputs_written, err[-3000:]
        assert err.count(CHANGED) == 1, err[-3000:]
        assert CHANGED + reason + "\n" in err
        assert_first_file_loaded(out, err, expected)
        if after == AFTER_PROBE:
            # Found at the header: no consumer heard of the file, no chunk was asked for.
            assert "[File 2] Parsed JSON Header successfully." not in out
            assert "[GPULoader] File 2:" not in out
            assert len(requests) == 2
        else:
            # Each chunk of the new version says so itself; the file says it once.
            failed = 2 + CHUNKS - after
            lines = re.findall(r"^.*\[File 2 \| Task \d+\] error: (.*)$", err, re.M)
            assert lines == ["the file changed on the server during the download " + reason] * failed, err[-3000:]
            assert f"[File 2] Warning: only {CHUNKS - failed} / {CHUNKS} chunks completed successfully." in err
            assert len(requests) == 2 + CHUNKS
    finally:
        lib.free(result if result.code == 0 else None)


@pytest.mark.parametrize("validators, sent", [
    (STRONG, ("if-match", '"v1"')),
    (WEAK_DATED, ("if-unmodified-since", MONDAY)),
    (DATED, ("if-unmodified-since", MONDAY)),
    (WEAK, None),
], ids=["strong ETag", "weak ETag and Last-Modified", "Last-Modified", "weak ETag alone"])
@pytest.mark.parametrize("redirected", [False, True], ids=["hub", "redirected"])
def test_an_unchanged_file_loads_and_every_later_request_carries_the_precondition(
        lib, capfd, two_file_hub, fault_tls, validators, sent, redirected):
    cdn = "/cdn/second.safetensors"

    def publish(data):
        same = fault_server.replaced(data, data, 1 << 30, validators, honour=True)
        if not redirected:
            return same
        fault_tls.route(cdn, same)
        # The redirect's own validators are not the file's.
        return fault_server.respond(302, [("Location", fault_tls.url(cdn)), ("ETag", '"redirect"')])

    expected, second = two_file_hub(REPO, "second.safetensors", seed=17)(publish)
    result, out, err = run(lib, capfd)
    try:
        assert result.code == 0, err[-3000:]
        expected.update(models.expected_tensors(second))
        models.assert_on_device(result, expected)
        requests = fault_tls.requests_for(cdn if redirected else SECOND)
        assert len(requests) == 2 + CHUNKS  # the probe, the header, the chunks
        probe, *later = requests
        assert probe.header("if-match") is None and probe.header("if-unmodified-since") is None
        for request in later:
            conditions = {name: request.header(name) for name in ("if-match", "if-unmodified-since")
                          if request.header(name) is not None}
            assert conditions == (dict([sent]) if sent else {}), request.header("range")
    finally:
        lib.free(result if result.code == 0 else None)
