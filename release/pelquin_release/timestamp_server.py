"""A throwaway RFC 3161 time-stamp server on the loopback, for trying a
release (scripts/try-release.sh, the company recipe of release/README.md)
and for the tests (tests/support/signing_pki.py). It is NOT a time-stamping
authority for production: its clock is this machine's, its key is a file,
it keeps no audit log and answers only 127.0.0.1. A company time-stamps its
releases with a service made for it: a public one (http://timestamp.digicert.com,
http://timestamp.sectigo.com) or its own TSA product, with the key in an HSM
and a clock it audits.

  python3 -m pelquin_release timestamp-server --cert TSA.crt --key TSA.key
      --chain CHAIN.pem --policy OID [--url-file FILE] [--nonce-log FILE]
      [--minutes N] [--port N]
  (its command line is cli.py's timestamp_server_command)

Each POSTed query is parsed here first (a query that is not one is refused
with HTTP 400, and its bytes never reach a command line) and answered by
`openssl ts -reply`: SHA-256, SHA-384 and SHA-512 imprints are stamped, any
other algorithm gets a rejection reply (badAlg). The server stops by itself
when the process that started it ends, or after --minutes."""
import http.server
import os
import subprocess
import tempfile
import threading
import time

from asn1crypto import tsp

# A query is a hash and a few fields: far below this.
MAX_QUERY = 16384


class Authority:
    """openssl ts -reply with one certificate, key, chain and policy; its
    configuration and serial file live in workdir."""

    def __init__(self, cert, key, chain, policy, workdir):
        self.cert, self.key, self.chain = cert, key, chain
        self.config = os.path.join(workdir, "tsa.cnf")
        self.lock = threading.Lock()
        with open(self.config, "w") as f:
            f.write("[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\n"
                    f"serial = {os.path.join(workdir, 'tsa.serial')}\nsigner_digest = sha256\n"
                    f"default_policy = {policy}\ndigests = sha256, sha384, sha512\n"
                    "accuracy = secs:1\ness_cert_id_alg = sha256\n")

    def answer(self, query, token_only=False):
        """The reply (or with token_only the bare token) to the query's bytes; b"" when openssl made none."""
        with tempfile.TemporaryDirectory(prefix="tsa-") as d:
            query_file, out = os.path.join(d, "query.tsq"), os.path.join(d, "reply.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            # One at a time: the serial file is read and written back.
            with self.lock:
                done = subprocess.run(["openssl", "ts", "-reply", "-config", self.config, "-queryfile", query_file,
                                       "-inkey", self.key, "-signer", self.cert, "-chain", self.chain,
                                       *(["-token_out"] if token_only else []), "-out", out],
                                      stdin=subprocess.DEVNULL, capture_output=True)
            if done.returncode != 0 or not os.path.exists(out):
                return b""
            with open(out, "rb") as f:
                return f.read()


def nonce_of(query):
    """The query's nonce (None when it has none); raises ValueError when it is no RFC 3161 query."""
    try:
        request = tsp.TimeStampReq.load(query, strict=True)
        return request["nonce"].native
    except (ValueError, TypeError, KeyError) as e:
        raise ValueError(f"not an RFC 3161 query: {e}")


def send_reply(handler: http.server.BaseHTTPRequestHandler, reply: bytes) -> None:
    """An RFC 3161 reply over HTTP, or 500 where none could be made."""
    if not reply:
        handler.send_error(500, "the time-stamp reply could not be made")
        return
    handler.send_response(200)
    handler.send_header("Content-Type", "application/timestamp-reply")
    handler.send_header("Content-Length", str(len(reply)))
    handler.end_headers()
    handler.wfile.write(reply)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        server = self.server
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            length = -1
        if not 0 < length <= MAX_QUERY:
            self.send_error(400, "a time-stamp query with its Content-Length is expected")
            return
        query = self.rfile.read(length)
        try:
            nonce = nonce_of(query)
        except ValueError:
            self.send_error(400, "not an RFC 3161 time-stamp query")
            return
        server.received(nonce)
        send_reply(self, server.authority.answer(query))

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, authority, port=0, nonce_log=None):
        self.authority = authority
        self.nonce_log = nonce_log
        self.nonces = []
        self.nonce_lock = threading.Lock()
        super().__init__(("127.0.0.1", port), Handler)
        self.url = f"http://127.0.0.1:{self.server_address[1]}/tsa"

    def received(self, nonce):
        with self.nonce_lock:
            self.nonces.append(nonce)
            if self.nonce_log:
                with open(self.nonce_log, "a") as f:
                    f.write(f"{'none' if nonce is None else nonce}\n")


def stop_when_done(server, parent, seconds):
    """Shuts the server down once its parent is gone or the time is up."""
    end = time.monotonic() + seconds
    while time.monotonic() < end and os.getppid() == parent:
        time.sleep(0.5)
    server.shutdown()
