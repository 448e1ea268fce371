"""The signing step's side of RFC 3161: the request it makes (with a nonce
of its own), its one POST to a time-stamp server within the time limit,
and the token read out of the reply. Whatever goes wrong is a refusal in a
few words; the step says which server, and asks the next."""
import hashlib
import http.client
import socket
import ssl
import threading
import time
import urllib.error
import urllib.request

from asn1crypto import algos, tsp

from typing import Optional

from .errors import KitError
from .roots import SYSTEM_CA_BUNDLE
from .rules import refused


def stamp_request(signature_value: bytes, nonce: int) -> bytes:
    """An RFC 3161 request for the SHA-256 of a signature's value, with our nonce, asking for the TSA's certificate."""
    digest = hashlib.sha256(signature_value).digest()
    return tsp.TimeStampReq({
        "version": "v1",
        "message_imprint": {"hash_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
                            "hashed_message": digest},
        "nonce": nonce, "cert_req": True,
    }).dump()


class Deadline:
    """The moment a whole exchange with a server must have ended by. The
    socket's own timeout bounds each wait for a byte, not the exchange: a
    server that sends one byte a little faster than that timeout would hold
    the release for as long as its reply is long. So at the deadline the
    connection is shut down, which ends at once whatever read, write or TLS
    step is waiting on it."""

    def __init__(self, seconds: float):
        self.end = time.monotonic() + seconds
        self.passed = False
        self.lock = threading.Lock()
        self.watched: Optional[socket.socket] = None
        self.timer = threading.Timer(seconds, self.expire)
        self.timer.daemon = True
        self.timer.start()

    def remaining(self) -> float:
        return max(self.end - time.monotonic(), 0.001)

    def watch(self, sock: socket.socket) -> None:
        """Watches a connected socket. A duplicate of it is kept: shutting that
        down ends the connection even after TLS has taken the socket over."""
        with self.lock:
            if self.watched is None:
                self.watched = sock.dup()
                if self.passed:
                    self._shut()

    def expire(self) -> None:
        with self.lock:
            self.passed = True
            if self.watched is not None:
                self._shut()

    def _shut(self) -> None:
        try:
            self.watched.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # the connection is gone already

    def close(self) -> None:
        self.timer.cancel()
        with self.lock:
            if self.watched is not None:
                self.watched.close()


def watched(base: type, deadline: Deadline) -> type:
    """An http.client connection class whose socket the deadline watches from the moment it connects."""
    class Connection(base):
        @property
        def sock(self):
            return self.__dict__.get("_watched_sock")

        @sock.setter
        def sock(self, value):
            if value is not None:
                deadline.watch(value)
            self.__dict__["_watched_sock"] = value
    return Connection


class HTTPHandler(urllib.request.HTTPHandler):
    def __init__(self, deadline: Deadline):
        super().__init__()
        self.connection = watched(http.client.HTTPConnection, deadline)

    def http_open(self, req):
        return self.do_open(self.connection, req)


class HTTPSHandler(urllib.request.HTTPSHandler):
    def __init__(self, deadline: Deadline, context: Optional[ssl.SSLContext]):
        super().__init__(context=context)
        self.connection = watched(http.client.HTTPSConnection, deadline)
        self.tls = context

    def https_open(self, req):
        return self.do_open(self.connection, req, context=self.tls)


def ask(url: str, request: bytes, seconds: int) -> bytes:
    """The server's reply bytes, or raises a refusal with why there are none.
    The whole exchange (connecting, sending, every byte of the reply) ends
    within `seconds`."""
    context = ssl.create_default_context(cafile=SYSTEM_CA_BUNDLE) if url.lower().startswith("https://") else None
    req = urllib.request.Request(url, data=request, headers={"Content-Type": "application/timestamp-query"})
    late = refused(f"no answer within {seconds} s (the time limit PELQUIN_TIMESTAMP_SECONDS)")
    deadline = Deadline(seconds)
    opener = urllib.request.build_opener(HTTPHandler(deadline), HTTPSHandler(deadline, context))
    try:
        with opener.open(req, timeout=deadline.remaining()) as reply:
            body = b""
            while True:
                chunk = reply.read1(65536)
                if not chunk:
                    break
                body += chunk
    except Exception as e:
        # Whatever a connection shut at the deadline gave (an end of file, a
        # reset, a reply cut short), the reason is the deadline.
        if deadline.passed:
            raise late from None
        raise failure(e, late) from None
    finally:
        deadline.close()
    # A reply without a length ends where the connection does: one shut at the deadline is not whole.
    if deadline.passed:
        raise late
    return body


def failure(e: Exception, late: KitError) -> Exception:
    """The refusal for what went wrong before the deadline."""
    if isinstance(e, (socket.timeout, TimeoutError)):
        return late
    if isinstance(e, urllib.error.HTTPError):
        return refused(f"HTTP request failed: status {e.code} {e.reason}")
    if isinstance(e, urllib.error.URLError):
        reason = e.reason
        if isinstance(reason, (socket.timeout, TimeoutError)):
            return late
        if isinstance(reason, ssl.SSLCertVerificationError):
            text = "certificate verify failed"
        elif isinstance(reason, ConnectionRefusedError):
            text = "Connection refused"
        else:
            text = getattr(reason, "strerror", None) or str(reason)
        return refused(f"HTTP request failed: {text}")
    if isinstance(e, http.client.IncompleteRead):
        return refused(f"HTTP request failed: the reply ended after {len(e.partial)} of its bytes")
    if isinstance(e, (OSError, ValueError, http.client.HTTPException)):
        return refused(f"HTTP request failed: {e}")
    return e


def token_of(reply: bytes) -> bytes:
    """The time-stamp token (DER) of a granted reply, or a refusal with why there is none."""
    try:
        resp = tsp.TimeStampResp.load(reply, strict=True)
        status = resp["status"]["status"].native
    except (ValueError, TypeError, KeyError):
        raise refused("its reply is not an RFC 3161 time-stamp response")
    if status not in ("granted", "granted_with_mods"):
        text = resp["status"]["status_string"].native
        raise refused(f"it refused the request ({status}{': ' + ' '.join(text) if text else ''})")
    token = resp["time_stamp_token"]
    if token.contents is None or not token.dump():
        raise refused("its reply is granted but holds no time-stamp token")
    return token.dump()
