"""A generated decoder-style model (embedding, attention and MLP blocks, norms, head) in
safetensors shards of exact sizes, for the benchmark.

Shards are filled in tensor order like a hub checkpoint; each shard ends with one small
U8 tensor ("<shard>.padding") that makes its size exact. The data is random 32 MiB
blocks, each XOR-ed with its own constant, so every block differs (a misplaced chunk
shows) and writing costs little more than memory bandwidth.
"""
from __future__ import annotations

import json
import struct
from dataclasses import dataclass
from pathlib import Path

import numpy as np

MiB = 1 << 20
GiB = 1 << 30
ITEM = {"F16": 2, "F32": 4, "U8": 1}
BLOCK = 32 * MiB


@dataclass(frozen=True)
class Spec:
    name: str
    dtype: str
    shape: tuple[int, ...]

    @property
    def nbytes(self) -> int:
        n = ITEM[self.dtype]
        for d in self.shape:
            n *= d
        return n


def _hidden_for(shard_size: int) -> int:
    """The largest hidden size whose embedding takes at most a quarter of a shard, so
    that the per-shard padding (less than the largest tensor) stays small."""
    for hidden in (4096, 2048, 1024, 512, 256, 128, 64):
        if 32000 * hidden * 2 * 4 <= shard_size:
            return hidden
    return 32


def _layer_tensors(hidden: int):
    """Llama-like F16 blocks (grouped-query attention, SwiGLU MLP), endless."""
    kv = max(hidden // 8, 16)
    mlp = (hidden * 11 // 4 + 255) // 256 * 256
    yield Spec("model.embed_tokens.weight", "F16", (32000, hidden))
    layer = 0
    while True:
        p = f"model.layers.{layer}."
        yield Spec(p + "input_layernorm.weight", "F16", (hidden,))
        yield Spec(p + "self_attn.q_proj.weight", "F16", (hidden, hidden))
        yield Spec(p + "self_attn.k_proj.weight", "F16", (kv, hidden))
        yield Spec(p + "self_attn.v_proj.weight", "F16", (kv, hidden))
        yield Spec(p + "self_attn.o_proj.weight", "F16", (hidden, hidden))
        yield Spec(p + "post_attention_layernorm.weight", "F16", (hidden,))
        yield Spec(p + "mlp.gate_proj.weight", "F16", (mlp, hidden))
        yield Spec(p + "mlp.up_proj.weight", "F16", (mlp, hidden))
        yield Spec(p + "mlp.down_proj.weight", "F16", (hidden, mlp))
        layer += 1


def _header(specs: list[Spec], padding_name: str, padding: int) -> bytes:
    entries, offset = {}, 0
    for spec in specs + [Spec(padding_name, "U8", (padding,))]:
        entries[spec.name] = {"dtype": spec.dtype, "shape": list(spec.shape),
                              "data_offsets": [offset, offset + spec.nbytes]}
        offset += spec.nbytes
    meta = {"__metadata__": {"format": "pt"}}
    return json.dumps(meta | entries, separators=(",", ":")).encode()


def _exact_header(specs: list[Spec], padding_name: str, size: int) -> tuple[bytes, int]:
    """A header (space-padded to 8-byte alignment, as the reference writer does) and
    the padding tensor's length that make the shard exactly `size` bytes."""
    data = sum(s.nbytes for s in specs)
    padding = 0
    for _ in range(8):  # the padding's digits change the header's length
        header = _header(specs, padding_name, padding)
        header += b" " * (-(8 + len(header)) % 8)
        want = size - 8 - len(header) - data
        if want < 0:
            raise ValueError("shard too small for its tensors")
        if want == padding:
            return header, padding
        padding = want
    raise ValueError(f"no exact header for a shard of {size} bytes")


def plan(total: int, files: int) -> list[tuple[list[Spec], int]]:
    """(tensors, exact size) per shard."""
    sizes = [total // files] * files
    sizes[-1] += total - sum(sizes)
    hidden = _hidden_for(min(sizes))
    tensors = _layer_tensors(hidden)
    def room(specs):  # generous header room: about 100 bytes of JSON per entry
        return 1024 + 256 * (len(specs) + 2)

    shards, pending = [], next(tensors)
    for size in sizes:
        specs, used = [], 0
        while used + pending.nbytes + room(specs) <= size:
            specs.append(pending)
            used += pending.nbytes
            pending = next(tensors)
        shards.append((specs, size))
    # The output head ends the last shard when it fits there.
    specs, size = shards[-1]
    head = Spec("lm_head.weight", "F16", (32000, hidden))
    if sum(s.nbytes for s in specs) + head.nbytes + room(specs) <= size:
        specs.append(head)
    return shards


def write_model(directory: str | Path, total: int, files: int = 4, seed: int = 0) -> list[Path]:
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 2**63, BLOCK // 8, dtype=np.uint64)
    block_no = 0
    paths = []
    for i, (specs, size) in enumerate(plan(total, files), start=1):
        name = f"model-{i:05d}-of-{files:05d}.safetensors"
        header, padding = _exact_header(specs, f"shard_{i}.padding", size)
        remaining = size - 8 - len(header)
        path = directory / name
        with open(path, "wb") as out:
            out.write(struct.pack("<Q", len(header)))
            out.write(header)
            while remaining > 0:
                block = base ^ np.uint64((block_no * 0x9E3779B97F4A7C15 + seed) % 2**64)
                block_no += 1
                piece = memoryview(block).cast("B")[:min(BLOCK, remaining)]
                out.write(piece)
                remaining -= len(piece)
        if path.stat().st_size != size:
            raise AssertionError(f"{path}: {path.stat().st_size} bytes, wanted {size}")
        paths.append(path)
    return paths


def tensor_table(paths: list[Path]) -> list[dict]:
    """Every tensor as the reference reader (the safetensors package) sees it: file,
    name, dtype, shape and its byte range in the file."""
    from safetensors import safe_open

    rows = []
    for path in paths:
        with open(path, "rb") as f:
            (length,) = struct.unpack("<Q", f.read(8))
            header = json.loads(f.read(length))
        with safe_open(str(path), framework="numpy") as reader:
            names = set(reader.keys())
        for name, info in header.items():
            if name == "__metadata__":
                continue
            if name not in names:
                raise AssertionError(f"{path}: the reference reader does not see {name}")
            begin, end = info["data_offsets"]
            rows.append({"file": str(path), "name": name, "dtype": info["dtype"],
                         "shape": info["shape"], "begin": 8 + length + begin,
                         "end": 8 + length + end})
    return rows
