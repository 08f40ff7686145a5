"""What several folders' generators of files past the memory budget share
(tev-parsers/<format>/tests/make_expansions.py): a sparse file, and text
records of zeros.
"""


def sparse(path, size, head=b""):
    """A file of `size` bytes of which only `head` is written."""
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)


def text_zeros(n):
    """n values "0" separated by spaces, in lines of 1000."""
    line = " ".join(["0"] * 1000) + "\n"
    whole, rest = divmod(n, 1000)
    return line * whole + (" ".join(["0"] * rest) + "\n" if rest else "")
