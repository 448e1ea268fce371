"""Time-stamp servers that misbehave, tried through one release tree signed
with a key file: each answer is judged before it is accepted, a bad one is
reported in one line with its reason and the next server is asked; the build
fails, shipping nothing, only when no server gave a good answer. And the
signing step as osslsigncode sees it (a stand-in first on PATH that logs what
it is given), and two builds of one tree at once."""
import os
import re
import shutil
import stat
import subprocess
import time

import pytest

from signing_pki import SHIPPED, file_key_settings
from signing_tools import verify

LIMIT = 2  # seconds a server may take here; the build's default is 60


@pytest.fixture(scope="module")
def stamp_build(pki, tsa, new_build):
    b = new_build("failover")
    assert b.configure(file_key_settings(pki, tsa)).returncode == 0
    built = b.build()
    assert built.returncode == 0, built.stdout + built.stderr
    return b


def release_bytes(dist):
    """Every file of a release folder, by name, with its bytes."""
    return {name: open(os.path.join(dist, name), "rb").read() for name in sorted(os.listdir(dist))}


def assert_kept(b, before, out):
    """A failed step left dist/ as it was, and said so last."""
    assert release_bytes(b.dist) == before, "dist/ is not what it held before the step"
    assert f"signing: {b.dist} is left as it was, with the last good release: {', '.join(before)}" in out, out


def assert_shipped_and_verified(b, pki):
    assert sorted(os.listdir(b.dist)) == sorted(SHIPPED + ("SHA256SUMS", "PelquinCmd.buildinfo",
                                                        "PelquinCmd.buildinfo.p7s"))
    for program in SHIPPED:
        lines, out = verify(os.path.join(b.dist, program), pki.ca)
        assert "Signature verification: ok" in lines and "Timestamp Server Signature verification: ok" in lines, out


# (kind, what the build's line gives as the reason, at its start)
BAD_SERVERS = [
    ("garbage", "its reply is not an RFC 3161 time-stamp response"),
    ("replay", "its time stamp is for another digest than this signature's (a reply replayed from another request)"),
    # Followed by OpenSSL's own words for the failed chain.
    ("other-root", "its time stamp does not reach a root in PELQUIN_TIMESTAMP_TRUST ({ca}): "),
    ("no-usage", "its time-stamping certificate (CN = Pelquin tsa-no-usage) has no extended key usage; "
                 "RFC 3161 requires timeStamping, critical"),
    ("non-critical", "its time-stamping certificate (CN = Pelquin tsa-non-critical) does not mark its "
                     "timeStamping usage critical, as RFC 3161 requires"),
    ("extra-usage", "its time-stamping certificate (CN = Pelquin tsa-extra-usage) allows Time Stamping, "
                    "Code Signing; RFC 3161 allows timeStamping only"),
    ("nonce", "its reply's nonce is not the one the request sent (a reply to another request)"),
    ("future", "its time stamp is dated {in_two_days} ... UTC, 48.0 h ahead of this machine's clock"),
    # The date is inside the expired certificate's validity; the certificate that signed it is the reason.
    ("backdated", "its time-stamping certificate (CN = Pelquin tsa-no-usage) has no extended key usage; "
                  "RFC 3161 requires timeStamping, critical"),
    ("silent", f"no answer within {LIMIT} s (the time limit PELQUIN_TIMESTAMP_SECONDS)"),
    # It answers, a byte at a time: the limit is on the whole exchange, not on each wait for a byte.
    ("trickle", f"no answer within {LIMIT} s (the time limit PELQUIN_TIMESTAMP_SECONDS)"),
    ("https, certificate outside the system's bundle", "HTTP request failed: certificate verify failed"),
]


def bad_server(kind, hostile, silent, https_tsa):
    return {"silent": silent, "https, certificate outside the system's bundle": https_tsa}.get(kind) or hostile[kind]


