"""One time-stamp server's answer, judged before it is accepted.

`osslsigncode add -ts` accepts any reply marked granted, so each stamped
candidate is checked here: osslsigncode verify against the two roots-only
bundles, both its lines read (its exit code is 0 when the time stamp fails),
and the time-stamping certificate's own usage, which osslsigncode does not
check: RFC 3161 section 2.3 wants exactly one extended key usage,
timeStamping, marked critical."""
import os
import re

from .identity import SYSTEM_CA_BUNDLE, Cert
from .tools import openssl_reason

SIGNATURE_OK = "Signature verification: ok"
TIMESTAMP_OK = "Timestamp Server Signature verification: ok"
# Microsoft's attribute that carries an RFC 3161 time-stamp token in an Authenticode signature.
RFC3161_ATTRIBUTE = "1.3.6.1.4.1.311.3.3.1"


class Judge:
    def __init__(self, tools, sign_roots, timestamp_roots, timestamp_trust, seconds, workdir):
        self.tools = tools
        self.sign_roots = sign_roots
        self.timestamp_roots = timestamp_roots
        self.timestamp_trust = timestamp_trust
        self.seconds = seconds
        self.workdir = workdir

    def stamp(self, url, unstamped, candidate):
        """Asks one server; returns None when its answer holds, else the reason in a few words."""
        args = ["add", "-h", "sha256", "-ts", url]
        if url.lower().startswith("https://"):
            # Without a CA file osslsigncode does not authenticate the server at all.
            args += ["-HTTPS-CAfile", SYSTEM_CA_BUNDLE]
        code, out = self.tools.osslsigncode(*args, "-in", unstamped, "-out", candidate, timeout=self.seconds)
        if code is None:
            return f"no answer within {self.seconds} s (the time limit PELQUIN_TIMESTAMP_SECONDS)"
        if "HTTPS verification was skipped" in out:
            return "osslsigncode says: HTTPS verification was skipped, so the server is not authenticated"
        if code != 0 or not os.path.exists(candidate):
            return self.request_failure(url, out)
        return self.verify(candidate) or self.signer_usage(candidate)

    def request_failure(self, url, out):
        if "Failed to convert timestamp reply" in out:
            return "its reply is not an RFC 3161 time-stamp response"
        reason = openssl_reason(out)
        if "HTTP failure" in out:
            return f"HTTP request failed: {reason}" if reason else "HTTP request failed"
        lines = [line.strip() for line in out.splitlines() if line.strip()]
        return reason or (lines[-1] if lines else "osslsigncode failed without a word")

    def verify(self, candidate):
        code, out = self.tools.osslsigncode("verify", "-CAfile", self.sign_roots,
                                            "-TSA-CAfile", self.timestamp_roots, "-in", candidate)
        lines = {line.strip() for line in out.splitlines()}
        if TIMESTAMP_OK not in lines:
            if "Hash value mismatch:" in lines or "File's message digest verification: failed" in lines:
                return ("its time stamp is for another digest than this signature's "
                        "(a reply replayed from another request)")
            said = re.search(r"Verify error: (.*)", out)
            return (f"its time stamp does not verify against PELQUIN_TIMESTAMP_TRUST ({self.timestamp_trust})"
                    + (f": {said.group(1).strip()}" if said else ""))
        if SIGNATURE_OK not in lines or code != 0:
            return "the signature does not verify once this server's time stamp is added"
        return None

    def signer_usage(self, candidate):
        signer = self.timestamp_signer(candidate)
        if isinstance(signer, str):
            return signer
        who = f"its time-stamping certificate ({signer.subject})"
        if not signer.eku_present:
            return f"{who} has no extended key usage; RFC 3161 requires timeStamping, critical"
        if signer.eku != ["Time Stamping"]:
            return f"{who} allows {', '.join(signer.eku)}; RFC 3161 allows timeStamping only"
        if not signer.eku_critical:
            return f"{who} does not mark its timeStamping usage critical, as RFC 3161 requires"
        return None

    def timestamp_signer(self, candidate):
        """The certificate that signed the time-stamp token, or the reason it cannot be read."""
        signature = os.path.join(self.workdir, "signature.der")
        token = os.path.join(self.workdir, "token.der")
        signer = os.path.join(self.workdir, "tsa-signer.pem")
        for path in (signature, token, signer):
            if os.path.exists(path):
                os.remove(path)
        code, _ = self.tools.osslsigncode("extract-signature", "-in", candidate, "-out", signature)
        if code != 0:
            return f"osslsigncode cannot read back the signature (details: {self.tools.log_path})"
        code, listing = self.tools.openssl("asn1parse", "-inform", "DER", "-in", signature, log=False)
        # The attribute's OID, its SET, then the token: "offset:d=N hl=H l=L cons: SEQUENCE".
        m = re.search(re.escape(RFC3161_ATTRIBUTE) + r"\s*\n.*SET\s*\n\s*(\d+):d=\d+\s+hl=(\d+)\s+l=\s*(\d+)",
                      listing)
        if code != 0 or not m:
            return "the stamped signature holds no RFC 3161 time-stamp token"
        start, length = int(m.group(1)), int(m.group(2)) + int(m.group(3))
        with open(signature, "rb") as f:
            data = f.read()
        with open(token, "wb") as f:
            f.write(data[start:start + length])
        code, _ = self.tools.openssl("cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", token,
                                     "-signer", signer, "-out", os.devnull)
        if code != 0 or not os.path.exists(signer):
            return f"the time-stamp token's signer cannot be read (details: {self.tools.log_path})"
        with open(signer, "rb") as f:
            return Cert(self.tools, f.read(), self.workdir, "tsa-signer-read.pem")
