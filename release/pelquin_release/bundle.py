"""A build root's inputs kept as one file (a bundle): a local Debian archive
that holds, for each suite the root was made from, its InRelease exactly as
Debian served it and the Packages.xz that InRelease lists, and every .deb
installed in the root at its pool path. From it a root of the very same
versions can be made years later, with no network, trusting only Debian's
archive keys: apt checks each InRelease against the keyring given, each
index against the hash its InRelease gives, and each .deb against the hash
its index gives.

A bundle is hostile input like the rest of a release. Before apt sees one,
check() reads it as a stream, refuses any member that is not a regular file
of the archive's layout (no link, device, FIFO, folder, absolute path or
"..", nothing named twice), caps its size, and checks the same chain apt
will check (the signatures with gpgv, the indexes' and .debs' SHA-256), and
that it holds the packages asked for, no more and no less. apt's own check
then runs on the very files checked.

The file is an uncompressed tar (the .debs and indexes are compressed
already), its members in a fixed order with fixed owners, modes and times,
so a bundle's bytes depend only on what it holds:
  pelquin-root-bundle                     what it is (the MANIFEST below)
  dists/SUITE/InRelease                   as Debian served it
  dists/SUITE/COMPONENT/binary-ARCH/Packages.xz
  pool/...deb                             at its index's Filename
"""
from __future__ import annotations

import contextlib
import hashlib
import io
import lzma
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
from dataclasses import dataclass, field
from typing import Iterable, Optional, Sequence

from .errors import Kind, KitError
from .sources import ARCHITECTURE, KEYRING
from .tools import tool_env

MANIFEST = "pelquin-root-bundle"
FORMAT = "pelquin-root-bundle 1"
SUFFIX = ".bundle"
# Debian's retired archive keys (debian-archive-keyring): a signature by one
# of them alone is taken only when the auditor says so.
REMOVED_KEYRING = "/usr/share/keyrings/debian-archive-removed-keys.gpg"

# Today's bundle is about 150 MB; these bounds leave room for years of a
# growing toolchain and stop a bundle that could fill the disk or memory.
SIZE_CAP = 1 << 30
MEMBER_CAP = 256 << 20
INDEX_CAP = 512 << 20      # an index once decompressed
MEMBERS_CAP = 10000

_WORD = r"[a-z0-9][a-z0-9.+-]*"
_SUITE_PATH = re.compile(rf"dists/({_WORD})/InRelease")
_INDEX_PATH = re.compile(rf"dists/({_WORD})/({_WORD})/binary-({_WORD})/Packages\.xz")
_POOL_PATH = re.compile(r"pool(/[A-Za-z0-9][A-Za-z0-9+._~%-]*)+\.deb")
_KEY = re.compile(r"[0-9a-f]{20}")
_HEX64 = re.compile(r"[0-9a-f]{64}")


def file_name(key: str) -> str:
    """A bundle's file name: the root's key, which many releases share."""
    return f"pelquin-root-{key}{SUFFIX}"


@dataclass(frozen=True)
class Suite:
    """One suite of the bundle's archive and the components taken from it."""
    name: str
    components: tuple[str, ...]


@dataclass(frozen=True)
class Deb:
    """A package's .deb as its index gives it: pool path, SHA-256 and size."""
    name: str
    version: str
    architecture: str
    filename: str
    sha256: str
    size: int


@dataclass(frozen=True)
class Signer:
    """A key that made a good signature over an InRelease: its primary key's
    fingerprint and user id, and whether it is one Debian has retired."""
    fingerprint: str
    user_id: str
    retired: bool = False

    def told(self) -> str:
        return f"{self.user_id} ({self.fingerprint}{', retired by Debian' if self.retired else ''})"


@dataclass(frozen=True)
class Checked:
    """A bundle that passed check(), unpacked in FOLDER as a local archive."""
    path: str
    sha256: str
    size: int
    key: str
    release: str
    folder: str
    suites: tuple[Suite, ...]
    signers: dict = field(default_factory=dict)   # suite name: [Signer]
    debs: dict = field(default_factory=dict)      # (name, version): Deb

    @property
    def retired_keys_used(self) -> bool:
        return any(all(s.retired for s in signers) for signers in self.signers.values())

    def apt_lines(self) -> list[str]:
        """The apt source lines that make a root from the unpacked archive (copy://: apt copies each .deb)."""
        return [f"deb copy://{self.folder} {s.name} {' '.join(s.components)}" for s in self.suites]

    def told_signers(self) -> str:
        return "; ".join(f"{suite} by {', '.join(s.told() for s in signers)}"
                         for suite, signers in self.signers.items())


