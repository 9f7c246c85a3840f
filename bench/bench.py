"""libtavro against the loopback link's limit and the tools a user would pick instead.

Generates a model, serves it from nginx on loopback as a hub over HTTP and HTTPS, then
measures in one run, alternating the contenders round by round:
  iperf3   -P <workers> -R: the loopback TCP limit with the library's stream count
  curl     every file over one kept-alive connection to /dev/null
  aria2c   <workers> connections in all, files written to tmpfs (/dev/shm)
  libtavro stream_model through the ctypes host into the device stand-in, disk cache
           off, then on; each call in a fresh Python process
and sweeps chunkSize x downloadWorkers for the library. See bench/README.md.
"""
from __future__ import annotations

import argparse
import itertools
import json
import math
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path[:0] = [str(HERE), str(ROOT / "tests")]

import model as model_gen  # noqa: E402
from fixtures import servers  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
REPO_ID = "bench/generated-model"
CLEAN_ENV = ("HF_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
             "AWS_PROFILE", "TAVRO_SIM_FAIL", "TAVRO_SIM_COPY_DELAY_US", "HF_HUB_OFFLINE")
# Made-up credentials: the hub ignores the token, and the AWS pair only gives the
# masking of every line something to search for.
BENCH_SECRETS = {"HF_TOKEN": "hf_benchBENCHbench0123456789token",
                 "AWS_SECRET_ACCESS_KEY": "bench/Secret+Access/Key=0123456789abcdefghij",
                 "AWS_SESSION_TOKEN": "FwoGZXIvYXdzEBench/session+token/" + "x" * 300 + "=="}
TTFC = re.compile(rb"Time to First Chunk \(GPU Start\): ([0-9.]+) seconds")
NET_TIME = re.compile(rb"Total Time \(Network to RAM\): ([0-9.]+) seconds")


# ---------------------------------------------------------------- measuring ----------
@dataclass
class Sample:
    ok: bool
    seconds: float             # wall time of the whole call / process
    gbps: float                # 10^9 bit/s over the model's bytes
    cpu: float = 0.0           # user + system seconds of the client process
    rss_kib: int = 0           # its peak RSS
    server_cpu: float = 0.0    # nginx workers' user + system seconds meanwhile
    ttfc: float | None = None  # the library's own Time to First Chunk
    net_seconds: float | None = None  # the library's own "Network to RAM" time
    note: str = ""


@dataclass
class Process:
    code: int
    seconds: float
    cpu: float
    rss_kib: int
    timed_out: bool


GNU_TIME = "/usr/bin/time"


def run_measured(cmd: list[str], *, timeout: float, env=None, cwd=None, stdout=None) -> Process:
    """Runs cmd to its end (killed after `timeout` s) and reads its CPU time and peak RSS.

    A process forked from this one starts with this one's RSS high-water mark, which
    exec keeps (a few hundred MiB here, more than curl's whole RSS), so the command runs
    under GNU time, a small process whose child starts with a small mark."""
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    usage_file = None
    if os.access(GNU_TIME, os.X_OK):
        fd, usage_file = tempfile.mkstemp(prefix="tavro-bench-usage-")
        os.close(fd)
        cmd = [GNU_TIME, "-q", "-f", "%U %S %M", "-o", usage_file, *cmd]
    try:
        started = time.perf_counter()
        proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT if stdout else subprocess.DEVNULL,
                                start_new_session=True)
        expired = threading.Event()

        def kill():
            expired.set()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        seconds = time.perf_counter() - started
        proc.returncode = os.waitstatus_to_exitcode(status)
        cpu, rss = usage.ru_utime + usage.ru_stime, usage.ru_maxrss
        if usage_file:
            fields = Path(usage_file).read_text().split()
            if len(fields) >= 3:
                cpu, rss = float(fields[-3]) + float(fields[-2]), int(fields[-1])
    finally:
        if stdout:
            out.close()
        if usage_file:
            os.unlink(usage_file)
    return Process(proc.returncode, seconds, cpu, rss, expired.is_set())


class ServerCpu:
    """CPU seconds used by nginx's worker processes (children of the master)."""

    def __init__(self, master_pid: int):
        self.master = master_pid
        self.tick = os.sysconf("SC_CLK_TCK")

    def seconds(self) -> float:
        total = 0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[1]) == self.master or int(entry) == self.master:
                total += int(fields[11]) + int(fields[12])
        return total / self.tick