@pytest.mark.parametrize("kind,reason", BAD_SERVERS, ids=[c[0] for c in BAD_SERVERS])
def test_bad_answer_is_reported_and_the_next_server_used(pki, tsa, hostile, silent, https_tsa, stamp_build,
                                                         kind, reason):
    bad = bad_server(kind, hostile, silent, https_tsa)
    b = stamp_build
    assert b.configure(file_key_settings(pki, tsa, PELQUIN_TIMESTAMP_URL=f"{bad.url};{tsa.url}",
                                         PELQUIN_TIMESTAMP_SECONDS=str(LIMIT))).returncode == 0
    asked_good = tsa.requests
    built = b.build(timeout=120)
    out = built.stdout + built.stderr
    assert built.returncode == 0, out
    in_two_days = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 2 * 86400))
    start = (f"signing: time-stamp server {bad.url} not used for PelquinCmd.exe: "
             f"{reason.format(ca=pki.ca, in_two_days=in_two_days)}")
    # "..." in a reason stands for the time of day.
    pattern = re.compile(re.escape(start).replace(re.escape("..."), "[0-9:]+"))
    line = [text for text in out.splitlines() if pattern.match(text)]
    assert len(line) == 1 and line[0].endswith("; asking the next one"), out
    if kind == "other-root":  # with its fix: the bundle to give
        assert line[0].endswith("; set PELQUIN_TIMESTAMP_TRUST to a bundle holding the root of the time-stamping "
                                "authority's chain; asking the next one"), line[0]
    print(line[0])
    # Asked once, for the first program; the good server signed both.
    assert out.count(f"time-stamp server {bad.url}") == 1, out
    assert tsa.requests - asked_good == len(SHIPPED)
    if kind in hostile:  # it answered (the others never got as far as a request)
        assert bad.requests > 0
    if kind == "trickle":
        # The server notes the client gone at its next byte after the close.
        deadline = time.monotonic() + 30
        while not bad.held and time.monotonic() < deadline:
            time.sleep(0.1)
        # Its whole reply would take minutes; the client left at the limit, give or take a byte or two.
        assert bad.held and bad.held[-1] < LIMIT + 4 * bad.TRICKLE + 1, bad.held
    assert_shipped_and_verified(b, pki)


def test_no_good_answer_fails_the_build_naming_every_server(pki, tsa, hostile, silent, stamp_build):
    b = stamp_build
    servers = [hostile[kind] for kind in ("garbage", "replay", "other-root", "no-usage")] + [silent]
    assert b.configure(file_key_settings(pki, tsa, PELQUIN_TIMESTAMP_URL=";".join(s.url for s in servers),
                                         PELQUIN_TIMESTAMP_SECONDS=str(LIMIT))).returncode == 0
    before = release_bytes(b.dist)
    built = b.build(timeout=120)
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    lines = out.splitlines()
    start = next(i for i, line in enumerate(lines) if "no time-stamp server gave a good answer for PelquinCmd.exe"
                 in line)
    listed = lines[start + 1:start + 1 + len(servers)]
    print("\n".join(lines[start:start + 1 + len(servers)]))
    for server, line in zip(servers, listed):
        assert line.startswith(f"  {server.url}: "), out
    assert_kept(b, before, out)


STAND_IN = r'''#!/usr/bin/python3
# A stand-in for osslsigncode and openssl: logs its arguments and what it was
# given on standard input, then does what STAND_IN_MODE says.
import os, subprocess, sys
tool = os.path.basename(sys.argv[0])
data = b"" if sys.stdin is None or sys.stdin.isatty() else sys.stdin.buffer.read()
with open(os.environ["STAND_IN_LOG"], "a") as log:
    log.write(repr({"tool": tool, "argv": sys.argv[1:], "stdin": data.decode("utf-8", "replace")}) + "\n")
mode = os.environ["STAND_IN_MODE"]
if mode == "fail-echo" and sys.argv[1] == "sign":
    sys.stdout.write("stand-in failing on purpose; it was given: " + data.decode() + " ".join(sys.argv[1:]) + "\n")
    sys.exit(1)
done = subprocess.run([os.environ["STAND_IN_REAL_" + tool], *sys.argv[1:]], input=data, capture_output=True)
if mode == "corrupt-signature" and tool == "osslsigncode" and sys.argv[1] == "sign" and done.returncode == 0:
    # One bit of the signature value (the table's last bytes, before at most 7 of padding).
    path = sys.argv[sys.argv.index("-out") + 1]
    signed = bytearray(open(path, "rb").read())
    signed[-20] ^= 0x01
    open(path, "wb").write(signed)
out = done.stdout.decode()
if mode == "drop-timestamp-line" and sys.argv[1] == "verify":
    out = "".join(l for l in out.splitlines(True) if "Timestamp Server Signature verification" not in l)
sys.stdout.write(out)
sys.stderr.write(done.stderr.decode())
sys.exit(done.returncode)
'''


