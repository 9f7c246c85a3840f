"""An https hub whose certificate fails verification: the call fails before any request,
and its line says why, in OpenSSL's words."""
from __future__ import annotations

from datetime import datetime, timedelta, timezone

import pytest
import tavro
from fixtures import fault_server, servers

NOW = datetime.now(timezone.utc)

# case: (reason in the line, how the hub's certificate is made)
CASES = {
    "expired": ("certificate has expired",
                lambda ca, d: servers.make_certificate(ca, d, valid_from=NOW - timedelta(days=3),
                                                       valid_until=NOW - timedelta(days=1))),
    "not yet valid": ("certificate is not yet valid",
                      lambda ca, d: servers.make_certificate(ca, d, valid_from=NOW + timedelta(days=1),
                                                             valid_until=NOW + timedelta(days=2))),
    # Names are checked one way for a host name and another for an IP address.
    "another host name": ("hostname mismatch",
                          lambda ca, d: servers.make_certificate(ca, d, names="DNS:elsewhere.example,IP:127.0.0.1")),
    "another IP address": ("IP address mismatch",
                           lambda ca, d: servers.make_certificate(ca, d, names="DNS:localhost,IP:127.0.0.2")),
    # A CA of its own, which the session does not trust.
    "untrusted issuer": ("unable to get local issuer certificate", lambda ca, d: servers.make_ca(d)),
}


@pytest.mark.parametrize("case", CASES)
def test_a_certificate_that_fails_verification_is_named_in_the_line(lib, test_ca, capfd, tmp_path, monkeypatch,
                                                                      case):
    reason, make = CASES[case]
    certificate = make(test_ca, tmp_path / "certificate")
    with fault_server.FaultServer(tls_context=certificate.server_context()) as server:
        server.route("/api/models/verify/model", fault_server.respond(200, body=b'{"siblings": []}'))
        host = "localhost" if case == "another host name" else "127.0.0.1"
        monkeypatch.setenv("HF_ENDPOINT", f"https://{host}:{server.port}")
        result = lib.stream("verify/model", chunk_size=65536, download_workers=2, gpu_workers=1)
        tavro.flush_c_stdio()
        err = capfd.readouterr().err
        assert result.code == 1
        assert server.requests == []
    lib.free()
    lines = [line for line in err.splitlines() if "certificate verify failed" in line]
    assert lines, err
    others = [other for other, _ in CASES.values() if other != reason]
    for line in lines:
        assert f"{reason} (server {host})" in line
        assert not any(other in line for other in others), line
