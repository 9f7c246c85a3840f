"""A C program as the library's host (tests/c_host/stream_host.c), built against the
installed library twice: through the CMake package (find_package(tavro), tavro::tavro) and
through pkg-config (tavro.pc). Each binary streams a hub model through the device stand-in
and prints its table; every row must be an expected tensor with its dtype, shape and bytes.
The installed tree itself: a versioned SONAME, no RUNPATH, no run-time dependency beyond
the CUDA runtime and what every Linux has, no device stand-in.

Under the sanitized build the binaries run with the runtime the session preloads and check
for leaks at their exit; the compiler, CMake, pkg-config and readelf run with nothing
preloaded."""
from __future__ import annotations

import os
import re
import shlex
import subprocess
from pathlib import Path

import pytest

C_HOST = Path(__file__).resolve().parents[1] / "c_host"
CHUNK = 64 * 1024
# What the library may need at run time: the CUDA runtime, OpenSSL, zlib, the C++ runtime,
# the C library.
ALLOWED_NEEDED = {"libcudart.so.12", "libssl.so.3", "libcrypto.so.3", "libz.so.1", "libstdc++.so.6",
                  "libgcc_s.so.1", "libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"}
SANITIZER_NEEDED = re.compile(r"lib(asan|ubsan)\.so\.\d+$")


def tool_env(**extra: str) -> dict:
    """The session's environment for a build tool: the sanitizer runtime the sanitized
    session preloads stays out of it."""
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    env.update(extra)
    return env


def run_tool(command: list, **extra_env: str) -> str:
    run = subprocess.run([str(part) for part in command], env=tool_env(**extra_env), capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, f"{shlex.join(map(str, command))} failed:\n{run.stdout}{run.stderr}"
    return run.stdout


@pytest.fixture(scope="module")
def prefix(build_dir, tmp_path_factory) -> Path:
    """The test build, installed with cmake --install."""
    prefix = tmp_path_factory.mktemp("prefix")
    run_tool(["cmake", "--install", build_dir, "--prefix", prefix])
    return prefix


@pytest.fixture(scope="module")
def libdir(prefix) -> Path:
    (library,) = prefix.glob("**/libtavro.so")
    return library.parent


@pytest.fixture(scope="module")
def version(prefix) -> str:
    return re.search(r'#define TAVRO_VERSION "([^"]+)"', (prefix / "include/tavro/version.h").read_text())[1]


def linker_flags(build_dir: Path) -> list[str]:
    # libtavro.so needs libcudart.so.12: the stand-in's directory tells the linker where.
    return [f"-Wl,-rpath-link,{build_dir / 'sim'}"]


def build_with_cmake(build_dir: Path, prefix: Path, version: str, work: Path) -> Path:
    run_tool(["cmake", "-S", C_HOST, "-B", work, f"-DCMAKE_PREFIX_PATH={prefix}", f"-DTAVRO_WANTED={version}",
              f"-DCMAKE_EXE_LINKER_FLAGS={' '.join(linker_flags(build_dir))}"])
    run_tool(["cmake", "--build", work])
    return work / "stream_host"


def build_with_pkg_config(build_dir: Path, prefix: Path, version: str, work: Path) -> Path:
    (pc,) = prefix.glob("**/pkgconfig/tavro.pc")
    flags = run_tool(["pkg-config", "--cflags", "--libs", "tavro"], PKG_CONFIG_PATH=str(pc.parent))
    binary = work / "stream_host"
    run_tool([os.environ.get("CC", "cc"), "-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror",
              C_HOST / "stream_host.c", *shlex.split(flags), *linker_flags(build_dir), "-o", binary])
    return binary


@pytest.fixture(scope="module", params=[build_with_cmake, build_with_pkg_config], ids=["cmake", "pkg-config"])
def host(request, build_dir, prefix, version, tmp_path_factory) -> Path:
    return request.param(build_dir, prefix, version, tmp_path_factory.mktemp("host"))


def host_env(libdir: Path, build_dir: Path, vram_log: Path) -> dict:
    env = dict(os.environ, LD_LIBRARY_PATH=f"{libdir}:{build_dir / 'sim'}", TAVRO_VRAM_LOG=str(vram_log))
    # A C program holds no interpreter whose memory LeakSanitizer would have to wait for.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"].replace("leak_check_at_exit=0", "leak_check_at_exit=1")
    return env


def fnv1a64(data: bytes) -> str:
    digest = 0xCBF29CE484222325
    for byte in data:
        digest = ((digest ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{digest:016x}"


def test_c_host_streams_a_model_byte_for_byte(host, libdir, build_dir, make_model, tmp_path):
    # Several chunks per file, a short last chunk, a file below one chunk.
    model = make_model([3 * CHUNK + 100, 3000])
    vram_log = tmp_path / "vram.csv"
    run = subprocess.run([host, model.repo_id, str(CHUNK)], env=host_env(libdir, build_dir, vram_log),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    rows = {}
    for line in run.stdout.splitlines():
        if line.startswith("ROW\t"):
            _, name, dtype, shape, size, digest = line.split("\t")
            rows[name] = (dtype, shape, int(size), digest)
    assert rows == {name: (t.dtype, "x".join(map(str, t.shape)), len(t.data), fnv1a64(t.data))
                    for name, t in model.expected.items()}
    assert "[Native API] free_model_memory finished" in run.stdout
    # The installed library's tracker recorded each file's device region and its release.
    apis = [line.split(",")[1] for line in vram_log.read_text().splitlines()[1:]]
    assert sorted(apis) == ["cudaFree"] * 2 + ["cudaMalloc"] * 2


def test_installed_library(libdir, prefix, version, build_dir):
    major = version.split(".")[0]
    library = libdir / "libtavro.so"
    assert library.is_symlink() and (libdir / f"libtavro.so.{major}").is_symlink()
    assert library.resolve() == libdir / f"libtavro.so.{version}"
    dynamic = run_tool(["readelf", "-d", library])
    assert re.search(r"\(SONAME\).*\[(.*)\]", dynamic)[1] == f"libtavro.so.{major}"
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic
    needed = set(re.findall(r"\(NEEDED\).*\[(.*)\]", dynamic))
    sanitized = "TAVRO_SANITIZE:BOOL=ON" in (build_dir / "CMakeCache.txt").read_text()
    extra = {name for name in needed - ALLOWED_NEEDED if sanitized and SANITIZER_NEEDED.match(name)}
    assert needed - ALLOWED_NEEDED == extra
    assert not list(prefix.glob("**/libcudart*")), "the device stand-in was installed"


def test_cmake_package_refuses_another_major_version(prefix, version, tmp_path):
    wanted = f"{int(version.split('.')[0]) + 1}.0"
    run = subprocess.run(["cmake", "-S", C_HOST, "-B", tmp_path / "build", f"-DCMAKE_PREFIX_PATH={prefix}",
                          f"-DTAVRO_WANTED={wanted}"], env=tool_env(), capture_output=True, text=True, timeout=120)
    said = " ".join(run.stderr.split())
    assert run.returncode != 0
    assert f'compatible with requested version "{wanted}"' in said and f"version: {version}" in said, said
