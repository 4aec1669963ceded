"""The report: the table with its targets and summary, the per-step lines and
the machine note."""

import os

from impls import FLOORS, IMPLS, steps
from workloads import LONG


def per_step_lines(cases, result, unit):
    out = []
    for ci, raw in enumerate(cases):
        if raw["size"] != LONG:
            continue
        n, label, rule_visits = steps(raw)
        if raw.get("curve"):
            continue
        m, p, fl = (result[ci, impl][0] for impl in IMPLS[:3])
        line = (f"  {raw['name']} [{raw['size']}]: {n:,} {label}; per step module "
                f"{m / n:,.0f}, pure {p / n:,.0f}, floor {fl / n:,.0f} {unit}; "
                f"module - floor {(m - fl) / n:,.0f}")
        if rule_visits:
            line += f" ({(m - fl) / rule_visits:,.0f} per rule visit, {rule_visits:,} visits)"
        out.append(line)
    return out



def fmt_num(v, unit):
    if unit == "ns":
        return f"{v:,.0f}" if v >= 100 else f"{v:.1f}"
    return f"{v:,.0f}"


def report(cases, result, unit, loop, header):
    lines = [header]
    col = (f"{'case':<26}{'flags':>6}{'module':>12}{'pure':>12}{'floor':>12}"
           f"{'compiled':>12}{'tuned':>12}{'vs pure':>9}{'vs floor':>9}{'vs comp':>9}"
           f"{'vs tuned':>9}  target")
    lines.append(f"{unit} per call, empty loop ({fmt_num(loop, unit)} {unit}) subtracted")
    lines.append(col)
    lines.append("-" * len(col))
    speedups, floors, tuned_ratios, met, unmet = [], [], [], [], []
    for ci, raw in enumerate(cases):
        if raw.get("curve"):
            continue
        m, p, fl = (result[ci, impl][0] for impl in IMPLS[:3])
        comp = result.get((ci, "compiled"), (None,))[0]
        tun = result.get((ci, "tuned"), (None,))[0]
        ratios = {
            "pure": p / m if m > 0 else float("inf"),
            "floor": m / fl if fl > 0 else float("inf"),
            "compiled": m / comp if comp else None,
            # The tuned route's cost over the module's: below 1, the module loses.
            "tuned": tun / m if tun and m > 0 else None,
        }
        speedups.append(ratios["pure"])
        floors.append(ratios["floor"])
        if ratios["tuned"] is not None:
            tuned_ratios.append(ratios["tuned"])
        verdicts = []
        for kind, bound in raw["target"]:
            got = ratios[kind]
            if got is None:
                continue
            ok = got >= bound if kind in ("pure", "tuned") else got <= bound
            verdicts.append((f"≥{bound:g}x {kind}" if kind in ("pure", "tuned")
                             else f"≤{bound:g}x {kind}")
                            + ("  met" if ok else "  UNMET"))
            (met if ok else unmet).append(f"{raw['name']} [{raw['size']}] {kind}")
        comp_cells = (f"{fmt_num(comp, unit):>12}", f"{ratios['compiled']:>8.2f}x") if comp else \
            (f"{'-':>12}", f"{'-':>9}")
        tuned_cells = (f"{fmt_num(tun, unit):>12}", f"{ratios['tuned']:>8.2f}x") if tun else \
            (f"{'-':>12}", f"{'-':>9}")
        lines.append(f"{raw['name']:<26}{raw['size']:>6}{fmt_num(m, unit):>12}"
                     f"{fmt_num(p, unit):>12}{fmt_num(fl, unit):>12}{comp_cells[0]}"
                     f"{tuned_cells[0]}"
                     f"{ratios['pure']:>8.2f}x{ratios['floor']:>8.2f}x{comp_cells[1]}"
                     f"{tuned_cells[1]}  {', '.join(verdicts)}")

    def geo(xs):
        xs = [x for x in xs if x > 0 and x != float("inf")]
        import math
        return math.exp(sum(map(math.log, xs)) / len(xs)) if xs else float("nan")

    if not speedups:
        return "\n".join(lines[:1] + curve_lines(cases, result, unit))
    summary = (f"summary: module {min(speedups):.2f}x-{max(speedups):.2f}x faster than plain "
               f"Python (geomean {geo(speedups):.2f}x), {min(floors):.2f}x-{max(floors):.2f}x "
               f"the floor (geomean {geo(floors):.2f}x), "
               f"{min(tuned_ratios, default=float('nan')):.2f}x-{max(tuned_ratios, default=float('nan')):.2f}x "
               f"ahead of the tuned route (geomean {geo(tuned_ratios):.2f}x); targets met {len(met)}/{len(met) + len(unmet)}"
               + (f"; unmet: {', '.join(unmet)}" if unmet else ""))
    lines.append(summary)
    curve = curve_lines(cases, result, unit)
    if curve:
        lines.extend(curve)
    return "\n".join(lines)


def curve_lines(cases, result, unit):
    """The cost per flag as the rule count grows, one row per operation: over
    the long list, and per flag beyond it (the same rules over twice the
    flags, less the long list's cost, per added flag)."""
    costs = {}
    for ci, raw in enumerate(cases):
        if not raw.get("curve"):
            continue
        label, count = raw["name"].removeprefix("curve ").rsplit(" (", 1)
        costs.setdefault(label, {}).setdefault(int(count.rstrip(")")), {})[raw["size"]] = \
            result[ci, "module"][0]
    if not costs:
        return []
    counts = sorted({c for r in costs.values() for c in r})
    out = [f"{unit} per flag, by the number of rules or patterns "
           f"(over {LONG} flags; and each flag beyond, over {2 * LONG}):",
           f"{'':<34}" + "".join(f"{c:>10,}" for c in counts) + f"{'last/first':>12}"]
    for label, by_count in costs.items():
        for what in ("per flag", "each flag beyond"):
            values = {}
            for c, sizes in by_count.items():
                if what == "per flag" and LONG in sizes:
                    values[c] = sizes[LONG] / LONG
                elif what != "per flag" and LONG in sizes and 2 * LONG in sizes:
                    values[c] = (sizes[2 * LONG] - sizes[LONG]) / LONG
            cells = "".join(f"{fmt_num(values[c], unit):>10}" if c in values else f"{'':>10}"
                            for c in counts)
            growth = (values[counts[-1]] / values[counts[0]]
                      if counts[0] in values and counts[-1] in values and values[counts[0]]
                      else float("nan"))
            out.append(f"{label + ', ' + what:<34}{cells}{growth:>11.2f}x")
    return out


def machine_note():
    import platform
    cpu = ""
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.lower().startswith(("model name", "cpu model")):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return (f"{platform.python_implementation()} {platform.python_version()} on "
            f"{platform.machine()} {cpu or platform.processor()}, {cores} cores usable")


def floors_used(cases, result):
    """Which form of each floor was the cheapest, and for how many cases."""
    floor_forms = {}
    for ci, raw in enumerate(cases):
        if (ci, "floor") not in result:
            continue
        k = result[ci, "floor"][2]
        floor_forms.setdefault(FLOORS[raw["floor"]][k], []).append(raw["name"])
    return "floors used: " + "; ".join(
        f"{expr}" + f" ({len(v)} cases)" for expr, v in floor_forms.items())
