"""The signing settings as a whole, before any file is opened: what must be
given with what, so a half-given identity stops with every missing part
named, instead of shipping an unsigned image. Checked at configure time and
again by the signing step.

(CMake itself keeps one rule: a PIN written into a pkcs11: URI is refused and
taken out of its cache before anything is handed over, so it never reaches
the arguments file.)"""
import dataclasses
import os
import re
from dataclasses import dataclass
from typing import Optional

from .roots import SYSTEM_CA_BUNDLE
from .errors import Kind, KitError


@dataclass(frozen=True)
class SigningRequest:
    """The signing settings as the command line gives them, taken once and
    only read after: check() makes Settings of them. An empty string or None
    is a setting left empty."""
    cert: str = ""
    key: str = ""
    pkcs11_module: Optional[str] = None
    pkcs11_engine: Optional[str] = None
    pass_file: Optional[str] = None
    timestamp_url: tuple = ()
    sign_trust: str = ""
    timestamp_trust: str = ""
    timestamp_seconds: str = ""
    work: str = ""
    image: tuple = ()             # (unsigned, shipped) pairs
    sums: Optional[str] = None
    buildinfo: Optional[tuple] = None  # (the build's record, the shipped one)


@dataclass(frozen=True)
class Settings:
    """The signing settings once they hold together: built once, by check(),
    and only read after. Paths are absolute; an unset optional one is None."""
    cert: str                     # PELQUIN_SIGN_CERT: a file, or a pkcs11: URI
    key: str                      # PELQUIN_SIGN_KEY: a file, or a pkcs11: URI
    pkcs11_module: Optional[str]
    pkcs11_engine: Optional[str]
    pass_file: Optional[str]      # a file, or "-" for standard input
    timestamp_url: tuple          # the servers, asked in turn
    sign_trust: str
    timestamp_trust: str
    timestamp_seconds: int        # a server's time limit
    work: str                     # the signing step's folder in the release tree
    image: tuple = ()             # (unsigned, shipped) pairs
    sums: Optional[str] = None    # the SHA256SUMS written
    buildinfo: Optional[tuple] = None  # (the build's record, the shipped one)


# The signing settings' names and the kit's option for each, one a line,
# which cmake/Signing.cmake reads too.
LIST = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "settings.list")


def listed() -> list[tuple[str, str]]:
    """The settings of LIST as (name, option) pairs, in its order."""
    with open(LIST, encoding="utf-8") as f:
        return [tuple(line.split()) for line in f if line.startswith("PELQUIN_")]


# What stops signing when no time-stamp server is given: the settings' check
# and the identity's check of the servers (identity.py) both say it.
NO_TIMESTAMP_URL = "PELQUIN_TIMESTAMP_URL is not set: signing needs one or more RFC 3161 time-stamping servers"


def is_uri(value: Optional[str]) -> bool:
    return (value or "").lower().startswith("pkcs11:")


def settle(given: SigningRequest) -> SigningRequest:
    """The settings as given, with the defaults filled in: the system's bundle
    for both trusts, 60 s a server, None for what is left empty."""
    return dataclasses.replace(
        given, sign_trust=given.sign_trust or SYSTEM_CA_BUNDLE,
        timestamp_trust=given.timestamp_trust or SYSTEM_CA_BUNDLE,
        timestamp_seconds=given.timestamp_seconds or "60",
        **{name: getattr(given, name) or None for name in ("pass_file", "pkcs11_module", "pkcs11_engine")})


class Unusable(str):
    """A problem with a setting that is given, not missing."""


