"""Secrets never reach the store: values under secrets' names and secret shapes in texts are
replaced in every dump, on both backends; the settings; `vexo scrub` on stores already written."""

import subprocess
import sys
import textwrap

import msgpack
import pytest

from conftest import decode
from vexo import serialize
from vexo.db import list_traces, load_trace
from vexo.profiler import Profiler
from vexo.values import dump, scrub

TIMEOUT = 60
SECRETS = ["hunter2", "abc.def.ghi", "s3cr3t", "AKIA1234567890", "pg-pass"]
BACKENDS = ["profile"] + (["monitoring"] if sys.version_info >= (3, 12) else [])


@pytest.fixture(autouse=True)
def default_rules():
    yield
    scrub.configure()


def connect(url):
    raise ConnectionError(f"cannot reach {url}")


def login(user, password):
    headers = {"Authorization": "Bearer abc.def.ghi", "Cookie": "sessionid=s3cr3t"}
    api_key = "AKIA1234567890"
    try:
        connect(f"postgresql://{user}:pg-pass@db.local/app")
    except ConnectionError:
        pass
    return f"{user} in with {len(headers)} headers and a key of {len(api_key)}"


def record_login(db_path, **config):
    profiler = Profiler(config, db_path=db_path).start()
    try:
        result = login("bob", "hunter2")
    finally:
        profiler.stop()
    profiler.save(wait=True)
    return result, profiler.trace_id


def assert_no_secrets(document):
    for secret in SECRETS:
        assert secret.encode() not in document
    texts = []

    def collect(value):
        if isinstance(value, dict):
            texts.extend(str(key) for key in value)
            value = list(value.values())
        if isinstance(value, list):
            for item in value:
                collect(item)
        elif isinstance(value, str):
            texts.append(value)

    collect(decode(document))
    assert not [text for text in texts for secret in SECRETS if secret in text]


