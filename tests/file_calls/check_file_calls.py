#!/usr/bin/env python3
"""Fails when a source file outside src/base calls the C runtime's file
functions by name.

On Windows those take narrow paths and stop at the old 260-character limit,
so a data folder deeper than that breaks every file they touch. The base
layer (base/file.h: OpenFile, StatPath, RemoveFile, ListDir, ...) takes the
wide calls with the long-path form there and the POSIX ones elsewhere;
everything else goes through it. Tests may still use the C runtime on their
own short temporary paths, and the stand-ins the Windows tests load are
programs of their own.

    check_file_calls.py <source root>
"""
import os
import re
import sys

# Calls that name a file by path.
NAMES = [
    "open", "_open", "_wopen", "creat", "stat", "_stat", "_stat64", "_stati64", "_wstat", "_wstat64", "lstat",
    "unlink", "_unlink", "_wunlink", "access", "_access", "_waccess", "opendir", "_wopendir", "readdir",
    "_findfirst", "_findfirst64", "_wfindfirst", "_wfindfirst64", "fopen", "_wfopen", "freopen", "rename",
    "_wrename", "rmdir", "_rmdir", "_wrmdir", "mkdir", "_mkdir", "_wmkdir", "chmod", "_chmod", "_wchmod",
    "truncate", "utime", "utimes", "_utime", "realpath", "mkstemp", "mkdtemp", "tmpnam",
]
CALL = re.compile(r"(?<![\w.>$])(?:::|std::)?(" + "|".join(map(re.escape, NAMES)) + r")\s*\(")
# remove(path): the C function (std::remove of iterators is the algorithm).
REMOVE = re.compile(r"(?<![\w.>$])(?:::|std::)?remove\s*\(\s*[^,()]*\.c_str\(\)\s*\)")
STREAMS = re.compile(r"\bstd::(?:i|o)?fstream\b|\bstd::filebuf\b")

LOCAL = re.compile(r"\bauto\s*&?\s*(\w+)\s*=")
# Words after which a name in front of "(" is called, not declared.
CALLING = {"return", "co_return", "else", "throw", "case", "not", "and", "or", "co_await"}


def declares(line, start):
    """Whether the name at start is declared there (a function or member of
    that name), as after a return type: "Error open() {"."""
    before = line[:start].rstrip()
    m = re.search(r"([\w>*&]+)$", before)
    if not m:
        return False
    word = m.group(1)
    return word not in CALLING and (word[-1] in ">*&" or word[-1].isalnum() or word[-1] == "_")


SKIP_SUFFIXES = ("_test.cpp", "_testutil.h", "_testutil.cpp", "_standin.c")
SKIP_DIRS = ("base",)  # the layer itself


def code_of(text):
    """The text with comments and string literals blanked, lines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main():
    root = os.path.join(sys.argv[1], "src")
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel.split(os.sep)[0] in SKIP_DIRS:
            dirs[:] = []
            continue
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".c")) or name.endswith(SKIP_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                code = code_of(f.read())
            # A lambda or variable of the file's own with such a name.
            own = set(LOCAL.findall(code))
            for lineno, line in enumerate(code.split("\n"), 1):
                for rx in (CALL, REMOVE, STREAMS):
                    for m in rx.finditer(line):
                        bare = not m.group(0).startswith(("::", "std::"))
                        if rx is CALL and bare and (m.group(1) in own or declares(line, m.start())):
                            continue
                        found.append(f"{os.path.relpath(path, sys.argv[1])}:{lineno}: {m.group(0).strip()}")
    for f in found:
        print(f)
    if found:
        print(f"{len(found)} file call(s) of the C runtime outside src/base: use base/file.h instead")
        return 1
    print("no file call of the C runtime outside src/base")
    return 0


if __name__ == "__main__":
    sys.exit(main())
