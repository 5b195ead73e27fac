"""Client text made safe to print: its control characters escaped as Python escapes them."""
import re

# Control characters (C0, DEL, C1) and the Unicode line breaks: client text with them could
# rewrite a terminal, forge log lines, or hide in a file name that someone lists.
UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029]")

_ASCII_CONTROL = bytes(range(0x20)) + b"\x7f"


def printable(text) -> str:
    """``text`` with its control characters escaped as Python escapes them."""
    text = str(text)
    if _without_unprintable(text):
        return text
    return UNPRINTABLE.sub(lambda m: repr(m.group())[1:-1], text)


def _without_unprintable(text):
    """Whether ``text`` holds none of them, found by a scan in C (long log lines are
    mostly ASCII without any)."""
    if text.isascii():
        raw = text.encode("ascii")
        return len(raw.translate(None, _ASCII_CONTROL)) == len(raw)
    return text.isprintable()
