#!/usr/bin/env python3
"""Reads what scripts/unreached-code.sh linked and prints the code in src/ that
no program reaches: whole files first, then the functions of files that are
otherwise used, grouped by file, demangled, with their lines.

A function is one `.text.*` section of an object built from src/. It is
reached when a program's link kept it: the program loaded its object (the
link map's archive members, or an object on the command line) and the garbage
collection did not drop it. A function defined in a header (inline, template)
is emitted into every object that uses it, and the linker keeps one copy: it
is reached when any copy is kept. Its lines are those of its first and last
instruction (the build is unoptimised) in the file it is written in.
"""
import collections
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

source_dir, build_dir, links = (os.path.realpath(p) for p in sys.argv[1:4])
src_root = os.path.join(source_dir, "src") + os.sep


def objects_from_src():
    """Object path -> source path, for every object built from src/."""
    commands = json.load(open(os.path.join(build_dir, "compile_commands.json")))
    objects = {}
    for entry in commands:
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if not source.startswith(src_root):
            continue
        words = shlex.split(entry["command"])
        output = words[words.index("-o") + 1]
        objects[os.path.realpath(os.path.join(entry["directory"], output))] = source
    return objects


objects = objects_from_src()

# How the linker names an object: "path/libx.a(name.cpp.o)" or the object's path.
by_link_name = {}
for obj in objects:
    target_dir = os.path.dirname(obj)
    while not target_dir.endswith(".dir"):
        target_dir = os.path.dirname(target_dir)
    target = os.path.basename(target_dir)[: -len(".dir")]
    key = ("lib" + target + ".a", os.path.basename(obj))
    if key in by_link_name:
        sys.exit(f"two objects named {key[1]} in {key[0]}: the link output cannot tell them apart")
    by_link_name[key] = obj


def object_of(link_name):
    m = re.fullmatch(r"(.*)\((.*)\)", link_name)
    if m:
        return by_link_name.get((os.path.basename(m.group(1)), m.group(2)))
    path = os.path.realpath(os.path.join(build_dir, link_name))
    return path if path in objects else None


def function_sections(obj):
    """The object's .text.* sections: name -> (size, in a COMDAT group)."""
    out = subprocess.run(["readelf", "-SW", obj], capture_output=True, text=True, check=True).stdout
    sections = {}
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\.text\.\S+)\s+PROGBITS\s+\S+\s+\S+\s+(\S+)\s+\S+\s+(\S*)", line)
        if m and int(m.group(2), 16) > 0:
            sections[m.group(1)] = (int(m.group(2), 16), "G" in m.group(3))
    return sections


sections = {obj: function_sections(obj) for obj in objects}


def kept_in(name):
    """(object, section) pairs the link of `name` kept."""
    loaded = set()
    in_members = False
    for line in open(os.path.join(links, name + ".map"), errors="replace"):
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if in_members and (line.startswith("Discarded input sections") or line.startswith("Memory Configuration")):
            break
        if in_members and line and not line[0].isspace():
            obj = object_of(line.strip())
            if obj:
                loaded.add(obj)
    # Objects named on the command line (the programs' own main files).
    for line in open(os.path.join(links, name + ".map"), errors="replace"):
        m = re.match(r"LOAD (\S+)$", line.strip())
        if m and not m.group(1).endswith(".a"):
            obj = object_of(m.group(1))
            if obj:
                loaded.add(obj)
    dropped = set()
    for line in open(os.path.join(links, name + ".gc"), errors="replace"):
        m = re.search(r"removing unused section '([^']+)' in file '([^']+)'", line)
        if m:
            obj = object_of(m.group(2))
            if obj:
                dropped.add((obj, m.group(1)))
    return {(obj, s) for obj in loaded for s in sections[obj] if (obj, s) not in dropped}


linked = [line.strip() for line in open(os.path.join(links, "linked")) if line.strip()]
kept = set()
for name in linked:
    kept |= kept_in(name)
kept_groups = {s for obj, s in kept if sections[obj][s][1]}


def reached(obj, s):
    return (obj, s) in kept or (sections[obj][s][1] and s in kept_groups)


unreached = [(obj, s) for obj in sorted(objects) for s in sorted(sections[obj]) if not reached(obj, s)]


def in_this_tree(path):
    """A compiler cache shared between checkouts hands back objects whose line
    tables name the checkout that compiled them first: the same file here."""
    if path.startswith(src_root):
        return path
    parts = path.split(os.sep)
    for i, part in enumerate(parts):
        if part == "src":
            candidate = os.path.join(source_dir, *parts[i:])
            if os.path.exists(candidate):
                return candidate
    return path


def where(obj, names):
    """Section -> (file, first line, last line) from the line table."""
    places = {}
    for s in names:
        size = sections[obj][s][0]
        out = subprocess.run(["addr2line", "-e", obj, "-j", s, "0", hex(size - 1)],
                             capture_output=True, text=True).stdout.split("\n")
        first, last = (re.match(r"(.*):(\d+|\?)", x or "?:?") for x in out[:2])
        path = in_this_tree(os.path.realpath(first.group(1))) if first and first.group(1) != "??" else objects[obj]
        start = int(first.group(2)) if first.group(2).isdigit() else 0
        end = int(last.group(2)) if last and last.group(2).isdigit() and last.group(1) == first.group(1) else start
        places[s] = (path, start, max(start, end))
    return places


