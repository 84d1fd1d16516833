#!/usr/bin/env python3
"""Fails when a folder of the service includes a folder of a higher layer.

The layers, lowest first, are those of the build's libraries; folders on one
line share a layer. Built-in node plug-ins (nodes/<category>/<node>/) sit with
the node layer and may use the expression languages.
"""
import os
import re
import sys

LAYERS = [
    ["platform"],
    ["models"],
    ["lib"],
    ["integrations"],
    ["tasks", "events"],
    ["nodes"],
    ["workflow"],
    ["storage"],
    ["api"],
]
RANK = {folder: i for i, names in enumerate(LAYERS) for folder in names}
INCLUDE = re.compile(r'^\s*#\s*include\s+"zalvek_tarnova/([^/"]+)/')


def main(root):
    problems = []
    for dirpath, _, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == ".":
            continue
        top = rel.split(os.sep)[0]
        if top not in RANK:
            problems.append(f"{rel}: folder of no known layer")
            continue
        for name in files:
            if not name.endswith((".h", ".hpp", ".cpp", ".cc")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in RANK and RANK[m.group(1)] > RANK[top]:
                        problems.append(f"{os.path.relpath(path, root)}:{number}: {top} includes {m.group(1)}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