def login_records(document):
    records = decode(document)["frames_of_interest"]
    calls = {r["co_name"]: r for r in records if r["type"] == "frame" and r["event"] == "call"}
    returns = {r["co_name"]: r for r in records if r["type"] == "frame" and r["event"] == "return"}
    return calls, returns, [r for r in records if r["type"] == "exception"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_login_leaves_no_secret_in_the_store(tmp_path, backend):
    db_path = str(tmp_path / "db.sqlite3")
    result, trace_id = record_login(db_path, backend=backend)
    assert result == "bob in with 2 headers and a key of 14"  # the program's result unchanged
    document = load_trace(db_path, trace_id)
    assert_no_secrets(document)
    calls, returns, exceptions = login_records(document)
    assert calls["login"]["locals"] == {"user": "bob", "password": "[scrubbed: str, 7 chars]"}
    assert returns["login"]["locals"]["headers"] == {
        "Authorization": "[scrubbed: str, 18 chars]",
        "Cookie": "[scrubbed: str, 16 chars]",
    }
    assert returns["login"]["locals"]["api_key"] == "[scrubbed: str, 14 chars]"
    assert returns["login"]["arg"] == result
    url = "postgresql://bob:[scrubbed: 7 chars]@db.local/app"
    assert calls["connect"]["locals"]["url"] == url
    if backend == "monitoring":
        (exception,) = exceptions
        assert exception["message"] == f"cannot reach {url}"


def test_scrub_false_keeps_raw_values_and_vexo_scrub_cleans_them(store):
    _, trace_id = record_login(store, scrub=False, backend="profile")
    assert b"hunter2" in load_trace(store, trace_id)
    # password twice, Authorization, Cookie, api_key, connect's url twice, and the message of
    # its exception where the profile hook is told it
    _, _, exceptions = login_records(load_trace(store, trace_id))
    values = 7 + sum(record["message"] is not None for record in exceptions)
    for expected in [f"scrubbed {values} values in 1 of 1 traces", "nothing to scrub in 1 traces"]:
        result = subprocess.run(
            [sys.executable, "-m", "vexo", "scrub", "--db", store],
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        assert (result.returncode, result.stdout.strip()) == (0, expected), result.stderr
    assert_no_secrets(load_trace(store, trace_id))
    (summary,) = list_traces(store)
    assert summary.trace_id == trace_id and summary.record_count > 0
    calls, _, _ = login_records(load_trace(store, trace_id))
    assert calls["login"]["locals"] == {"user": "bob", "password": "[scrubbed: str, 7 chars]"}


def test_vexo_scrub_of_a_missing_store_leaves_no_file(tmp_path):
    missing = tmp_path / "missing.sqlite3"
    result = subprocess.run(
        [sys.executable, "-m", "vexo", "scrub", "--db", str(missing)],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert result.returncode == 1 and result.stderr.count("\n") == 1, result.stderr
    assert not missing.exists()


@pytest.mark.parametrize(
    "name, secret",
    [
        ("password", True),
        ("db_password", True),
        ("X-Api-Key", True),
        ("HTTP_AUTHORIZATION", True),
        ("HTTP_COOKIE", True),
        ("set-cookie", True),
        ("csrfmiddlewaretoken", True),
        ("x_auth_user", True),
        ("PASSWD", True),
        ("sessionid", True),
        ("author", False),
        ("authority", False),
        ("tokenizer", False),
        ("user", False),
        ("key", False),
    ],
)
def test_secret_names(name, secret):
    dumped = decode(serialize.dump_msgpack({name: "value"}))
    assert (dumped[name] != "value") == secret


@pytest.mark.parametrize(
    "text, expected",
    [
        ("https://ada:pw1@example.org/x", "https://ada:[scrubbed: 3 chars]@example.org/x"),
        ("/cb?code=1&token=abcd&page=2", "/cb?code=1&token=[scrubbed: 4 chars]&page=2"),
        ("a=1; sessionid=xyz; theme=dark", "a=1; sessionid=[scrubbed: 3 chars]; theme=dark"),
        ("Authorization: Bearer abc.def.ghi", "Authorization: Bearer [scrubbed: 11 chars]"),
        ("Basic dXNlcjpwdw==", "Basic [scrubbed: 12 chars]"),
        (
            "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nrest",
            "[scrubbed: 66 chars]\nrest",
        ),
        ("key AKIAABCDEFGHIJKLMNOP.", "key [scrubbed: 20 chars]."),
        ("gh " + "ghp_" + "a1" * 18, "gh [scrubbed: 40 chars]"),
        ("author=ada&page=2 at user@host", "author=ada&page=2 at user@host"),
        ("token=[scrubbed: 4 chars]", "token=[scrubbed: 4 chars]"),  # never twice
        # A secret the limit cuts is recognised whole: none of it is kept.
        ("x" * 980 + " token=" + "p" * 100, "x" * 980 + " token=[scrubbed: 1…"),
    ],
)
def test_secret_shapes_in_texts(text, expected):
    assert decode(serialize.dump_msgpack([text])) == [expected]


class Hostile:
    """A key whose comparison and hash raise once the dict holds it."""

    calls = 0
    armed = False

    def __hash__(self):
        if Hostile.armed:
            Hostile.calls += 1
            raise RuntimeError("hash")
        return 1

    def __eq__(self, other):
        Hostile.calls += 1
        raise RuntimeError("eq")


class Connection:
    def __repr__(self):
        return "Connection('postgresql://app:repr-secret@db/app')"


def deep(levels):
    value = {"password": "deep-secret"}
    for _ in range(levels):
        value = {"next": value, "token": "deep-secret"}
    return value


BAD_INPUT = [
    {b"password": b"k", 7: "v", ("password",): "t", Hostile(): "h", "pwd": b"bytes-secret"},
    {f"k{index}": "v" for index in range(20_000)} | {"api_key": "huge-secret"},
    deep(3000),
    [{"secret": "repeated-secret"}] * 500,
    {"secret": {"nested": ["repeated-secret"] * 3}, "a": "x" * 5000 + "password=tail-secret"},
    [Connection()],
]


@pytest.mark.parametrize("limits", ["SAFE", "REPR", "FULL", "LIGHTWEIGHT", "LIGHTWEIGHT_REPR"])
@pytest.mark.parametrize(
    "value", BAD_INPUT, ids=["keys", "huge", "deep", "repeated", "nested", "repr"]
)
def test_every_dump_scrubs_alike_and_never_runs_the_programs_code(limits, value):
    Hostile.armed, Hostile.calls = True, 0
    try:
        compiled = serialize.dumps(value, getattr(dump, limits))
        reference = dump._python_dumps(value, getattr(dump, limits))
    finally:
        Hostile.armed = False
    assert Hostile.calls == 0
    assert compiled == reference
    secrets = ["deep", "huge", "repeated", "tail", "bytes", "repr"]
    for secret in secrets:
        assert f"{secret}-secret".encode() not in compiled


def test_project_rules_and_scrub_off():
    value = {"pin": "1234", "card": "4111-1111-1111-1111", "password": "pw"}
    # Found clean under the default rules (twice, the second answer remembered), a long text is
    # checked again under new ones.
    long_text = "order=7 " + "x" * 300 + " 4111-1111-1111-1111"
    for _ in range(2):
        assert decode(serialize.dump_msgpack(long_text)) == long_text
    scrub.configure(names=["PIN"], patterns=[r"\d{4}(-\d{4}){3}"])
    assert decode(serialize.dump_msgpack(long_text)).endswith(" [scrubbed: 19 chars]")
    expected = {"pin": "[scrubbed: str, 4 chars]", "card": "[scrubbed: 19 chars]"}
    for dumped in [serialize.dump_msgpack(value), dump._python_dumps(value, dump.SAFE)]:
        assert decode(dumped) == {**expected, "password": "[scrubbed: str, 2 chars]"}
    scrub.configure(enabled=False)
    assert decode(serialize.dump_msgpack(value)) == value
    with pytest.raises(scrub.ScrubError, match=r"scrub pattern '\(' is not a regular expression"):
        Profiler({"scrub_patterns": ["("]}).start()


def test_vexo_run_settings(tmp_path):
    (tmp_path / "pyproject.toml").write_text(
        textwrap.dedent(
            """\
            [tool.vexo]
            scrub-names = ["pin"]
            """
        )
    )
    (tmp_path / "app.py").write_text(
        "def pay(pin, card):\n    return len(card)\n\nprint(pay('1234', '4111 1111'))\n"
    )
    run = [sys.executable, "-m", "vexo", "run"]
    bad = subprocess.run(
        [*run, "--scrub-pattern", "(", "app.py"], cwd=tmp_path, capture_output=True, text=True
    )
    assert bad.returncode == 2 and bad.stderr.count("\n") == 1, bad.stderr
    assert "is not a regular expression" in bad.stderr and not (tmp_path / ".vexo").exists()
    good = subprocess.run(
        [*run, "--scrub-pattern", r"\d{4} \d{4}", "app.py", "--password=hunter2"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert good.stdout == "9\n", good.stderr
    db_path = str(tmp_path / ".vexo" / "db.sqlite3")
    (summary,) = list_traces(db_path)
    records = decode(load_trace(db_path, summary.trace_id))["frames_of_interest"]
    (call,) = [r for r in records if r.get("co_name") == "pay" and r["event"] == "call"]
    assert call["locals"] == {"pin": "[scrubbed: str, 4 chars]", "card": "[scrubbed: 9 chars]"}
    document = load_trace(db_path, summary.trace_id)
    assert msgpack.packb("1234") not in document and b"hunter2" not in document
    assert decode(document)["command_line_args"] == ["app.py", "--password=[scrubbed: 7 chars]"]
