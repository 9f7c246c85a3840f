"""The demo: a generated multi-file model served by a local hub over HTTPS, streamed
through libtavro into the device stand-in, checked tensor by tensor, then freed."""
from __future__ import annotations

import ctypes
import os
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests")]

import tavro  # noqa: E402
from fixtures import models, servers  # noqa: E402

MiB = 1 << 20


def main() -> int:
    build = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build"))
    with tempfile.TemporaryDirectory(prefix="tavro-demo-") as scratch:
        scratch = Path(scratch)
        paths = models.write_model(scratch / "model", [160 * MiB, 120 * MiB, 72 * MiB + 12345], seed=1)
        expected = models.expected_tensors(paths)
        ca = servers.make_ca(scratch / "ca")
        with servers.HubServer(scratch / "hub", ca) as hub:
            hub.add_model("demo/tavro-model", paths, redirect=302)
            os.environ.update(HF_ENDPOINT=hub.base_url, SSL_CERT_FILE=str(ca.ca_file),
                              TAVRO_VRAM_LOG=str(scratch / "vram_allocs.csv"))
            os.chdir(scratch)
            device = ctypes.CDLL(str(build / "sim" / "libcudart.so.12"))
            lib = tavro.Library(build / "lib" / "libtavro.so")
            print(f"demo: streaming {len(paths)} files, {sum(p.stat().st_size for p in paths) / MiB:.0f} MiB, "
                  f"from {hub.base_url}/demo/tavro-model", flush=True)
            result = lib.stream("demo/tavro-model", chunk_size=8 * MiB, download_workers=16, gpu_workers=4)
            tavro.flush_c_stdio()
            if result.code != 0:
                print(f"demo: stream_model returned {result.code}")
                return 1
            rows = result.by_name()
            bad = [name for name, tensor in expected.items()
                   if name not in rows
                   or rows[name].dtype != tensor.dtype
                   or tuple(rows[name].shape) != tuple(tensor.shape)
                   or ctypes.string_at(rows[name].data_ptr, len(tensor.data)) != tensor.data]
            checked = sum(len(t.data) for t in expected.values())
            lib.free(result)
            tavro.flush_c_stdio()
            live = device.tavrosim_live_allocations()
            print(f"demo: check: {len(expected) - len(bad)} of {len(expected)} tensors "
                  f"({checked / MiB:.1f} MiB) match the files byte for byte; "
                  f"{len(rows)} rows returned; {live} device allocations left after free_model_memory")
            for name in bad:
                print(f"demo: MISMATCH {name}")
            return 0 if not bad and len(rows) == len(expected) and live == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
