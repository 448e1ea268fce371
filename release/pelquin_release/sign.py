"""The release tree's signing step: signs each shipped program with
Authenticode (SHA-256) by osslsigncode, asks the RFC 3161 time-stamp servers
in turn for a stamp (timestamp_client.py, the request made here with a nonce
of its own), splices it in (splice.py), judges each stamped candidate as
verify-release will (judge.py), and writes the SHA256SUMS of what it
shipped. `check` runs the identity's checks (identity.py) at configure time;
cli.py writes what it found as a CMake script.

  python3 -m pelquin_release check @ARGS --result FILE
  python3 -m pelquin_release sign  @ARGS
  ARGS, one a line: --cert CERT --key KEY [--pkcs11-module M [--pkcs11-engine E]]
       [--pass-file FILE|-] --timestamp-url URL [...] --sign-trust BUNDLE
       --timestamp-trust BUNDLE --timestamp-seconds N --work DIR
       --image IN OUT [...] --sums FILE [--buildinfo IN OUT] [--configured-environment FILE]

The key's password or the token's PIN is read here from the pass file (or
standard input for `-`) and handed to each tool on its standard input: it
never stands on a command line, and it is blanked out of everything logged
or shown. Runs for one build tree take turns (a lock in DIR), each in a
temporary folder of its own. The new release is made whole beside the
shipped one and swapped in only once every file of it holds, so a failure
leaves the last good release in place. What it tells goes
to the caller's say (the report) and note (a warning, a server passed over),
each line whole; it prints nothing itself."""
from __future__ import annotations

import ctypes
import fcntl
import os
import secrets
import shlex
import shutil
import tempfile
import time

from asn1crypto import cms
from cryptography.hazmat.primitives.serialization import Encoding

from . import buildinfo, pe, settings
from . import bundle as root_bundle
from .buildinfo import SIGNATURE_SUFFIX
from .checksums import sha256_of_file
from .errors import Kind, KitError
from .identity import Identity, check_identity, read_secret
from .judge import judge_image, second_opinion
from .record_signature import check_record_signature
from .roots import SYSTEM_CA_BUNDLE, write_pem
from .rules import check_signer, show_name
from .signature import fingerprint, read_signatures, show_fingerprint
from .splice import with_stamp
from .timestamp_client import ask, stamp_request, token_of
from .tools import REPO, Tools
from typing import TYPE_CHECKING, Callable, Optional, Sequence

if TYPE_CHECKING:  # names for the type hints only
    from .settings import Settings, SigningRequest
    from .rules import Trust
    from cryptography import x509

ME = "signing"

# A line told to the caller, whole: the caller prints it.
Say = Callable[[str], None]


is_uri = settings.is_uri


def reason_of(e: KitError, *kinds: Kind) -> str:
    """The reason a KitError of one of KINDS gives, for a step that tells it
    and goes on (another server, a refusal in its own words), without which
    signature it is about: a step signs one. Any other kind is raised again."""
    if e.kind not in kinds:
        raise e
    return str(e.about(None))


class Stamper:
    def __init__(self, tools, sign_trust, timestamp_trust, seconds, workdir):
        self.tools = tools
        self.sign_trust = sign_trust
        self.timestamp_trust = timestamp_trust
        self.seconds = seconds
        self.sign_roots = write_pem(sign_trust.roots, os.path.join(workdir, "sign-roots.pem"))
        self.timestamp_roots = write_pem(timestamp_trust.roots, os.path.join(workdir, "timestamp-roots.pem"))

    def stamp(self, url: str, unstamped: str, candidate: str) -> Optional[str]:
        """Asks one server; returns None when its answer holds, else the reason in a few words."""
        with open(unstamped, "rb") as f:
            image = pe.parse(f.read())
        der = pe.signature_blob(image)
        signature_value = cms.ContentInfo.load(der)["content"]["signer_infos"][0]["signature"].native
        nonce = secrets.randbits(63) | 1 << 62
        try:
            token = token_of(ask(url, stamp_request(signature_value, nonce), self.seconds))
            try:
                spliced = with_stamp(der, token)
            except KitError as e:
                raise e.told_after("its time stamp cannot be used: ") from None
            stamped = pe.with_signature(image, spliced)
            judge_image(stamped, self.sign_trust, self.timestamp_trust, nonce=nonce, at_signing=True)
        except KitError as e:
            return reason_of(e, Kind.REFUSED, Kind.UNREADABLE)
        with open(candidate, "wb") as f:
            f.write(stamped)
        said = second_opinion(self.tools, candidate, self.sign_roots, self.timestamp_roots, 1)
        return said