def refused(path: str, why: str, kind: Kind = Kind.REFUSED) -> KitError:
    return KitError(kind, f"the root bundle {path} {why}; nothing was built from it", path=path)


def render_manifest(key: str, release: str, suites: Sequence[Suite]) -> str:
    return (f"{FORMAT}\nroot {key}\nrelease {release}\narchitecture {ARCHITECTURE}\n"
            + "".join(f"suite {s.name} {' '.join(s.components)}\n" for s in suites))


def parse_manifest(text: str, path: str) -> tuple[str, str, tuple[Suite, ...]]:
    """(root key, release, suites) of a manifest, every line checked."""
    lines = text.split("\n")
    if lines[-1:] == [""]:
        lines.pop()
    if not lines or lines[0] != FORMAT:
        raise refused(path, f"is not a root bundle of this kit (its {MANIFEST} does not start '{FORMAT}')",
                      Kind.UNREADABLE)
    key = release = None
    suites = []
    for line in lines[1:]:
        words = line.split(" ")
        if len(words) == 2 and words[0] == "root" and _KEY.fullmatch(words[1]) and key is None:
            key = words[1]
        elif len(words) == 2 and words[0] == "release" and re.fullmatch(_WORD, words[1]) and release is None:
            release = words[1]
        elif words == ["architecture", ARCHITECTURE]:
            pass
        elif len(words) >= 3 and words[0] == "suite" and all(re.fullmatch(_WORD, w) for w in words[1:]) \
                and words[1] not in {s.name for s in suites}:
            suites.append(Suite(words[1], tuple(words[2:])))
        else:
            raise refused(path, f"has a line its {MANIFEST} cannot hold: {line[:80]!r}", Kind.UNREADABLE)
    if key is None or release is None or not suites or f"architecture {ARCHITECTURE}" not in lines:
        raise refused(path, f"has a {MANIFEST} without its root, release, architecture {ARCHITECTURE} or suites",
                      Kind.UNREADABLE)
    return key, release, tuple(suites)


# ------------------------------------------------------------ writing one --

def _tar_info(name: str, size: int) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.size, info.mode, info.mtime, info.type = size, 0o644, 0, tarfile.REGTYPE
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info


def write(out: str, key: str, release: str, suites: Sequence[Suite], files: dict[str, str]) -> None:
    """Writes the bundle OUT whole (a new file renamed over it): the manifest,
    then FILES {member name: path of its bytes} in name order."""
    manifest = render_manifest(key, release, suites).encode()
    part = f"{out}.{os.getpid()}.part"
    try:
        with open(part, "wb") as raw, tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
            tar.addfile(_tar_info(MANIFEST, len(manifest)), io.BytesIO(manifest))
            for name in sorted(files):
                with open(files[name], "rb") as f:
                    tar.addfile(_tar_info(name, os.fstat(f.fileno()).st_size), f)
        os.chmod(part, 0o644)
        os.replace(part, out)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(part)


def apt_list_name(url: str, path: str) -> str:
    """The file name apt keeps URL/PATH under in its lists folder (apt's
    URItoFileName: no scheme or credentials, odd characters %-quoted, / as _)."""
    rest = (url.rstrip("/") + "/" + path).split("://", 1)[1]
    host, _, tail = rest.partition("/")
    rest = host.rpartition("@")[2] + "/" + tail
    odd = set('\\|{}[]<>"^~_=!@#$%^&*')
    quoted = "".join(f"%{ord(c):02x}" if c in odd or not 0x20 < ord(c) < 0x7f else c for c in rest)
    return quoted.replace("/", "_")


