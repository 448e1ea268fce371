"""A root's bundle as hostile input: a tiny local archive signed by a
throwaway archive key (the keyring the check is given, standing in for
Debian's), and each way a bundle can be wrong, refused with its reason
before apt or mmdebstrap sees it. The real bundle of the pinned root, made
from Debian's own files, is test_build_root.py's and the Debian 13 lane's."""
import hashlib
import io
import lzma
import os
import shutil
import subprocess
import tarfile
import tempfile

import pytest

from kit_errors import Kind, kit_error
from pelquin_release import bundle, cache

RELEASE = "trixie"
DEBS = {("alpha", "1.0"): b"alpha's .deb", ("beta", "2.0-1"): b"beta's .deb"}


def _gpg(home, *args, data=None):
    return subprocess.run(["gpg", "--homedir", str(home), "--batch", "--quiet", *args], input=data,
                          capture_output=True, check=True).stdout


@pytest.fixture(scope="module")
def keys():
    """Three throwaway signing keys: the archive's (in the keyring the check
    trusts), another nobody trusts, and a retired one (in the removed keyring)."""
    # A short path of its own: gpg-agent's socket lives there.
    home = tempfile.mkdtemp(prefix="pq-gpg.")
    found = {"home": home}
    for who in ("archive", "other", "retired"):
        _gpg(home, "--passphrase", "", "--quick-gen-key", f"Test {who} key <{who}@example.invalid>", "ed25519",
             "sign", "never")
        keyring = os.path.join(home, f"{who}.gpg")
        with open(keyring, "wb") as f:
            f.write(_gpg(home, "--export", f"{who}@example.invalid"))
        found[who] = keyring
    yield found
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"], capture_output=True)
    shutil.rmtree(home, ignore_errors=True)


def _clearsign(keys, who, text):
    return _gpg(keys["home"], "--local-user", f"{who}@example.invalid", "--clearsign", data=text.encode())


def _packages(debs):
    return "".join(f"Package: {n}\nVersion: {v}\nArchitecture: amd64\nFilename: {_pool(n, v)}\nSize: {len(b)}\n"
                   f"SHA256: {hashlib.sha256(b).hexdigest()}\n\n" for (n, v), b in debs.items())


def _pool(name, version):
    return f"pool/main/{name[0]}/{name}/{name}_{version}_amd64.deb"


def _release(index, extra=""):
    return (f"Origin: Test\nSuite: stable\nCodename: {RELEASE}\nComponents: main\nArchitectures: amd64\n{extra}"
            f"SHA256:\n {hashlib.sha256(index).hexdigest()} {len(index)} main/binary-amd64/Packages.xz\n")


def _members(keys, debs=DEBS, signer="archive", key=None):
    """The members of a genuine bundle of DEBS, signed by SIGNER: {name: bytes}."""
    index = lzma.compress(_packages(debs).encode())
    key = key or cache.content_key(RELEASE, list(debs))
    members = {bundle.MANIFEST: bundle.render_manifest(key, RELEASE, [bundle.Suite(RELEASE, ("main",))]).encode(),
               f"dists/{RELEASE}/InRelease": _clearsign(keys, signer, _release(index)),
               f"dists/{RELEASE}/main/binary-amd64/Packages.xz": index}
    members.update({_pool(n, v): b for (n, v), b in debs.items()})
    return members


def _tar(path, members, special=()):
    """A bundle file of MEMBERS ({name: bytes}, in order, manifest first) and SPECIAL tar entries (TarInfo)."""
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        for info in special:
            tar.addfile(info)
    return path


