"""What scrubbing secrets costs: the recorded workloads traced with scrubbing on and off, side by
side in one process (interleaved, the order of the two swapped every round, the best of the runs:
the machine is shared), as nanoseconds per recorded event; the same for single dumps of a frame's
locals; and `vexo scrub` over a store of TRACES traces. Run with the interpreter that has vexo
installed: python bench/scrub.py [--runs N] [--traces N]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

from vexo.profiler import Profiler
from workloads import object_heavy, user_heavy

WORKLOADS = {"user-heavy": user_heavy, "object-heavy": object_heavy}


def events_of(module) -> int:
    count = 0

    def counter(frame, event, arg):
        nonlocal count
        if event in ("call", "return"):
            count += 1

    sys.setprofile(counter)
    try:
        module.run(module.SIZE)
    finally:
        sys.setprofile(None)
    return count


def timed(module, config, db_path) -> float:
    profiler = None
    if config is not None:
        profiler = Profiler(config, db_path=db_path).start()
    start = time.perf_counter()
    try:
        module.run(module.SIZE)
    finally:
        elapsed = time.perf_counter() - start
        if profiler is not None:
            profiler.stop()
            profiler.build()  # the records dropped, not stored
    return elapsed


def per_event(runs: int, backend: str, db_path: str) -> None:
    print(f"backend {backend}: ns per recorded event over untraced (best of {runs} runs)")
    print("| workload | scrub off | scrub on | difference |")
    print("|---|---|---|---|")
    configs = {
        "untraced": None,
        "off": {"backend": backend, "scrub": False},
        "on": {"backend": backend},
    }
    for name, module in WORKLOADS.items():
        events = events_of(module)
        times: dict[str, list[float]] = {key: [] for key in configs}
        for round_number in range(runs + 1):  # the first round warms up
            order = ["untraced", "off", "on"] if round_number % 2 else ["untraced", "on", "off"]
            for key in order:
                times[key].append(timed(module, configs[key], db_path))
        base = min(times["untraced"][1:])
        cost = {key: (min(times[key][1:]) - base) / events * 1e9 for key in ("off", "on")}
        change = (cost["on"] - cost["off"]) / cost["off"] * 100
        print(f"| {name} | {cost['off']:,.0f} ns | {cost['on']:,.0f} ns | {change:+.1f} % |")


def per_dump(rounds: int) -> None:
    from serialize_speed import VALUES
    from vexo import serialize
    from vexo.values.scrub import configure

    print(f"ns per dump_msgpack_in_trace of a frame's locals (best of {rounds} rounds)")
    print("| value | scrub off | scrub on | difference |")
    print("|---|---|---|---|")
    memo = serialize.ValueMemo()
    dump = serialize.dump_msgpack_in_trace
    values = {name: value for name, value in VALUES.items() if type(value) is dict}
    values["object-heavy's locals"] = {"self": object_heavy.Catalog(10_000), "sku": "sku-5"}
    for name, value in values.items():
        results: dict[bool, list[float]] = {False: [], True: []}
        for round_number in range(rounds):
            for enabled in (False, True) if round_number % 2 else (True, False):
                configure(enabled)
                start = time.perf_counter_ns()
                for _ in range(2000):
                    dump(value, memo, None, "call", "locals")
                results[enabled].append((time.perf_counter_ns() - start) / 2000)
        off, on = min(results[False]), min(results[True])
        print(f"| {name} | {off:,.0f} ns | {on:,.0f} ns | {(on - off) / off * 100:+.1f} % |")
    configure()


def login(user, password, page):
    headers = {"Authorization": f"Bearer tok.{page}", "Cookie": f"sessionid=s{page}"}
    url = f"https://{user}:pw{page}@example.org/items?page={page}&token=t{page}"
    return len(headers) + len(url)


def scrub_store_timing(traces: int, folder: str) -> None:
    from vexo.store.scrubbing import scrub_store
    from vexo.values.scrub import configure

    db_path = os.path.join(folder, "scrub.sqlite3")
    for _ in range(traces):
        profiler = Profiler({"scrub": False}, db_path=db_path).start()
        try:
            for page in range(10):
                login("bob", "hunter2", page)
        finally:
            profiler.stop()
        profiler.save()
    from vexo.store.writer import current_writer

    current_writer().flush()
    configure()  # the rules `vexo scrub` applies
    for attempt in ("first", "again"):
        start = time.perf_counter()
        report = scrub_store(db_path)
        elapsed = time.perf_counter() - start
        print(f"vexo scrub of {traces:,} traces ({attempt}): {elapsed:.2f} s, {report}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--traces", type=int, default=10_000)
    options = parser.parse_args()
    print(f"CPython {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory() as folder:
        db_path = os.path.join(folder, "unused.sqlite3")
        per_dump(options.runs * 3)
        backends = ["profile"] + (["monitoring"] if sys.version_info >= (3, 12) else [])
        for backend in backends:
            per_event(options.runs, backend, db_path)
        scrub_store_timing(options.traces, folder)


if __name__ == "__main__":
    main()
