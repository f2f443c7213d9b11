"""The command line in child processes: `vexo run` behaves like python, `traces` and `show` read
the database back, and failures are one line with status 1."""

import argparse
import json
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
from pathlib import Path

import msgpack
import pytest

from vexo.cli.options import build_parser
from vexo.db import list_traces, load_trace

TIMEOUT = 60
SUMMARY = re.compile(r"vexo: trace (trc_[0-9A-Z]{26}) \((\d+) records\) saved in (.+)")


def vexo(cwd, *args, console_script=False):
    command = [str(Path(sys.executable).with_name("vexo"))] if console_script else [
        sys.executable, "-m", "vexo",
    ]  # fmt: skip
    return subprocess.run(
        [*command, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT
    )


def python(cwd, *args):
    return subprocess.run(
        [sys.executable, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=TIMEOUT
    )


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def program_stderr(result):
    """Standard error without vexo's last line, which names the stored trace."""
    lines = result.stderr.splitlines(keepends=True)
    assert lines and SUMMARY.fullmatch(lines[-1].rstrip("\n")), result.stderr
    return "".join(lines[:-1])


def records(document):
    """The document, and its frame and exception records of every thread."""
    decoded = msgpack.unpackb(document, strict_map_key=False)
    every = decoded["frames_of_interest"] + [
        record for thread in decoded["frames"].values() for record in thread
    ]
    return decoded, [record for record in every if record["type"] in ("frame", "exception")]


SCRIPT = """\
    import os, sys

    def square(n):
        return n * n

    class Greeter:
        def greet(self, name):
            return "hello " + name

    print(sys.argv, __name__, __file__, sys.path[0] == os.path.dirname(__file__))
    print(square(int(sys.argv[1])), Greeter().greet(sys.argv[2]))
    sys.stderr.write("to stderr\\n")
"""


@pytest.mark.parametrize("console_script", [False, True])
def test_run_script_like_python(tmp_path, console_script):
    write(tmp_path / "app" / "prog.py", SCRIPT)
    traced = vexo(tmp_path, "run", "app/prog.py", "7", "ada", "--db", console_script=console_script)
    plain = python(tmp_path, "app/prog.py", "7", "ada", "--db")
    assert (traced.returncode, traced.stdout) == (0, plain.stdout)
    assert "['app/prog.py', '7', 'ada', '--db'] __main__" in traced.stdout
    assert program_stderr(traced) == plain.stderr == "to stderr\n"

    trace_id, count, where = SUMMARY.fullmatch(traced.stderr.splitlines()[-1]).groups()
    assert where == os.path.join(".vexo", "db.sqlite3")
    (summary,) = list_traces(tmp_path / ".vexo" / "db.sqlite3")
    assert (summary.trace_id, summary.record_count) == (trace_id, int(count))
    assert summary.source == "script app/prog.py"
    document, all_records = records(load_trace(tmp_path / ".vexo" / "db.sqlite3", trace_id))
    assert document["command_line_args"] == ["app/prog.py", "7", "ada", "--db"]
    # Only the program's own frames: nothing of vexo, runpy or the library.
    assert {r["path"].rpartition(":")[0] for r in all_records} == {"app/prog.py"}
    calls = {r["co_name"]: r for r in all_records if r["event"] == "call"}
    returns = {r["co_name"]: r for r in all_records if r["event"] == "return"}
    assert set(calls) == {"<module>", "square", "Greeter", "greet"}
    assert calls["square"]["locals"] == {"n": 7} and returns["square"]["arg"] == 49
    assert calls["greet"]["locals"]["name"] == "ada" and returns["greet"]["arg"] == "hello ada"


def test_uncaught_exception_same_traceback_and_status(tmp_path):
    write(
        tmp_path / "boom.py",
        """\
        def divide(a, b):
            return a / b

        print("before")
        divide(1, 0)
        """,
    )
    traced = vexo(tmp_path, "run", "boom.py")
    plain = python(tmp_path, "boom.py")
    assert traced.returncode == plain.returncode == 1
    assert traced.stdout == plain.stdout == "before\n"
    assert program_stderr(traced) == plain.stderr
    assert plain.stderr.startswith("Traceback (most recent call last):\n  File ")
    (summary,) = list_traces(tmp_path / ".vexo" / "db.sqlite3")
    _, all_records = records(load_trace(tmp_path / ".vexo" / "db.sqlite3", summary.trace_id))
    assert [(r.get("co_name"), r.get("event"), r.get("exception_type")) for r in all_records] == [
        ("<module>", "call", None), ("divide", "call", None), ("divide", "return", None),
        (None, None, "ZeroDivisionError"), ("<module>", "return", None),
        (None, None, "ZeroDivisionError"),
    ]  # fmt: skip


@pytest.mark.parametrize("change", ["sys.argv = [1, None]", "sys.argv = 'text'", "del sys.argv"])
def test_program_that_replaces_argv_keeps_its_trace(tmp_path, change):
    # The trace document holds sys.argv as a list of texts: the program's own value gives way to
    # the argv it was given while the trace is built, and comes back for the exit callbacks.
    write(
        tmp_path / "argv.py",
        f"""\
        import atexit, sys
        {change}
        atexit.register(lambda: print(hasattr(sys, "argv") and sys.argv))
        """,
    )
    traced = vexo(tmp_path, "run", "argv.py", "one")
    plain = python(tmp_path, "argv.py", "one")
    assert (
        (traced.returncode, traced.stdout) == (plain.returncode, plain.stdout) == (0, plain.stdout)
    )
    assert program_stderr(traced) == plain.stderr == ""
    (summary,) = list_traces(tmp_path / ".vexo" / "db.sqlite3")
    decoded, _ = records(load_trace(tmp_path / ".vexo" / "db.sqlite3", summary.trace_id))
    assert decoded["command_line_args"] == ["argv.py", "one"]


@pytest.mark.parametrize("exit_code", ["", "raise SystemExit(130)"])
def test_uncaught_keyboard_interrupt_ends_by_sigint_after_exit_callbacks(tmp_path, exit_code):
    # A shell stops a script when a command it ran died of SIGINT, not when it exited with 130.
    write(
        tmp_path / "stop.py",
        f"""\
        import atexit
        atexit.register(print, "exit callback")
        print("before")
        {exit_code or "raise KeyboardInterrupt"}
        """,
    )
    traced = vexo(tmp_path, "run", "stop.py")
    plain = python(tmp_path, "stop.py")
    assert traced.returncode == plain.returncode == (130 if exit_code else -2)
    assert traced.stdout == plain.stdout == "before\nexit callback\n"
    assert program_stderr(traced) == plain.stderr
    assert len(list_traces(tmp_path / ".vexo" / "db.sqlite3")) == 1


@pytest.mark.parametrize(
    "code, status, message",
    [("3", 3, ""), ("None", 0, ""), ("'bye'", 1, "bye\n"), ("True", 1, "")],
)
def test_sys_exit(tmp_path, code, status, message):
    write(tmp_path / "leave.py", f"import sys\nprint('out')\nsys.exit({code})\n")
    traced = vexo(tmp_path, "run", "leave.py")
    plain = python(tmp_path, "leave.py")
    assert traced.returncode == plain.returncode == status
    assert traced.stdout == plain.stdout == "out\n"
    assert program_stderr(traced) == plain.stderr == message
    assert len(list_traces(tmp_path / ".vexo" / "db.sqlite3")) == 1


def test_run_module_like_python_m(tmp_path):
    write(tmp_path / "pkg" / "__init__.py", "")
    write(
        tmp_path / "pkg" / "tool.py",
        """\
        import sys

        def shout(word):
            return word.upper()

        if __name__ == "__main__":
            print(sys.argv[1:], __spec__.name, sys.path[0])
            print(shout(sys.argv[1]))
        """,
    )
    write(tmp_path / "pkg" / "__main__.py", "import sys\nprint('package', sys.argv[1:])\n")
    traced = vexo(tmp_path, "run", "-m", "pkg.tool", "hey", "-m", "x")
    plain = python(tmp_path, "-m", "pkg.tool", "hey", "-m", "x")
    assert (traced.returncode, traced.stdout) == (0, plain.stdout)
    assert plain.stdout.splitlines()[-1] == "HEY"
    package = vexo(tmp_path, "run", "--db", "other.sqlite3", "-mpkg", "1")
    assert (package.returncode, package.stdout) == (0, "package ['1']\n")

    (summary,) = list_traces(tmp_path / ".vexo" / "db.sqlite3")
    assert summary.source == "module pkg.tool"
    _, all_records = records(load_trace(tmp_path / ".vexo" / "db.sqlite3", summary.trace_id))
    shout = [r for r in all_records if r["co_name"] == "shout"]
    assert [r["event"] for r in shout] == ["call", "return"] and shout[1]["arg"] == "HEY"
    assert len(list_traces(tmp_path / "other.sqlite3")) == 1


def test_module_exception_traceback_matches_python_m(tmp_path):
    write(tmp_path / "failing.py", "def f():\n    raise KeyError('k')\n\nf()\n")
    traced = vexo(tmp_path, "run", "-m", "failing")
    plain = python(tmp_path, "-m", "failing")
    assert traced.returncode == plain.returncode == 1
    assert program_stderr(traced) == plain.stderr


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["run", "--db", "new.db", "missing.py"], 2, "vexo: can't open file "),
        (["run", "--db", "new.db", "-m", "no_such_module"], 1, "vexo: No module named no_such_"),
        (["show", "trc_unknown"], 1, "vexo: no trace trc_unknown in "),
        (["traces", "--db", "nowhere/db.sqlite3"], 1, "vexo: no trace database at "),
        (["show", "trc_"], 1, "vexo: trace id trc_ is ambiguous in "),
        (["html", "trc_zz", "-o", "out.html"], 1, "vexo: no trace trc_zz in "),
        (["show", "--last-failed"], 1, "vexo: no failed tests or requests in "),
        (["show", "trc_", "--last-failed"], 2, "vexo: show: give either a TRACE_ID or --last"),
        (["compare", "trc_"], 2, "vexo: compare: give LEFT and RIGHT, or at most LEFT with"),
        (["compare", "--last-passing"], 1, "vexo: no failed tests or requests in "),
        (["serve", "--port", "99999"], 2, "vexo: serve: --port must be from 0 to 65535"),
        *[
            ([command, "--db", "postgresql://nowhere/db"], 1, "vexo: postgresql://nowhere/db: a")
            for command in ["traces", "show", "serve"]
        ],
    ],
)
def test_failures_are_one_line(tmp_path, args, status, message):
    write(tmp_path / "ok.py", "pass\n")
    assert vexo(tmp_path, "run", "ok.py").returncode == 0
    assert vexo(tmp_path, "run", "ok.py").returncode == 0
    # psycopg as if not installed: the current folder comes first on `python -m vexo`'s path.
    write(tmp_path / "psycopg.py", "raise ImportError('No module named psycopg')\n")
    result = vexo(tmp_path, *args)
    assert result.returncode == status
    assert result.stderr.startswith(message) and result.stderr.count("\n") == 1, result.stderr
    assert result.stdout == "" and not (tmp_path / "new.db").exists()