@pytest.fixture
def stand_in(stamp_build, pki, tsa, tmp_path):
    """The stand-ins first on the build's PATH; the build signs again."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    real = {}
    for name in ("osslsigncode", "openssl"):
        real[f"STAND_IN_REAL_{name}"] = shutil.which(name)
        tool = bin_dir / name
        tool.write_text(STAND_IN)
        tool.chmod(tool.stat().st_mode | stat.S_IXUSR)
    log = tmp_path / "calls.log"
    env = dict(stamp_build.env, PATH=f"{bin_dir}:{stamp_build.env['PATH']}", STAND_IN_LOG=str(log), **real)
    assert stamp_build.configure(file_key_settings(pki, tsa)).returncode == 0

    def build(mode):
        if os.path.exists(stamp_build.shipped):
            os.remove(stamp_build.shipped)
        # What dist/ holds before the step, which a failed step must leave as it is.
        build.before = release_bytes(stamp_build.dist)
        done = stamp_build.build(env=dict(env, STAND_IN_MODE=mode), timeout=120)
        calls = [eval(line) for line in log.read_text().splitlines()] if log.exists() else []
        return done, calls
    return build


def test_the_secret_reaches_the_tools_on_their_input_only(stand_in, pki, stamp_build):
    built, calls = stand_in("log")
    assert built.returncode == 0, built.stdout + built.stderr
    signs = [c for c in calls if c["tool"] == "osslsigncode" and c["argv"][0] == "sign"]
    assert len(signs) == len(SHIPPED)
    for call in calls:
        assert not any(pki.password in arg for arg in call["argv"]), call
    # It is handed over on standard input, for osslsigncode's -readpass - and openssl's -passin stdin.
    assert all(c["stdin"].strip() == pki.password and "-readpass" in c["argv"] for c in signs)
    opened = [c for c in calls if c["tool"] == "openssl" and c["argv"][0] == "pkey"]
    assert opened and all(c["stdin"].strip() == pki.password and "stdin" in c["argv"] for c in opened), calls
    assert_shipped_and_verified(stamp_build, pki)


def test_a_failed_step_shows_and_keeps_no_secret(stand_in, pki, stamp_build):
    built, calls = stand_in("fail-echo")
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    assert "signing PelquinCmd.exe with" in out, out
    assert pki.password not in out
    log = os.path.join(stamp_build.dir, "signing", "sign.log")
    with open(log) as f:
        kept = f.read()
    # What the tool said is in the log, the secret blanked out of it.
    assert "stand-in failing on purpose; it was given: [secret]" in kept, kept
    for root, _, files in os.walk(stamp_build.dir):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                assert pki.password.encode() not in f.read(), os.path.join(root, name)
    assert_kept(stamp_build, stand_in.before, out)


def test_second_opinion_without_the_time_stamp_line_is_no_verification(stand_in, pki, tsa, stamp_build):
    built, _ = stand_in("drop-timestamp-line")
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    assert (f"time-stamp server {tsa.url} not used for PelquinCmd.exe: osslsigncode verify does not confirm "
            "the time stamp") in out, out
    assert_kept(stamp_build, stand_in.before, out)


def test_a_signature_that_does_not_verify_asks_no_server(stand_in, pki, tsa, stamp_build):
    asked = tsa.requests
    built, _ = stand_in("corrupt-signature")
    out = built.stdout + built.stderr
    assert built.returncode != 0, out
    assert ("the signature of PelquinCmd.exe does not verify against PELQUIN_SIGN_TRUST "
            f"({pki.ca}): the signature does not verify with its signer's key") in out, out
    assert tsa.requests == asked
    assert_kept(stamp_build, stand_in.before, out)


def test_the_old_release_stays_whole_while_the_new_one_is_signed(pki, tsa, silent, stamp_build):
    b = stamp_build
    assert b.configure(file_key_settings(pki, tsa)).returncode == 0
    assert b.build().returncode == 0 and os.path.exists(b.shipped)
    before = release_bytes(b.dist)
    # The silent server first holds the step for LIMIT seconds, after it has begun.
    assert b.configure(file_key_settings(pki, tsa, PELQUIN_TIMESTAMP_URL=f"{silent.url};{tsa.url}",
                                         PELQUIN_TIMESTAMP_SECONDS=str(LIMIT))).returncode == 0
    run = subprocess.Popen(["cmake", "--build", b.dir, "--target", "PelquinCmd_dist"], cwd=b.tree, env=b.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    signing = os.path.join(b.dir, "signing")
    deadline = time.monotonic() + 60
    while not any(n.startswith("run-") for n in os.listdir(signing)):
        assert run.poll() is None and time.monotonic() < deadline, "the signing step ended before it was seen"
        time.sleep(0.02)
    seen = release_bytes(b.dist)
    out = run.communicate(timeout=120)[0]
    assert run.returncode == 0, out
    assert seen == before, "while signing, dist/ was not the old release whole"
    assert_shipped_and_verified(b, pki)
    assert release_bytes(b.dist) != before
    # The new release was made beside dist/, and nothing of it is left there.
    assert [n for n in os.listdir(b.dir) if n.startswith(".dist.")] == []


def test_two_signing_steps_at_once_take_turns(pki, tsa, stamp_build):
    """The step itself, run twice at once outside the build's own lock."""
    b = stamp_build
    assert b.configure(file_key_settings(pki, tsa)).returncode == 0
    assert b.build().returncode == 0
    env = dict(b.env, PYTHONPATH=os.path.join(b.tree, "release"))
    step = ["/usr/bin/python3", "-m", "pelquin_release", "sign", "@" + os.path.join(b.dir, "signing", "settings.args")]
    runs = [subprocess.Popen(step, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             stdin=subprocess.DEVNULL) for _ in range(2)]
    outs = [r.communicate(timeout=120)[0] for r in runs]
    assert [r.returncode for r in runs] == [0, 0], outs
    assert_shipped_and_verified(b, pki)
    # One run's log, whole: the second began after the first had ended.
    with open(os.path.join(b.dir, "signing", "sign.log")) as f:
        assert f.read().count("\n=== osslsigncode sign ") == len(SHIPPED)


def test_two_builds_of_one_tree_at_once_both_succeed(pki, tsa, stamp_build):
    b = stamp_build
    assert b.configure(file_key_settings(pki, tsa)).returncode == 0
    assert b.build().returncode == 0
    # Nothing built: both would compile, link and sign the same files.
    assert b._run(["cmake", "--build", b.dir, "--target", "clean"]).returncode == 0
    runs = [subprocess.Popen(["cmake", "--build", b.dir, "--target", "PelquinCmd_dist"], cwd=b.tree, env=b.env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
            for _ in range(2)]
    outs = [r.communicate(timeout=120)[0] for r in runs]
    for r, out in zip(runs, outs):
        assert r.returncode == 0, out
    assert sum("Signing, time-stamping and verifying" in out for out in outs) >= 1, outs
    assert sum("is running: waiting for it to finish" in out for out in outs) == 1, outs
    assert_shipped_and_verified(b, pki)
    with open(os.path.join(b.dist, "SHA256SUMS")) as f:
        assert len(f.read().splitlines()) == len(SHIPPED) + 1  # and the build record
    assert [n for n in os.listdir(os.path.join(b.dir, "signing")) if n.startswith("run-")] == []