def listening(port: int) -> bool:
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            if parts[1].endswith(f":{port:04X}") and parts[3] == "0A":  # 0A: LISTEN
                return True
    return False


def cpu_pressure() -> str:
    """The share of the last minute in which runnable tasks waited for a CPU."""
    try:
        some = Path("/proc/pressure/cpu").read_text().split("\n")[0]
        return re.search(r"avg60=([0-9.]+)", some).group(1) + "%"
    except (OSError, AttributeError):
        return "n/a"


def machine_load() -> str:
    return f"load average {os.getloadavg()[0]:.1f}, CPU pressure (avg60) {cpu_pressure()}"


def first_touch_rate(size: int = 512 * MiB) -> tuple[float, float]:
    """GB/s of one thread writing fresh anonymous memory (huge pages advised) and of
    writing it again: what every fresh buffer costs here (RAM buffers, the stand-in's
    device memory, page cache, tmpfs)."""
    import mmap

    import numpy as np

    block = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    try:
        if hasattr(mmap, "MADV_HUGEPAGE"):
            block.madvise(mmap.MADV_HUGEPAGE)
        view = np.frombuffer(block, dtype=np.uint8)
        rates = []
        for value in (1, 2):
            started = time.perf_counter()
            view.fill(value)
            rates.append(size / (time.perf_counter() - started) / 1e9)
        del view
        return rates[0], rates[1]
    finally:
        block.close()


def parse_size(text: str) -> int:
    m = re.fullmatch(r"\s*([0-9.]+)\s*([KMGT]?)(i?B?)?\s*", text, re.I)
    if not m:
        raise argparse.ArgumentTypeError(f"not a size: {text}")
    scale = {"": 1, "K": 1 << 10, "M": MiB, "G": GiB, "T": 1 << 40}[m.group(2).upper()]
    return int(float(m.group(1)) * scale)


# --------------------------------------------------------------- contenders ---------
@dataclass
class Setup:
    args: argparse.Namespace
    scratch: Path
    cache_root: Path
    shm: Path
    paths: list[Path]
    table_file: Path
    total: int
    data_bytes: int
    hub: servers.HubServer
    ca: servers.TestCA
    server_cpu: ServerCpu
    library: Path
    device: Path
    counter: itertools.count = field(default_factory=itertools.count)

    def base(self, proto: str) -> str:
        return self.hub.http_base_url if proto == "http" else self.hub.base_url

    def urls(self, proto: str) -> list[str]:
        return [f"{self.base(proto)}/{REPO_ID}/resolve/main/{p.name}" for p in self.paths]

    def gbps(self, seconds: float) -> float:
        return self.total * 8 / seconds / 1e9

    def timeout(self) -> float:
        return max(120.0, 60.0 * self.total / GiB)


def measure(setup: Setup, cmd, **kw) -> tuple[Process, float]:
    before = setup.server_cpu.seconds()
    proc = run_measured(cmd, timeout=setup.timeout(), **kw)
    return proc, setup.server_cpu.seconds() - before