def _entry(name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, target
    return info


def _check(keys, path, tmp_path, packages=tuple(DEBS), **kw):
    folder = tmp_path / "unpacked"
    folder.mkdir(exist_ok=True)
    return bundle.check(str(path), cache.content_key(RELEASE, list(packages)), RELEASE, list(packages), str(folder),
                        keyring=str(keys["archive"]), removed_keyring=str(keys["retired"]), **kw)


def test_a_genuine_bundle_passes_with_its_signers_named(keys, tmp_path):
    checked = _check(keys, _tar(tmp_path / "b.bundle", _members(keys)), tmp_path)
    assert [s.user_id for s in checked.signers[RELEASE]] == ["Test archive key <archive@example.invalid>"]
    assert not checked.retired_keys_used
    assert {k: d.filename for k, d in checked.debs.items()} == {k: _pool(*k) for k in DEBS}
    assert checked.apt_lines() == [f"deb copy://{tmp_path}/unpacked {RELEASE} main"]


def _edit(name, change):
    def edit(members, keys):
        members[name] = change(members[name], keys)
        return members
    return edit


def _without(name):
    def edit(members, keys):
        del members[name]
        return members
    return edit


def _with(name, data):
    def edit(members, keys):
        members[name] = data
        return members
    return edit


INRELEASE = f"dists/{RELEASE}/InRelease"
INDEX = f"dists/{RELEASE}/main/binary-amd64/Packages.xz"
ALPHA = _pool("alpha", "1.0")


def _resigned_text(data, keys):
    # The signed text changed, the signature kept: it no longer covers what is there.
    return data.replace(b"Origin: Test", b"Origin: Tesu")


def _other_version(members, keys):
    # alpha at 1.1 in the index and pool, under the manifest of the recorded root (alpha 1.0).
    other = {("alpha", "1.1"): DEBS[("alpha", "1.0")], ("beta", "2.0-1"): DEBS[("beta", "2.0-1")]}
    return _members(keys, other, key=cache.content_key(RELEASE, list(DEBS)))


HOSTILE = [
    pytest.param(_edit(ALPHA, lambda d, k: d + b"!"), Kind.REFUSED, "the .deb was changed", id="deb changed"),
    pytest.param(_edit(INDEX, lambda d, k: lzma.compress(lzma.decompress(d) + b"\n")), Kind.REFUSED,
                 "the index was changed", id="index changed"),
    pytest.param(_with(f"dists/{RELEASE}/contrib/binary-amd64/Packages.xz", lzma.compress(b"")), Kind.REFUSED,
                 "an index its InRelease does not list", id="index InRelease does not list"),
    pytest.param(_edit(INRELEASE, lambda d, k: d.split(b"\n-----BEGIN PGP SIGNATURE-----")[0].split(b"\n\n", 1)[1]),
                 Kind.REFUSED, "not one clearsigned message", id="InRelease signature removed"),
    pytest.param(lambda m, k: {**m, INRELEASE: _clearsign(k, "other", _release(m[INDEX]))}, Kind.REFUSED,
                 "is not signed by a key of Debian's archive keyring", id="InRelease signed by another key"),
    pytest.param(_edit(INRELEASE, _resigned_text), Kind.REFUSED, "bad signature", id="signature covers other text"),
    pytest.param(_edit(INRELEASE, lambda d, k: d + b"Components: main contrib\n"), Kind.REFUSED,
                 "not one clearsigned message", id="text after the signature"),
    pytest.param(_edit(INRELEASE, lambda d, k: b"Codename: sid\n" + d), Kind.REFUSED,
                 "not one clearsigned message", id="text before the signed message"),
    pytest.param(_without(ALPHA), Kind.REFUSED, "lacks the .deb of alpha 1.0", id="package missing"),
    pytest.param(_with(_pool("gamma", "3.0"), b"gamma"), Kind.REFUSED, "which is no recorded package",
                 id="extra package"),
    pytest.param(_other_version, Kind.REFUSED, "has no index that lists alpha 1.0",
                 id="another version of a recorded package"),
    pytest.param(lambda m, k: _members(k, key="0123456789abcdef0123"), Kind.REFUSED,
                 "is the bundle of root 0123456789abcdef0123", id="bundle for another root key"),
    pytest.param(_with("pool/../../etc/cron.d/evil.deb", b"x"), Kind.REFUSED, "a path that leaves it",
                 id="path with .."),
    pytest.param(_with("/etc/cron.d/evil", b"x"), Kind.REFUSED, "an absolute path", id="absolute path"),
    pytest.param(_with("README", b"x"), Kind.REFUSED, "not a file of a Debian archive's layout",
                 id="file outside the layout"),
    pytest.param(_without(bundle.MANIFEST), Kind.UNREADABLE, "has no pelquin-root-bundle", id="no manifest"),
]


@pytest.mark.parametrize("edit, kind, phrase", HOSTILE)
def test_a_hostile_bundle_is_refused_with_its_reason(keys, tmp_path, edit, kind, phrase):
    path = _tar(tmp_path / "b.bundle", edit(_members(keys), keys))
    with kit_error(kind, phrase):
        _check(keys, path, tmp_path)


@pytest.mark.parametrize("entry, phrase", [
    pytest.param(_entry("pool/main/a/alpha/link.deb", tarfile.SYMTYPE, "/etc/shadow"), "as a symbolic link",
                 id="symlink"),
    pytest.param(_entry("pool/main/a/alpha/hard.deb", tarfile.LNKTYPE, ALPHA), "as a hard link", id="hard link"),
    pytest.param(_entry("pool/main/a/alpha/null.deb", tarfile.CHRTYPE), "as a device node", id="device node"),
    pytest.param(_entry("pool/main/a/alpha/fifo.deb", tarfile.FIFOTYPE), "as a FIFO", id="FIFO"),
])
def test_a_bundle_entry_that_is_not_a_file_is_refused(keys, tmp_path, entry, phrase):
    path = _tar(tmp_path / "b.bundle", _members(keys), [entry])
    with kit_error(Kind.REFUSED, phrase):
        _check(keys, path, tmp_path)
    # Nothing of it was made: the check writes only regular files it named itself.
    assert not os.path.lexists(tmp_path / "unpacked" / entry.name)


def test_a_bundle_too_large_or_truncated_is_refused(keys, tmp_path):
    big = tmp_path / "big.bundle"
    with open(big, "wb") as f:
        f.truncate(bundle.SIZE_CAP + 1)  # sparse: nothing of it is read
    with kit_error(Kind.REFUSED, "more than a bundle may be"):
        _check(keys, big, tmp_path)
    # Cut inside its largest member, as a download that stopped short is.
    large = {("alpha", "1.0"): os.urandom(200000), ("beta", "2.0-1"): b"beta's .deb"}
    whole = _tar(tmp_path / "b.bundle", _members(keys, large)).read_bytes()
    cut = tmp_path / "cut.bundle"
    cut.write_bytes(whole[:len(whole) // 2])
    with kit_error(Kind.UNREADABLE, "is truncated"):
        _check(keys, cut, tmp_path)


def test_a_retired_key_is_taken_only_when_the_auditor_says_so(keys, tmp_path):
    path = _tar(tmp_path / "b.bundle", _members(keys, signer="retired"))
    with kit_error(Kind.REFUSED, "signed only by keys Debian has retired") as e:
        _check(keys, path, tmp_path)
    assert "--allow-retired-debian-keys" in str(e.value)
    (tmp_path / "unpacked").rename(tmp_path / "refused")
    checked = _check(keys, path, tmp_path, allow_retired=True)
    assert checked.retired_keys_used and "retired by Debian" in checked.told_signers()


def test_a_deb_the_record_gives_another_digest_is_refused(keys, tmp_path):
    path = _tar(tmp_path / "b.bundle", _members(keys))
    with kit_error(Kind.REFUSED, "not the 00"):
        _check(keys, path, tmp_path, recorded_debs={("alpha", "1.0"): "00" * 32})


def test_a_written_bundle_is_the_same_bytes_whatever_its_files_times(keys, tmp_path):
    # A bundle's bytes depend only on what it holds: many releases share one, and it can be compared.
    members = _members(keys)
    files = {}
    for name, data in members.items():
        if name != bundle.MANIFEST:
            files[name] = tmp_path / "files" / name
            files[name].parent.mkdir(parents=True, exist_ok=True)
            files[name].write_bytes(data)
    suites = [bundle.Suite(RELEASE, ("main",))]
    key = cache.content_key(RELEASE, list(DEBS))
    bundle.write(str(tmp_path / "one.bundle"), key, RELEASE, suites, {n: str(p) for n, p in files.items()})
    for p in files.values():
        os.utime(p, (1, 1))
    bundle.write(str(tmp_path / "two.bundle"), key, RELEASE, suites, {n: str(p) for n, p in files.items()})
    assert (tmp_path / "one.bundle").read_bytes() == (tmp_path / "two.bundle").read_bytes()
    assert _check(keys, tmp_path / "one.bundle", tmp_path).key == key


@pytest.mark.parametrize("url, path, name", [
    ("http://deb.debian.org/debian", "dists/trixie/InRelease", "deb.debian.org_debian_dists_trixie_InRelease"),
    ("https://user:secret@mirror.example/debian-security/", "dists/trixie-security/InRelease",
     "mirror.example_debian-security_dists_trixie-security_InRelease"),
    ("http://snapshot.example/archive/debian/20270101T000000Z", "dists/trixie/main/binary-amd64/Packages.xz",
     "snapshot.example_archive_debian_20270101T000000Z_dists_trixie_main_binary-amd64_Packages.xz"),
    ("http://mirror.example/~me/deb_ian", "dists/trixie/InRelease",
     "mirror.example_%7eme_deb%5fian_dists_trixie_InRelease"),
])
def test_apt_list_names(url, path, name):
    # The names apt keeps what it fetched under, which a root's bundle is gathered from.
    assert bundle.apt_list_name(url, path) == name


def test_a_bundles_digest_is_that_of_the_whole_file(keys, tmp_path):
    # The cache keeps a bundle under the SHA-256 its check read: bytes past the tar's end marker count too.
    path = _tar(tmp_path / "b.bundle", _members(keys))
    with open(path, "ab") as f:
        f.write(b"\0" * (1 << 20))
    assert _check(keys, path, tmp_path).sha256 == hashlib.sha256(path.read_bytes()).hexdigest()
