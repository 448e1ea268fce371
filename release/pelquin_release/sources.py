"""What a build root is made from: the Debian release and architecture, the
archives apt is told to take its packages from (Source), and the package
list in the tree that names what the root holds beyond Debian's essential set.

The release pins Debian 13 (trixie): Debian's stable release, supported until
2028 and by LTS until 2030, where Debian 12 left regular security support in
June 2026. The programs' bytes depend on the compiler and linker versions
(GCC 14 and ld 2.44 give other bytes than GCC 12 and ld 2.40), so the build
record names every package of the root, and a rebuild makes a root of those
very versions.
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass

from . import buildinfo
from .errors import Kind, KitError
from .tools import REPO

RELEASE = "trixie"
ARCHITECTURE = "amd64"
MIRROR = "http://deb.debian.org/debian"
SECURITY_MIRROR = "http://deb.debian.org/debian-security"
# Debian's archive keyring (debian-archive-keyring): the only keys any archive
# a root is made from is checked with, whoever names the archive.
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# The package list of the build root, in the tree; a rebuild reads it from
# the commit it rebuilds.
PACKAGES_FILE = "release/build-root.packages"

_NAME = re.compile(buildinfo.PACKAGE_NAME)
_URL = re.compile(r"(https?|file)://[^\s\[\]]+")


@dataclass(frozen=True)
class Source:
    """One archive apt is told to take a root's packages from: its URL, the
    suite and the components of it. Every archive is checked with KEYRING:
    the kit takes none without Debian's signature."""
    url: str
    suite: str
    components: tuple[str, ...] = ()

    def line(self) -> str:
        """The apt source line (one-line style) that tells apt of this archive."""
        return " ".join(["deb", self.url, self.suite, *self.components])


def record_lines(sources: list[Source]) -> list[str]:
    """SOURCES as a build record's Build-Sources lines: the record keeps them
    as text, shown to an auditor and never read back into a Source (a
    rebuild's archive is the auditor's choice alone)."""
    return [s.line() for s in sources]


def parse_packages(text: str, where: str) -> tuple[str, ...]:
    """A package list: one Debian package name a line, # comments."""
    names = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        if not _NAME.fullmatch(line):
            raise KitError(Kind.UNREADABLE, f"{where} line {number}: {line!r} is not a Debian package name")
        names.append(line)
    if not names:
        raise KitError(Kind.UNREADABLE, f"{where} names no package")
    return tuple(names)


def packages(repo: str = REPO) -> tuple[str, ...]:
    """The build root's package list as the work tree of REPO names it, read
    when asked (a rebuild reads the commit's own: build.commit_packages)."""
    with open(os.path.join(repo, PACKAGES_FILE), encoding="utf-8") as f:
        return parse_packages(f.read(), PACKAGES_FILE)


def default_sources(release: str = RELEASE) -> list[Source]:
    return [Source(MIRROR, release, ("main",)),
            Source(MIRROR, f"{release}-updates", ("main",)),
            Source(SECURITY_MIRROR, f"{release}-security", ("main",))]


def mirror_sources(mirrors: list[str], release: str = RELEASE) -> list[Source]:
    """`--mirror` values (the auditor's own archives, each an http://,
    https:// or file:// URL of a mirror of Debian's, checked with Debian's
    keyring as Debian's own is) as sources of the suites a root is made
    from: a mirror of Debian's security archive (a folder of its path is
    debian-security, as Debian's and its snapshot service's are) for the
    release's security suite, any other for the release and its updates.
    Nothing but a URL is taken: no apt option, no whole line, no blank or
    line break inside."""
    sources = []
    for m in mirrors:
        if not _URL.fullmatch(m):
            raise KitError(Kind.SETTING,
                           f"--mirror {blank_credentials(m)!r} is not an http://, https:// or file:// URL (one URL "
                           "with no blank, line break or apt option in it; a root's bundle is given with "
                           "--root-bundle FILE)")
        if "debian-security" in m.split("://", 1)[1].split("/")[1:]:
            sources.append(Source(m, f"{release}-security", ("main",)))
        else:
            sources += [Source(m, release, ("main",)), Source(m, f"{release}-updates", ("main",))]
    return sources


def blank_credentials(text: str) -> str:
    """A URL's user:password shown as ***: it hides a credential from a log
    or a report, and escapes nothing (terminal.shown is the kit's escaper of
    what reaches a terminal)."""
    return re.sub(r"(://)[^/@\s]*@", r"\1***@", text)


def source_url(source: Source) -> str:
    """The archive's URL as it may be shown: its credentials blanked."""
    return blank_credentials(source.url)
