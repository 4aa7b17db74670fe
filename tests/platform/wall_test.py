#!/usr/bin/python3
"""The platform wall: no source file outside src/platform includes an OS
folder of the platform layer (platform/linux/..., platform/windows/...); the
rest of the agent reaches a platform facility through its interface in
src/platform. Fails, naming each include, when one does.

    wall_test.py SOURCE_ROOT   (the repository's src folder)
"""

import os
import re
import sys

OS_FOLDER_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]*\bplatform/(?:linux|windows)/[^>"]*)[>"]',
                               re.MULTILINE)
SOURCE_SUFFIXES = (".cpp", ".cc", ".c", ".hpp", ".hh", ".h", ".ipp", ".inc")


def offenders(root):
    found = []
    platform = os.path.join(root, "platform")
    for folder, dirs, files in os.walk(root):
        if os.path.commonpath([folder, platform]) == platform:
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in OS_FOLDER_INCLUDE.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{os.path.relpath(path, os.path.dirname(root))}:{line}: {match.group(1)}")
    return found


def main():
    if len(sys.argv) != 2 or not os.path.isdir(os.path.join(sys.argv[1], "platform")):
        sys.exit("usage: wall_test.py SOURCE_ROOT (a folder holding platform/)")
    # The pattern itself, on the forms an include takes.
    for text, caught in (('#include "platform/linux/private_folder.hpp"', True),
                         ('  #  include <platform/windows/win_util.hpp>', True),
                         ('#include "../platform/linux/x.hpp"', True),
                         ('#include "platform/update_stage.hpp"', False),
                         ('// see platform/linux/private_folder.hpp', False)):
        if bool(OS_FOLDER_INCLUDE.search(text)) != caught:
            sys.exit(f"wall_test: the pattern {'misses' if caught else 'wrongly takes'}: {text}")
    found = offenders(os.path.abspath(sys.argv[1]))
    for line in found:
        print(f"OS folder included outside src/platform: {line}")
    if found:
        sys.exit(1)
    print("no file outside src/platform includes platform/linux/ or platform/windows/")


if __name__ == "__main__":
    main()