def demangle(names):
    symbols = [s[len(".text."):] for s in names]
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True).stdout
    return dict(zip(names, out.split("\n")))


def line_count(path):
    with open(path, errors="replace") as f:
        return sum(1 for _ in f)


def relative(path):
    return os.path.relpath(path, source_dir)


# Whole files: every function of the object is unreached.
unreached_set = set(unreached)
# (A function defined in a header, emitted into the object too, does not count.)
own_sections = {obj: [s for s in sections[obj] if not sections[obj][s][1]] for obj in objects}
whole = sorted(obj for obj in objects if own_sections[obj] and all((obj, s) in unreached_set for s in own_sections[obj]))
whole_set = set(whole)

by_object = collections.defaultdict(list)
for obj, s in unreached:
    if obj not in whole_set:
        by_object[obj].append(s)

# Functions of the standard library and other libraries that only unreached
# code instantiated are left out: only our own names are placed.
jobs = []
for obj, names in by_object.items():
    demangled = demangle(names)
    own = [s for s in names if not sections[obj][s][1] or "kelvora" in demangled[s]]
    if own:
        jobs.append((obj, own, demangled))
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
    placed = list(pool.map(lambda job: where(job[0], job[1]), jobs))

functions = {}  # (file, first, last) -> (name, named in tests)
for (obj, names, demangled), places in zip(jobs, placed):
    for s in names:
        path, start, end = places[s]
        if path.startswith(src_root):
            functions[(path, start, end)] = (demangled[s], False)

# A function whose lines lie inside another listed one (a lambda in it, a
# second destructor symbol) is counted once.
by_file = collections.defaultdict(list)
for (path, start, end), (name, by_test) in sorted(functions.items()):
    entries = by_file[path]
    if entries and start >= entries[-1][0] and end <= entries[-1][1] and start > 0:
        continue
    entries.append((start, end, name, by_test))

whole_files = []
for obj in whole:
    source = objects[obj]
    header = os.path.splitext(source)[0] + ".hpp"
    lines = line_count(source) + (line_count(header) if os.path.exists(header) else 0)
    whole_files.append((relative(source), lines, False))

src_lines = sum(line_count(os.path.join(d, f)) for d, _, fs in os.walk(src_root) for f in fs
                if f.endswith((".cpp", ".hpp")))
whole_lines = sum(x[1] for x in whole_files)
function_count = sum(len(v) for v in by_file.values())
function_lines = sum(e - s + 1 for v in by_file.values() for s, e, _, _ in v)
test_count = sum(1 for v in by_file.values() for e in v if e[3])


def short_name(demangled):
    """The function's own name: "a::B::c(int) const" gives "c"."""
    depth = 0
    for i, ch in enumerate(demangled):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0:
            demangled = demangled[:i]
            break
    name = re.sub(r"\[abi:\w+\]", "", demangled)
    name = re.sub(r"<[^<>]*>", "", re.sub(r"<[^<>]*>", "", name))
    return name.split("::")[-1].strip()


# A function whose name a test file spells out is marked.
test_text = " ".join(open(os.path.join(d, f), errors="replace").read()
                     for d, _, fs in os.walk(os.path.join(source_dir, "tests")) for f in fs
                     if f.endswith((".cpp", ".hpp")))
test_words = set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", test_text))
for entries in by_file.values():
    for i, (start, end, name, _) in enumerate(entries):
        if short_name(name) in test_words:
            entries[i] = (start, end, name, True)
test_count = sum(1 for v in by_file.values() for e in v if e[3])


def mark(by_test):
    return "  [named in tests]" if by_test else ""


print(f"Code in src/ that no program reaches ({', '.join(linked)})")
print("[named in tests/]: a test file spells out its name")
print(f"\nWhole files ({len(whole_files)}, {whole_lines} lines with their headers):")
for path, lines, by_test in whole_files:
    print(f"  {path} ({lines} lines){mark(by_test)}")
print(f"\nFunctions in files that are otherwise used ({function_count}, {function_lines} lines; {test_count} "
      "named in tests/):")
for path in sorted(by_file):
    print(f"  {relative(path)}")
    for start, end, name, by_test in by_file[path]:
        print(f"    {start}-{end}  {name}{mark(by_test)}")
print("\nBy folder (whole files, functions, lines):")
folders = collections.defaultdict(lambda: [0, 0, 0])
for path, lines, _ in whole_files:
    f = folders[os.path.dirname(path)]
    f[0] += 1
    f[2] += lines
for path, entries in by_file.items():
    f = folders[os.path.dirname(relative(path))]
    f[1] += len(entries)
    f[2] += sum(e - s + 1 for s, e, _, _ in entries)
for folder in sorted(folders):
    files, count, lines = folders[folder]
    print(f"  {folder}: {files} files, {count} functions, {lines} lines")
total = whole_lines + function_lines
print(f"\nTotal: {len(whole_files)} files, {function_count} functions, {total} lines "
      f"({100.0 * total / src_lines:.1f} % of the {src_lines} lines in src/)")
