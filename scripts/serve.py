"""Serves the .safetensors files of a folder so that the library can stream them: as a
local hub (nginx over HTTPS with a throw-away CA), or with --s3 from a local S3 (the moto
server, throw-away credentials). Prints on standard output what a host needs, as lines
to paste into another shell, then runs until SIGINT or SIGTERM; logs go to standard error.

    scripts/serve.sh [--s3] DIR

Uses the library and the stand-in of build/ ($TAVRO_BUILD_DIR), building them first when
either is missing."""
from __future__ import annotations

import argparse
import contextlib
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import servers  # noqa: E402

OWNER = "local"
BUCKET = "tavro-local"
REGION = "us-east-1"
SETUP = "scripts/setup.sh installs it (as root)"
MiB = 1 << 20


class Refusal(Exception):
    """A reason not to start, for one line on standard error."""


def log(text: str) -> None:
    print(f"serve: {text}", file=sys.stderr, flush=True)


def shown(path: Path) -> str:
    """A path as a log line shows it: escaped (Python's repr) when it holds a line break or
    another character that is not printable, so that every message stays one line."""
    text = str(path)
    return text if text.isprintable() else repr(text)


def model_files(directory: Path) -> list[Path]:
    """DIR's own .safetensors files (links followed), by name."""
    if not directory.exists():
        raise Refusal(f"{shown(directory)}: no such directory")
    if not directory.is_dir():
        raise Refusal(f"{shown(directory)}: not a directory")
    try:
        files = sorted(p for p in directory.iterdir() if p.name.endswith(".safetensors") and p.is_file())
    except OSError as error:
        raise Refusal(f"{shown(directory)}: {error.strerror}") from error
    if not files:
        raise Refusal(f"{shown(directory)}: holds no .safetensors file")
    return files


def model_name(directory: Path) -> str:
    """A repository name from the folder's name: runs of other characters than letters,
    digits, ".", "_" and "-" become one "-"."""
    name = re.sub(r"[^A-Za-z0-9._-]+", "-", directory.resolve().name).strip("-.")
    return name or "model"


def missing_tools(s3: bool) -> list[str]:
    if s3:
        why = servers.moto_missing()
        return [f"the moto server cannot run: {why}; the pip package moto[server] is missing; {SETUP}"] if why else []
    missing = []
    if not Path(servers.NGINX).is_file():
        missing.append(f"nginx is not installed: the Debian package nginx-light is missing; {SETUP}")
    if shutil.which("openssl") is None:
        missing.append(f"openssl is not installed: the Debian package openssl is missing; {SETUP}")
    return missing


def ensure_built(build: Path) -> None:
    """The library and the stand-in, built as the demo builds them, when either is missing."""
    if (build / "lib" / "libtavro.so").is_file() and (build / "sim" / "libcudart.so.12").is_file():
        return
    log(f"building the library and the device stand-in in {shown(build)}")
    command = ["bash", str(ROOT / "scripts" / "build.sh"), str(build), "-DCMAKE_BUILD_TYPE=Release",
               "-DTAVRO_TESTS=OFF", "-DTAVRO_TEST_HOOKS=OFF", "--target", "tavro", "--target", "cudart_sim"]
    if subprocess.run(command, stdin=subprocess.DEVNULL, stdout=sys.stderr).returncode != 0:
        raise Refusal(f"building {shown(build)} failed; scripts/setup.sh installs what building needs (as root)")


def serve_hub(stack: contextlib.ExitStack, scratch: Path, files: list[Path], name: str):
    """(the server, the variables a host needs, the model id)"""
    ca = servers.make_ca(scratch / "ca")
    hub = stack.enter_context(servers.HubServer(scratch / "hub", ca))
    repo = f"{OWNER}/{name}"
    hub.add_model(repo, files)
    log(f"hub at {hub.base_url}, serving {repo}")
    return hub, {"HF_ENDPOINT": hub.base_url, "SSL_CERT_FILE": str(ca.ca_file)}, repo


def serve_s3(stack: contextlib.ExitStack, files: list[Path], name: str):
    """(the server, the variables a host needs, the model reference)"""
    # Throw-away keys: moto takes any, and the library signs its URLs once both are set.
    access_key, secret_key = "AKIA" + secrets.token_hex(8).upper(), secrets.token_urlsafe(30)
    moto = stack.enter_context(servers.MotoServer())
    client = moto.client(access_key, secret_key, REGION)
    client.create_bucket(Bucket=BUCKET)
    for path in files:
        with path.open("rb") as body:
            client.put_object(Bucket=BUCKET, Key=f"{name}/{path.name}", Body=body)
    log(f"S3 at {moto.endpoint}, serving s3://{BUCKET}/{name}/")
    exports = {"AWS_ENDPOINT_URL": moto.endpoint, "AWS_ACCESS_KEY_ID": access_key,
               "AWS_SECRET_ACCESS_KEY": secret_key, "AWS_REGION": REGION}
    return moto, exports, f"s3://{BUCKET}/{name}/"


def print_for_host(exports: dict[str, str], model: str) -> None:
    for variable, value in exports.items():
        print(f"export {variable}={shlex.quote(value)}")
    print(f"model: {model}", flush=True)


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt


def serve(args: argparse.Namespace, stack: contextlib.ExitStack) -> int:
    directory = Path(args.dir)
    files = model_files(directory)
    missing = missing_tools(args.s3)
    for line in missing:
        log(line)
    if missing:
        return 1
    build = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build")).resolve()
    ensure_built(build)
    scratch = Path(stack.enter_context(tempfile.TemporaryDirectory(prefix="tavro-serve-")))
    name = model_name(directory)
    server, exports, model = serve_s3(stack, files, name) if args.s3 else serve_hub(stack, scratch, files, name)
    exports["LD_LIBRARY_PATH"] = str(build / "sim")
    size = sum(p.stat().st_size for p in files)
    log(f"{len(files)} file{'s' if len(files) > 1 else ''}, {size / MiB:.1f} MiB, from {shown(directory.resolve())}; Ctrl-C ends it")
    print_for_host(exports, model)
    while server.running():
        time.sleep(0.2)
    log("the server ended on its own")
    return 1


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="scripts/serve.sh", description=__doc__.split("\n\n")[0])
    parser.add_argument("--s3", action="store_true", help="serve from a local S3 bucket instead of a hub")
    parser.add_argument("dir", metavar="DIR", help="the folder whose .safetensors files are served")
    args = parser.parse_args(argv)
    # Also where SIGINT came ignored (started in the background by a script).
    signal.signal(signal.SIGINT, stop_on_signal)
    signal.signal(signal.SIGTERM, stop_on_signal)
    with contextlib.ExitStack() as stack:
        try:
            return serve(args, stack)
        except Refusal as refusal:
            log(str(refusal))
            return 1
        except KeyboardInterrupt:
            log("stopping")
            return 0
        finally:
            # The servers stop and the scratch directory goes as the stack unwinds; a
            # second Ctrl-C must not cut that short.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
