"""Fixtures of the install tests: the package installed with pip from the checkout into a
fresh virtual environment, the manylinux wheel that scripts/wheel.sh builds and repairs
(installed into another one, with the [cuda] extra), a local hub and the device stand-in.

    TAVRO_BUILD_DIR=<build> python3 -m pytest tests/install

<build> (default build-test) gives the device stand-in, <build>/sim/libcudart.so.12, which
the host script preloads by path, and the library that the checkout's own module is
checked against. The pip builds share the checkout's build-wheel/: the install compiles,
the wheel build after it must compile nothing. Every child process gets an environment
without LD_PRELOAD, LD_LIBRARY_PATH, PYTHONPATH and TAVRO_LIB: what it finds, it found by
itself.
"""
from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "python"), str(REPO / "tests")]

from fixtures import models  # noqa: E402
from fixtures.hub_fixtures import hub, test_ca  # noqa: E402,F401  (fixtures)

BUILD_WHEEL = REPO / "build-wheel"
HOST = Path(__file__).with_name("host.py")
# A compile on two cores takes minutes.
PIP_TIMEOUT = 1800
REMOVED_ENV = ("LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME", "TAVRO_LIB",
               "HF_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN")


def clean_env(**extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in REMOVED_ENV}
    return env | extra


def run(command, *, cwd, timeout, env=None) -> subprocess.CompletedProcess:
    """Runs a command to its end; a failure fails the test with its output."""
    done = subprocess.run([str(c) for c in command], cwd=cwd, env=env or clean_env(),
                          capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} exited {done.returncode}:\n"
                    f"{done.stdout[-4000:]}\n{done.stderr[-4000:]}")
    return done


@dataclass
class HostRun:
    report: dict
    out: str
    err: str


@dataclass
class Venv:
    path: Path

    @property
    def python(self) -> Path:
        return self.path / "bin" / "python"

    @property
    def site_packages(self) -> Path:
        return Path(run([self.python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                        cwd=self.path, timeout=60).stdout.strip())

    @classmethod
    def create(cls, path: Path) -> "Venv":
        run([sys.executable, "-m", "venv", path], cwd=path.parent, timeout=300)
        return cls(path)

    def pip_install(self, *args) -> str:
        """pip install from the venv's own directory, outside the checkout."""
        return run([self.python, "-m", "pip", "install", "--disable-pip-version-check", *args],
                   cwd=self.path, timeout=PIP_TIMEOUT).stdout

    def host(self, workdir: Path, *, preload: Path | None = None, model: str | None = None,
             sizes: dict[str, int] | None = None, env: dict[str, str] | None = None) -> HostRun:
        """host.py with the venv's Python, run from `workdir`."""
        request, report = workdir / "request.json", workdir / "report.json"
        request.write_text(json.dumps({"preload": str(preload) if preload else None,
                                       "model": model, "sizes": sizes or {}}))
        done = run([self.python, "-I", HOST, request, report], cwd=workdir, timeout=300,
                   env=clean_env(**(env or {})))
        return HostRun(json.loads(report.read_text()), done.stdout, done.stderr)


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return Path(os.environ.get("TAVRO_BUILD_DIR", REPO / "build-test")).resolve()


@pytest.fixture(scope="session")
def stand_in(build_dir) -> Path:
    path = build_dir / "sim" / "libcudart.so.12"
    if not path.exists():
        pytest.fail(f"device stand-in not built: {path}")
    return path




@pytest.fixture
def hub_env(hub, test_ca, tmp_path) -> dict[str, str]:
    """What a host streaming from the test hub needs in its environment."""
    return {"HF_ENDPOINT": hub.base_url, "SSL_CERT_FILE": str(test_ca.ca_file),
            "TAVRO_VRAM_LOG": str(tmp_path / "allocs.csv")}


@pytest.fixture(scope="session")
def checkout_venv(tmp_path_factory) -> Venv:
    """pip install <checkout>, the first build in build-wheel/."""
    venv = Venv.create(tmp_path_factory.mktemp("checkout") / "venv")
    venv.pip_install(REPO, "-C", f"build-dir={BUILD_WHEEL}")
    return venv


def object_times() -> dict[Path, int]:
    return {path: path.stat().st_mtime_ns for path in BUILD_WHEEL.rglob("*.o")}


@dataclass
class WheelBuild:
    wheel: Path
    recompiled: list[Path]
    log: str


@pytest.fixture(scope="session")
def wheel_build(checkout_venv) -> WheelBuild:
    """scripts/wheel.sh, after the pip install of checkout_venv: the repaired wheel, and
    the objects that it compiled again (none should be)."""
    before = object_times()
    done = run(["bash", REPO / "scripts" / "wheel.sh"], cwd=REPO, timeout=PIP_TIMEOUT)
    after = object_times()
    wheels = list((REPO / "dist").glob("libtavro-*.whl"))
    assert len(wheels) == 1, wheels
    recompiled = sorted(path for path, time in after.items() if before.get(path) != time)
    return WheelBuild(wheels[0], recompiled, done.stdout + done.stderr)


@pytest.fixture(scope="session")
def wheel_venv(wheel_build, tmp_path_factory) -> Venv:
    """The repaired wheel with the [cuda] extra (the nvidia-cuda-runtime-cu12 wheel)."""
    venv = Venv.create(tmp_path_factory.mktemp("wheel") / "venv")
    venv.pip_install(f"{wheel_build.wheel}[cuda]")
    return venv


@pytest.fixture
def published_model(hub, tmp_path, request) -> tuple[str, dict[str, models.ExpectedTensor]]:
    """A two-file model on the hub under a repository id of the test's own."""
    repo_id = "tavro-install/" + re.sub(r"[^A-Za-z0-9._-]+", "-", request.node.name).strip("-")
    paths = models.write_model(tmp_path / "model", [5 * 65536 + 1234, 3000])
    hub.add_model(repo_id, paths)
    return repo_id, models.expected_tensors(paths)