def gather(lists: str, debs: str, sources: Sequence, held: Sequence[tuple[str, str, str]]) -> tuple[list[Suite], dict]:
    """What a bundle of a root just made holds, from what mmdebstrap's run
    left: apt's LISTS folder (each InRelease as served, each Packages.xz
    kept as downloaded) and its DEBS folder, for SOURCES (sources.Source)
    and the root's HELD packages (name, version, architecture). Returns
    (suites, {member name: path}); each .deb is found by the SHA-256 its
    index gives, so apt's own file names do not matter."""
    suites, files = [], {}
    for source in sources:
        suites.append(Suite(source.suite, tuple(source.components)))
        names = [f"dists/{source.suite}/InRelease"] + [f"dists/{source.suite}/{c}/binary-{ARCHITECTURE}/Packages.xz"
                                                      for c in source.components]
        for name in names:
            kept = os.path.join(lists, apt_list_name(source.url, name))
            if not os.path.isfile(kept):
                raise KitError(Kind.TOOL_FAILED, f"apt kept no {name} of {source.url.split('@')[-1]} "
                                                 f"({os.path.basename(kept)}), which the root's bundle must hold")
            files[name] = kept
    by_digest = {}
    for name in os.listdir(debs):
        if name.endswith(".deb"):
            with open(os.path.join(debs, name), "rb") as f:
                by_digest[hashlib.file_digest(f, "sha256").hexdigest()] = os.path.join(debs, name)
    wanted = {n: v for n, v, _ in held}
    found = set()
    for name in [n for n in files if n.endswith("Packages.xz")]:
        for entry in _index_entries(os.path.dirname(files[name]), os.path.basename(files[name]), set(wanted),
                                    files[name]):
            if wanted.get(entry.get("package")) == entry.get("version") and entry.get("sha256") in by_digest:
                files[entry["filename"]] = by_digest[entry["sha256"]]
                found.add(entry["package"])
    lacking = sorted(set(wanted) - found)
    if lacking:
        raise KitError(Kind.TOOL_FAILED, f"mmdebstrap's run left no .deb of {', '.join(lacking[:5])} that its "
                                         "index lists, which the root's bundle must hold")
    return suites, files


# ------------------------------------------------------------ checking one --

def _member_path(name: str, path: str) -> str:
    if name == MANIFEST or _SUITE_PATH.fullmatch(name) or _INDEX_PATH.fullmatch(name) or _POOL_PATH.fullmatch(name):
        return name
    shown = name[:120]
    if name.startswith("/"):
        raise refused(path, f"holds an absolute path, {shown!r}")
    if ".." in name.split("/"):
        raise refused(path, f"holds a path that leaves it, {shown!r}")
    raise refused(path, f"holds {shown!r}, which is not a file of a Debian archive's layout "
                        "(dists/SUITE/InRelease, dists/SUITE/COMPONENT/binary-ARCH/Packages.xz, pool/...deb)")


_TYPES = {tarfile.SYMTYPE: "a symbolic link", tarfile.LNKTYPE: "a hard link", tarfile.CHRTYPE: "a device node",
          tarfile.BLKTYPE: "a device node", tarfile.FIFOTYPE: "a FIFO", tarfile.DIRTYPE: "a folder"}


