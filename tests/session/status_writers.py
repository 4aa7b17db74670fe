#!/usr/bin/env python3
"""Only the session controller writes the session status.

Looks through every C++ source under the given folder for an assignment to a
status (`x.status = ...`, `x->status = ...`, `status_ = ...`, or a status
variant assigned with `= status::Kind{...}`) outside the controller's source,
and fails naming each one. Declarations that make a fresh value (a snapshot's
default) are not writes of the session's status.
"""
import pathlib
import re
import sys

OWNER = pathlib.PurePosixPath("session/session_controller.cpp")
WRITE = re.compile(
    r"(?:\.|->)status\s*=(?!=)"          # st.status = ..., cell.state.status = ...
    r"|\bstatus_\s*=(?!=)"               # a member named status_
    r"|=\s*(?:session::)?status::(?:Idle|Connecting|Connected|Disconnecting|Error)\s*\{"
)
DECLARATION = re.compile(r"^\s*(?:const\s+)?(?:session::)?SessionStatus\s+\w+\s*=")


def main(root: str) -> int:
    base = pathlib.Path(root)
    found = []
    checked = 0
    for path in sorted(base.rglob("*")):
        if path.suffix not in {".cpp", ".hpp"}:
            continue
        checked += 1
        relative = pathlib.PurePosixPath(path.relative_to(base).as_posix())
        if relative == OWNER:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//", 1)[0]
            if WRITE.search(code) and not DECLARATION.search(code):
                found.append(f"{relative}:{number}: {line.strip()}")
    if checked == 0:
        print(f"no C++ sources under {root}")
        return 1
    if found:
        print("the session status is written outside the session controller:")
        print("\n".join(found))
        return 1
    print(f"{checked} sources: only {OWNER} writes the session status")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
