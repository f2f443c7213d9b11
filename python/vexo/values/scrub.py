"""Secrets kept out of dumps: values under a secret's name, and secret shapes inside texts.

A value is replaced by a marker that keeps its type and size ("[scrubbed: str, 7 chars]",
"[scrubbed: dict, 2 items]", "[scrubbed: int]") when its name is a secret's: the name of a local
or argument, a dict's key, an object's attribute, a WSGI environ or header key. A name is
compared in lower case with "-" and "_" left out, so "HTTP_X_API_KEY", "X-Api-Key" and
"api_key" all hold "apikey"; it is a secret's name when it holds one of NAMES (or the names a
project adds), or has the word "auth" between separators. Only exact str names are read: a key
of another type is never compared, so no code of the program runs.

Inside texts (values, repr() texts, exception messages), SHAPES replaces the secret part by
"[scrubbed: N chars]": a URL's password (scheme://user:PASSWORD@host), the value of a
`name=value` pair whose name is a secret's or ends in "key" (query strings, cookies),
`Bearer …` and `Basic …` credentials, PEM private-key blocks and the well-known cloud-key
prefixes. A project's own patterns replace their whole match.

The rules are the process's: `configure` sets them for the Python walk and the compiled one alike
(the tracer calls it when a profiler starts). The compiled walk runs these same expressions,
only on texts that hold one of the characters every shape needs.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Mapping
from typing import Any

from vexo.common.compiled import compiled
from vexo.common.names import class_name

__all__ = [
    "NAMES",
    "SCRUB_MARGIN",
    "ScrubError",
    "configure",
    "configure_from",
    "enabled",
    "marker",
    "normalised",
    "scrub_text",
    "secret_name",
]

# Held anywhere in a normalised name (lower case, without "-" and "_").
NAMES = (
    "password",
    "passwd",
    "pwd",
    "passphrase",
    "secret",
    "token",
    "apikey",
    "accesskey",
    "privatekey",
    "credential",
    "authorization",
    "session",
    "cookie",
    "csrf",
    "xsrf",
)
# Held as a whole word between separators: "auth", "x-auth-user", but not "author".
_WORDS = frozenset({"auth"})
# Parts of names that hold a secret's name but name none: "tokenizer", "tokenize".
_LOOK_ALIKES = ("tokeniz",)

# Characters of a text read beyond the kept part, so that a secret cut by the limit is still
# recognised whole.
SCRUB_MARGIN = 256

_LOWER = {code: code + 32 for code in range(ord("A"), ord("Z") + 1)}
_NORMALISE = {**_LOWER, ord("-"): None, ord("_"): None}
_SEPARATORS = re.compile(r"[-_]+")

_SHAPES = re.compile(
    r"""
    (?P<url>[A-Za-z][A-Za-z0-9+.\-]*://[^\s:/@]*:)[^\s@/]+(?=@)
  | (?P<pair>(?<![A-Za-z0-9_.\-])[A-Za-z0-9_.\-]+=)(?!\[scrubbed)[^\s&;,'"]+
  | (?P<scheme>\b[Bb](?:earer|asic)[ \t]+)[A-Za-z0-9._~+/=\-]{4,}
  | -----BEGIN[A-Z ]*PRIVATE\ KEY-----.*?(?:-----END[A-Z ]*PRIVATE\ KEY-----|\Z)
  | \b(?:AKIA|ASIA)[A-Z0-9]{8,}
  | AIza[0-9A-Za-z_\-]{20,}
  | gh[pousr]_[A-Za-z0-9]{20,}
  | github_pat_\w{20,}
  | xox[abprs]-[A-Za-z0-9\-]{10,}
  | [sr]k_live_[A-Za-z0-9]{10,}
  | glpat-[A-Za-z0-9_\-]{20,}
    """,
    re.VERBOSE | re.DOTALL,
)


class ScrubError(ValueError):
    """A scrub setting that cannot be used: a pattern that is not a regular expression."""


class _Rules:
    __slots__ = ("decisions", "enabled", "names", "patterns", "wanted")

    def __init__(self) -> None:
        self.enabled = True
        self.names: tuple[str, ...] = NAMES
        self.patterns: tuple[re.Pattern[str], ...] = ()
        self.decisions: dict[str, bool] = {}
        self.wanted: tuple = (True, (), ())  # what configure() was last given


_rules = _Rules()
_DECISIONS_KEPT = 10_000


def enabled() -> bool:
    return _rules.enabled


def normalised(name: str) -> str:
    """The name in lower case (ASCII letters only), without "-" and "_"."""
    return name.translate(_NORMALISE)


def secret_name(name: object) -> bool:
    """Whether values under this name are scrubbed; False for anything but an exact str."""
    if type(name) is not str or not _rules.enabled:
        return False
    decisions = _rules.decisions
    found = decisions.get(name)
    if found is None:
        found = _is_secret_name(name)
        if len(decisions) >= _DECISIONS_KEPT:
            decisions.clear()
        decisions[name] = found
    return found


def _is_secret_name(name: str) -> bool:
    flat = normalised(name)
    for look_alike in _LOOK_ALIKES:
        flat = flat.replace(look_alike, "")
    if any(word in flat for word in _rules.names):
        return True
    return any(word in _WORDS for word in _SEPARATORS.split(name.translate(_LOWER)))


def _secret_pair_name(name: str) -> bool:
    return _is_secret_name(name) or normalised(name).endswith("key")


def marker(value: object) -> str:
    """The text standing for a scrubbed value: its type, and its size where it has one."""
    cls = type(value)
    name = class_name(cls)
    # Sizes read from the built-in storage, the type from its own slots: no code of the program.
    if issubclass(cls, str):
        return f"[scrubbed: {name}, {str.__len__(value)} chars]"
    for base, unit in _SIZES:
        if issubclass(cls, base):
            return f"[scrubbed: {name}, {base.__len__(value)} {unit}]"
    return f"[scrubbed: {name}]"


_SIZES = (
    (bytes, "bytes"),
    (bytearray, "bytes"),
    (dict, "items"),
    (list, "items"),
    (tuple, "items"),
    (set, "items"),
    (frozenset, "items"),
)


def _hidden(size: int) -> str:
    return f"[scrubbed: {size} chars]"


def _shape_replacement(match: re.Match[str]) -> str:
    kept = match.group("url") or match.group("scheme") or ""
    pair = match.group("pair")
    if pair is not None:
        if not _secret_pair_name(pair[:-1]):
            return match.group(0)
        kept = pair
    return kept + _hidden(len(match.group(0)) - len(kept))


def _pattern_replacement(match: re.Match[str]) -> str:
    return _hidden(len(match.group(0)))


def scrub_text(text: str) -> str:
    """The text with its secret shapes replaced; the same object when it holds none."""
    if not _rules.enabled:
        return text
    scrubbed = _SHAPES.sub(_shape_replacement, text)
    for pattern in _rules.patterns:
        scrubbed = pattern.sub(_pattern_replacement, scrubbed)
    return text if scrubbed == text else scrubbed


def compiled_patterns(patterns: Iterable[str], what: str = "scrub pattern") -> tuple:
    """The patterns compiled; ScrubError naming the first that is not a regular expression."""
    result = []
    for pattern in patterns:
        if type(pattern) is not str:
            raise ScrubError(f"{what} {pattern!r} must be a text")
        try:
            result.append(re.compile(pattern))
        except re.error as error:
            raise ScrubError(f"{what} {pattern!r} is not a regular expression: {error}") from None
    return tuple(result)


def configure(
    enabled: bool = True, names: Iterable[str] = (), patterns: Iterable[str] = ()
) -> None:
    """Sets the process's rules: NAMES and `names` as secrets' names, SHAPES and `patterns` for
    texts, or nothing scrubbed at all without `enabled`."""
    extra = tuple(names)
    wanted = (bool(enabled), extra, tuple(patterns))
    if wanted == _rules.wanted:
        return  # a server's profiler per request: the same rules, kept
    for name in extra:
        if type(name) is not str or not normalised(name):
            raise ScrubError(f"scrub name {name!r} must be a non-empty text")
    compiled_rules = compiled_patterns(wanted[2])
    _rules.wanted = wanted
    _rules.enabled = bool(enabled)
    _rules.names = NAMES + tuple(normalised(name) for name in extra)
    _rules.patterns = compiled_rules
    _rules.decisions = {}
    if compiled is not None:
        compiled.set_scrub_rules(
            _rules.enabled, _rules.names, _python_scrub_text, bool(compiled_rules)
        )


def configure_from(config: Mapping[str, Any]) -> None:
    """The rules of a profiler's configuration: "scrub" (default true), "scrub_names" and
    "scrub_patterns"."""
    configure(
        config.get("scrub", True) is not False,
        config.get("scrub_names") or (),
        config.get("scrub_patterns") or (),
    )


_python_scrub_text = scrub_text
if compiled is not None:
    compiled.set_scrub_rules(True, NAMES, _python_scrub_text, False)
    scrub_text = compiled.scrub_text
