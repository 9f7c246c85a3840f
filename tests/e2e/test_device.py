"""The device side through the host: rows and bytes on the device, release, the CUDA
failure paths (through the stand-in's fault switches) and the VRAM allocation log."""
from __future__ import annotations

import ctypes
import os
import re
import shutil
from pathlib import Path

import pytest
import tavro
from host_child import digests_match, model_call, run_calls

CHUNK = 64 * 1024


def output(capfd):
    tavro.flush_c_stdio()
    return capfd.readouterr()


@pytest.fixture
def sim(device, monkeypatch):
    """The stand-in with its counters reset; TAVRO_SIM_FAIL set through `fail`."""
    device.tavrosim_live_allocations.restype = ctypes.c_size_t
    device.tavrosim_registered_ranges.restype = ctypes.c_size_t
    device.tavrosim_live_streams.restype = ctypes.c_size_t
    device.tavrosim_reset_counters()
    monkeypatch.delenv("TAVRO_SIM_FAIL", raising=False)
    monkeypatch.delenv("TAVRO_SIM_COPY_DELAY_US", raising=False)
    device.fail = lambda spec: monkeypatch.setenv("TAVRO_SIM_FAIL", spec)
    yield device


def stream(lib, model, **kwargs):
    kwargs.setdefault("chunk_size", CHUNK)
    kwargs.setdefault("download_workers", 4)
    kwargs.setdefault("gpu_workers", 2)
    return lib.stream(model.repo_id, **kwargs)


def test_rows_point_at_the_tensor_bytes_and_free_releases_everything(lib, make_model, sim, capfd):
    model = make_model([6 * CHUNK + 77, 2 * CHUNK, 2500])
    result = stream(lib, model)
    out, _ = output(capfd)
    assert result.code == 0
    rows = result.by_name()
    assert set(rows) == set(model.expected)
    for name, tensor in model.expected.items():
        row = rows[name]
        assert (row.dtype, tuple(row.shape)) == (tensor.dtype, tuple(tensor.shape))
        assert ctypes.string_at(row.data_ptr, len(tensor.data)) == tensor.data, name
    scalars = [r for r in result.tensors if r.shape == ()]
    assert scalars and all(r.shape == () for r in scalars)
    assert sim.tavrosim_live_allocations() == 3
    assert sim.tavrosim_registered_ranges() == 0 and sim.tavrosim_live_streams() == 0
    assert re.search(r"^\[Manager\] File 1 Total Active PCIe Transfer Time: \d+\.\d\d seconds$", out, re.M) or \
        "Total Active PCIe Transfer Time (Cumulative)" not in out
    lib.free(result)
    assert sim.tavrosim_live_allocations() == 0


def test_a_failed_call_keeps_its_regions_until_free_with_null(lib, make_model, sim, capfd):
    model = make_model([4 * CHUNK])
    sim.fail("cudaHostRegister")
    result = stream(lib, model)
    output(capfd)
    assert result.code == 1
    assert sim.tavrosim_live_allocations() == 1
    lib.free()
    assert sim.tavrosim_live_allocations() == 0


LOST_DEVICE = [r"\[CUDA Error\] cudaSetDevice: an illegal memory access was encountered \(Code 700\)",
               r"\[Native API\] FATAL Error \(Memory/Sync\): CUDA Error: cudaSetDevice failed"]


