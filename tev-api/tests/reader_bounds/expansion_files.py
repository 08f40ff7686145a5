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


def hollow(path, byte, at_least=1 << 20, block=1 << 16):
    """Rewrites the file at `path` with the inside of every run of `byte` of
    `at_least` bytes or more left as holes (read back as zeros), whole
    blocks of `block` bytes only: a long string a library writes as it is
    (an HDF5 variable-length string) then costs its file next to nothing,
    while its stored length is kept."""
    with open(path, "rb") as f:
        data = f.read()
    runs = []
    run = byte * at_least
    at = data.find(run)
    while at >= 0:
        end = at + len(run)
        while end < len(data) and data[end] == byte[0]:
            end += 1
        first, last = (at + block - 1) // block * block, end // block * block
        if last > first:
            runs.append((first, last))
        at = data.find(run, end)
    with open(path, "wb") as f:
        written = 0
        for first, last in runs:
            f.write(data[written:first])
            f.seek(last)
            written = last
        f.write(data[written:])
        f.truncate(len(data))
