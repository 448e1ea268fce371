"""The kit's SHA-256 digests as hex digits: of bytes in memory
(sha256_of_bytes) and of a file read in blocks (sha256_of_file). The root
cache hashes an open descriptor of its own (cache.fd_sha256)."""
import hashlib


def sha256_of_bytes(data: bytes) -> str:
    """DATA's SHA-256, as hex digits."""
    return hashlib.sha256(data).hexdigest()


def sha256_of_file(path: str) -> str:
    """The SHA-256 of the file PATH, as hex digits."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            h.update(block)
    return h.hexdigest()