def problems(a: SigningRequest) -> list:
    """Every problem with the settings, one line each (empty: none); an
    Unusable one is a setting given in a form that cannot work."""
    found = []
    token_key, token_cert = is_uri(a.key), is_uri(a.cert)
    if not a.key:
        found.append("PELQUIN_SIGN_KEY is not set: the certificate's private key, a file or a pkcs11: URI of "
                     "the key in a token")
    if not a.cert:
        found.append("PELQUIN_SIGN_CERT is not set: the code-signing certificate chain, a file or a pkcs11: URI")
    if not a.timestamp_url:
        found.append(NO_TIMESTAMP_URL + " (without a time stamp the signature stops verifying when the certificate "
                     "expires)")
    if (token_key or token_cert) and not a.pkcs11_module:
        found.append("PELQUIN_PKCS11_MODULE is not set: a pkcs11: URI needs the token's PKCS#11 module "
                     "(for example /usr/lib/softhsm/libsofthsm2.so)")
    if token_cert and not token_key:
        found.append("PELQUIN_SIGN_CERT is a pkcs11: URI but PELQUIN_SIGN_KEY is not: the key must be in the same "
                     "token")
    if token_key and not a.pass_file:
        found.append("PELQUIN_SIGN_PASS_FILE is not set: the token's PIN is read from it (or - for standard input)")
    if a.pkcs11_module and not token_key:
        found.append("PELQUIN_PKCS11_MODULE is set but PELQUIN_SIGN_KEY is not a pkcs11: URI of a key in the token")
    if a.pkcs11_engine:
        if not a.pkcs11_module:
            found.append("PELQUIN_PKCS11_ENGINE is set but PELQUIN_PKCS11_MODULE is not: the engine reaches a token "
                         "through its module")
        # osslsigncode takes the engine's id from its file name ("bad engine id" otherwise).
        name = os.path.basename(a.pkcs11_engine)
        if name != "pkcs11.so":
            found.append(Unusable(f"PELQUIN_PKCS11_ENGINE must name a file called pkcs11.so, not {name} "
                                  "(or be left empty)"))
    if not re.fullmatch(r"[1-9][0-9]*", a.timestamp_seconds):
        found.append(Unusable(f"PELQUIN_TIMESTAMP_SECONDS must be a whole number of seconds, "
                              f"not '{a.timestamp_seconds}'"))
    # Files must be there now, named absolutely: the build runs in another folder.
    files = [("PELQUIN_SIGN_TRUST", a.sign_trust), ("PELQUIN_TIMESTAMP_TRUST", a.timestamp_trust),
             ("PELQUIN_PKCS11_MODULE", a.pkcs11_module), ("PELQUIN_PKCS11_ENGINE", a.pkcs11_engine)]
    if not token_key:
        files.append(("PELQUIN_SIGN_KEY", a.key))
    if not token_cert:
        files.append(("PELQUIN_SIGN_CERT", a.cert))
    if a.pass_file != "-":
        files.append(("PELQUIN_SIGN_PASS_FILE", a.pass_file))
    secret_files = {"PELQUIN_SIGN_KEY", "PELQUIN_SIGN_PASS_FILE"}
    for setting, path in files:
        if not path:
            continue
        if not os.path.isabs(path):
            found.append(Unusable(relative_path_problem(setting, path, os.getcwd())))
        elif not os.path.isfile(path):
            found.append(Unusable(f"{setting}: there is no file {path}"))
        elif setting in secret_files:
            problem = readable_by_others(setting, path)
            if problem:
                found.append(Unusable(problem))
    return found


def relative_path_problem(setting: str, path: str, cwd: str) -> str:
    """The line for a setting given as a relative PATH: the absolute path it
    would be from CWD, suggested only when that file is there."""
    absolute = os.path.normpath(os.path.join(cwd, path))
    opening = f"{setting} must be an absolute path, not {path}: the build runs in another folder"
    if os.path.isfile(absolute):
        return f"{opening} (give {absolute} if that is the file)"
    return f"{opening}, and there is no file {absolute} either: give the file's absolute path"


def readable_by_others(setting: str, path: str) -> Optional[str]:
    """Why the key file or pass file PATH may not be used as it is (its group
    or others can read it), with the chmod that fixes it; or None."""
    mode = os.stat(path).st_mode & 0o7777
    if mode & 0o044 == 0:
        return None
    return (f"{setting}: {path} can be read by its group or others (mode {mode:04o}): a key and its password "
            f"are for their owner alone; run chmod 600 {path}")