def unstamped_problem(path: str, sign_trust: Trust) -> Optional[str]:
    """Why the signature osslsigncode made does not hold, or None."""
    with open(path, "rb") as f:
        image = pe.parse(f.read())
    try:
        sig = read_signatures(pe.signature_blob(image), lambda alg: pe.authenticode_digest(image, alg))[0]
    except KitError as e:
        return reason_of(e, Kind.UNREADABLE)
    if sig.problems:
        return sig.problems[0]
    try:
        check_signer(sig.signer, sig.certificates, sign_trust, time.time(), what="the signer's certificate")
    except KitError as e:
        return reason_of(e, Kind.REFUSED, Kind.NO_ROOT)
    return None


def sign_one(tools: Tools, a: Settings, stamper: Stamper, image: str, shipped: str, workdir: str,
             bad_servers: dict[str, str], note: Say) -> tuple[str, str]:
    name = os.path.basename(shipped)
    unstamped = os.path.join(workdir, name + ".unstamped")
    stamped = os.path.join(workdir, name + ".stamped")
    sign = ["sign", "-h", "sha256", "-n", os.path.splitext(name)[0]]
    if a.pkcs11_module:
        if a.pkcs11_engine:
            sign += ["-pkcs11engine", a.pkcs11_engine]
        sign += ["-pkcs11module", a.pkcs11_module]
    sign += ["-pkcs11cert" if is_uri(a.cert) else "-certs", a.cert, "-key", a.key]
    if tools.secret:
        sign += ["-readpass", "-"]
    ran = tools.osslsigncode(*sign, "-in", image, "-out", unstamped, give_secret=True)
    if ran.code != 0 or not os.path.exists(unstamped):
        if "Enter PKCS#11 key PIN" in ran.out:
            why = ("the key asks for its PIN at every signature (CKA_ALWAYS_AUTHENTICATE), "
                   "which an unattended build cannot answer: use another key (PELQUIN_SIGN_KEY)")
        elif "pin incorrect" in ran.out.lower():
            why = "the token refused the PIN in PELQUIN_SIGN_PASS_FILE"
        else:
            why = f"osslsigncode exit code {ran.code}"
        raise KitError(Kind.TOOL_FAILED, f"signing {name} with {a.key} failed: {why} (details: {tools.log_path})")
    # The signature itself is judged before any server is asked: what fails
    # after that is the server's answer.
    reason = unstamped_problem(unstamped, stamper.sign_trust)
    if reason:
        raise KitError(Kind.REFUSED,
                       f"the signature of {name} does not verify against PELQUIN_SIGN_TRUST ({a.sign_trust}): "
                       f"{reason}")

    for url in a.timestamp_url:
        if url in bad_servers:
            continue
        if os.path.exists(stamped):
            os.remove(stamped)
        reason = stamper.stamp(url, unstamped, stamped)
        if reason is None:
            return stamped, url
        bad_servers[url] = reason
        note(f"{ME}: time-stamp server {url} not used for {name}: {reason}"
             + ("; asking the next one" if any(u not in bad_servers for u in a.timestamp_url) else ""))
    raise KitError(Kind.REFUSED, f"no time-stamp server gave a good answer for {name} (PELQUIN_TIMESTAMP_URL; "
                                 f"details: {tools.log_path}):\n"
                                 + "\n".join(f"  {url}: {bad_servers[url]}" for url in a.timestamp_url),
                                 setting="PELQUIN_TIMESTAMP_URL", log=tools.log_path)


