"""Memory: what one call holds beyond its result must not grow with the
number of flags."""

import gc
import sys

from impls import NATIVE


def memory_check(pool, sizes):
    """Peak traced memory of one call beyond its result list, at two sizes:
    it must not grow with the number of flags."""
    import tracemalloc

    rows = []
    rules = [{"pattern": p, "replacement": [p + "=1"]} for p in pool[:3]]
    calls = [
        ("delete literal", lambda f: NATIVE.delete(pool[:5], f, False)),
        ("delete regex", lambda f: NATIVE.delete([r"-W.*"], f, True)),
        ("replace equality", lambda f: NATIVE.replace(rules, f)),
        ("add hit", lambda f: NATIVE.add([f[-1]], f)),
    ]
    for label, call in calls:
        extra = []
        for n in sizes:
            flags = [pool[i % len(pool)] for i in range(n)]
            call(flags[:100])   # warm the re cache and the method
            gc.collect()
            tracemalloc.start()
            try:
                result = call(flags)
                current, peak = tracemalloc.get_traced_memory()
                own = sys.getsizeof(result) if result is not flags else 0
                del result
                left = tracemalloc.get_traced_memory()[0]
            finally:
                tracemalloc.stop()
            extra.append((peak - own, left))
            del flags
        rows.append((label, extra))
    return rows


def memory_line(pool, quick):
    """The memory line of the report, with its verdict."""
    sizes = (10_000, 100_000) if quick else (100_000, 1_000_000)
    rows = memory_check(pool, sizes)
    ok_all = True
    parts = []
    for label, extra in rows:
        (e1, l1), (e2, l2) = extra
        ok = e2 - e1 <= 1024 and e2 <= 16384 and l2 <= 1024
        ok_all &= ok
        parts.append(f"{label} {e1}/{e2} B" + ("" if ok else " (GROWS)"))
    return (f"memory: peak beyond the result list at {sizes[0]:,}/{sizes[1]:,} flags: "
            + ", ".join(parts) + ("  met" if ok_all else "  UNMET"))
