"""Small helpers the Python test suites share: a file's SHA-256, the
environment without proxies for requests to the loopback, and a copy of an
image with one byte changed."""
import hashlib
import os
import shutil

PROXY_VARIABLES = ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def proxy_free(env=None):
    """The environment without proxies, so requests to the loopback go straight there."""
    env = {k: v for k, v in (os.environ if env is None else env).items() if k not in PROXY_VARIABLES}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    return env


def changed_copy(src, dest, section=b".rsrc", flip=0x01):
    """A copy with one byte changed in the middle of the named section's raw data."""
    import pefile
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copy(src, dest)
    pe = pefile.PE(src)
    s = next(s for s in pe.sections if s.Name.rstrip(b"\0") == section)
    offset = s.PointerToRawData + s.SizeOfRawData // 2
    pe.close()
    with open(dest, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ flip]))
    return dest