def sign_record(tools: Tools, a: Settings, workdir: str, record: str, identity: Identity) -> None:
    """The build record's detached CMS signature (RECORD.p7s), by the key that
    signed the programs, with the chain the identity's check read, judged as
    verify-release judges it."""
    out = record + SIGNATURE_SUFFIX
    leaf, rest = identity.leaf, identity.intermediates
    signer = os.path.join(workdir, "record-signer.pem")
    with open(signer, "wb") as f:
        f.write(leaf.public_bytes(Encoding.PEM))
    args = ["cms", "-sign", "-binary", "-in", record, "-signer", signer, "-md", "sha256", "-nosmimecap",
            "-outform", "DER", "-out", out + ".part"]
    if rest:
        chain = os.path.join(workdir, "record-chain.pem")
        with open(chain, "wb") as f:
            f.write(b"".join(c.public_bytes(Encoding.PEM) for c in rest))
        args += ["-certfile", chain]
    env = None
    if a.pkcs11_module:
        # The token is reached through the pkcs11 engine, set up for this step only.
        engine = a.pkcs11_engine or os.path.join(
            tools.openssl("version", "-e").out.split('"')[1], "pkcs11.so")
        conf = os.path.join(workdir, "record-engine.cnf")
        with open(conf, "w") as f:
            f.write("openssl_conf = init\n[init]\nengines = engines\n[engines]\npkcs11 = pkcs11\n"
                    f"[pkcs11]\nengine_id = pkcs11\ndynamic_path = {engine}\nMODULE_PATH = {a.pkcs11_module}\n"
                    "init = 0\n")
        env = dict(os.environ, OPENSSL_CONF=conf)
        args += ["-engine", "pkcs11", "-keyform", "engine", "-inkey", a.key]
    else:
        args += ["-inkey", a.key]
    if tools.secret:
        args += ["-passin", "stdin"]
    code = tools.openssl(*args, give_secret=True, env=env).code
    if code != 0 or not os.path.exists(out + ".part"):
        raise KitError(Kind.TOOL_FAILED,
                       f"signing the build record {record} with {a.key} failed: openssl cms exit code {code} "
                       f"(details: {tools.log_path})")
    os.replace(out + ".part", out)
    with open(record, "rb") as f:
        data = f.read()
    try:
        check_record_signature(record, data, leaf)
    except KitError as e:
        raise e.told_after("the build record's signature does not hold: ") from None


