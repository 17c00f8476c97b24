"""Writes a module-definition (.def) file for CPython's DLL (python313.dll)
from the interpreter's own headers, for dlltool to make the import library
that a MinGW build of the module links against (scripts/mingw.sh).

Input: the preprocessor's output (with its line markers) of a C file that
includes Python.h and structmember.h, made with the cross compiler and the
module's include folder; as C, whose declarations are C++'s without the
extern "C" block around them. Every declaration that comes from a file under
INCLUDE_DIR and carries dllimport is a PyAPI_FUNC or PyAPI_DATA of the
headers as an extension module sees them (Py_ENABLE_SHARED, the release and
GIL configuration of the Windows pyconfig.h), so it is a name the DLL
exports; PyAPI_DATA's also have `extern`, and are written as DATA, which
gives them no call thunk. The C library's own dllimport declarations come
from other files and are left out. Include/internal/ is not reached:
its headers need Py_BUILD_CORE, which no extension module defines.

usage: python_dll_def.py PREPROCESSED INCLUDE_DIR DLL_NAME > python313.def
"""
import os
import re
import sys

LINE_MARKER = re.compile(r'^# \d+ "([^"]*)"')
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def header_text(preprocessed, include_dir):
    """The text that came from the files under include_dir, in order."""
    include_dir = os.path.realpath(include_dir) + os.sep
    parts = []
    inside = False
    with open(preprocessed) as f:
        for line in f:
            marker = LINE_MARKER.match(line)
            if marker:
                inside = os.path.realpath(marker.group(1)).startswith(include_dir)
            elif inside:
                parts.append(line)
    return "".join(parts)


def strip_literals(text):
    """Strings and characters emptied, so that their braces, parentheses and
    semicolons are not the code's."""
    return re.sub(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])*\'', '""', text)


def top_level_statements(text):
    """The declarations at file scope: bodies of inline functions and of
    structures are skipped over, each kept as a `{}`."""
    statement = []
    depth = 0
    for char in text:
        if char == "{":
            if depth == 0:
                statement.append("{}")
            depth += 1
        elif char == "}":
            depth -= 1
            # A function's body ends its definition; a structure's or an
            # initialiser's goes on to its declarators and semicolon.
            if depth == 0 and re.search(r"\)\s*\{\}$", "".join(statement)):
                yield "".join(statement)
                statement = []
        elif depth == 0:
            if char == ";":
                yield "".join(statement)
                statement = []
            else:
                statement.append(char)


def without_attributes(statement):
    """The statement less its __attribute__((...)) and __declspec(...)."""
    while True:
        start = re.search(r"__attribute__\s*\(|__declspec\s*\(", statement)
        if not start:
            return statement
        depth = 0
        for end in range(start.end() - 1, len(statement)):
            depth += {"(": 1, ")": -1}.get(statement[end], 0)
            if depth == 0:
                break
        statement = statement[:start.start()] + " " + statement[end + 1:]


def declared_name(statement):
    """The name a declaration declares: `int (*PyOS_InputHook)(void)`,
    `PyObject * PyObject_Call(...)`, `const char * const Py_hexdigits[]`..."""
    # A pointer's name is in the first parentheses; a function's parameters
    # may hold pointers of their own: `int Py_AtExit(void (*func)(void))`.
    pointer = re.match(r"[^(]*\(\s*\*\s*([A-Za-z_]\w*)\s*\)", statement)
    if pointer:
        return pointer.group(1)
    head = statement.split("(", 1)[0] if "(" in statement else re.sub(r"\[[^\]]*\]", "", statement)
    names = IDENTIFIER.findall(head)
    if not names:
        raise ValueError("no name in the declaration: " + statement)
    return names[-1]


def exports(text):
    """(name, is_data) of every dllimport declaration of text."""
    found = {}
    for statement in top_level_statements(strip_literals(text)):
        if "dllimport" not in statement:
            continue
        plain = " ".join(without_attributes(statement).split())
        found[declared_name(plain)] = plain.startswith("extern ")
    return sorted(found.items())


def main(preprocessed, include_dir, dll_name):
    found = exports(header_text(preprocessed, include_dir))
    if not found:
        sys.exit("python_dll_def.py: no dllimport declaration from {} in {}".format(include_dir, preprocessed))
    lines = ["LIBRARY " + dll_name, "EXPORTS"]
    lines += ["    {}{}".format(name, " DATA" if is_data else "") for name, is_data in found]
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.split("usage: ")[1].strip())
    main(*sys.argv[1:])
