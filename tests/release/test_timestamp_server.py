"""The release kit's throwaway time-stamp server (python3 -m pelquin_release
timestamp-server), run as try-release.sh and the company recipe run it: a
granted, verifiable answer with the policy it was given and each nonce
logged, a refusal for what it cannot stamp, and its end when the process
that started it is gone."""
import os
import subprocess
import time
import urllib.error
import urllib.request

import pytest
from asn1crypto import core, tsp

POLICY = "1.3.6.1.4.1.57264.1.7"


def server_command(pki, *extra):
    return ["/usr/bin/python3", "-m", "pelquin_release", "timestamp-server", "--cert", pki.path("tsa.crt"),
            "--key", pki.path("tsa.key"), "--chain", pki.tsa_chain, "--policy", POLICY, *extra]


def wait_for(path, seconds=20):
    end = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < end, f"{path} did not appear"
        time.sleep(0.05)
    with open(path) as f:
        return f.read().strip()


@pytest.fixture
def server(pki, tmp_path):
    """The server started by this test, its URL and its nonce log."""
    url_file, nonce_log, scratch = tmp_path / "tsa.url", tmp_path / "nonces", tmp_path / "scratch"
    scratch.mkdir()
    p = subprocess.Popen(server_command(pki, "--url-file", str(url_file), "--nonce-log", str(nonce_log),
                                        "--minutes", "5"), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, env=dict(os.environ, TMPDIR=str(scratch)))
    try:
        yield wait_for(url_file), nonce_log
    finally:
        # Stopped as try-release.sh stops it: it leaves nothing behind.
        p.terminate()
        try:
            p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            pytest.fail("the server did not stop on SIGTERM")
    assert p.returncode == 0 and list(scratch.iterdir()) == [], (p.returncode, list(scratch.iterdir()))


def query(tmp_path, name, digest, nonce=True):
    data = tmp_path / f"{name}.data"
    data.write_text(name)
    out = tmp_path / f"{name}.tsq"
    subprocess.run(["openssl", "ts", "-query", "-data", str(data), f"-{digest}", "-cert",
                    *([] if nonce else ["-no_nonce"]), "-out", str(out)], check=True, capture_output=True)
    return out


def post(url, body):
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/timestamp-query"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=20) as reply:
        return reply.read()


def test_a_granted_answer_that_verifies_with_the_policy_given_and_every_nonce_logged(pki, server, tmp_path):
    url, nonce_log = server
    sent = []
    # A query may leave its nonce out (RFC 3161 makes it optional): it is stamped, and logged as "none".
    for name, nonce in (("first", True), ("second", True), ("without a nonce", False)):
        q = query(tmp_path, name, "sha256", nonce)
        reply = tmp_path / f"{name}.tsr"
        reply.write_bytes(post(url, q.read_bytes()))
        # openssl's own check of the reply against the query: imprint, nonce, signer's chain to the root.
        done = subprocess.run(["openssl", "ts", "-verify", "-queryfile", str(q), "-in", str(reply),
                               "-CAfile", pki.ca, "-untrusted", pki.tsa_chain], capture_output=True, text=True)
        assert done.returncode == 0 and "Verification: OK" in done.stdout, done.stdout + done.stderr
        info = tsp.TimeStampResp.load(reply.read_bytes())["time_stamp_token"]["content"]["encap_content_info"]
        assert tsp.TSTInfo.load(info["content"].contents)["policy"].dotted == POLICY
        sent.append(tsp.TimeStampReq.load(q.read_bytes())["nonce"].native)
    assert sent[-1] is None
    assert nonce_log.read_text().split() == [str(n) for n in sent[:-1]] + ["none"]


@pytest.mark.parametrize("body, answer", [
    pytest.param("sha1", "rejection", id="unsupported-digest-rejected"),
    pytest.param(b"\x30\x03\x02\x01\x01", 400, id="not-a-query"),
    pytest.param(b"\x30" + b"\x00" * 20000, 400, id="oversized"),
])
def test_a_query_it_cannot_stamp_is_refused(server, tmp_path, body, answer):
    url, nonce_log = server
    data = query(tmp_path, "q", body).read_bytes() if isinstance(body, str) else body
    if answer == 400:
        with pytest.raises(urllib.error.HTTPError) as e:
            post(url, data)
        assert e.value.code == 400
        assert not nonce_log.exists()  # what is not a query is not taken for one
        return
    # A rejection holds no token: only its status is read.
    status = tsp.PKIStatusInfo.load(core.Sequence.load(post(url, data))[0].dump())
    assert status["status"].native == "rejection"
    assert status["fail_info"].native == {"bad_alg"}


def test_it_stops_by_itself_when_what_started_it_is_gone(pki, tmp_path):
    url_file = tmp_path / "tsa.url"
    pid_file = tmp_path / "tsa.pid"
    # A shell starts it in the background and ends, as try-release.sh does at its end.
    command = " ".join(f"'{a}'" for a in server_command(pki, "--url-file", str(url_file), "--minutes", "2"))
    subprocess.run(["bash", "-c", f"{command} >/dev/null 2>&1 </dev/null & echo $! >'{pid_file}'; "
                                  f"while [ ! -e '{url_file}' ]; do sleep 0.05; done"], check=True, timeout=30)
    pid = int(pid_file.read_text())
    end = time.monotonic() + 20
    try:
        while os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z":
            assert time.monotonic() < end, "the server still runs after the shell that started it ended"
            time.sleep(0.1)
    finally:
        if os.path.exists(f"/proc/{pid}"):
            os.kill(pid, 9)


@pytest.mark.parametrize("change, message", [
    pytest.param(("--policy", "tsa-policy"), "--policy must be an OID", id="policy-not-an-oid"),
    pytest.param(("--minutes", "0"), "--minutes must be from 1 to 1440", id="no-end"),
])
def test_a_wrong_command_line_is_refused(pki, change, message):
    args = server_command(pki)
    i = args.index(change[0]) if change[0] in args else len(args)
    args[i:i + 2] = change
    done = subprocess.run(args, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert done.returncode == 2 and message in done.stderr, done.stderr
