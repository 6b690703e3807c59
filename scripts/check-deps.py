#!/usr/bin/env python3
"""Checks that every library and program lists each package whose headers it includes.

A package is a directory with a library of its own (core_add_library, in the directory's
CMakeLists.txt or in a parent's with sources under the directory). A library's own files
are its sources and the headers beside them. An include of a project header ("core/x/y.h")
must name the including target itself or a target it lists; an include of a third-party
header (<openssl/...>, <nlohmann/...>, ...) must name that library's imported target.
A library's headers may only use what it lists in DEPS (its users get those too); its
sources may also use PRIVATE_DEPS. Boost and the C and C++ runtimes come with every target.

    scripts/check-deps.py          report every missing entry, exit 1 when there is one
    scripts/check-deps.py --fix    add the missing entries to the CMakeLists.txt files
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKED_KINDS = {"core_add_library", "core_add_executable"}
# Third-party include prefixes and the imported targets that provide them.
THIRD_PARTY = {
    "openssl/": ("OpenSSL::Crypto", {"OpenSSL::Crypto", "OpenSSL::SSL"}),
    "nlohmann/": ("nlohmann_json::nlohmann_json", {"nlohmann_json::nlohmann_json"}),
    "yaml-cpp/": ("yaml-cpp", {"yaml-cpp"}),
    "nghttp2/": ("PkgConfig::NGHTTP2", {"PkgConfig::NGHTTP2"}),
    "nghttp3/": ("PkgConfig::NGHTTP3", {"PkgConfig::NGHTTP3"}),
    "libpsl.h": ("PkgConfig::LIBPSL", {"PkgConfig::LIBPSL"}),
    "pcre2.h": ("PkgConfig::PCRE2", {"PkgConfig::PCRE2"}),
    "re2/": ("PkgConfig::RE2", {"PkgConfig::RE2"}),
}
CALL = re.compile(r"\b(core_add_library|core_add_executable|core_add_test|core_add_benchmark|core_add_fuzzer)\s*\(")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
KEYWORDS = {"SOURCES", "DEPS", "PRIVATE_DEPS", "LABELS", "TIMEOUT", "ENV", "NO_UNITY"}


class Target:
    def __init__(self, kind, name, cmake, start, end, sources, deps, private):
        self.kind, self.name, self.cmake, self.start, self.end = kind, name, cmake, start, end
        self.sources, self.deps, self.private = sources, deps, private


def cmake_files():
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames if d != ".git" and not d.startswith("build"))
        if "CMakeLists.txt" in filenames and dirpath != ROOT:
            yield os.path.relpath(dirpath, ROOT)


def parse_calls(rel, text):
    masked = re.sub(r"#[^\n]*", lambda m: " " * len(m.group(0)), text)
    for m in CALL.finditer(masked):
        depth, i = 1, m.end()
        while depth and i < len(masked):
            depth += {"(": 1, ")": -1}.get(masked[i], 0)
            i += 1
        args = masked[m.end():i - 1].split()
        if not args:
            continue
        sections, key = {"SOURCES": [], "DEPS": [], "PRIVATE_DEPS": []}, None
        for a in args[1:]:
            if a in KEYWORDS:
                key = a
            elif key in sections:
                sections[key].append(a)
        sources = [os.path.normpath(os.path.join(rel, s)) for s in sections["SOURCES"] if "$" not in s]
        yield Target(m.group(1), args[0], rel, m.start(), i - 1, sources,
                     set(sections["DEPS"]), set(sections["PRIVATE_DEPS"]))


def load_targets():
    targets = []
    for rel in cmake_files():
        with open(os.path.join(ROOT, rel, "CMakeLists.txt")) as f:
            targets.extend(parse_calls(rel, f.read()))
    return targets


def missing_deps(targets):
    """{target name: {package: (public?, where)}} for every target checked."""
    owner = {}
    for t in targets:
        if t.kind == "core_add_library":
            for d in sorted({os.path.dirname(s) for s in t.sources} or {t.cmake}):
                owner.setdefault(d, t.name)
    result = {}
    for t in targets:
        if t.kind not in CHECKED_KINDS:
            continue
        files = set(t.sources)
        if t.kind == "core_add_library":
            for d in {os.path.dirname(s) for s in t.sources} or {t.cmake}:
                full = os.path.join(ROOT, d)
                if owner.get(d) == t.name and os.path.isdir(full):
                    files.update(os.path.join(d, f) for f in os.listdir(full) if f.endswith(".h"))
        # A program's sources are all private; a library's headers are public, and an
        # interface library (no sources) has nothing private.
        public_ok = t.deps if t.kind == "core_add_library" else t.deps | t.private
        missing = {}
        used_by_headers, used_by_sources = set(), set()
        for f in sorted(files):
            full = os.path.join(ROOT, f)
            if not os.path.isfile(full):
                continue
            public = t.kind == "core_add_library" and (f.endswith(".h") or not t.sources)
            allowed = public_ok if public else t.deps | t.private
            with open(full, errors="replace") as fh:
                text = fh.read()
            for quote, inc in INCLUDE.findall(text):
                if quote == '"':
                    pkg = owner.get(os.path.dirname(inc))
                    names = {pkg} if pkg else set()
                    if pkg is None or pkg == t.name:
                        continue
                else:
                    hit = [v for p, v in THIRD_PARTY.items() if inc.startswith(p)]
                    if not hit:
                        continue
                    names = hit[0][1]
                    pkg = hit[0][0]
                (used_by_headers if public else used_by_sources).update(names)
                if names & allowed:
                    continue
                was_public, where = missing.get(pkg, (False, None))
                if where is None or (public and not was_public):
                    missing[pkg] = (public or was_public, f"{f}: {inc}")
        # Listed as public, but only the sources use it: it belongs in PRIVATE_DEPS.
        demote = set()
        if t.kind == "core_add_library" and t.sources:
            demote = {d for d in t.deps & used_by_sources if d not in used_by_headers}
        if missing or demote:
            result[t.name] = (t, missing, demote)
    return result


def fix(result):
    by_file = {}
    for name, (t, missing, demote) in result.items():
        by_file.setdefault(t.cmake, []).append((t, missing, demote))
    for rel, items in by_file.items():
        path = os.path.join(ROOT, rel, "CMakeLists.txt")
        with open(path) as f:
            text = f.read()
        for t, missing, demote in sorted(items, key=lambda x: -x[0].start):
            public = sorted(p for p, (pub, _) in missing.items()
                            if pub or t.kind != "core_add_library" or not t.sources)
            private = sorted({p for p in missing if p not in public} | demote)
            # A dependency moving from private to public leaves the private list.
            call = text[t.start:t.end]
            for p in public:
                call = re.sub(r"(PRIVATE_DEPS(?:\s+[^\s)]+)*?)\s+" + re.escape(p) + r"(?=[\s)]|$)", r"\1", call)
            for p in demote:
                call = re.sub(r"(\bDEPS(?:\s+[^\s)]+)*?)\s+" + re.escape(p) + r"(?=[\s)]|$)", r"\1", call, count=1)
            for key, names in (("PRIVATE_DEPS", private), ("DEPS", public)):
                if not names:
                    continue
                m = re.search(r"\b" + key + r"\b((?:\s+(?!(?:" + "|".join(KEYWORDS) + r")\b)[^\s)]+)*)", call)
                if m:
                    call = call[:m.end()] + " " + " ".join(names) + call[m.end():]
                else:
                    call = call.rstrip() + f" {key} " + " ".join(names)
            text = text[:t.start] + call + text[t.end:]
        with open(path, "w") as f:
            f.write(text)


def main():
    targets = load_targets()
    result = missing_deps(targets)
    if "--fix" in sys.argv:
        fix(result)
        result = missing_deps(load_targets())
    count = 0
    for name, (t, missing, demote) in sorted(result.items()):
        for pkg, (public, where) in sorted(missing.items()):
            kind = "DEPS" if public else "DEPS or PRIVATE_DEPS"
            print(f"{t.cmake}/CMakeLists.txt: {name} includes {pkg}, not in its {kind} ({where})")
            count += 1
        for pkg in sorted(demote):
            print(f"{t.cmake}/CMakeLists.txt: {name} lists {pkg} in DEPS, but only its sources include it: PRIVATE_DEPS")
            count += 1
    if count:
        print(f"{count} missing entries; scripts/check-deps.py --fix adds them")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
