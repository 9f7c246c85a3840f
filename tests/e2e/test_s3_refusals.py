"""S3's refusals through the host: moto behind a front that checks presigned requests as
S3 does and answers S3's own error documents. The line naming the status carries S3's
code and message, nothing else of the document, and the call fails without rows."""
from __future__ import annotations

import re
import xml.etree.ElementTree as ET

import pytest
from fixtures import models, s3_front
from test_s3 import ACCESS_KEY, CHUNK, SECRET_KEY, bucket, moto, moto_front, output, s3_env  # noqa: F401

TOKEN = "FwoGZXIvYXdzEBYaDLive/session+token=="
OLD_TOKEN = "FwoGZXIvYXdzEAkaDOld/session+token=="
PREFIX = "models/llama/model-a"  # one file: three chunks of CHUNK


@pytest.fixture
def front(moto, s3_env, fault):
    """Temporary credentials the front knows, presigning every request, and the front as
    the S3 endpoint."""
    endpoint, _ = moto
    s3_env.setenv("AWS_ENDPOINT_URL", fault.base_url)
    s3_env.setenv("AWS_ACCESS_KEY_ID", ACCESS_KEY)
    s3_env.setenv("AWS_SECRET_ACCESS_KEY", SECRET_KEY)
    s3_env.setenv("AWS_SESSION_TOKEN", TOKEN)
    verifying = s3_front.S3Front(moto_front(endpoint), keys={ACCESS_KEY: SECRET_KEY}, expired_tokens={OLD_TOKEN})
    fault.route_default(verifying)
    return verifying


def test_good_credentials_pass_the_front(lib, bucket, front, capfd):
    name, paths = bucket
    result = lib.stream(f"s3://{name}/{PREFIX}", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    _, err = output(capfd)
    try:
        assert result.code == 0, err[-3000:]
        models.assert_on_device(result, models.expected_tensors(paths[0]))
        assert front.refused == []
    finally:
        lib.free(result if result.code == 0 else None)


SKEWED = "RequestTimeTooSkewed: The difference between the request time and the current time is too large."
EXPIRED_URL = "AccessDenied: Request has expired"


def lines_for(where: str, said: str) -> tuple[list[str], list[str]]:
    """(stdout lines, stderr lines) naming a refusal of the `where` request."""
    if where == "listing":
        return [], [f"Failed to fetch S3 ListObjectsV2. Status code: 403 ({said})",
                    f"Exception while fetching S3 objects: S3 API error: Forbidden ({said})",
                    f"Failed to resolve URL: S3 API error: Forbidden ({said})"]
    if where == "probe":
        return ([f"[File 1] response status code: 403 ({said})"],
                [f"[File 1] Error during download: Failed to fetch info: Forbidden ({said})"])
    if where == "header":
        return [], [f"[File 1] Error during download: Failed to fetch JSON header: 403 Forbidden ({said})"]
    return [], [f"[File 1 | Task 2] failed with status 403 ({said})",
                "[File 1] Warning: only 2 / 3 chunks completed successfully."]


# The host's clock 20 minutes fast dates each URL ahead of S3's; a clock two hours on
# finds the URLs, signed for an hour at the listing, expired.
@pytest.mark.parametrize("env, clock, where, said", [
    ({}, (-1200, "listing", 1), "listing", SKEWED),
    ({}, (-1200, "probe", 1), "probe", SKEWED),
    ({"AWS_SESSION_TOKEN": OLD_TOKEN}, None, "listing", "ExpiredToken: The provided token has expired."),
    ({"AWS_ACCESS_KEY_ID": "AKIDUNKNOWNTAVRO"}, None, "listing",
     "InvalidAccessKeyId: The AWS Access Key Id you provided does not exist in our records."),
    ({"AWS_SECRET_ACCESS_KEY": "not-the-secret-s3-knows"}, None, "listing",
     "SignatureDoesNotMatch: The request signature we calculated does not match the signature you provided. "
     "Check your key and signing method."),
    ({}, (7200, "header", 1), "header", EXPIRED_URL),
    ({}, (7200, "chunk", 3), "chunk", EXPIRED_URL),
], ids=["skewed clock at the listing", "skewed clock at the objects", "expired session token",
        "unknown access key", "wrong secret", "URL expired at the header", "URL expired after two chunks"])
def test_a_refusal_names_s3s_code_and_message(lib, bucket, front, s3_env, capfd, env, clock, where, said):
    name, _ = bucket
    for variable, value in env.items():
        s3_env.setenv(variable, value)
    if clock:
        offset, at, nth = clock
        front.move_clock(offset, at=at, nth=nth)
    result = lib.stream(f"s3://{name}/{PREFIX}", chunk_size=CHUNK, download_workers=1, gpu_workers=1)
    out, err = output(capfd)
    try:
        assert result.code == 1 and not result.outputs_written
        # Refused once, at the request the case aims at; for an object request, the listing passed.
        assert [kind for kind, _ in front.refused] == [where]
        assert (where != "listing") == ("Resolved S3 URL to 1 file(s)" in out)
        out_lines, err_lines = lines_for(where, said)
        for line in out_lines:
            assert re.search("^" + re.escape(line) + "$", out, re.M), out[-3000:]
        for line in err_lines:
            assert re.search(r"^\[[^]]* ERR\] " + re.escape(line) + "$", err, re.M), err[-3000:]
        # Nothing else of the document: not its other elements (the request echoed back,
        # a key id, a token, times, request ids), nor the credentials. Short numbers such
        # as the skew allowed could turn up in any line.
        (_, document), = front.refused
        for element in ET.fromstring(document):
            if element.tag not in ("Code", "Message") and len(element.text) >= 16:
                assert element.text not in out + err, element.tag
        for secret in ("StringToSign", "SignatureProvided", "CanonicalRequest",
                       ACCESS_KEY, SECRET_KEY, TOKEN, OLD_TOKEN, *env.values()):
            assert secret not in out + err
    finally:
        lib.free(result if result.code == 0 else None)
