"""The signing step's side of RFC 3161: the request it makes (with a nonce
of its own), its one POST to a time-stamp server within the time limit,
and the token read out of the reply. Whatever goes wrong is a refusal in a
few words; the step says which server, and asks the next."""
import hashlib
import socket
import ssl
import time
import urllib.error
import urllib.request

from asn1crypto import algos, tsp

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


def ask(url: str, request: bytes, seconds: int) -> bytes:
    """The server's reply bytes, or raises a refusal with why there are none."""
    context = ssl.create_default_context(cafile=SYSTEM_CA_BUNDLE) if url.lower().startswith("https://") else None
    req = urllib.request.Request(url, data=request, headers={"Content-Type": "application/timestamp-query"})
    deadline = time.monotonic() + seconds
    try:
        with urllib.request.urlopen(req, timeout=seconds, context=context) as reply:
            body = b""
            while True:
                if time.monotonic() > deadline:
                    raise socket.timeout()
                chunk = reply.read(65536)
                if not chunk:
                    return body
                body += chunk
    except (socket.timeout, TimeoutError):
        raise refused(f"no answer within {seconds} s (the time limit PELQUIN_TIMESTAMP_SECONDS)")
    except urllib.error.HTTPError as e:
        raise refused(f"HTTP request failed: status {e.code} {e.reason}")
    except urllib.error.URLError as e:
        reason = e.reason
        if isinstance(reason, (socket.timeout, TimeoutError)):
            raise refused(f"no answer within {seconds} s (the time limit PELQUIN_TIMESTAMP_SECONDS)")
        if isinstance(reason, ssl.SSLCertVerificationError):
            text = "certificate verify failed"
        elif isinstance(reason, ConnectionRefusedError):
            text = "Connection refused"
        else:
            text = getattr(reason, "strerror", None) or str(reason)
        raise refused(f"HTTP request failed: {text}")
    except (OSError, ValueError) as e:
        raise refused(f"HTTP request failed: {e}")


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