@pytest.mark.parametrize("fail, code, lines, next_lines", [
    # Device memory exhausted: fatal, no entry, the process goes on.
    ("cudaMalloc", 2, [r"\[CUDA Error\] cudaMalloc: out of memory \(Code 2\)",
                       r"\[Native API\] FATAL Error \(Memory/Sync\): CUDA_OOM"], None),
    # No device at all: fatal, on the loader thread and for the file's allocation.
    ("cudaSetDevice", 2, [r"\[CUDA Error\] cudaSetDevice: invalid device ordinal \(Code 101\)",
                          r"\[Native API\] FATAL Error \(Memory/Sync\): CUDA Error: cudaSetDevice failed"], None),
    # The copy path: every chunk lost means the model did not arrive whole.
    ("cudaHostRegister", 1, [r"\[CUDA Error\] cudaHostRegister: .* \(Code 1\)"], None),
    ("cudaMemcpyAsync", 1, [r"\[CUDA Error\] cudaMemcpyAsync: .* \(Code 1\)"], None),
    # An illegal address loses the device for the process, as on a real one: the next
    # call fails at its first device call, and the host goes on.
    ("cudaStreamQuery", 1, [r"\[CUDA Error\] Stream query failed: .* \(Code 700\)",
                            r"\[GPULoader\] Error loading chunk for file 1 to GPU: \[CUDA Error\] Stream query failed"],
     LOST_DEVICE),
    # One copy task cannot make its stream: the other does the work.
    ("cudaStreamCreate:1", 0, [r"\[CUDA Error\] cudaStreamCreate: .* \(Code 1\)"], None),
])
def test_cuda_failures(lib, make_model, sim, capfd, fail, code, lines, next_lines):
    model = make_model([4 * CHUNK])
    sim.fail(fail)
    result = stream(lib, model)
    out, err = output(capfd)
    sim.fail("")
    try:
        assert result.code == code
        for line in lines:
            assert re.search(line, out + err), line
        assert sim.tavrosim_registered_ranges() == 0
        # The downloads run to their end unless the file never got its device region.
        assert ("[File 1] RAM Download Complete!" in out) == (code != 2)
    finally:
        lib.free(result if code == 0 else None)
    assert sim.tavrosim_live_allocations() == 0
    try:
        again = stream(lib, model)
        out, err = output(capfd)
        if next_lines is None:
            assert again.code == 0, "the next call works"
        else:
            assert again.code == 2 and not again.outputs_written
            for line in next_lines:
                assert re.search(line, out + err), line
        lib.free(again if again.code == 0 else None)
    finally:
        sim.tavrosim_clear_sticky_error()  # the rest of the session gets a new device


def test_vram_log_records_allocations_and_releases(lib, make_model, sim, vram_log, capfd):
    model = make_model([3 * CHUNK + 5, CHUNK])
    result = stream(lib, model)
    output(capfd)
    assert result.code == 0
    lib.free(result)
    lines = vram_log.read_text().splitlines()
    assert lines[0] == "TIMESTAMP,API,PTR,SIZE,BACKTRACE"
    assert lines.count("TIMESTAMP,API,PTR,SIZE,BACKTRACE") == 1
    records = [line.split(",", 4) for line in lines[1:]]
    sizes = {path.stat().st_size - 8 - int.from_bytes(path.read_bytes()[:8], "little") for path in model.paths}
    mallocs = {r[2]: int(r[3]) for r in records[-4:] if r[1] == "cudaMalloc"}
    frees = [r[2] for r in records[-4:] if r[1] == "cudaFree"]
    assert set(mallocs.values()) == sizes
    assert sorted(frees) == sorted(mallocs)
    assert all(0 < r[4].count(";") <= 6 for r in records)


def test_paused_tracker_records_nothing(lib, make_model, sim, vram_log, capfd):
    model = make_model([CHUNK])
    before = vram_log.read_text() if vram_log.exists() else ""
    lib.tracker_pause()
    try:
        result = stream(lib, model)
        assert result.code == 0
        lib.free(result)
    finally:
        lib.tracker_resume()
    output(capfd)
    assert (vram_log.read_text() if vram_log.exists() else "") == before
    assert sim.tavrosim_live_allocations() == 0


def test_a_fifo_as_vram_log_is_refused_without_blocking(build_dir, make_model, workdir):
    # The log's open would wait for a reader, and every allocation with it: run in a
    # child, bounded. The allocations go on without a log.
    model = make_model([2 * CHUNK])
    fifo = workdir / "vram.fifo"
    os.mkfifo(fifo)
    run = run_calls(build_dir, [model_call(model, chunk_size=CHUNK, download_workers=2, gpu_workers=1)],
                    env={"TAVRO_VRAM_LOG": str(fifo)}, cwd=workdir, timeout=60)
    assert run.returncode == 0, run.err[-2000:]
    [result] = run.results
    assert result["code"] == 0 and digests_match(result, model)
    assert fifo.is_fifo()


