#!/usr/bin/env python3
"""The host platform's SDK-named headers and the layer built on them alone.

Every header that platform/include has under an AmigaOS 4 SDK name is
checked against headers.manifest:

- it includes exactly the headers its manifest entry lists;
- the names it declares at file scope itself (macros from the
  preprocessor's -dD output; struct, union and enum tags, enumerators,
  typedefs, variables and functions read from its preprocessed text, in C
  and in C++) are exactly the ones listed, its include guard aside; a hook
  (a host name that an SDK macro expands to) must be declared on a line
  marked "host platform:";
- it compiles on its own, as C11 and as C++20, with every compiler given.

Then the layer is compiled, with every C++ compiler given, as C++20 with
-Wall -Wextra -Werror against a copy of those headers alone: no host-only
header and no platform source is on its include path.

Prints one line per fault and exits 1 when there is any.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

KINDS = ("macro", "tag", "typedef", "var", "func", "enumerator")
MARK = "host platform:"
WARNINGS = ["-Wall", "-Wextra", "-Werror"]

faults = []


def fault(message):
    faults.append(message)
    print("FAIL: " + message)


def read_manifest(path):
    entries = {}
    current = None
    with open(path) as f:
        for number, line in enumerate(f, 1):
            text = line.split("#", 1)[0].rstrip()
            if not text:
                continue
            where = "%s:%d" % (path, number)
            if not text[0].isspace():
                current = {"includes": set(), "names": set(), "hooks": set()}
                entries[text.strip()] = current
                continue
            words = text.split()
            if current is None:
                sys.exit(where + ": an indented line before the first header")
            if words[0] == "include":
                current["includes"].update(words[1:])
            elif words[0] in KINDS:
                current["names"].update((words[0], name) for name in words[1:])
            elif words[0] == "hook" and len(words) == 3 and words[1] in KINDS:
                current["hooks"].add((words[1], words[2]))
            else:
                sys.exit(where + ": cannot read " + text.strip())
    return entries


def guard_of(header):
    return re.sub(r"[^A-Za-z0-9]", "_", header).upper()


def raw_includes(path):
    with open(path) as f:
        return {m.group(1) for m in re.finditer(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', f.read(), re.M)}


# ---- what a header declares ---------------------------------------------

TOKEN = re.compile(r"""\s*(?:
    (?P<id>[A-Za-z_]\w*)
  | (?P<num>\.?\d[\w.']*)
  | (?P<str>"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*')
  | (?P<punct>\.\.\.|->|::|\S))""", re.X)
MARKER = re.compile(r'^#\s+(\d+)\s+"((?:\\.|[^"\\])*)"')
DEFINE = re.compile(r"^#\s*define\s+([A-Za-z_]\w*)")

QUALIFIERS = {"typedef", "extern", "static", "inline", "__inline", "__inline__", "const",
              "volatile", "register", "restrict", "__restrict", "__restrict__",
              "__extension__", "_Thread_local", "thread_local", "constexpr", "constinit"}
BASIC = {"void", "char", "short", "int", "long", "float", "double", "signed", "unsigned",
         "_Bool", "bool", "__int128", "wchar_t", "char8_t", "char16_t", "char32_t"}
ATTRIBUTES = {"__attribute__", "__attribute", "__declspec", "__asm__", "asm", "__asm",
              "alignas", "_Alignas"}
OPEN = {"(": ")", "[": "]", "{": "}"}


def preprocess(compiler, language, stage, header):
    """The header's own part of its preprocessed text: the macros it defines
    and its tokens, each with its line in the header."""
    target = os.path.realpath(os.path.join(stage, header))
    result = subprocess.run([compiler, "-E", "-dD", "-x", language, "-I", stage, "-"],
                            input="#include <%s>\n" % header, capture_output=True, text=True)
    if result.returncode != 0:
        fault("%s: %s cannot preprocess it as %s:\n%s" % (header, compiler, language,
                                                           result.stderr.strip()))
        return {}, []
    macros, tokens = {}, []
    inside, line = False, 0
    for text in result.stdout.splitlines():
        m = MARKER.match(text)
        if m:
            name = m.group(2)
            inside = not name.startswith("<") and os.path.realpath(name) == target
            line = int(m.group(1))
            continue
        if inside:
            d = DEFINE.match(text)
            if d:
                macros.setdefault(d.group(1), line)
            elif not text.lstrip().startswith("#"):
                for t in TOKEN.finditer(text):
                    tokens.append((t.group(t.lastgroup), line))
        line += 1
    return macros, tokens


def group_end(toks, i):
    """Index just past the bracket group that opens at toks[i]."""
    stack = []
    for j in range(i, len(toks)):
        t = toks[j][0]
        if t in OPEN:
            stack.append(OPEN[t])
        elif stack and t == stack[-1]:
            stack.pop()
            if not stack:
                return j + 1
    return len(toks)


def skip_attributes(toks, i):
    while i < len(toks) and toks[i][0] in ATTRIBUTES:
        i += 1
        if i < len(toks) and toks[i][0] == "(":
            i = group_end(toks, i)
    return i


def is_identifier(t):
    return re.match(r"[A-Za-z_]\w*$", t) is not None


def body_names(toks, is_enum, found):
    """Tags defined inside a struct or enum body (file scope in C) and the
    enumerators of an enum body; toks is the body without its braces."""
    i, depth, expect_enumerator = 0, 0, is_enum
    while i < len(toks):
        t, line = toks[i]
        if t in ("struct", "union", "enum") and i + 2 < len(toks) \
                and is_identifier(toks[i + 1][0]) and toks[i + 2][0] == "{":
            found.append(("tag", toks[i + 1][0], toks[i + 1][1]))
            end = group_end(toks, i + 2)
            body_names(toks[i + 3:end - 1], t == "enum", found)
            i = end
            continue
        if is_enum and depth == 0 and expect_enumerator and is_identifier(t):
            found.append(("enumerator", t, line))
            expect_enumerator = False
        elif t in OPEN:
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
        elif t == "," and depth == 0:
            expect_enumerator = is_enum
        i += 1


def declarator_name(toks):
    """The name a declarator declares, and whether it declares a function."""
    i = 0
    while i < len(toks):
        if toks[i][0] in ATTRIBUTES:
            i = skip_attributes(toks, i)
        elif toks[i][0] in ("*", "&", "&&") or toks[i][0] in QUALIFIERS:
            i += 1
        else:
            break
    if i >= len(toks):
        return None, False
    if toks[i][0] == "(":
        end = group_end(toks, i)
        name, _ = declarator_name(toks[i + 1:end - 1])
        return name, False
    if is_identifier(toks[i][0]):
        following = toks[i + 1][0] if i + 1 < len(toks) else ""
        return toks[i], following == "("
    return None, False


def declaration_names(toks, found):
    """Names one file-scope declaration (without its ';') declares."""
    typedef = any(t == "typedef" for t, _ in toks)
    i, seen_type = 0, False
    while i < len(toks):
        t = toks[i][0]
        if t in ATTRIBUTES:
            i = skip_attributes(toks, i)
        elif t in QUALIFIERS:
            i += 1
        elif t in BASIC:
            seen_type = True
            i += 1
        elif t in ("struct", "union", "enum"):
            i = skip_attributes(toks, i + 1)
            tag = None
            if i < len(toks) and is_identifier(toks[i][0]):
                tag = toks[i]
                i += 1
            if i < len(toks) and toks[i][0] == "{":
                end = group_end(toks, i)
                body_names(toks[i + 1:end - 1], t == "enum", found)
                if tag:
                    found.append(("tag", tag[0], tag[1]))
                i = end
            elif tag and i == len(toks) and len(toks) == 2:
                found.append(("tag", tag[0], tag[1]))  # declared ahead: struct X;
            seen_type = True
        elif is_identifier(t) and not seen_type:
            seen_type = True  # a typedef name
            i += 1
        else:
            break
    start, depth = i, 0
    for j in range(i, len(toks) + 1):
        t = toks[j][0] if j < len(toks) else ","
        if t in OPEN:
            depth += 1
        elif t in (")", "]", "}"):
            depth -= 1
        elif t == "," and depth == 0:
            declarator = toks[start:j]
            for k, (u, _) in enumerate(declarator):  # not the initialiser
                if u == "=":
                    declarator = declarator[:k]
                    break
            name, function = declarator_name(declarator)
            if name:
                kind = "typedef" if typedef else "func" if function else "var"
                found.append((kind, name[0], name[1]))
            start = j + 1


def declared_names(tokens):
    """(kind, name, line) of every name the tokens declare at file scope."""
    found = []
    linkage_blocks = 0
    i = 0
    while i < len(tokens):
        t = tokens[i][0]
        if t == "extern" and i + 2 < len(tokens) and tokens[i + 1][0].startswith('"') \
                and tokens[i + 2][0] == "{":
            linkage_blocks += 1
            i += 3
            continue
        if t == "}" and linkage_blocks:
            linkage_blocks -= 1
            i += 1
            continue
        if t == ";":
            i += 1
            continue
        j, depth = i, 0
        while j < len(tokens):
            u = tokens[j][0]
            if depth == 0 and u == ";":
                break
            if depth == 0 and u == "{" and j > i and tokens[j - 1][0] == ")":
                break  # a function's body
            if u in OPEN:
                depth += 1
            elif u in (")", "]", "}"):
                depth -= 1
            j += 1
        declaration_names(tokens[i:j], found)
        i = group_end(tokens, j) if j < len(tokens) and tokens[j][0] == "{" else j + 1
    return found


# ---- the checks ----------------------------------------------------------

def check_header(header, entry, stage, ccs, cxxs):
    path = os.path.join(stage, header)
    includes = raw_includes(path)
    for extra in sorted(includes - entry["includes"]):
        fault("%s includes %s, which its manifest entry does not list" % (header, extra))
    for missing in sorted(entry["includes"] - includes):
        fault("%s does not include %s, which its manifest entry lists" % (header, missing))

    allowed = entry["names"] | entry["hooks"] | {("macro", guard_of(header))}
    with open(path) as f:
        lines = f.read().splitlines()
    declared = {}
    for compiler, language in [(c, "c") for c in ccs] + [(c, "c++") for c in cxxs]:
        macros, tokens = preprocess(compiler, language, stage, header)
        for name, line in macros.items():
            declared.setdefault(("macro", name), (line, compiler, language))
        for kind, name, line in declared_names(tokens):
            declared.setdefault((kind, name), (line, compiler, language))
    for (kind, name), (line, compiler, language) in sorted(declared.items()):
        if (kind, name) not in allowed:
            fault("%s:%d declares %s %s, which its manifest entry does not list (%s, %s)"
                  % (header, line, kind, name, os.path.basename(compiler), language))
        elif (kind, name) in entry["hooks"]:
            if not (0 < line <= len(lines) and MARK in lines[line - 1]):
                fault('%s:%d declares the hook %s without "%s" on its line'
                      % (header, line, name, MARK))
    for kind, name in sorted(allowed - set(declared)):
        fault("%s does not declare %s %s, which its manifest entry lists" % (header, kind, name))

    for compiler, flags in [(c, ["-x", "c", "-std=c11"]) for c in ccs] + \
                           [(c, ["-x", "c++", "-std=c++20"]) for c in cxxs]:
        result = subprocess.run([compiler] + flags + WARNINGS + ["-Wpedantic", "-fsyntax-only",
                                                                 "-I", stage, "-"],
                                input="#include <%s>\ntypedef int after_it;\n" % header,
                                capture_output=True, text=True)
        if result.returncode != 0:
            fault("%s does not compile on its own (%s %s):\n%s"
                  % (header, os.path.basename(compiler), flags[-1], result.stderr.strip()))


def check_layer(layer, stage, cxxs, scratch):
    for compiler in cxxs:
        result = subprocess.run([compiler, "-std=c++20", "-O2"] + WARNINGS +
                                ["-fno-exceptions", "-fno-rtti", "-fno-threadsafe-statics",
                                 "-I", stage, "-c", layer, "-o", os.path.join(scratch, "layer.o")],
                                capture_output=True, text=True)
        if result.returncode != 0:
            fault("%s does not compile against the SDK-named headers alone (%s):\n%s"
                  % (os.path.basename(layer), os.path.basename(compiler), result.stderr.strip()))
        else:
            print("ok: %s compiles against the SDK-named headers alone (%s)"
                  % (os.path.basename(layer), os.path.basename(compiler)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--include", required=True, help="platform/include")
    parser.add_argument("--layer", required=True, help="the layer's source")
    parser.add_argument("--cc", action="append", default=[], help="a C compiler (repeatable)")
    parser.add_argument("--cxx", action="append", default=[], help="a C++ compiler (repeatable)")
    args = parser.parse_args()
    for compiler in args.cc + args.cxx:
        if not shutil.which(compiler):
            fault("no compiler " + compiler)
    if faults or not args.cc or not args.cxx:
        sys.exit("check_headers: a C and a C++ compiler are needed, and found")

    manifest = read_manifest(args.manifest)
    on_disk = set()
    for root, dirs, files in os.walk(args.include):
        if os.path.relpath(root, args.include) == ".":
            dirs[:] = [d for d in dirs if d != "platform"]  # host-only headers
        for name in files:
            on_disk.add(os.path.relpath(os.path.join(root, name), args.include))
    for header in sorted(on_disk - set(manifest)):
        fault("%s is under an SDK name but has no manifest entry" % header)
    for header in sorted(set(manifest) - on_disk):
        fault("%s has a manifest entry but is not in %s" % (header, args.include))

    with tempfile.TemporaryDirectory() as scratch:
        stage = os.path.join(scratch, "include")
        for header in sorted(set(manifest) & on_disk):
            os.makedirs(os.path.dirname(os.path.join(stage, header)), exist_ok=True)
            shutil.copy(os.path.join(args.include, header), os.path.join(stage, header))
        for header in sorted(set(manifest) & on_disk):
            check_header(header, manifest[header], stage, args.cc, args.cxx)
        print("checked %d headers" % len(set(manifest) & on_disk))
        check_layer(os.path.abspath(args.layer), stage, args.cxx, scratch)

    if faults:
        print("%d fault(s)" % len(faults))
        sys.exit(1)


if __name__ == "__main__":
    main()