def configured_sources(path: str) -> tuple[dict[str, str], dict[str, str]]:
    """What a release tree's configure wrote of the settings' sources (path:
    NAME=VALUE lines, the environment's value of every setting then, and
    -DNAME=VALUE lines, the value each setting given with -D took; names of
    files and URLs, never a secret): (the environment then, the -D values).
    Only the settings of LIST count, the one CMake wrote the file from."""
    names = {name for name, _ in listed()}
    environment, given = {}, {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line:
                name, value = line.rstrip("\n").split("=", 1)
                held = given if name.startswith("-D") else environment
                name = name[2:] if name.startswith("-D") else name
                if name in names:
                    held[name] = value
    return environment, given


def changed_in_environment(path: str) -> list:
    """The settings whose environment variable now gives other than at
    configure (configured_sources), in a way that changes what the build
    would take, as (name, then, now): for a setting given with -D, an
    environment now unset or giving the -D value changes nothing."""
    environment, given = configured_sources(path)
    changed = []
    for name, then in sorted(environment.items()):
        now = os.environ.get(name, "")
        if now != then and not (name in given and now in ("", given[name])):
            changed.append((name, then, now))
    return changed


def quoted_or_unset(value: str) -> str:
    """A setting's value as a message names it: quoted, or "not set" when
    empty. Only the wording: it escapes nothing (terminal.shown does that)."""
    return f"'{value}'" if value else "not set"


def check_environment(path: str) -> None:
    """Raises a setting error naming each setting that changed in the environment
    since configure, which a build would otherwise ignore, the value the
    tree takes and the configure that takes the environment's."""
    changed = changed_in_environment(path)
    if changed:
        _, given = configured_sources(path)
        tree = os.path.dirname(os.path.dirname(os.path.abspath(path)))
        raise KitError(Kind.SETTING,
                       "the signing settings changed in the environment since this release tree "
                       "was configured, and this build would not use them:"
                       + "".join(f"\n  - {n}: {quoted_or_unset(then)} at configure, {quoted_or_unset(now)} now"
                                 + (f"; this tree takes {quoted_or_unset(given[n])}, given with -D (configure with "
                                    f"-U {n} to take the environment's)" if n in given else "")
                                 for n, then, now in changed)
                       + f"\nConfigure again to take them (cmake -B {tree}), or set them back.",
                       setting=", ".join(n for n, _, _ in changed), path=path)


def check(given: SigningRequest) -> Settings:
    """The settings, once they hold together; else raises a setting error
    with the whole message (its own heading)."""
    a = settle(given)
    given = [setting for setting, value in (
        ("PELQUIN_SIGN_CERT", a.cert), ("PELQUIN_SIGN_KEY", a.key), ("PELQUIN_SIGN_PASS_FILE", a.pass_file),
        ("PELQUIN_PKCS11_MODULE", a.pkcs11_module), ("PELQUIN_PKCS11_ENGINE", a.pkcs11_engine),
        ("PELQUIN_TIMESTAMP_URL", a.timestamp_url)) if value]
    if not given:
        raise KitError(Kind.SETTING,
                       "The release tree signs every program it ships:\n"
                       "  set PELQUIN_SIGN_CERT, PELQUIN_SIGN_KEY and PELQUIN_TIMESTAMP_URL (with -D or in the "
                       "environment); unsigned images come from the win32 tree")
    found = problems(a)
    if found:
        missing = any(not isinstance(p, Unusable) for p in found)
        heading = (f"Signing is not fully configured (given: {', '.join(given)}):" if missing else
                   "Signing cannot work with these settings:")
        raise KitError(Kind.SETTING,
                       heading + "".join(f"\n  - {p}" for p in found)
                       + ("\nSet what is missing; unsigned images come from the win32 tree." if missing else
                       "\nCorrect each setting named."))
    return Settings(cert=a.cert, key=a.key, pkcs11_module=a.pkcs11_module, pkcs11_engine=a.pkcs11_engine,
                    pass_file=a.pass_file, timestamp_url=tuple(a.timestamp_url), sign_trust=a.sign_trust,
                    timestamp_trust=a.timestamp_trust, timestamp_seconds=int(a.timestamp_seconds), work=a.work,
                    image=tuple(tuple(pair) for pair in a.image), sums=a.sums,
                    buildinfo=tuple(a.buildinfo) if a.buildinfo else None)
