#!/usr/bin/env python3
"""Runs a test program's limited tests (those that call run_limited) once
more inside the program, after every test registered before them: the pools,
log sinks, peers and servers those earlier tests start are then running in
the same process, as when a developer runs the program whole. A limited test
that only passes alone fails here.

    limited-in-program.py <test program> <source>...

The tests are found in the sources: every TEST, TEST_F, TEST_P or TYPED_TEST
whose body calls run_limited. The program runs with a filter of every test it
lists up to the last of those, in its own order.
"""
import re
import subprocess
import sys

TEST = re.compile(r"^\s*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,\s*(\w+)\s*\)", re.M)


def limited_tests(sources):
    found = set()
    for path in sources:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        starts = [(m.start(), m.group(2), m.group(3)) for m in TEST.finditer(text)]
        for k, (at, suite, name) in enumerate(starts):
            end = starts[k + 1][0] if k + 1 < len(starts) else len(text)
            if "run_limited(" in text[at:end]:
                found.add((suite, name))
    return found


def listed(program):
    out = subprocess.run([program, "--gtest_list_tests"], check=True, capture_output=True, text=True).stdout
    names, suite = [], None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip().rstrip(".")
        else:
            names.append(suite + "." + line.split("#")[0].strip())
    return names


def is_limited(full, limited):
    suite, _, name = full.partition(".")
    # Parameterised and typed names: Prefix/Suite.Name/Param, Suite/0.Name.
    base_suite = suite.split("/")[1] if suite.count("/") == 1 and not suite.split("/")[1].isdigit() else suite.split("/")[0]
    base_name = name.split("/")[0]
    return (base_suite, base_name) in limited or (suite.split("/")[0], base_name) in limited


def main():
    program, sources = sys.argv[1], sys.argv[2:]
    limited = limited_tests(sources)
    names = listed(program)
    last = max((k for k, n in enumerate(names) if is_limited(n, limited)), default=-1)
    if last < 0:
        print("no limited test found in", " ".join(sources), file=sys.stderr)
        return 1
    chosen = names[: last + 1]
    print(f"{len(chosen)} tests, {sum(is_limited(n, limited) for n in chosen)} of them limited", flush=True)
    return subprocess.run([program, "--gtest_filter=" + ":".join(chosen)]).returncode


if __name__ == "__main__":
    sys.exit(main())
