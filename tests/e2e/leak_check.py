"""LeakSanitizer's check for a child host process, run before it reports.

Under the sanitized build (sanitized.cmake preloads the ASan runtime) children run with
leak_check_at_exit=0 like the test session, so leaks are looked for here, while the
interpreter still holds its own memory; the report goes to the sanitizer's log_path
beside the session's. Elsewhere the check is absent and passes.
"""
from __future__ import annotations

import ctypes
import sys

# The child's exit status when LeakSanitizer found a leak (its own default for leaks at exit).
LEAK_EXIT = 23
LEAK_LINE = "LeakSanitizer found leaks"


def leak_check() -> bool:
    check = getattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check", None)
    if check is not None and check() != 0:
        print(LEAK_LINE, file=sys.stderr, flush=True)
        return False
    return True
