"""Reading a file a release supplies (an image, a checksum list, a build
record, its signature): only as a regular file under a cap, never one that
could block or a symlink out of its folder."""
import os
import stat

from .errors import Kind, KitError

# No program of this project comes near these sizes (the shipped programs are
# kilobytes); a file beyond them is refused before it is read.
IMAGE_CAP = 64 << 20
TEXT_CAP = 4 << 20


def read_regular(path: str, cap: int, what: str) -> bytes:
    """The bytes of a file a release supplies, read only as a regular file of
    at most CAP bytes: never a FIFO, a device or a symlink out of its folder,
    and never an open that could block."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        raise KitError(Kind.UNREADABLE, f"there is no {what} {path}") from None
    if stat.S_ISLNK(st.st_mode):
        real = os.path.realpath(path)
        if os.path.dirname(real) != os.path.realpath(os.path.dirname(os.path.abspath(path))):
            raise KitError(Kind.UNREADABLE,
                           f"{path} is a symlink out of its folder (to {real}); a {what} is taken only as a file of "
                           "the release's own folder")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise KitError(Kind.UNREADABLE, f"cannot open the {what} {path}: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = ("a FIFO" if stat.S_ISFIFO(st.st_mode) else "a device" if stat.S_ISCHR(st.st_mode)
                    or stat.S_ISBLK(st.st_mode) else "a socket" if stat.S_ISSOCK(st.st_mode)
                    else "a folder" if stat.S_ISDIR(st.st_mode) else "not a file")
            raise KitError(Kind.UNREADABLE, f"the {what} {path} is {kind}, not a regular file")
        if st.st_size > cap:
            raise KitError(Kind.UNREADABLE,
                           f"the {what} {path} is {st.st_size} bytes, more than the {cap} bytes that no {what} of this "
                           "project reaches")
        chunks, total = [], 0
        while True:
            chunk = os.read(fd, min(1 << 20, cap + 1 - total))
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
            if total > cap:
                raise KitError(Kind.UNREADABLE, f"the {what} {path} grew beyond {cap} bytes while it was read")
        return b"".join(chunks)
    finally:
        os.close(fd)
