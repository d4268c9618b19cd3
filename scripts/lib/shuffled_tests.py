#!/usr/bin/env python3
"""Writes a ctest file that runs every GoogleTest program of a build whole, its cases in shuffled order.

ctest runs each case of a program in a process of its own, so a case that depends on what an earlier one left
behind in the process (a cache, a global, an environment variable) passes there. Run whole and shuffled, such a
case fails. Each program runs as ctest runs its cases: the same command without the case filter, in the same
folder, with the same environment and the same resource lock, under the time limits of its cases added up (up to a bound).

Usage: shuffled_tests.py <build-dir> <out-dir> <seed>
Reads `ctest --show-only=json-v1` in <build-dir> and writes <out-dir>/CTestTestfile.cmake; then
`ctest --test-dir <out-dir>` runs them.
"""

import json
import os
import subprocess
import sys

# Arguments that select or unlock cases; the whole run drops them. The cases named HELPER_* are never tests of
# their own: another case runs each one in a fresh process.
CASE_ARGUMENTS = ("--gtest_filter=", "--gtest_also_run_disabled_tests")
HELPERS_LEFT_OUT = "--gtest_filter=-*.HELPER_*"
# A program's time limit: its cases' limits added up, but no more than this many seconds (the limits are bounds
# for a case that hangs, far above what a case takes).
LONGEST = 1800


def properties(test):
    return {p["name"]: p["value"] for p in test.get("properties", [])}


def is_gtest_program(path, build_dir):
    """A program of this build made with GoogleTest: its help text names the GoogleTest options."""
    real = os.path.realpath(path)
    if not real.startswith(os.path.realpath(build_dir) + os.sep) or not os.access(real, os.X_OK):
        return False
    with open(real, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return False
        return b"gtest_list_tests" in f.read()


def programs(build_dir):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir, check=True,
                             stdout=subprocess.PIPE).stdout
    groups = {}
    for test in json.loads(listing)["tests"]:
        command = test.get("command")
        props = properties(test)
        if not command or props.get("DISABLED"):
            continue
        filtered = any(a.startswith(CASE_ARGUMENTS[0]) for a in command)
        whole = [a for a in command if not a.startswith(CASE_ARGUMENTS)]
        # A test that runs a program whole is one of GoogleTest's only when the program is; the discovered
        # cases are by their filter.
        if not filtered and not any(is_gtest_program(a, build_dir) for a in whole if os.path.isabs(a)):
            continue
        key = json.dumps([whole, props.get("WORKING_DIRECTORY"), props.get("ENVIRONMENT"),
                          props.get("RESOURCE_LOCK")])
        group = groups.setdefault(key, {"command": whole, "props": props, "timeout": 0, "cases": 0})
        group["timeout"] += float(props.get("TIMEOUT", 300))
        group["cases"] += 1
    return groups.values()


def quoted(text):
    return "[==[" + str(text) + "]==]"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build_dir, out_dir, seed = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
    lines = []
    environment_file = os.path.join(build_dir, "test_environment.cmake")
    if os.path.exists(environment_file):
        lines.append("include(%s)" % quoted(environment_file))
    names = set()
    for group in sorted(programs(build_dir), key=lambda g: g["command"]):
        program = next((a for a in reversed(group["command"]) if os.path.isabs(a) and
                        os.path.realpath(a).startswith(os.path.realpath(build_dir))), group["command"][0])
        name = os.path.basename(program)
        while name in names:
            name += "+"
        names.add(name)
        args = group["command"] + [HELPERS_LEFT_OUT, "--gtest_shuffle", "--gtest_random_seed=" + seed]
        lines.append("add_test(%s %s)" % (quoted(name + ".shuffled"), " ".join(quoted(a) for a in args)))
        props = {"TIMEOUT": "%d" % min(max(group["timeout"], 300), LONGEST)}
        for kept in ("WORKING_DIRECTORY", "ENVIRONMENT", "RESOURCE_LOCK"):
            value = group["props"].get(kept)
            if value:
                props[kept] = ";".join(value) if isinstance(value, list) else value
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (
            quoted(name + ".shuffled"), " ".join("%s %s" % (k, quoted(v)) for k, v in props.items())))
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "CTestTestfile.cmake"), "w") as f:
        f.write("# Every GoogleTest program of the build whole, shuffled (scripts/lib/shuffled_tests.py).\n")
        f.write("\n".join(lines) + "\n")
    print("shuffled pass: %d programs, seed %s" % (len(names), seed))


if __name__ == "__main__":
    main()
