#!/usr/bin/python3
"""The layers of the daemon, and the check that keeps its calls downwards.

Every layer is a folder of src/, listed in LAYERS from the bottom up, and a
source file stands in the layer of its folder. A file may call (or read a
variable of) a file of its own layer or of a layer below it, never one
above, and no files may call each other round a circle, within a layer or
across layers. The check reads the object files of a build with nm: a
symbol that one object needs (U) and another defines (T, D, B, R) is a call
from the first file to the second. Functions written inline in a header are
no calls between files and do not count.

    tests/layers.py BUILD_DIR     check the objects of a build (the CTest test)
    tests/layers.py --print DIR   print every call between two files, by layer

A file may also include only the headers of its own layer, of the layers
below it, and quelbyserv.h, which stands above the folders in src/ and
holds what every layer shares; a header named *_private.h (a module's own
record) only from its own folder.

It fails when a file calls up or includes a header of a higher layer, when
files form a circle, when a source file of src/ stands outside every
layer's folder, and when a layer names a folder that does not exist, so a
new layer must be given its place here.
"""
import os
import re
import subprocess
import sys

# Bottom first. Each entry: the layer's folder under src/, and what it is.
LAYERS = [
    ("base", "options, configuration words, the log, address texts, the TLS settings shared "
     "with the client library: links on its own"),
    ("services", "guarded lists, process-wide state and flags, statistics, the ban list, "
     "the guard, TLS sessions"),
    ("wire", "the bytes of frames and prefixes; HTTP heads and WebSocket messages"),
    ("relay", "origin clocks and the duplicate memory, the send queue, recipient "
     "selectors and the index of names, the user relay and the server link"),
    ("admin", "the administrative words and their replies"),
    ("conn", "the connection record and its turn, the framing, and its transports: the "
     "plain read, a TLS session, a WebSocket"),
    ("daemon", "admission, connection threads, the cycle"),
]

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")

# The objects of a build, by the target that compiles them.
OBJECT_DIRS = ["quelby_tls_common.dir", "quelby_config.dir", "quelby_core.dir", "quelbysrvd.dir"]
DEFINED = set("TDBR")


def layer_of():
    """Each source file's layer, from its folder: {file: (rank, layer)}."""
    where = {}
    for rank, (name, _) in enumerate(LAYERS):
        folder = os.path.join(SRC, name)
        if not os.path.isdir(folder):
            continue
        for entry in sorted(os.listdir(folder)):
            if entry.endswith(".cpp"):
                f = entry[: -len(".cpp")]
                if f in where:
                    sys.exit(f"layers.py: {f}.cpp stands in two layers")
                where[f] = (rank, name)
    return where


def outside_layers():
    """Source files of src/ that stand in no layer's folder."""
    layers = {name for name, _ in LAYERS}
    found = []
    for root, _, entries in os.walk(SRC):
        rel = os.path.relpath(root, SRC)
        for entry in entries:
            if entry.endswith(".cpp") and rel.split(os.sep)[0] not in layers:
                found.append(os.path.normpath(os.path.join("src", rel, entry)))
    return sorted(found)


# A header whose name ends so holds a module's own record: only the files of
# its folder may include it.
PRIVATE_HEADER = "_private.h"


def upward_includes():
    """Each #include "..." of a file of a layer that names a header of a
    higher layer, as a problem line."""
    rank = {name: r for r, (name, _) in enumerate(LAYERS)}
    header_layer = {}
    for name, _ in LAYERS:
        folder = os.path.join(SRC, name)
        if os.path.isdir(folder):
            for entry in os.listdir(folder):
                if entry.endswith(".h"):
                    header_layer[entry] = name
    found = []
    for name, _ in LAYERS:
        folder = os.path.join(SRC, name)
        if not os.path.isdir(folder):
            continue
        for entry in sorted(os.listdir(folder)):
            if not entry.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(folder, entry), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    to = header_layer.get(os.path.basename(m.group(1)))
                    if to and rank[to] > rank[name]:
                        found.append(f"src/{name}/{entry}:{number} includes {m.group(1)} "
                                     f"of the higher layer {to}")
                    elif to and to != name and m.group(1).endswith(PRIVATE_HEADER):
                        found.append(f"src/{name}/{entry}:{number} includes {m.group(1)}, "
                                     f"which is private to src/{to}")
    return found


def objects(build):
    found = {}
    for d in OBJECT_DIRS:
        src = os.path.join(build, "CMakeFiles", d, "src")
        for root, _, entries in os.walk(src):
            for entry in sorted(entries):
                if entry.endswith(".cpp.o"):
                    found[entry[: -len(".cpp.o")]] = os.path.join(root, entry)
    return found


def symbols(path):
    out = subprocess.run(["nm", path], check=True, capture_output=True, text=True).stdout
    defined, needed = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in DEFINED:
            defined.add(parts[2])
        elif len(parts) == 2 and parts[0] == "U":
            needed.add(parts[1])
    return defined, needed


def calls(objs):
    owner, needs = {}, {}
    for name, path in objs.items():
        defined, needed = symbols(path)
        needs[name] = needed
        for s in defined:
            owner.setdefault(s, name)
    edges = {}
    for name, needed in needs.items():
        for s in needed:
            to = owner.get(s)
            if to and to != name:
                edges.setdefault((name, to), set()).add(s)
    return edges


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                         text=True).stdout.split("\n")
    return {n: (d.split("(")[0] if d else n) for n, d in zip(names, out)}


def circles(files, edges):
    """The strongly connected sets of more than one file (Tarjan)."""
    graph = {f: sorted(b for (a, b) in edges if a == f) for f in files}
    index, low, stack, on, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for f in sorted(files):
        if f not in index:
            visit(f)
    return found


def main(argv):
    printing = len(argv) == 3 and argv[1] == "--print"
    if len(argv) != 2 and not printing:
        sys.exit(__doc__)
    build = argv[-1]
    where = layer_of()
    sources = set(where.keys())
    problems = []
    for f in outside_layers():
        problems.append(f"{f} stands in no layer: move it into the folder of its layer")
    for name, _ in LAYERS:
        if not os.path.isdir(os.path.join(SRC, name)):
            problems.append(f"tests/layers.py names the layer {name}, which is no folder of src/")
    problems += upward_includes()
    objs = objects(build)
    if not objs:
        sys.exit(f"layers.py: no object files under {build}")
    for f in sorted(sources - objs.keys()):
        problems.append(f"no object file for src/{f}.cpp under {build}")
    edges = calls(objs)
    names = demangle(sorted({s for syms in edges.values() for s in syms}))

    def listed(syms):
        return ", ".join(sorted({names[s] for s in syms}))

    if printing:
        for rank, (layer, what) in reversed(list(enumerate(LAYERS))):
            print(f"{layer}: {what}")
            for f in sorted(f for f, (r, _) in where.items() if r == rank):
                for (a, b), syms in sorted(edges.items()):
                    if a == f:
                        print(f"    {a} -> {b} ({where.get(b, (0, '?'))[1]}): {listed(syms)}")
    for (a, b), syms in sorted(edges.items()):
        if a in where and b in where and where[b][0] > where[a][0]:
            problems.append(f"{a} ({where[a][1]}) calls up into {b} ({where[b][1]}): "
                            f"{listed(syms)}")
    for part in circles(objs.keys(), edges):
        problems.append("files call each other round a circle: " + " -> ".join(part))
    for p in problems:
        print("layers:", p)
    if problems:
        return 1
    print(f"layers: {len(objs)} files in {len(LAYERS)} layers, {len(edges)} calls between "
          "files, all downwards, no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
