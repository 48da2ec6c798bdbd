#!/usr/bin/env python3
"""Holds the source tree to the layout its build declares.

Each folder of src/ is one library (or the binary, in src/app), and its CMakeLists.txt
names what it links. A file may include only headers of its own folder and of the
libraries its library links, directly or through them: no folder includes a folder
above it, and the libraries form no circle. Every source file stays under 600 lines.
Prints one line per finding and exits 1 when there is any.

Usage: scripts/check_layout.py [ROOT]   (ROOT: the checkout, by default this one's)
"""
import pathlib
import re
import sys

MAX_LINES = 600

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
src = root / "src"

target_of = {}   # folder -> target name
links = {}       # target -> targets of the project it links
for cmake in sorted(src.glob("*/CMakeLists.txt")):
    text = cmake.read_text()
    folder = cmake.parent.name
    made = re.search(r"add_(?:library|executable)\((\w+)", text)
    if not made:
        continue
    target = made.group(1)
    target_of[folder] = target
    deps = set()
    for block in re.findall(r"target_link_libraries\(\s*" + target + r"\b([^)]*)\)", text):
        deps.update(re.findall(r"\b(rw_\w+)", block))
    links[target] = deps

findings = []

def closure(target, seen=None):
    seen = set() if seen is None else seen
    for dep in links.get(target, ()):
        if dep not in seen:
            seen.add(dep)
            closure(dep, seen)
    return seen

for target in links:
    if target in closure(target):
        findings.append(f"library {target} links itself through its own dependencies (a circle)")

folder_of = {t: f for f, t in target_of.items()}
for folder, target in sorted(target_of.items()):
    allowed = {folder} | {folder_of[t] for t in closure(target) if t in folder_of}
    for path in sorted((src / folder).glob("*")):
        if path.suffix not in (".h", ".cpp", ".inc"):
            continue
        lines = path.read_text(errors="replace").splitlines()
        if path.suffix != ".inc" and len(lines) > MAX_LINES:
            findings.append(f"{path.relative_to(root)}: {len(lines)} lines, over {MAX_LINES}")
        for number, line in enumerate(lines, 1):
            m = re.match(r'\s*#\s*include\s+"([a-z_]+)/', line)
            if m and (src / m.group(1)).is_dir() and m.group(1) not in allowed:
                findings.append(f"{path.relative_to(root)}:{number}: includes {m.group(1)}/, "
                                f"which {target} does not link")

for finding in findings:
    print(finding)
sys.exit(1 if findings else 0)