def run_iperf3(setup: Setup, streams: int) -> Sample:
    port = servers.free_ports(1)[0]
    server = subprocess.Popen(["iperf3", "-s", "-1", "-B", servers.LOOPBACK, "-p", str(port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        if not servers.wait_until(lambda: listening(port), timeout=10):
            return Sample(False, 0, 0, note="iperf3 server did not listen")
        out = setup.scratch / "iperf3.json"
        proc = run_measured(["iperf3", "-c", servers.LOOPBACK, "-p", str(port), "-P", str(streams),
                             "-R", "-n", str(setup.total), "-J", "--connect-timeout", "5000"],
                            timeout=setup.timeout(), stdout=out)
        if proc.code != 0:
            return Sample(False, proc.seconds, 0, note=out.read_text()[-300:])
        report = json.loads(out.read_text())
        end = report["end"]["sum_received"]
        gbps = end["bits_per_second"] / 1e9
        return Sample(True, end["seconds"], gbps, proc.cpu, proc.rss_kib)
    finally:
        server.kill()
        server.wait()


def run_curl(setup: Setup, proto: str) -> Sample:
    cmd = ["curl", "-sS", "--fail", "--http1.1", "-w", "%{size_download}\\n"]
    if proto == "https":
        cmd += ["--cacert", str(setup.ca.ca_file)]
    for url in setup.urls(proto):
        cmd += ["-o", "/dev/null", url]
    out = setup.scratch / "curl.out"
    proc, server = measure(setup, cmd, stdout=out)
    got = sum(int(x) for x in re.findall(r"^(\d+)$", out.read_text(), re.M))
    ok = proc.code == 0 and got == setup.total and not proc.timed_out
    return Sample(ok, proc.seconds, setup.gbps(proc.seconds), proc.cpu, proc.rss_kib, server,
                  note="" if ok else f"exit {proc.code}, {got} bytes")


def aria2_split(workers: int, files: int) -> tuple[int, int]:
    """(files at once, connections per file) with `workers` connections in all; aria2c
    allows at most 16 connections per server for one file."""
    at_once = min(files, workers)
    return at_once, max(1, min(16, workers // at_once))


def run_aria2c(setup: Setup, proto: str, workers: int) -> Sample:
    out_dir = setup.shm / f"aria2-{next(setup.counter)}"
    out_dir.mkdir()
    listing = setup.scratch / "aria2.txt"
    listing.write_text("".join(f"{u}\n  out={p.name}\n" for u, p in zip(setup.urls(proto), setup.paths)))
    at_once, per_file = aria2_split(workers, len(setup.paths))
    cmd = ["aria2c", "-q", "-i", str(listing), "-d", str(out_dir), "-j", str(at_once),
           "-x", str(per_file), "-s", str(per_file), "--min-split-size=1M",
           "--file-allocation=falloc", "--allow-overwrite=true", "--auto-file-renaming=false",
           "--summary-interval=0", "--console-log-level=error", "--connect-timeout=5",
           "--max-tries=1", "--timeout=60"]
    if proto == "https":
        cmd += ["--check-certificate=true", f"--ca-certificate={setup.ca.ca_file}"]
    try:
        proc, server = measure(setup, cmd, stdout=setup.scratch / "aria2.out")
        ok = proc.code == 0 and not proc.timed_out and all(
            same_samples(p, out_dir / p.name) for p in setup.paths)
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    return Sample(ok, proc.seconds, setup.gbps(proc.seconds), proc.cpu, proc.rss_kib, server,
                  note="" if ok else f"exit {proc.code}")


def same_samples(a: Path, b: Path, piece: int = 1 << 16) -> bool:
    """Same size and same bytes at the start, the middle and the end."""
    try:
        size = a.stat().st_size
        if b.stat().st_size != size:
            return False
        with open(a, "rb") as fa, open(b, "rb") as fb:
            for at in (0, max(size // 2 - piece // 2, 0), max(size - piece, 0)):
                fa.seek(at)
                fb.seek(at)
                if fa.read(piece) != fb.read(piece):
                    return False
        return True
    except OSError:
        return False


def run_library(setup: Setup, proto: str, *, chunk: int, workers: int, cache: bool,
                gpu_workers: int | None = None) -> Sample:
    args = setup.args
    work = setup.cache_root / f"call-{next(setup.counter)}"
    work.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in CLEAN_ENV}
    if args.with_secrets:
        env.update(BENCH_SECRETS)
    env.update(HF_ENDPOINT=setup.base(proto), SSL_CERT_FILE=str(setup.ca.ca_file),
               TAVRO_VRAM_LOG=str(work / "vram_allocs.csv"), PYTHONDONTWRITEBYTECODE="1",
               LD_LIBRARY_PATH=os.pathsep.join(filter(None, [str(setup.device.parent),
                                                             os.environ.get("LD_LIBRARY_PATH")])))
    result = work / "result.json"
    log = work / "stdout.log"
    cmd = [sys.executable, str(HERE / "stream_once.py"), str(result), str(setup.table_file),
           str(setup.library), str(setup.device), REPO_ID, str(chunk), str(workers),
           str(gpu_workers or args.gpu_workers), "1" if cache else "0"]
    try:
        proc, server = measure(setup, cmd, env=env, cwd=work, stdout=log)
        text = log.read_bytes()
        answer = json.loads(result.read_text()) if result.exists() else None
        ok = proc.code == 0 and not proc.timed_out and answer is not None
        note = ""
        if ok and cache:
            ok = all(same_samples(p, work / "cache" / f"model-{i:05d}.safetensors")
                     for i, p in enumerate(setup.paths, start=1))
            note = "" if ok else "disk cache copy differs"
        if not ok and not note:
            note = ("timed out" if proc.timed_out else
                    f"exit {proc.code}: {answer['problems'] if answer else text[-400:].decode(errors='replace')}")
        seconds = answer["seconds"] if answer else proc.seconds
        ttfc = TTFC.search(text)
        net = NET_TIME.search(text)
        return Sample(ok, seconds, setup.gbps(seconds), proc.cpu, proc.rss_kib, server,
                      float(ttfc.group(1)) if ttfc else None,
                      float(net.group(1)) if net else None, note)
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if cache:
            os.sync()  # the cache copy's write-back must not run into the next contender


# ---------------------------------------------------------------- reporting ---------
def median(values):
    return statistics.median(values) if values else math.nan


def spread(samples: list[Sample]) -> str:
    g = [s.gbps for s in samples if s.ok]
    if not g:
        return "failed"
    return f"{median(g):6.2f} [{min(g):.2f}-{max(g):.2f}]"


@dataclass
class Row:
    label: str
    proto: str
    samples: list[Sample] = field(default_factory=list)

    @property
    def good(self) -> list[Sample]:
        return [s for s in self.samples if s.ok]

    @property
    def gbps(self) -> float:
        return median([s.gbps for s in self.good])

    def per_gib(self, attr: str, total: int) -> float:
        return median([getattr(s, attr) / (total / GiB) for s in self.good])

    @property
    def rss_mib(self) -> float:
        return max((s.rss_kib for s in self.good), default=0) / 1024

    @property
    def failures(self) -> int:
        return len(self.samples) - len(self.good)


def fmt(value: float | None, spec: str = ".2f", none: str = "-") -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return none
    return format(value, spec)


def print_table(rows: list[Row], total: int, lib_rows: dict[str, Row]) -> None:
    header = (f"{'contender':<34} {'proto':<5} {'Gbps median [min-max]':>24} {'TTFC s':>7} "
              f"{'CPU s/GiB':>9} {'peak RSS MiB':>12} {'nginx CPU s/GiB':>15} "
              f"{'off/this':>9} {'on/this':>8} {'2nd/this':>8}")
    print(header)
    print("-" * len(header))
    for row in rows:
        ttfc = [s.ttfc for s in row.good if s.ttfc is not None]
        ratios = []
        for mode in ("off", "on", "2nd"):
            lib = lib_rows.get(f"{mode}/{row.proto}") if row.proto != "tcp" else lib_rows.get(f"{mode}/http")
            if lib is None or lib is row or row.label.startswith("libtavro"):
                ratios.append("")
            else:
                ratios.append(f"{lib.gbps / row.gbps:.2f}x" if row.good and lib.good else "-")
        bad = [s.note for s in row.samples if not s.ok]
        fails = f"  ({len(bad)} failed: {bad[0]})" if bad else ""
        print(f"{row.label:<34} {row.proto:<5} {spread(row.samples):>24} "
              f"{fmt(median(ttfc) if ttfc else None):>7} {fmt(row.per_gib('cpu', total)):>9} "
              f"{row.rss_mib:12.0f} {fmt(row.per_gib('server_cpu', total)):>15} "
              f"{ratios[0]:>9} {ratios[1]:>8} {ratios[2]:>8}{fails}")


# ------------------------------------------------------------------- main ----------
def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=parse_size, default=2 * GiB, help="model size (default 2GiB)")
    parser.add_argument("--files", type=int, default=4, help="safetensors files (default 4)")
    parser.add_argument("--runs", type=int, default=4, help="measured runs per contender (default 4)")
    parser.add_argument("--no-second-call", dest="second_call", action="store_false",
                        help="leave out the library's row for a call right after another")
    parser.add_argument("--sweep-runs", type=int, default=3, help="runs per sweep setting (default 3)")
    parser.add_argument("--quick", action="store_true", help="skip the chunkSize x downloadWorkers sweep")
    parser.add_argument("--only-sweep", action="store_true", help="skip the contenders, sweep only")
    parser.add_argument("--chunk", type=parse_size, default=8 * MiB, help="library chunkSize (default 8MiB)")
    parser.add_argument("--workers", type=int, default=16,
                        help="library downloadWorkers = iperf3 streams = aria2c connections (default 16)")
    parser.add_argument("--gpu-workers", type=int, default=4, help="library gpuWorkers (default 4)")
    parser.add_argument("--sweep-chunks", default="1MiB,8MiB,32MiB")
    parser.add_argument("--sweep-workers", default="4,16,32")
    parser.add_argument("--sweep-gpu-workers", default="",
                        help="gpuWorkers to try at the best chunkSize x downloadWorkers, e.g. 4,8 "
                             "(default: none)")
    parser.add_argument("--protocols", default="http,https")
    parser.add_argument("--nginx-workers", default="4", help="nginx worker_processes (default 4)")
    parser.add_argument("--build", type=Path, default=Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build-bench")),
                        help="build dir holding lib/libtavro.so and sim/libcudart.so.12")
    parser.add_argument("--cache-dir", type=Path, default=Path(tempfile.gettempdir()),
                        help="where the disk-cache runs' working dirs go (a disk, default /tmp)")
    parser.add_argument("--shm", type=Path, default=Path("/dev/shm"),
                        help="tmpfs for the model and aria2c's files (default /dev/shm)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--with-secrets", action="store_true",
                        help="give the library's calls a hub token and AWS secrets (made up), which every line is masked for")
    parser.add_argument("--json", type=Path, help="also write every sample here")
    parser.add_argument("--strict", action="store_true", help="exit 2 when a target is missed")
    parser.add_argument("--nice", type=int, default=0,
                        help="add this to the nice value of the bench, nginx and every contender "
                             "(negative, as root: less disturbed by other work on the machine)")
    args = parser.parse_args()

    library = (args.build / "lib" / "libtavro.so").resolve()
    device = (args.build / "sim" / "libcudart.so.12").resolve()
    for need in (library, device):
        if not need.exists():
            sys.exit(f"bench: {need} is missing: build first (bench/bench.sh does)")
    for tool in ("iperf3", "aria2c", "curl", servers.NGINX):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is not installed (scripts/setup.sh installs it)")
    if args.nice:
        os.nice(args.nice)
    protocols = [p for p in args.protocols.split(",") if p]
    sweep_chunks = [parse_size(x) for x in args.sweep_chunks.split(",")]
    sweep_workers = [int(x) for x in args.sweep_workers.split(",")]
    sweep_gpu = [int(x) for x in args.sweep_gpu_workers.split(",") if x]

    shm = Path(tempfile.mkdtemp(prefix="tavro-bench-", dir=args.shm))
    scratch = Path(tempfile.mkdtemp(prefix="tavro-bench-"))
    cache_root = Path(tempfile.mkdtemp(prefix="tavro-bench-cache-", dir=args.cache_dir))
    try:
        return run(args, protocols, sweep_chunks, sweep_workers, sweep_gpu, library, device, shm, scratch,
                   cache_root)
    finally:
        for d in (shm, scratch, cache_root):
            shutil.rmtree(d, ignore_errors=True)


def run(args, protocols, sweep_chunks, sweep_workers, sweep_gpu, library, device, shm, scratch, cache_root) -> int:
    cores = os.cpu_count()
    print(f"bench: {cores} cores, {machine_load()} at start, nice {os.nice(0)}; {library}", flush=True)
    fresh, again = first_touch_rate()
    print(f"bench: one thread writes fresh memory at {fresh:.1f} GB/s, the same memory again at {again:.1f} GB/s",
          flush=True)
    started = time.monotonic()
    paths = model_gen.write_model(shm / "model", args.size, args.files, args.seed)
    table = model_gen.tensor_table(paths)
    table_file = scratch / "tensors.json"
    table_file.write_text(json.dumps(table))
    total = sum(p.stat().st_size for p in paths)
    data_bytes = sum(t["end"] - t["begin"] for t in table)
    shapes = sorted({tuple(t["shape"]) for t in table if t["dtype"] == "F16"}, key=lambda s: -math.prod(s))
    print(f"bench: model of {total / GiB:.2f} GiB ({total} bytes) in {len(paths)} files, "
          f"{len(table)} tensors (largest F16 shapes {', '.join(map(str, shapes[:3]))}), "
          f"written in {time.monotonic() - started:.1f} s", flush=True)

    ca = servers.make_ca(scratch / "ca")
    with servers.HubServer(scratch / "hub", ca, workers=args.nginx_workers) as hub:
        hub.add_model(REPO_ID, paths)
        setup = Setup(args, scratch, cache_root, shm, paths, table_file, total, data_bytes, hub, ca,
                      ServerCpu(hub._proc.pid), library, device)
        print(f"bench: hub on {hub.http_base_url} and {hub.base_url} (nginx, {args.nginx_workers} workers)",
              flush=True)
        report: dict = {"cores": cores, "first_touch_gbs": fresh, "rewrite_gbs": again, "model_bytes": total, "data_bytes": data_bytes,
                        "files": len(paths), "tensors": len(table), "args": vars(args) | {
                            "build": str(args.build), "cache_dir": str(args.cache_dir),
                            "shm": str(args.shm), "json": str(args.json)}}
        rows: list[Row] = []
        lib_rows: dict[str, Row] = {}
        if not args.only_sweep:
            rows, lib_rows = contenders(setup, protocols)
        sweep = None
        if not args.quick:
            grid = [(c, w, args.gpu_workers) for c in sweep_chunks for w in sweep_workers]
            sweep = run_sweep(setup, protocols, grid)
            c, w, _ = best_setting(sweep, protocols, grid)[0]
            gpu_grid = [(c, w, g) for g in sweep_gpu]
            if len(gpu_grid) > 1:
                run_sweep(setup, protocols, gpu_grid, sweep)

    print()
    print(f"== libtavro against the link and the alternatives: {cores} cores, model {total / GiB:.2f} GiB "
          f"in {len(paths)} files, chunkSize {args.chunk // MiB} MiB, downloadWorkers {args.workers}, "
          f"gpuWorkers {args.gpu_workers}, {args.runs} runs each; now {machine_load()} ==")
    passed, failures = True, 0
    if rows:
        print_table(rows, total, lib_rows)
        print("Gbps: model bytes x 8 / wall time of the whole call (resolution included); iperf3: its own\n"
              "receiver figure. CPU (user + system) and peak RSS: the client process alone. TTFC: the library's\n"
              "own line. off/this, on/this, 2nd/this: the library's median Gbps (disk cache off, on; cache off\n"
              "right after an untimed call) over this row's, same protocol (HTTP for the iperf3 row).")
        print_library_detail(lib_rows)
        passed = print_targets(setup, rows, lib_rows, protocols)
        failures = sum(r.failures for r in rows)
        report["rows"] = [{"label": r.label, "proto": r.proto, "samples": [vars(s) for s in r.samples]}
                          for r in rows]
    if sweep:
        print_sweep("chunkSize x downloadWorkers", sweep, protocols, grid, total)
        if len(gpu_grid) > 1:
            print_sweep("gpuWorkers at the best of the above", sweep, protocols, gpu_grid, total)
        report["sweep"] = [{"chunk": c, "workers": w, "gpu_workers": g, "proto": p,
                            "samples": [vars(x) for x in v]} for ((c, w, g), p), v in sweep.items()]
    print(f"bench: done in {time.monotonic() - started:.0f} s")
    if args.json:
        args.json.write_text(json.dumps(report, indent=1))
    if sweep:
        failures += sum(not s.ok for v in sweep.values() for s in v)
    if failures:
        print(f"bench: {failures} runs failed")
        return 1
    return 2 if args.strict and not passed else 0


def contenders(setup: Setup, protocols: list[str]) -> tuple[list[Row], dict[str, Row]]:
    args = setup.args
    w = args.workers
    at_once, per_file = aria2_split(w, len(setup.paths))
    rows: list[Row] = []
    tasks = []  # (row, callable)

    def add(label, proto, fn):
        row = Row(label, proto)
        rows.append(row)
        tasks.append((row, fn))
        return row

    add(f"iperf3 -P {w} -R (link limit)", "tcp", lambda: run_iperf3(setup, w))
    lib_rows = {}
    for proto in protocols:
        add("curl, 1 stream, /dev/null", proto, lambda p=proto: run_curl(setup, p))
        add(f"aria2c, {at_once * per_file} conns, tmpfs", proto, lambda p=proto: run_aria2c(setup, p, w))
        for cache in (False, True):
            lib_rows[f"{'on' if cache else 'off'}/{proto}"] = add(
                f"libtavro, disk cache {'on' if cache else 'off'}", proto,
                lambda p=proto, c=cache: run_library(setup, p, chunk=args.chunk, workers=w, cache=c))
        if args.second_call:
            lib_rows[f"2nd/{proto}"] = add(
                "libtavro, cache off, 2nd call", proto, lambda p=proto: second_call(setup, p))
    # Warm-up (not counted): the files' first reads, nginx's first TLS sessions.
    for proto in protocols:
        run_curl(setup, proto)
        run_library(setup, proto, chunk=args.chunk, workers=w, cache=False)
    for r in range(args.runs):
        order = tasks[r % len(tasks):] + tasks[:r % len(tasks)]  # each takes every position in turn
        print(f"bench: round {r + 1}/{args.runs}", end="", flush=True)
        for row, fn in order:
            sample = fn()
            row.samples.append(sample)
            print(f"  {row.label.split(',')[0]}/{row.proto} {sample.gbps:.1f}" + ("" if sample.ok else " FAIL"),
                  end="", flush=True)
        print(flush=True)
    return rows, lib_rows


def second_call(setup: Setup, proto: str) -> Sample:
    """A call right after an untimed one: it gets the memory the first one freed before
    the machine hands it back to the hypervisor (see README)."""
    args = setup.args
    run_library(setup, proto, chunk=args.chunk, workers=args.workers, cache=False)
    return run_library(setup, proto, chunk=args.chunk, workers=args.workers, cache=False)


def print_library_detail(lib_rows: dict[str, Row]) -> None:
    print("libtavro's own figures (medians): TTFC, its \"Network to RAM\" time, and the rest of the call")
    for key, row in lib_rows.items():
        mode, proto = key.split("/")
        net = [s.net_seconds for s in row.good if s.net_seconds is not None]
        calls = [s.seconds for s in row.good]
        ttfc = [s.ttfc for s in row.good if s.ttfc is not None]
        if not (net and calls):
            continue
        tail = median([s.seconds - s.net_seconds for s in row.good if s.net_seconds is not None])
        name = "2nd call" if mode == "2nd" else "cache " + mode
        print(f"  {proto:<5} {name:<9}: call {median(calls):5.2f} s = network to RAM {median(net):5.2f} s "
              f"+ {tail:4.2f} s (resolution, device/disk tail, table); TTFC {median(ttfc):.2f} s")


def print_targets(setup: Setup, rows: list[Row], lib_rows: dict[str, Row], protocols: list[str]) -> bool:
    def find(prefix, proto):
        return next((r for r in rows if r.label.startswith(prefix) and r.proto == proto and r.good), None)

    iperf = find("iperf3", "tcp")
    limit_mib = 2 * setup.data_bytes / MiB + 128
    checks = []
    names = {"off": "cache off", "on": "cache on", "2nd": "2nd call"}
    for mode in ("off", "on", "2nd"):
        for proto in protocols:
            lib = lib_rows.get(f"{mode}/{proto}")
            if lib is None:
                continue
            if not lib.good:
                checks.append((f"{names[mode]}, {proto}: the library completed its runs", False, "no good run"))
                continue
            curl, aria = find("curl", proto), find("aria2c", proto)
            want = 1.5 if proto == "http" else 2.5
            if curl:
                ratio = lib.gbps / curl.gbps
                checks.append((f"{names[mode]}, {proto}: >= {want}x one curl stream", ratio >= want, f"{ratio:.2f}x"))
            if proto == "http" and iperf:
                ratio = lib.gbps / iperf.gbps
                checks.append((f"{names[mode]}, {proto}: >= 70% of iperf3 -P {setup.args.workers}",
                               ratio >= 0.70, f"{ratio:.0%}"))
            if aria:
                ratio = lib.gbps / aria.gbps
                checks.append((f"{names[mode]}, {proto}: >= 3x aria2c", ratio >= 3.0, f"{ratio:.2f}x"))
                mine, theirs = lib.per_gib("cpu", setup.total), aria.per_gib("cpu", setup.total)
                checks.append((f"{names[mode]}, {proto}: CPU s/GiB <= aria2c's", mine <= theirs,
                               f"{mine:.2f} vs {theirs:.2f}"))
            checks.append((f"{names[mode]}, {proto}: peak RSS <= 2 x data + 128 MiB", lib.rss_mib <= limit_mib,
                           f"{lib.rss_mib:.0f} MiB vs {limit_mib:.0f} MiB"))
    print()
    print("targets (medians):")
    for text, ok, value in checks:
        print(f"  {'met   ' if ok else 'MISSED'}  {text:<52} {value}")
    return all(ok for _, ok, _ in checks)


def run_sweep(setup: Setup, protocols: list[str], settings: list[tuple[int, int, int]],
              results: dict | None = None) -> dict:
    """Library calls (disk cache off) for every (chunkSize, downloadWorkers, gpuWorkers)
    setting and protocol, in a shuffled order each round."""
    results = results if results is not None else {}
    order = [(s, p) for s in settings for p in protocols if not results.get((s, p))]
    for key in order:
        results[key] = []
    shuffle = random.Random(setup.args.seed)
    for r in range(setup.args.sweep_runs):
        shuffle.shuffle(order)
        print(f"bench: sweep round {r + 1}/{setup.args.sweep_runs} ({len(order)} calls)", flush=True)
        for (c, w, g), p in order:
            results[((c, w, g), p)].append(run_library(setup, p, chunk=c, workers=w, cache=False, gpu_workers=g))
    return results


def sweep_medians(results: dict, protocols: list[str], settings) -> dict:
    out = {}
    for s in settings:
        for p in protocols:
            value = median([x.gbps for x in results[(s, p)] if x.ok])
            out[(s, p)] = 0.0 if math.isnan(value) else value
    return out


def best_setting(results: dict, protocols: list[str], settings) -> tuple[tuple, dict]:
    """The setting with the highest geometric mean, over the protocols, of its median
    relative to that protocol's best median."""
    med = sweep_medians(results, protocols, settings)
    best = {p: max(med[(s, p)] for s in settings) or 1.0 for p in protocols}
    scores = {s: math.prod(med[(s, p)] / best[p] for p in protocols) ** (1 / len(protocols)) for s in settings}
    return max(settings, key=lambda s: scores[s]), scores


def print_sweep(title: str, results: dict, protocols: list[str], settings, total: int) -> tuple:
    choice, scores = best_setting(results, protocols, settings)
    med = sweep_medians(results, protocols, settings)
    print()
    print(f"sweep ({title}): libtavro, disk cache off; Gbps median [min-max] | CPU s/GiB | peak RSS MiB")
    print(f"{'chunkSize':>9} {'dlWorkers':>9} {'gpuWorkers':>10} "
          + " ".join(f"{p + ' Gbps':>24} {'CPU':>5} {'RSS':>6}" for p in protocols) + f" {'score':>6}")
    for s in settings:
        c, w, g = s
        cells = []
        for p in protocols:
            row = Row("", p, results[(s, p)])
            cells.append(f"{spread(row.samples):>24} {fmt(row.per_gib('cpu', total)):>5} {row.rss_mib:6.0f}")
        mark = "  <- best" if s == choice else ""
        print(f"{c // MiB:>5} MiB {w:>9} {g:>10} " + " ".join(cells) + f" {scores[s]:6.2f}{mark}")
    for p in protocols:
        c, w, g = max(settings, key=lambda s: med[(s, p)])
        print(f"  best for {p}: chunkSize {c // MiB} MiB, downloadWorkers {w}, gpuWorkers {g}")
    c, w, g = choice
    print(f"  best over {'+'.join(protocols)}: chunkSize {c // MiB} MiB, downloadWorkers {w}, gpuWorkers {g} "
          "(score: geometric mean over the protocols of the median / that protocol's best median)")
    return choice


if __name__ == "__main__":
    sys.exit(main())