def _unpack(path: str, folder: str, label: str) -> tuple[dict[str, str], str, int]:
    """Reads the bundle PATH (told as LABEL) as a stream into FOLDER (made
    by the caller, empty), member by member, each checked before a byte of
    it is written. Returns ({member: SHA-256}, the bundle's SHA-256, its size)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        raise refused(label, f"cannot be opened ({e.strerror})", Kind.UNREADABLE) from None
    with open(fd, "rb") as raw:
        st = os.fstat(raw.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise refused(label, "is not a regular file", Kind.UNREADABLE)
        if st.st_size > SIZE_CAP:
            raise refused(label, f"is {st.st_size} bytes, more than a bundle may be ({SIZE_CAP} bytes)")
        whole = hashlib.sha256()

        class Hashed(io.RawIOBase):
            def readable(self):
                return True

            def readinto(self, b):
                n = raw.readinto(b)
                if n:
                    whole.update(memoryview(b)[:n])
                return n
        digests: dict[str, str] = {}
        try:
            with tarfile.open(fileobj=io.BufferedReader(Hashed(), 1 << 16), mode="r|") as tar:
                for member in tar:
                    if len(digests) >= MEMBERS_CAP:
                        raise refused(label, f"holds more than {MEMBERS_CAP} files")
                    name = member.name
                    if member.type not in (tarfile.REGTYPE, tarfile.AREGTYPE):
                        raise refused(label, f"holds {name[:120]!r} as {_TYPES.get(member.type, 'a special file')}, "
                                            "where a bundle holds only files")
                    _member_path(name, label)
                    if name in digests:
                        raise refused(label, f"holds {name!r} twice")
                    if member.size > MEMBER_CAP:
                        raise refused(label, f"holds {name!r} of {member.size} bytes, more than a member may be")
                    source = tar.extractfile(member)
                    target = os.path.join(folder, name)
                    os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
                    digest = hashlib.sha256()
                    with open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                      0o644), "wb") as out:
                        left = member.size
                        while left:
                            block = source.read(min(left, 1 << 20))
                            if not block:
                                raise EOFError
                            digest.update(block)
                            out.write(block)
                            left -= len(block)
                    digests[name] = digest.hexdigest()
                # The tar reader stops at the end marker: what the buffer has not read of the file
                # after it is hashed too, so the bundle's SHA-256 is that of the whole file.
                for block in iter(lambda: raw.read(1 << 20), b""):
                    whole.update(block)
        except (tarfile.TarError, EOFError, ValueError):
            raise refused(label, "is truncated or not a tar file (it ends inside a member or its headers do "
                                "not read)", Kind.UNREADABLE) from None
    if MANIFEST not in digests:
        raise refused(label, f"has no {MANIFEST}: it is not a root bundle of this kit", Kind.UNREADABLE)
    return digests, whole.hexdigest(), st.st_size


_BEGIN = "-----BEGIN PGP SIGNED MESSAGE-----\n"
_END = "-----END PGP SIGNATURE-----"


def _signers(inrelease: str, keyrings: Sequence[str], work: str, where: str) -> tuple[list[Signer], bytes]:
    """The keys of KEYRINGS that made good signatures over the clearsigned
    INRELEASE, and the text they sign (gpgv's own output). An InRelease with
    anything outside its one signed block is refused, as apt refuses it: only
    what the signature covers is ever read."""
    with open(inrelease, "rb") as f:
        data = f.read()
    text = data.decode("utf-8", "replace")
    if not text.startswith(_BEGIN) or text.count(_BEGIN) != 1 or text.count(_END) != 1 \
            or not text.rstrip("\n").endswith(_END) or "-----BEGIN PGP SIGNATURE-----" not in text:
        raise KitError(Kind.REFUSED, f"{where} is not one clearsigned message with nothing outside it "
                                     "(a signature missing, or text its signature does not cover)")
    signed = os.path.join(work, "signed")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(signed)
    home = tempfile.mkdtemp(prefix="gpgv.", dir=work)
    command = ["gpgv", "--homedir", home, "--status-fd", "1", "--output", signed]
    for keyring in keyrings:
        command += ["--keyring", keyring]
    try:
        done = subprocess.run(command + ["--", inrelease], stdin=subprocess.DEVNULL, capture_output=True,
                              env=tool_env())
    except FileNotFoundError:
        raise KitError(Kind.TOOL_FAILED, "gpgv is not installed: run scripts/setup.sh --verify "
                                         "(or apt-get install gpgv)") from None
    status = [line.split(" ")[1:] for line in done.stdout.decode("utf-8", "replace").splitlines()
              if line.startswith("[GNUPG:] ")]
    if any(s[0] == "BADSIG" for s in status):
        raise KitError(Kind.REFUSED, f"{where} has a bad signature (BADSIG): its text is not what was signed")
    users = {s[1][-16:].upper(): " ".join(s[2:]) for s in status if s[0] in ("GOODSIG", "EXPKEYSIG", "REVKEYSIG")
             and len(s) >= 3}
    found = []
    for s in status:
        if s[0] == "VALIDSIG" and len(s) >= 11:
            primary = s[10].upper()
            found.append(Signer(primary, users.get(s[1].upper()[-16:], users.get(primary[-16:], "(no user id)"))))
    if not found or not os.path.exists(signed):
        return [], b""
    with open(signed, "rb") as f:
        return list(dict.fromkeys(found)), f.read()


def _release_fields(text: bytes) -> dict[str, list[str]]:
    fields: dict[str, list[str]] = {}
    current = None
    for line in text.decode("utf-8", "replace").splitlines():
        if line[:1] in (" ", "\t") and current is not None:
            fields[current].append(line.strip())
        elif ":" in line:
            name, _, value = line.partition(":")
            current = name.strip().lower()
            fields[current] = [value.strip()] if value.strip() else []
    return fields


def _index_entries(folder: str, name: str, wanted: set[str], label: str) -> Iterable[dict[str, str]]:
    """The paragraphs of the index NAME (Packages.xz) for the packages WANTED."""
    decompressor = lzma.LZMADecompressor()
    chunks, total = [], 0
    try:
        with open(os.path.join(folder, name), "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                out = decompressor.decompress(block, INDEX_CAP + 1 - total)
                total += len(out)
                chunks.append(out)
                if total > INDEX_CAP:
                    raise refused(label, f"has an index {name} of more than {INDEX_CAP} bytes once decompressed")
    except lzma.LZMAError:
        raise refused(label, f"has an index {name} that does not decompress", Kind.UNREADABLE) from None
    for block in b"".join(chunks).decode("utf-8", "replace").split("\n\n"):
        if not block.startswith("Package: "):
            continue
        first = block.split("\n", 1)[0][len("Package: "):].strip()
        if first not in wanted:
            continue
        entry = {}
        for line in block.split("\n"):
            if line[:1] not in (" ", "\t") and ":" in line:
                k, _, v = line.partition(":")
                entry[k.strip().lower()] = v.strip()
        yield entry


def check(path: str, key: str, release: str, packages: Sequence[tuple[str, str]], folder: str,
          keyring: Optional[str] = None, removed_keyring: Optional[str] = None, allow_retired: bool = False,
          recorded_debs: Optional[dict] = None, shown: Optional[str] = None) -> Checked:
    """The bundle PATH unpacked into FOLDER (made by the caller, empty) and
    checked, before apt reads it: it must be the bundle of root KEY of
    RELEASE, each suite's InRelease signed by a key of KEYRING (or, with
    ALLOW_RETIRED, of REMOVED_KEYRING), each index the one its InRelease
    lists, and its .debs exactly those of PACKAGES ((name, version) pairs),
    each the one its index lists (and, where the build record gives
    RECORDED_DEBS {(name, version): SHA-256}, the one it gives). Raises
    REFUSED or UNREADABLE naming the first fault, and the bundle as SHOWN
    (the file its caller was given, where PATH is a copy of it). The
    keyrings are Debian's (KEYRING, REMOVED_KEYRING) unless a caller in this
    process names others."""
    keyring, removed_keyring = keyring or KEYRING, removed_keyring or REMOVED_KEYRING
    label = shown or path
    digests, whole, size = _unpack(path, folder, label)
    with open(os.path.join(folder, MANIFEST), encoding="utf-8", errors="replace") as f:
        bundle_key, bundle_release, suites = parse_manifest(f.read(), label)
    if bundle_key != key:
        raise refused(label, f"is the bundle of root {bundle_key}, not of root {key}, which the build record's "
                            f"packages make: give the bundle {file_name(key)}")
    if bundle_release != release:
        raise refused(label, f"is a bundle of Debian {bundle_release}, not of {release}")
    names = {s.name for s in suites}
    for member in digests:
        m = _SUITE_PATH.fullmatch(member) or _INDEX_PATH.fullmatch(member)
        if m and m.group(1) not in names:
            raise refused(label, f"holds {member}, of a suite its {MANIFEST} does not name")
    work = tempfile.mkdtemp(prefix="pelquin-bundle-check.")
    signers, indexes = {}, []
    try:
        for suite in suites:
            inrelease = f"dists/{suite.name}/InRelease"
            where = f"the root bundle {label}: its {inrelease}"
            if inrelease not in digests:
                raise refused(label, f"has no {inrelease}")
            found, text = _signers(os.path.join(folder, inrelease), [keyring], work, where)
            if not found:
                retired, text = _signers(os.path.join(folder, inrelease), [removed_keyring], work, where)
                if not retired:
                    raise KitError(Kind.REFUSED, f"{where} is not signed by a key of Debian's archive keyring "
                                                 f"({keyring}); nothing was built from it", path=label)
                found = [Signer(s.fingerprint, s.user_id, True) for s in retired]
                if not allow_retired:
                    raise KitError(Kind.REFUSED, f"{where} is signed only by keys Debian has retired "
                                                 f"({', '.join(s.told() for s in found)}): if you accept an archive "
                                                 "signed by a retired key, say so with --allow-retired-debian-keys; "
                                                 "nothing was built from it", path=label)
            signers[suite.name] = found
            fields = _release_fields(text)
            if suite.name not in (fields.get("codename", [""])[:1] + fields.get("suite", [""])[:1]):
                raise refused(label, f"holds under dists/{suite.name}/ the InRelease of another suite "
                                    f"({(fields.get('codename') or ['none'])[0]})")
            listed = {}
            for line in fields.get("sha256", []):
                words = line.split()
                if len(words) == 3 and _HEX64.fullmatch(words[0]) and words[1].isdigit():
                    listed[words[2]] = (words[0], int(words[1]))
            for component in suite.components:
                index = f"dists/{suite.name}/{component}/binary-{ARCHITECTURE}/Packages.xz"
                if index not in digests:
                    raise refused(label, f"has no {index}")
            for member in sorted(digests):
                m = _INDEX_PATH.fullmatch(member)
                if not m or m.group(1) != suite.name:
                    continue
                relative = member[len(f"dists/{suite.name}/"):]
                if m.group(2) not in suite.components or m.group(3) != ARCHITECTURE or relative not in listed:
                    raise refused(label, f"holds {member}, an index its InRelease does not list")
                if listed[relative] != (digests[member], os.path.getsize(os.path.join(folder, member))):
                    raise refused(label, f"holds {member} with SHA-256 {digests[member]}, not the "
                                        f"{listed[relative][0]} its InRelease gives (the index was changed)")
                indexes.append(member)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    wanted = dict(packages)
    offered: dict[tuple[str, str], Deb] = {}
    by_file: dict[str, Deb] = {}
    for index in indexes:
        for entry in _index_entries(folder, index, set(wanted), label):
            name, version, arch = entry.get("package", ""), entry.get("version", ""), entry.get("architecture", "")
            if wanted.get(name) != version or arch not in (ARCHITECTURE, "all"):
                continue
            deb = Deb(name, version, arch, entry.get("filename", ""), entry.get("sha256", ""),
                      int(entry.get("size", "0") or 0))
            if not _POOL_PATH.fullmatch(deb.filename) or not _HEX64.fullmatch(deb.sha256):
                raise refused(label, f"has an index entry for {name} {version} whose Filename or SHA256 is not "
                                    "one this kit takes")
            # A version in two suites (a security update that a point release took in) is
            # one .deb at two pool paths: the bundle holds it at each, as apt may ask either.
            seen = offered.setdefault((name, version), deb)
            if seen.sha256 != deb.sha256:
                raise refused(label, f"has indexes that give {name} {version} as two different .debs")
            by_file[deb.filename] = deb
    unlisted = sorted(f"{n} {v}" for n, v in wanted.items() if (n, v) not in offered)
    if unlisted:
        raise refused(label, f"has no index that lists {', '.join(unlisted[:5])}"
                            f"{' and more' if len(unlisted) > 5 else ''} of the recorded packages")
    held = {m for m in digests if _POOL_PATH.fullmatch(m)}
    lacking = sorted(f"{d.name} {d.version} ({d.filename})" for f, d in by_file.items() if f not in held)
    if lacking:
        raise refused(label, f"lacks the .deb of {', '.join(lacking[:5])}{' and more' if len(lacking) > 5 else ''}")
    extra = sorted(held - set(by_file))
    if extra:
        raise refused(label, f"holds {', '.join(extra[:5])}{' and more' if len(extra) > 5 else ''}, which is no "
                            "recorded package at its recorded version")
    for filename, deb in sorted(by_file.items()):
        if digests[filename] != deb.sha256 or os.path.getsize(os.path.join(folder, filename)) != deb.size:
            raise refused(label, f"holds {filename} with SHA-256 {digests[filename]}, not the {deb.sha256} its "
                                f"index gives ({deb.name} {deb.version}: the .deb was changed)")
        if recorded_debs and recorded_debs.get((deb.name, deb.version)) not in (None, deb.sha256):
            raise refused(label, f"gives {deb.name} {deb.version} as the .deb {deb.sha256}, not the "
                                f"{recorded_debs[(deb.name, deb.version)]} the build record gives")
    return Checked(path, whole, size, key, release, folder, suites, signers, offered)
