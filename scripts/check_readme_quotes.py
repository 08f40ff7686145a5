#!/usr/bin/env python3
"""Checks that every text a README of the tree quotes is a text its code can give.

A README quotes the refusals and warnings of its code in double quotes
(straight or typographic); a quote that no source holds any more is a
README that has fallen behind its code. A format folder's README (and the
readers' and writers' own) is held to its folder's sources; every other
README, the top one included, describes flows across folders and is held
to the sources of the whole tree. A quote may stand for a family of texts: `{...}`
(a placeholder such as `{file}`) and `…` mark the parts that vary, and each
fixed piece between them must occur in one string literal of the folder's
sources, its tests left out (adjacent literals joined, as the compiler joins
them), or of the shared helpers every format calls (SHARED).

Only quotes of three words or more are texts of the code; shorter ones are
names, values or keywords. Quotes inside `code spans` and code blocks are
examples of a format's own syntax or of commands and are passed over.

    check_readme_quotes.py [ROOT]        exit 1 and list what is missing
"""

import pathlib
import re
import sys

SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".ts", ".tsx", ".py"}
# The format folders, whose READMEs list the texts their readers and
# writers give; every other README is checked against the whole tree.
PACKAGE_GLOBS = ["tev-parsers/README.md", "tev-parsers/*/README.md", "tev-writers/README.md", "tev-writers/*/README.md",
                 "brell-*/README.md"]
# Folders that hold no README of the tree nor its sources.
SKIPPED_PARTS = {"node_modules", ".git", "dist"}

# Texts that every format folder may give without holding them: the shared
# helpers that readers and writers call for the same refusal.
SHARED = ["tev-helper", "brell-segy-in", "tev-hdf5", "tev-geometry", "tev-parsers/src", "tev-parsers/include", "tev-writers/src",
          "tev-writers/include"]

QUOTE = re.compile(r'"((?:[^"\\]|\\.)+)"|“([^“”]+)”')
CODE_SPAN = re.compile(r"`[^`\n]*`")
VARYING = re.compile(r"\{[^{}]*\}|…|\.\.\.")
C_LITERAL = re.compile(r'(?:u8|L|u|U)?"((?:[^"\\\n]|\\.)*)"')
PY_LITERAL = re.compile(r"'((?:[^'\\\n]|\\.)*)'")
# The page's texts: template literals (each `${...}` splits them) and the
# text between the tags of its views.
TEMPLATE_LITERAL = re.compile(r"`((?:[^`\\]|\\.)*)`")
TEMPLATE_HOLE = re.compile(r"\$\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\}")
JSX_TEXT = re.compile(r"[>}]([^<>{}`]+)<")


def unescape(text):
    return (text.replace('\\"', '"').replace("\\'", "'").replace("\\n", "\n").replace("\\t", "\t")
            .replace("\\\\", "\\"))


def literals_of(path):
    """The string literals of a source file, adjacent ones joined."""
    try:
        text = path.read_text(encoding="utf-8", errors="replace")
    except OSError:
        return []
    out = []
    patterns = [C_LITERAL] + ([PY_LITERAL] if path.suffix in {".py", ".ts", ".tsx"} else [])
    for pattern in patterns:
        run = []
        last_end = None
        for m in pattern.finditer(text):
            between = text[last_end:m.start()] if last_end is not None else None
            if run and between is not None and between.strip() == "":
                run.append(unescape(m.group(1)))
            else:
                if run:
                    out.append("".join(run))
                run = [unescape(m.group(1))]
            last_end = m.end()
        if run:
            out.append("".join(run))
    if path.suffix in {".ts", ".tsx"}:
        for m in TEMPLATE_LITERAL.finditer(text):
            out.extend(unescape(part) for part in TEMPLATE_HOLE.split(m.group(1)))
    if path.suffix == ".tsx":
        out.extend(re.sub(r"\s+", " ", m.group(1)).strip() for m in JSX_TEXT.finditer(text))
    return out


def prose_of(markdown):
    """The README without its code blocks and code spans."""
    out = []
    fenced = False
    previous_blank = True
    in_indented = False
    for line in markdown.split("\n"):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            out.append("")
            continue
        indented = line.startswith(("    ", "\t")) and line.strip() != ""
        in_indented = indented and (previous_blank or in_indented)
        previous_blank = line.strip() == ""
        out.append("" if fenced or in_indented else line)
    return CODE_SPAN.sub("", "\n".join(out))


def fixed_pieces(quote):
    # The punctuation beside a placeholder is often the code's own joint
    # ("{part}: " put before a shared text), not part of either literal.
    pieces = [p.strip().strip(":;,").strip() for p in VARYING.split(quote)]
    return [p for p in pieces if len(p) >= 4]


def is_text_of_code(quote):
    return len(quote.split()) >= 3 and not quote.startswith(("http", "/"))


def skipped(path, root):
    parts = path.relative_to(root).parts
    return any(p in SKIPPED_PARTS or p.startswith("build") for p in parts)


def sources_in(folder, root):
    return [p for p in folder.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file() and not skipped(p, root)
            and "tests" not in p.relative_to(folder).parts]


def readmes_of(root):
    return sorted(p for p in root.rglob("README.md") if p.is_file() and not skipped(p, root))


def check(root):
    missing = []
    shared = "\x00".join(lit for f in SHARED for src in sources_in(root / f, root) for lit in literals_of(src))
    formats = {p for g in PACKAGE_GLOBS for p in root.glob(g)}
    whole_tree = None
    for readme in readmes_of(root):
        if readme in formats:
            folder = readme.parent
            corpus = "\x00".join(lit for src in sources_in(folder, root) for lit in literals_of(src)) + "\x00" + shared
        else:
            if whole_tree is None:
                whole_tree = "\x00".join(lit for src in sources_in(root, root) for lit in literals_of(src))
            corpus = whole_tree
        text = prose_of(readme.read_text(encoding="utf-8"))
        for m in QUOTE.finditer(text):
            # A quote may run over a line break of the README.
            quote = re.sub(r"\s+", " ", unescape(m.group(1) if m.group(1) is not None else m.group(2)))
            if not is_text_of_code(quote):
                continue
            for piece in fixed_pieces(quote):
                if piece not in corpus:
                    line = text.count("\n", 0, m.start()) + 1
                    missing.append(f"{readme.relative_to(root)}:{line}: \"{quote}\" (no source holds \"{piece}\")")
                    break
    return missing


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    missing = check(root)
    for m in missing:
        print(m)
    if missing:
        print(f"{len(missing)} quoted texts no source of their folder holds", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
