"""The package as its users get it: pip install from the checkout, and the repaired
manylinux wheel; each in a fresh virtual environment, used by a host outside the checkout."""
from __future__ import annotations

import email.parser
import json
import re
import subprocess
import zipfile
from pathlib import Path

import pytest
import tavro

from conftest import BUILD_WHEEL, run

RUNTIME = "libcudart.so.12"
# glibc's dynamic loader: wherever glibc is, and outside auditwheel's lists for that reason.
DYNAMIC_LOADER = "ld-linux-x86-64.so.2"


@pytest.mark.parametrize("installed", ["checkout_venv", "wheel_venv"])
def test_the_installed_package_streams_a_model_with_its_own_library(
        installed, request, stand_in, published_model, hub_env, tmp_path):
    venv = request.getfixturevalue(installed)
    repo_id, expected = published_model
    run = venv.host(tmp_path, preload=stand_in, model=repo_id, env=hub_env,
                    sizes={name: len(t.data) for name, t in expected.items()})
    report = run.report
    package = Path(report["module"]).parent
    assert package.is_relative_to(venv.path), report["module"]
    assert report["library"] == str(package / "libtavro.so")
    assert report["version"] == tavro.__version__
    # The preloaded stand-in met the library's need: no other runtime came in, not even
    # the nvidia wheel's that the wheel venv holds.
    assert report["runtimes"] == [str(stand_in.resolve())]
    assert report["code"] == 0, run.out[-2000:] + run.err[-2000:]
    rows = report["tensors"]
    assert set(rows) == set(expected)
    for name, tensor in expected.items():
        assert (rows[name]["dtype"], tuple(rows[name]["shape"])) == (tensor.dtype, tensor.shape), name
        assert bytes.fromhex(rows[name]["data"]) == tensor.data, name
    # The package holds one real library file and never the device stand-in.
    files = {p.name for p in package.iterdir() if p.name != "__pycache__"}
    assert not any(p.is_symlink() for p in package.iterdir())
    assert [f for f in files if ".so" in f] == ["libtavro.so"]


def test_the_nvidia_wheels_runtime_is_found_by_itself(wheel_venv, published_model, hub_env, tmp_path):
    if Path("/dev/nvidiactl").exists():
        pytest.skip("this machine has an NVIDIA device: the call would not fail")
    repo_id, expected = published_model
    run = wheel_venv.host(tmp_path, model=repo_id, env=hub_env,
                          sizes={name: len(t.data) for name, t in expected.items()})
    assert "error" not in run.report, run.report["error"]
    wheel_runtime = wheel_venv.site_packages / "nvidia" / "cuda_runtime" / "lib" / RUNTIME
    assert run.report["runtimes"] == [str(wheel_runtime)]
    # No GPU here: the real runtime fails device selection, and the call with it.
    assert run.report["code"] == 2, run.out[-2000:] + run.err[-2000:]
    failure = re.search(r"\[CUDA Error\] cudaSetDevice: (.+) \(Code (\d+)\)$", run.err, re.M)
    assert failure and failure[2] != "0", run.err[-2000:]
    assert "[Native API] FATAL Error (Memory/Sync): CUDA Error: cudaSetDevice failed" in run.out


def test_without_a_runtime_the_error_names_it_and_both_ways_to_get_one(checkout_venv, tmp_path):
    run = checkout_venv.host(tmp_path)
    if "error" not in run.report:
        pytest.skip(f"this machine has a CUDA 12 runtime: {run.report['runtimes']}")
    error = run.report["error"]
    assert RUNTIME in error and "CUDA 12" in error and "pip install nvidia-cuda-runtime-cu12" in error, error
    assert "cannot open shared object file" not in error
    assert run.report["runtimes"] == []


def test_the_wheel_build_after_the_install_compiles_nothing(wheel_build):
    assert f"Build files have been written to: {BUILD_WHEEL}" in wheel_build.log
    # Ninja's and make's line for a compile: "[3/31] Building CXX object ...".
    assert re.findall(r"^.*\] Building .*$", wheel_build.log, re.M) == []
    assert wheel_build.recompiled == []


def manylinux_allowed(tag: str) -> set[str]:
    """The libraries auditwheel's policy for `tag` takes to be on every such Linux."""
    tools_python = BUILD_WHEEL / "tools" / "bin" / "python"
    where = run([tools_python, "-c", "import auditwheel, os; print(os.path.dirname(auditwheel.__file__))"],
                cwd=BUILD_WHEEL, timeout=60).stdout.strip()
    policies = json.loads(Path(where, "policy", "manylinux-policy.json").read_text())
    name = tag.removesuffix("_x86_64")
    (policy,) = [p for p in policies if name == p["name"] or name in p["aliases"]]
    return set(policy["lib_whitelist"])


def needed(path: Path) -> list[str]:
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)


def test_the_repaired_wheel_needs_only_what_every_linux_has(wheel_build, tmp_path):
    shown = json.loads(run([BUILD_WHEEL / "tools" / "bin" / "auditwheel", "show", "--json", wheel_build.wheel],
                           cwd=tmp_path, timeout=120).stdout)
    # The tag its symbol versions allow, which the repair gave the wheel; the runtime is
    # the one library it needs from outside.
    tag = shown["sym_tag"]
    assert re.fullmatch(r"manylinux_2_\d+_x86_64", tag) and tag in wheel_build.wheel.name, shown
    assert set(shown["external_libs"]) == {RUNTIME}, shown["external_libs"]
    with zipfile.ZipFile(wheel_build.wheel) as wheel:
        wheel.extractall(tmp_path / "wheel")
        metadata = email.parser.Parser().parsestr(wheel.read(
            next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA"))).decode())
    objects = [p for p in (tmp_path / "wheel").rglob("*") if re.search(r"\.so(\.|$)", p.name)]
    inside = {p.name for p in objects}
    assert "libtavro.so" in inside and not any(name.startswith("libcudart") for name in inside), inside
    allowed = manylinux_allowed(tag) | inside | {RUNTIME, DYNAMIC_LOADER}
    for path in objects:
        assert set(needed(path)) <= allowed, (path.name, set(needed(path)) - allowed)
    assert RUNTIME in needed(tmp_path / "wheel" / "tavro" / "libtavro.so")
    # One version, the project's: the metadata's, the installed module's, the checkout's.
    assert metadata["Version"] == tavro.__version__
    assert metadata["Requires-Python"] == ">=3.11"
    assert 'nvidia-cuda-runtime-cu12; extra == "cuda"' in metadata.get_all("Requires-Dist")
    assert metadata["License"] is None and metadata["Summary"]
