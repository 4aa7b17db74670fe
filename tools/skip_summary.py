#!/usr/bin/python3
"""Lists every test that did not run in the test command's steps, with its reason.

    skip_summary.py STEP OUTPUT SKIPLOG [STEP OUTPUT SKIPLOG ...]

OUTPUT is what the step printed; SKIPLOG the lines "<test>\\t<reason>" that the
test programs wrote (QUORIN_SKIP_LOG). Tests CTest lists as not run without a
logged reason, and GoogleTest skips printed in the output (programs run
directly, e.g. under Wine), are listed too.
"""

import re
import sys

NOT_RUN = re.compile(r"^\s*\d+\s*-\s*(\S+)\s+\((Skipped|Not Run|Disabled)\)\s*$")
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+) \(\d+ ms\)$")
SKIP_HEAD = re.compile(r": Skipped$")


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def step_skips(output_path, log_path):
    reasons = {}
    for line in read(log_path):
        name, _, reason = line.partition("\t")
        if name:
            reasons[name] = reason or "(no reason given)"
    lines = read(output_path)
    not_run = {}
    in_list = False
    message = []
    for line in lines:
        if line.startswith("The following tests did not run:"):
            in_list = True
            continue
        m = NOT_RUN.match(line) if in_list else None
        if m:
            not_run[m.group(1)] = m.group(2)
            continue
        in_list = in_list and line.strip() != "" and not line.startswith("The following")
        # A GoogleTest skip printed as it happened: "<file>:<line>: Skipped", the message, the mark.
        if SKIP_HEAD.search(line):
            message = []
            continue
        m = GTEST_SKIPPED.match(line)
        if m:
            reasons.setdefault(m.group(1), " ".join(message).strip() or "(no reason given)")
            message = []
        elif not line.startswith("["):
            message.append(line.strip())
            message = message[-3:]
    out = dict(reasons)
    for name, kind in not_run.items():
        if name in out:
            continue
        if kind == "Disabled":
            out[name] = "disabled in its source (DISABLED_: the comment above the test says why)"
        else:
            out[name] = f"{kind.lower()}; no reason logged (ctest -R '^{name}$' -V shows its output)"
    return out


def main(argv):
    rows = []
    for i in range(0, len(argv) - 2, 3):
        step, output, log = argv[i:i + 3]
        for name, reason in sorted(step_skips(output, log).items()):
            rows.append((step, name, reason))
    if not rows:
        print("==== skipped tests: none")
        return 0
    print(f"==== skipped tests: {len(rows)}")
    for step, name, reason in rows:
        print(f"  [{step}] {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