def foreign_text(path):
    path.write_text("not a database\n")


def foreign_sqlite(path):
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE traces (trace_id TEXT)")
    connection.close()


def truncated(path):
    from vexo.db import save_trace_in_sqlite

    for number in range(20):
        save_trace_in_sqlite(path, f"trc_{number}", msgpack=os.urandom(5000), wait=True)
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()
    os.remove(f"{path}-wal")
    os.remove(f"{path}-shm")
    with open(path, "r+b") as file:
        file.truncate(os.path.getsize(path) // 2)


def folder(path):
    path.mkdir()


@pytest.mark.parametrize("make", [foreign_text, foreign_sqlite, truncated, folder])
@pytest.mark.parametrize(
    "command",
    [
        ["traces"],
        ["traces", "--run", "latest"],
        ["show", "trc_x", "--json"],
        ["export", "--format", "chrome", "-o", "out.json"],
        ["prune", "--keep-runs", "1"],
        ["run", "ok.py"],
    ],
)
def test_damaged_or_foreign_database_is_one_line_and_left_alone(tmp_path, make, command):
    write(tmp_path / "ok.py", "print('ran')\n")
    make(tmp_path / "other.db")
    before = (tmp_path / "other.db").read_bytes() if make is not folder else None
    result = vexo(tmp_path, "--db", "other.db", *command)
    assert result.returncode == 1
    assert result.stderr.startswith("vexo: ") and result.stderr.count("\n") == 1, result.stderr
    assert "Traceback" not in result.stderr and result.stdout == ""
    if before is not None:
        assert (tmp_path / "other.db").read_bytes() == before


def test_unwritable_database_refuses_to_run(tmp_path):
    write(tmp_path / "ok.py", "print('ran')\n")
    (tmp_path / "file").write_text("")
    result = vexo(tmp_path, "run", "--db", "file/db.sqlite3", "ok.py")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith("vexo: cannot create the folder of ")


def test_a_server_that_is_down_does_not_keep_the_program_from_running(tmp_path):
    write(tmp_path / "ok.py", "print('ran')\n")
    result = vexo(tmp_path, "run", "--db", "postgresql://vexo:secret@127.0.0.1:1/vexo", "ok.py")
    assert (result.returncode, result.stdout) == (1, "ran\n")
    assert result.stderr.startswith("vexo: cannot save the trace: cannot connect to postgresql://")
    assert result.stderr.count("\n") == 1 and "secret" not in result.stderr


def test_traces_and_show(tmp_path):
    write(
        tmp_path / "work.py",
        """\
        import threading

        def leaf(values):
            return sorted(values)

        def branch(n):
            return leaf([n, n - 1, n + 1])

        def worker(name):
            return branch(len(name))

        t = threading.Thread(target=worker, args=("abc",), name="helper")
        t.start()
        t.join()
        branch(10)
        """,
    )
    first = vexo(tmp_path, "run", "--threading", "work.py")
    second = vexo(tmp_path, "run", "--no-threading", "work.py")
    assert first.returncode == second.returncode == 0
    ids = [SUMMARY.fullmatch(r.stderr.strip()).group(1) for r in (first, second)]

    listing = vexo(tmp_path, "traces")
    assert listing.returncode == 0
    lines = listing.stdout.splitlines()
    assert lines[0].split() == ["TRACE", "ID", "STORED", "RECORDS", "SIZE", "OUTCOME", "SOURCE"]
    assert [line.split()[0] for line in lines[1:-1]] == ids[::-1]  # newest first
    assert all(line.endswith("script work.py") for line in lines[1:-1])
    assert re.fullmatch(r"2 traces; \S+ takes \d+\.\d [KM]iB", lines[-1]), lines[-1]
    for limit, ending in [("1", "1 of 2 traces; "), ("0", "0 of 2 traces; ")]:
        assert vexo(tmp_path, "traces", "-n", limit).stdout.splitlines()[-1].startswith(ending)
    rows = json.loads(vexo(tmp_path, "traces", "--json", "--limit", "1").stdout)
    assert [row["trace_id"] for row in rows] == [ids[1]]
    # The beginning of an id will do when no other id begins so.
    shown = vexo(tmp_path, "show", ids[0][:-2]).stdout
    assert shown.startswith(f"trace {ids[0]}\n") or ids[0][:-2] == ids[1][:-2]

    text = vexo(tmp_path, "show", ids[0])
    assert text.returncode == 0 and text.stdout.startswith(f"trace {ids[0]}\n")
    assert re.search(r"^thread helper \(native id \d+\)$", text.stdout, re.M)
    assert re.search(
        r"^    __main__\.branch\(n=10\) -> \[9, 10, 11\]  work\.py:6  \[\d+(\.\d+)? (us|ms)\]$",
        text.stdout,
        re.M,
    ), text.stdout
    assert re.search(
        r"^      __main__\.leaf\(values=\[10, 9, 11\]\) -> \[9, 10, 11\]", text.stdout, re.M
    )
    newest = vexo(tmp_path, "show")
    assert newest.stdout.startswith(f"trace {ids[1]}\n")

    tree = json.loads(vexo(tmp_path, "show", "--json", ids[0]).stdout)
    assert tree["trace_id"] == ids[0] and tree["source"] == "script work.py"
    threads = {thread["name"]: thread for thread in tree["threads"]}
    assert set(threads) == {"MainThread", "helper"}
    (worker,) = threads["helper"]["calls"]
    assert (worker["qualname"], worker["args"], worker["return"]) == (
        "__main__.worker", {"name": "abc"}, [2, 3, 4],
    )  # fmt: skip
    (branch,) = worker["children"]
    (leaf,) = branch["children"]
    assert (leaf["file"], leaf["line"], leaf["args"]) == ("work.py", 3, {"values": [3, 2, 4]})
    assert leaf["duration"] >= 0 and leaf["end"] >= leaf["start"]
    # Without threading the thread is not traced at all.
    plain_tree = json.loads(vexo(tmp_path, "show", "--json", ids[1]).stdout)
    assert [thread["name"] for thread in plain_tree["threads"]] == ["MainThread"]


def test_pyproject_settings_and_overrides(tmp_path):
    write(
        tmp_path / "pyproject.toml",
        """\
        [tool.vexo]
        db = "traces/vexo.sqlite3"
        ignore = ["/skipped/"]
        lightweight-repr = true
        """,
    )
    write(tmp_path / "skipped" / "helper.py", "def hidden():\n    return 1\n")
    write(
        tmp_path / "src" / "main.py",
        """\
        import sys
        sys.path.insert(0, sys.path[0] + "/../skipped")
        import helper

        def shown(text):
            return helper.hidden()

        shown("x" * 500)
        """,
    )
    (tmp_path / "src" / "sub").mkdir()
    # Run from a folder below the project: the settings are found upwards, and the database
    # path is the project's.
    result = vexo(tmp_path / "src" / "sub", "run", "../main.py")
    assert result.returncode == 0, result.stderr
    assert result.stderr.strip().endswith(str(tmp_path / "traces" / "vexo.sqlite3"))
    (summary,) = list_traces(tmp_path / "traces" / "vexo.sqlite3")
    _, all_records = records(load_trace(tmp_path / "traces" / "vexo.sqlite3", summary.trace_id))
    names = {r["co_name"] for r in all_records}
    assert "shown" in names and "hidden" not in names
    (call,) = [r for r in all_records if r["co_name"] == "shown" and r["event"] == "call"]
    assert len(call["locals"]["text"]) < 200  # the lightweight dump cuts long texts

    # Options win over the file: another database, and the ignored folder included again.
    override = vexo(tmp_path, "run", "--db", "cli.sqlite3", "--include", "/skipped/", "src/main.py")
    assert override.returncode == 0, override.stderr
    (summary,) = list_traces(tmp_path / "cli.sqlite3")
    _, all_records = records(load_trace(tmp_path / "cli.sqlite3", summary.trace_id))
    assert "hidden" in {r["co_name"] for r in all_records}


def test_bad_settings_are_one_line(tmp_path):
    write(tmp_path / "pyproject.toml", "[tool.vexo]\nthreading = 'yes'\n")
    write(tmp_path / "ok.py", "pass\n")
    for args in (["run", "ok.py"], ["traces"]):
        result = vexo(tmp_path, *args)
        assert result.returncode in (1, 2)
        assert (
            result.stderr.count("\n") == 1 and "'threading' must be true or false" in result.stderr
        )


def test_concurrent_runs_lose_no_trace(tmp_path):
    write(
        tmp_path / "job.py",
        """\
        import sys

        def work(n):
            return sum(i * i for i in range(n))

        for _ in range(50):
            work(int(sys.argv[1]))
        """,
    )
    command = [sys.executable, "-m", "vexo", "run", "job.py"]
    children = [
        subprocess.Popen(
            [*command, str(n)], cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
        for n in range(8)
    ]
    outputs = [child.communicate(timeout=TIMEOUT) for child in children]
    assert [child.returncode for child in children] == [0] * 8, outputs
    ids = {SUMMARY.fullmatch(err.decode().strip()).group(1) for _, err in outputs}
    stored = list_traces(tmp_path / ".vexo" / "db.sqlite3")
    assert {summary.trace_id for summary in stored} == ids and len(ids) == 8
    for summary in stored:
        _, all_records = records(load_trace(tmp_path / ".vexo" / "db.sqlite3", summary.trace_id))
        assert sum(r["co_name"] == "work" for r in all_records) == 100


def test_usage_errors(tmp_path):
    result = vexo(tmp_path, "run")
    assert result.returncode == 2 and "SCRIPT or -m MODULE" in result.stderr
    assert vexo(tmp_path).returncode == 2
    version = vexo(tmp_path, "--version")
    assert version.returncode == 0 and version.stdout.startswith("vexo ")


def test_every_command_and_option_says_what_it_does():
    parser = build_parser()
    assert "a SQLite file or a PostgreSQL server" in parser.description
    (commands,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    for name, command in commands.choices.items():
        assert command.description, name
        assert all(action.help for action in command._actions), name


def test_threads_are_waited_for_as_at_exit(tmp_path):
    # A thread still running when the script ends, and an executor never shut down: python
    # finishes both before it exits, and so does vexo before it saves.
    write(
        tmp_path / "late.py",
        """\
        import concurrent.futures
        import threading

        go = threading.Event()

        def late(x):
            go.wait()
            return x + 1

        threading.Thread(target=late, args=(1,)).start()
        concurrent.futures.ThreadPoolExecutor(1).submit(late, 5)
        go.set()
        """,
    )
    result = vexo(tmp_path, "run", "--threading", "late.py")
    assert result.returncode == 0, result.stderr
    (summary,) = list_traces(tmp_path / ".vexo" / "db.sqlite3")
    _, all_records = records(load_trace(tmp_path / ".vexo" / "db.sqlite3", summary.trace_id))
    returned = sorted(
        r["arg"] for r in all_records if r["co_name"] == "late" and r["event"] == "return"
    )
    assert returned == [2, 6]


def test_a_source_checkout_of_vexo_stays_out_of_traces(tmp_path):
    # Outside site-packages only the tracer's list of the package's own files keeps them out.
    import shutil

    import vexo

    checkout = tmp_path / "checkout" / "src"
    shutil.copytree(Path(vexo.__file__).parent, checkout / "vexo")
    write(
        tmp_path / "serve.py",
        """\
        from vexo.middleware import VexoMiddleware

        def app(environ, start_response):
            start_response("200 OK", [])
            return [b"ok"]

        # Under `vexo run` the thread is traced already: the request is passed through.
        body = VexoMiddleware(app)({"PATH_INFO": "/"}, lambda *args: None)
        print(b"".join(body))
        """,
    )
    env = {**os.environ, "PYTHONPATH": str(checkout)}
    result = subprocess.run(
        [sys.executable, "-m", "vexo", "run", "--threading", "serve.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        env=env,
    )
    assert result.returncode == 0 and result.stdout == "b'ok'\n", result.stderr
    (summary,) = list_traces(tmp_path / ".vexo" / "db.sqlite3")
    _, all_records = records(load_trace(tmp_path / ".vexo" / "db.sqlite3", summary.trace_id))
    assert {r["path"].rpartition(":")[0] for r in all_records} == {"serve.py"}
    assert {r["co_name"] for r in all_records} == {"<module>", "app", "<lambda>"}