def sign_all(a: Settings, say: Say, note: Say) -> None:
    """Signs every program of A: its report goes to SAY, a warning or a
    server passed over to NOTE, each as it happens. The new release is made
    whole in a folder beside the shipped one and swapped in only once every
    file of it holds; a failure leaves the last good release as it was and
    says so in the error's last line."""
    os.makedirs(a.work, exist_ok=True)
    # Two builds of one tree at once take turns here; each uses its own temporary folder.
    with open(os.path.join(a.work, "sign.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        outputs = [out for _, out in a.image] + [a.sums] + (
            [a.buildinfo[1], a.buildinfo[1] + SIGNATURE_SUFFIX] if a.buildinfo else [])
        dist = os.path.dirname(os.path.abspath(a.sums))
        if any(os.path.dirname(os.path.abspath(out)) != dist for out in outputs):
            raise KitError(Kind.USAGE, f"the shipped files must all be in one folder, that of {a.sums}")
        new = new_release_folder(dist)
        try:
            chain = sign_into(a, new, say, note)
            swap_in(new, dist)
        except KitError as e:
            raise e.reworded(e.message + "\n" + kept(dist)) from None
        finally:
            shutil.rmtree(new, ignore_errors=True)
        # The build prints the hand-off after this step, and again at every build.
        hand_off(a, chain)
        say(f"{ME}: the release holds; its hand-off is in "
            f"{os.path.join(os.path.dirname(dist), 'handoff', HANDOFF_FILE)}")


def sign_into(a: Settings, new: str, say: Say, note: Say) -> Sequence[x509.Certificate]:
    """Every file of the release A ships, signed, stamped and judged, written
    into the folder NEW under its shipped name; returns the signer's chain."""
    def staged(out):
        return os.path.join(new, os.path.basename(out))
    secret = read_secret(a.pass_file, a.key) if a.pass_file else None
    tools = Tools(os.path.join(a.work, "sign.log"), secret)
    workdir = tempfile.mkdtemp(prefix="run-", dir=a.work)
    try:
        identity = check_identity(tools, a, workdir, at_configure=False)
        for w in identity.warnings:
            note(f"{ME}: warning: {w}")
        stamper = Stamper(tools, identity.sign_trust, identity.timestamp_trust, a.timestamp_seconds, workdir)
        bad_servers = {}
        done = [(sign_one(tools, a, stamper, image, out, workdir, bad_servers, note), out)
                for image, out in a.image]
        shipped = []
        for (stamped, url), out in done:
            os.replace(stamped, staged(out))
            shipped.append(staged(out))
            say(f"{ME}: {os.path.basename(out)} signed by {show_name(identity.leaf.subject)}, time-stamped by "
                f"{url}; its signature verifies against PELQUIN_SIGN_TRUST ({a.sign_trust}) and its time stamp "
                f"against PELQUIN_TIMESTAMP_TRUST ({a.timestamp_trust})")
        if a.buildinfo:
            # The build record, with the signed programs' digests: it ships, and SHA256SUMS covers it.
            record = staged(a.buildinfo[1])
            buildinfo.write_signed(a.buildinfo[0], shipped, record)
            sign_record(tools, a, workdir, record, identity)
            shipped.append(record)
        with open(staged(a.sums), "w") as f:
            for out in shipped:
                f.write(f"{sha256_of_file(out)}  {os.path.basename(out)}\n")
        return identity.chain
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def new_release_folder(dist: str) -> str:
    """An empty folder beside DIST for the release being made; one a run
    that was killed left there is removed first (the caller holds the lock)."""
    parent, name = os.path.split(dist)
    os.makedirs(parent, exist_ok=True)
    for left in os.listdir(parent):
        if left.startswith(f".{name}.new-") or left.startswith(f".{name}.old-"):
            shutil.rmtree(os.path.join(parent, left), ignore_errors=True)
    return tempfile.mkdtemp(prefix=f".{name}.new-", dir=parent)


def swap_in(new: str, dist: str) -> None:
    """NEW becomes DIST in one step where the kernel can exchange two names
    (renameat2's RENAME_EXCHANGE), so no moment is without a release; the old
    release is then in NEW, which the caller removes. Elsewhere two renames."""
    if os.path.isdir(dist):
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = getattr(libc, "renameat2", None)
        if renameat2 is not None and renameat2(AT_FDCWD, os.fsencode(new), AT_FDCWD, os.fsencode(dist),
                                               RENAME_EXCHANGE) == 0:
            return
        old = new + ".old"
        os.rename(dist, old)
        os.rename(new, dist)
        os.rename(old, new)
    else:
        os.rename(new, dist)


AT_FDCWD = -100
RENAME_EXCHANGE = 2


def kept(dist: str) -> str:
    """What a failed run left shipped, as the last line it tells."""
    held = sorted(os.listdir(dist)) if os.path.isdir(dist) else []
    if not held:
        return f"{ME}: nothing ships: {dist} holds no release yet, and this run added none"
    return f"{ME}: {dist} is left as it was, with the last good release: {', '.join(held)}"


def hand_off(a: Settings, chain: Sequence[x509.Certificate]) -> str:
    """What the release engineer hands on, told once the release holds:
    what to publish, what to send out of band (the signer's root, which
    dist/ must never carry, and the signer's fingerprint), and the auditor's
    commands, as the lines to tell. It is written beside dist/, in
    handoff/README.txt (which the build prints again at every build, a no-op
    one too), with the root, handoff/signer-root.pem."""
    dist = os.path.dirname(os.path.abspath(a.sums))
    handoff = os.path.join(os.path.dirname(dist), "handoff")
    os.makedirs(handoff, exist_ok=True)
    root = chain[-1]
    root_file = write_pem([root], os.path.join(handoff, "signer-root.pem"))
    signer = show_fingerprint(fingerprint(chain[0]))
    at_commit = ""
    bundle_line = bundle_option = ""
    if a.buildinfo:
        record = buildinfo.read(a.buildinfo[1])
        at_commit = f" at commit {record.commit}"
        bundle_line, bundle_option = _bundle_hand_off(os.path.dirname(dist), record)
    same_trust = os.path.realpath(a.timestamp_trust) == os.path.realpath(a.sign_trust)
    if same_trust:
        timestamp_option = f"--timestamp-trust {shlex.quote(root_file)} "
        timestamp_root = "the same root certifies the time-stamping authority"
    elif os.path.realpath(a.timestamp_trust) == os.path.realpath(SYSTEM_CA_BUNDLE):
        timestamp_option = ""
        timestamp_root = (f"the time stamp's root is in the system bundle ({SYSTEM_CA_BUNDLE}), "
                          "the verifier's default")
    else:
        timestamp_option = "--timestamp-trust TIMESTAMP-ROOT.pem "
        timestamp_root = (f"the root of PELQUIN_TIMESTAMP_TRUST ({a.timestamp_trust}) that the time stamp "
                          "reaches, as TIMESTAMP-ROOT.pem")
    scripts = os.path.join(REPO, "scripts")
    lines = [
        f"publish {dist}/ as it is: {', '.join(sorted(os.listdir(dist)))}",
        f"send out of band (never beside dist/): the signer's root {show_name(root.subject)}, "
        f"SHA-256 {show_fingerprint(fingerprint(root))}, written to {root_file}; {timestamp_root}; "
        f"and the signer's SHA-256 fingerprint {signer}",
        f"the auditor runs, with a clone of the source{at_commit} (the paths are this machine's: give the "
        "auditor's own clone, root and published folder), first what verify needs, then the check of the "
        "published folder (every program, one rebuild):",
        f"  {shlex.quote(os.path.join(scripts, 'setup.sh'))} --verify",
        f"  {shlex.quote(os.path.join(scripts, 'verify-release.sh'))} --sign-trust {shlex.quote(root_file)} "
        f"{timestamp_option}--signer {signer} {bundle_option}{shlex.quote(dist)}",
        *([bundle_line] if bundle_line else []),
    ]
    text = f"{ME}: the release holds; hand it on:" + "".join(f"\n  {line}" for line in lines)
    kept = os.path.join(handoff, HANDOFF_FILE)
    with open(kept + ".part", "w", encoding="utf-8") as f:
        f.write(text + "\n")
    os.replace(kept + ".part", kept)
    return text


# The hand-off kept beside dist/, in handoff/, for the build to print again.
HANDOFF_FILE = "README.txt"


def _bundle_hand_off(tree: str, record) -> tuple[str, str]:
    """The hand-off's line for the root's bundle beside dist/ (the release
    tree's root-bundles/), and the auditor's option that names it; empty
    where the build wrote none."""
    if not record.root:
        return "", ""
    path = os.path.join(tree, "root-bundles", root_bundle.file_name(record.root))
    if not os.path.isfile(path):
        return "", ""
    size = os.path.getsize(path)
    return (f"publish once per toolchain state, for auditors (beside dist/, never in it): the root's bundle {path} "
            f"({size / 1e6:.0f} MB, {size} bytes, root {record.root}), which every release of these package versions "
            "shares; with it the auditor's verify makes the root with no network, years later too",
            f"--root-bundle {shlex.quote(path)} ")


def configure_check(given: SigningRequest) -> list:
    """The identity's checks at configure time, before anything is built:
    returns the warnings, or raises the error whose line CMake shows as it is
    (a setting error whole, with its heading; any other under one)."""
    os.makedirs(given.work, exist_ok=True)
    a = settings.check(given)
    try:
        secret = read_secret(a.pass_file, a.key) if a.pass_file and a.pass_file != "-" else None
        tools = Tools(os.path.join(a.work, "configure-check.log"), secret)
        workdir = tempfile.mkdtemp(prefix="check-", dir=a.work)
        try:
            warnings = list(check_identity(tools, a, workdir, at_configure=True).warnings)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    except KitError as e:
        raise e.told_after("Signing cannot work with these settings:\n  ") from None
    return warnings


def sign(given: SigningRequest, say: Say, note: Say) -> None:
    """The signing step, once the configured environment has been checked: the
    settings, then every program; what it tells goes to SAY and NOTE (sign_all)."""
    sign_all(settings.check(given), say, note)
