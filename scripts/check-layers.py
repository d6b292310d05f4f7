#!/usr/bin/env python3
"""Checks that the host's lower layers include only layers below them.

The core runtime is built in layers, each one folder of src/ and one library:
core, then config, then crypto and net, then http and supervision. A file of
one layer may include headers of its own folder and of lower layers only; the
subsystems above may include any layer. Tests and fuzz targets may also
include the shared test support (src/testing/, tests/support/).

Prints each include that runs the wrong way, and each file left in the root
of src/ beside the entry point, and exits 1 when there is one.
"""
import pathlib
import re
import sys

# Lower number = lower layer. Layers of one number do not include each other.
LAYERS = {"core": 0, "config": 1, "crypto": 2, "net": 2, "http": 3, "supervision": 4}
TEST_SUPPORT = ("src/testing/", "tests/support/")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    parts = pathlib.PurePosixPath(path).parts
    if len(parts) >= 3 and parts[0] == "src":
        return parts[1]
    return None


def is_test(path):
    name = pathlib.PurePosixPath(path).name
    return name.endswith(("_test.cc", "_fuzz.cc")) or "/testing/" in path


def violations(root):
    for file in sorted(root.glob("src/*/**/*")):
        if file.suffix not in (".h", ".cc") or not file.is_file():
            continue
        rel = file.relative_to(root).as_posix()
        own = layer_of(rel)
        if own not in LAYERS:
            continue
        for inc in INCLUDE.findall(file.read_text(errors="replace")):
            if not inc.startswith(("src/", "tests/")):
                continue  # a header beside the file
            if is_test(rel) and inc.startswith(TEST_SUPPORT):
                continue
            target = layer_of(inc)
            if target == own:
                continue
            if target not in LAYERS or LAYERS[target] >= LAYERS[own]:
                yield f"{rel}: includes {inc} ({own} may use only the layers below it)"


def stray_root_files(root):
    # The root of src/ is the composition root only; everything else has a folder.
    for file in sorted((root / "src").iterdir()):
        if file.is_file() and file.name not in ("main.cc", "CMakeLists.txt"):
            yield f"src/{file.name}: belongs in a folder of its own layer or subsystem"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    if not (root / "src").is_dir():
        print(f"no src/ under {root}")
        return 1
    found = list(violations(root)) + list(stray_root_files(root))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
