"""The kit's one error: every reason to stop, from a refused certificate to a
build that failed in the root, is a KitError of one Kind carrying its facts
(the message, the setting or file it concerns, the log that holds the tools'
output, which signature it is about). Only the command-line entry points
turn one into what a user sees: the FAIL: line, the CMake message, the exit
code. Nothing decides by a message's words: a decision reads the kind or a
fact."""
import enum
from typing import Optional, Sequence


class Kind(enum.Enum):
    USAGE = "usage"              # the command line is wrong (exit code 2)
    SETTING = "setting"          # a setting missing, given in a form that cannot work, or changed since configure
    REFUSED = "refused"          # a rule says no: a certificate, a time stamp, an image, a release
    NO_ROOT = "no root"          # a chain, or a bundle, that reaches no root of its trust
    UNREADABLE = "unreadable"    # bytes that are not what this kit reads: an image, a signature, a record, a file
    TOOL_FAILED = "tool failed"  # a tool or the build failed, or the archive lacks what is asked; the log says more
    STOPPED = "stopped"          # a signal stopped the run


class KitError(Exception):
    """One reason to stop, in one line that names what to change.

    kind: a Kind; message: the reason; setting: the setting or option it
    concerns; path: the file it concerns; log: the log that holds the tools'
    output; signature: which signature it is about ("the signature",
    "nested signature 1"), told before the message; prefix: what a caller
    told before all of it (the image's path). Facts of one kind: issuer and
    subject (NO_ROOT: the certificate whose issuer is missing), missing (the
    (name, version) pairs an archive does not serve)."""

    def __init__(self, kind: Kind, message: str, *, setting: Optional[str] = None, path: Optional[str] = None,
                 log: Optional[str] = None, signature: Optional[str] = None, prefix: str = "",
                 issuer: object = None, subject: object = None, missing: Sequence = ()):
        self.kind = kind
        self.message = message
        self.setting = setting
        self.path = path
        self.log = log
        self.signature = signature
        self.prefix = prefix
        self.issuer = issuer
        self.subject = subject
        self.missing = list(missing)
        super().__init__(str(self))

    def __str__(self):
        return self.prefix + (f"{self.signature}: " if self.signature else "") + self.message

    def _with(self, **changed):
        facts = dict(kind=self.kind, message=self.message, setting=self.setting, path=self.path, log=self.log,
                     signature=self.signature, prefix=self.prefix, issuer=self.issuer, subject=self.subject,
                     missing=self.missing)
        facts.update(changed)
        return KitError(facts.pop("kind"), facts.pop("message"), **facts)

    def told_after(self, prefix: str, **changed) -> "KitError":
        """The same error, told after PREFIX (an image's path and ': ', a setting's name and ': ')."""
        return self._with(prefix=prefix + self.prefix, **changed)

    def about(self, signature: Optional[str]) -> "KitError":
        """The same error, about SIGNATURE ("the signature", "nested signature 1")."""
        return self._with(signature=signature)

    def reworded(self, message: str, **changed) -> "KitError":
        """The same error's kind and facts with another message (the caller's own words for it)."""
        return self._with(message=message, **changed)

    @property
    def exit_code(self) -> int:
        return 2 if self.kind is Kind.USAGE else 1
