"""What the kit prints to a terminal: text from outside (a release's file
names, a record's fields, a URL a setting gives, an error that quotes them)
escaped so it can neither draw nor hide a line (shown), and the report's
layout of one line a field (field)."""
import unicodedata

# Where a report's values start: a field's name and its colon are padded to this.
FIELD_WIDTH = 28


def shown(text: str, ascii_only: bool = False) -> str:
    r"""TEXT as it may reach a terminal: every control and format character
    (an escape sequence, a line break, a right-to-left mark) as \xNN, \uNNNN
    or \UNNNNNNNN, and a backslash doubled, so what a release supplies can
    neither draw nor hide a line. ASCII_ONLY, for a URL a setting gives:
    every character but printable ASCII escaped (as Python's ascii() writes
    it: a tab as \t), so a look-alike letter stands out too; a backslash
    stays as it is."""
    if ascii_only:
        return "".join(c if " " <= c <= "~" else ascii(c)[1:-1] for c in str(text))
    out = []
    for ch in str(text):
        if ch == "\\" or unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp", "Cs", "Co", "Cn"):
            out.append("\\\\" if ch == "\\" else f"\\x{ord(ch):02x}" if ord(ch) < 0x100 else f"\\u{ord(ch):04x}"
                       if ord(ch) < 0x10000 else f"\\U{ord(ch):08x}")
        else:
            out.append(ch)
    return "".join(out)


def field(name: str, value: str) -> str:
    """One line of a report: NAME and a colon padded to FIELD_WIDTH, then
    VALUE; an empty NAME leaves the padding blank (a value's second line)."""
    return f"{name + ':' if name else '':{FIELD_WIDTH}}{value}"
