"""A host program of the installed package. The install tests run it with a virtual
environment's Python in isolated mode (python -I: neither the script's directory nor
the working directory is on sys.path), from a directory outside the checkout.

    host.py REQUEST.json REPORT.json

REQUEST: {"preload": a CUDA runtime loaded by path first, or null,
          "model": a repository id to stream, or null to load the library only,
          "sizes": {tensor name: byte count}}
REPORT: where tavro and its library came from, the text of the error Library() raised
if it did, the call's code and rows with each tensor's bytes (read at its device
address, in hex), and the CUDA runtimes mapped into the process at the end.
"""
import ctypes
import json
import re
import sys


def mapped_runtimes() -> list[str]:
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if re.search(r"/libcudart\.so[^/]*$", line)})


def stream(lib, model: str, sizes: dict[str, int]) -> dict:
    result = lib.stream(model, chunk_size=64 * 1024, download_workers=4, gpu_workers=2)
    try:
        return {"code": result.code, "tensors": {
            t.name: {"dtype": t.dtype, "shape": list(t.shape),
                     "data": ctypes.string_at(t.data_ptr, sizes[t.name]).hex()}
            for t in result.tensors}}
    finally:
        lib.free(result if result.code == 0 else None)


def main(request_path: str, report_path: str) -> None:
    with open(request_path) as file:
        request = json.load(file)
    if request["preload"]:
        # Local, as the end-to-end suite loads the stand-in: it meets the library's
        # libcudart.so.12 dependency by its name.
        ctypes.CDLL(request["preload"])
    import tavro
    report = {"module": tavro.__file__, "version": tavro.__version__}
    try:
        lib = tavro.Library()
    except tavro.LibraryError as error:
        report["error"] = str(error)
    else:
        report["library"] = lib.path
        if request["model"]:
            report |= stream(lib, request["model"], request["sizes"])
        tavro.flush_c_stdio()
    report["runtimes"] = mapped_runtimes()
    with open(report_path, "w") as file:
        json.dump(report, file)


if __name__ == "__main__":
    main(*sys.argv[1:])