def test_a_region_left_by_an_earlier_call_is_released_when_its_file_id_is_loaded_again(
        lib, make_model, sim, vram_log, capfd):
    first = make_model([3 * CHUNK, CHUNK], seed=1)
    second = make_model([2 * CHUNK], seed=2)

    def records():
        return [line.split(",") for line in vram_log.read_text().splitlines()[1:]]

    seen = len(records())
    left = stream(lib, first)
    assert left.code == 0
    first_regions = {r[2] for r in records()[seen:] if r[1] == "cudaMalloc"}
    seen = len(records())
    # No free_model_memory in between: file 1's region is replaced, file 2's stays.
    result = stream(lib, second)
    output(capfd)
    try:
        assert result.code == 0
        assert sim.tavrosim_live_allocations() == 2
        released = [r[2] for r in records()[seen:] if r[1] == "cudaFree"]
        assert len(released) == 1 and released[0] in first_regions, "released through the tracked release"
    finally:
        lib.free(result)
        lib.free(left)  # its regions went with the call above; this frees the table
    assert sim.tavrosim_live_allocations() == 0


def cuda_toolkit_runtime() -> Path | None:
    """The toolkit's CUDA runtime of whatever major version (libcudart.so.N, else a fuller
    libcudart.so.N.x.y), through CUDA_HOME or the nvcc on PATH; the newest major first."""
    homes = [os.environ.get("CUDA_HOME")]
    nvcc = shutil.which("nvcc")
    if nvcc:
        homes.append(str(Path(nvcc).resolve().parent.parent))
    for home in filter(None, homes):
        for lib_dir in ("lib64", "lib", "targets/x86_64-linux/lib"):
            found = [(tuple(int(n) for n in match[1].split(".")), path)
                     for path in (Path(home) / lib_dir).glob("libcudart.so.*")
                     if (match := re.fullmatch(r"libcudart\.so\.(\d+(?:\.\d+)*)", path.name))]
            if found:
                # The soname (fewest parts) of the newest major version.
                return max(found, key=lambda version_path: (version_path[0][0], -len(version_path[0])))[1]
    return None


@pytest.mark.parametrize("files, expected", [
    (["lib64/libcudart.so.13", "lib64/libcudart.so.13.0.96", "lib64/libcudart.so"], "lib64/libcudart.so.13"),
    (["lib64/libcudart.so.12"], "lib64/libcudart.so.12"),
    (["lib/libcudart.so.11.8.89"], "lib/libcudart.so.11.8.89"),
    (["targets/x86_64-linux/lib/libcudart.so.12", "targets/x86_64-linux/lib/libcudart.so.14"],
     "targets/x86_64-linux/lib/libcudart.so.14"),
    # Neither the unversioned link of the development files nor the static archive.
    (["lib64/libcudart.so", "lib64/libcudart_static.a"], None),
], ids=["13", "12", "11 full version", "two majors", "unversioned"])
def test_the_toolkit_runtime_is_found_whatever_its_major_version(tmp_path, monkeypatch, files, expected):
    for name in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    monkeypatch.setenv("CUDA_HOME", str(tmp_path))
    monkeypatch.setenv("PATH", "")
    assert cuda_toolkit_runtime() == (tmp_path / expected if expected else None)


def test_the_real_cuda_runtime_without_a_device_fails_the_call_not_the_host(build_dir, make_model, workdir):
    runtime = cuda_toolkit_runtime()
    if runtime is None:
        pytest.skip("no CUDA toolkit runtime (libcudart.so.N under CUDA_HOME or beside nvcc)")
    if Path("/dev/nvidiactl").exists():
        pytest.skip("this machine has an NVIDIA device: the calls would not fail")
    # The toolkit's runtime under the name the library links, first on the search path.
    presented = workdir / "real-runtime"
    presented.mkdir()
    (presented / "libcudart.so.12").symlink_to(runtime)
    model = make_model([4 * CHUNK])
    calls = [model_call(model, chunk_size=CHUNK, download_workers=2, gpu_workers=1)] * 2
    run = run_calls(build_dir, calls, cwd=workdir, timeout=60, library_path_first=presented)
    assert run.returncode == 0, run.err[-2000:]
    assert [(r["code"], r["written"]) for r in run.results] == [(2, False), (2, False)], run.out[-2000:]
    # The runtime's own text and code, not one of the stand-in's.
    failures = re.findall(r"\[CUDA Error\] cudaSetDevice: (.+) \(Code (\d+)\)$", run.err, re.M)
    assert len(failures) >= 2, run.err[-2000:]
    assert all(code != "0" and text not in ("unrecognized error code", "invalid device ordinal")
               for text, code in failures), failures
    assert run.out.count("[Native API] FATAL Error (Memory/Sync): CUDA Error: cudaSetDevice failed") == 2
