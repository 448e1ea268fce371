"""What a build root is made from (sources.py): the archives apt is told of,
as the auditor may give them, the package list, and the root's names that
the archives count in. Nothing here downloads anything."""
import pytest

from kit_errors import Kind, kit_error
from pelquin_release import buildinfo, cache as root_cache, sources
from pelquin_release.sources import Source
from root_stand_in import RECORD


@pytest.mark.parametrize("given, lines", [
    (["https://snapshot.debian.org/archive/debian/20261223T000000Z/",
      "https://snapshot.debian.org/archive/debian-security/20261223T000000Z/"],
     ["deb https://snapshot.debian.org/archive/debian/20261223T000000Z/ trixie main",
      "deb https://snapshot.debian.org/archive/debian/20261223T000000Z/ trixie-updates main",
      "deb https://snapshot.debian.org/archive/debian-security/20261223T000000Z/ trixie-security main"]),
    (["file:///srv/mirror"], ["deb file:///srv/mirror trixie main", "deb file:///srv/mirror trixie-updates main"]),
    (["http://mirror.example/debian-security"], ["deb http://mirror.example/debian-security trixie-security main"]),
])
def test_mirror_values(given, lines):
    # A root's packages come from the release, its updates and its security suite: a snapshot of the
    # main archive serves the first two, one of the security archive the third.
    assert [s.line() for s in sources.mirror_sources(given)] == lines


@pytest.mark.parametrize("given", [
    pytest.param("snapshot.debian.org/archive/debian", id="no scheme"),
    pytest.param("ftp://x/debian", id="ftp"),
    pytest.param("http://a b", id="blank"),
    pytest.param("http://a\nb", id="line break"),
    pytest.param("deb [trusted=yes] file:///srv/local ./", id="whole line with an apt option"),
    pytest.param("deb http://deb.debian.org/debian trixie main", id="whole line"),
    pytest.param("--customize-hook=touch /x", id="option"),
    pytest.param("http://host/[trusted=yes]", id="apt option"),
])
def test_a_mirror_that_is_no_archive_url_is_refused(given):
    with kit_error(Kind.SETTING, "is not an http://, https:// or file:// URL"):
        sources.mirror_sources([given])


@pytest.mark.parametrize("credentials, secret", [
    pytest.param("auditor:s3cret", "s3cret", id="a user and a password"),
    pytest.param("TOKEN123", "TOKEN123", id="a token alone, with no password"),
])
def test_a_mirrors_credentials_are_blanked(credentials, secret):
    with kit_error(Kind.SETTING) as e:
        sources.mirror_sources([f"https://{credentials}@mirror.example/debian x"])
    assert secret not in str(e.value) and "https://***@mirror.example/debian" in str(e.value)
    mirror, _ = sources.mirror_sources([f"https://{credentials}@mirror.example/debian"])
    assert sources.source_url(mirror) == \
        "https://***@mirror.example/debian"


DEBIAN = "http://deb.debian.org/debian"


@pytest.mark.parametrize("source, line", [
    pytest.param(Source(DEBIAN, "trixie", ("main",)), f"deb {DEBIAN} trixie main", id="Debian's archive"),
    pytest.param(Source(DEBIAN, "trixie", ("main", "contrib")), f"deb {DEBIAN} trixie main contrib",
                 id="two components"),
])
def test_a_source_is_one_apt_line(source, line):
    assert source.line() == line


def test_the_default_sources_are_debians_with_its_updates_and_security():
    # The lines every build record names, and every cached root's request key is made of.
    assert sources.record_lines(sources.default_sources()) == [
        f"deb {DEBIAN} trixie main", f"deb {DEBIAN} trixie-updates main",
        "deb http://deb.debian.org/debian-security trixie-security main"]
    assert [s.suite for s in sources.default_sources("forky")] == ["forky", "forky-updates", "forky-security"]


def test_a_records_sources_are_lines_it_reads_back():
    record = RECORD.replace(sources=sources.record_lines(sources.default_sources()))
    assert buildinfo.parse(buildinfo.render(record)).sources == record.sources


def test_where_a_root_came_from_does_not_name_it():
    # Every archive a root is taken from is checked with Debian's keyring and serves the same bytes for a
    # name and version: a mirror, a snapshot or a bundle names the same root, and shares its bundle.
    held = [("cmake", "3.31.6-2")]
    assert root_cache.content_key("trixie", held) == root_cache.content_key("trixie", list(reversed(held)))
    assert root_cache.content_key("trixie", held) != root_cache.content_key("trixie", [("cmake", "3.31.6-3")])


# The names of roots as the cache has always made them: a change would make every cached root again.
@pytest.mark.parametrize("name, key", [
    pytest.param(lambda: root_cache.request_key("trixie", sources.default_sources(), ["cmake", "python3"],
                                                "essential", [("cmake", "3.31.6-2")]),
                 "8434a82f7cbcfff2d013", id="request"),
    pytest.param(lambda: root_cache.content_key("trixie", [("cmake", "3.31.6-2")]),
                 "c73feb45b3712e14bd11", id="content"),
    pytest.param(lambda: root_cache.list_key("trixie", ["cmake"], "essential"),
                 "1dcdc6e6a74c08a2dae6", id="package list"),
])
def test_a_roots_names_stay_what_they_were(name, key):
    assert name() == key


def test_the_package_list_is_read_when_asked(tmp_path):
    (tmp_path / "release").mkdir()
    listing = tmp_path / "release" / "build-root.packages"
    listing.write_text("# the build's packages\ncmake\n")
    assert sources.packages(str(tmp_path)) == ("cmake",)
    listing.write_text("cmake\nninja-build  # and a comment\n")
    assert sources.packages(str(tmp_path)) == ("cmake", "ninja-build")
    listing.write_text("cmake\nnot a name\n")
    with kit_error(Kind.UNREADABLE, "release/build-root.packages line 2: 'not a name' is not a Debian package name"):
        sources.packages(str(tmp_path))
    # The work tree's own list names what its root is made of.
    assert "cmake" in sources.packages()
