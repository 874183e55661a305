#!/usr/bin/env python3
"""scripts/doc-comments.py: which comments become Doxygen's and which stay plain, and that a
second run changes nothing."""

import os
import subprocess
import sys
import tempfile
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "doc-comments.py")
# The script as a module, though it is named for the command line.
doc_comments = types.ModuleType("doc_comments")
with open(SCRIPT, encoding="utf-8") as source:
    exec(compile(source.read(), SCRIPT, "exec"), doc_comments.__dict__)

# (what it shows, the header before, the header after)
CASES = [
    ("a block before a class, blank comment lines included",
     "namespace pipewire\n{\n    // A thing.\n    //\n    // More.\n    class thing;\n}\n",
     "namespace pipewire\n{\n    /// A thing.\n    ///\n    /// More.\n    class thing;\n}\n"),
    ("members and a template member",
     "class c\n{\n  public:\n    // Sets.\n    void set();\n    // Reads.\n    template <typename T> T as() const;\n};\n",
     "class c\n{\n  public:\n    /// Sets.\n    void set();\n    /// Reads.\n    template <typename T> T as() const;\n};\n"),
    ("trailing comments of enumerators, the last without its comma, and a continuation",
     "enum class e\n{\n    a = 0, // first\n    b = 1, // second,\n           // and more\n    c // last\n};\n",
     "enum class e\n{\n    a = 0, ///< first\n    b = 1, ///< second,\n           ///< and more\n    c ///< last\n};\n"),
    ("a trailing comment of a field, and one on a closing brace",
     "struct s\n{\n    int x{}; // the x\n};\n} // namespace pipewire\n",
     "struct s\n{\n    int x{}; ///< the x\n};\n} // namespace pipewire\n"),
    ("a file-top comment, a comment before a blank line, one before an #include",
     "#pragma once\n\n// Every header.\n\n// Why.\n#include <a.hpp>\n",
     "#pragma once\n\n// Every header.\n\n// Why.\n#include <a.hpp>\n"),
    ("comments inside function bodies, and a trailing one on a statement",
     "class c\n{\n    void f()\n    {\n        // Why this.\n        int x = 0; // and this\n    }\n};\n",
     "class c\n{\n    void f()\n    {\n        // Why this.\n        int x = 0; // and this\n    }\n};\n"),
    ("a class whose template arguments hold parentheses is still a class scope",
     "template <auto Id, typename... Args> class event<Id, void(Args...)>\n{\n    // Sets.\n    void set();\n};\n",
     "template <auto Id, typename... Args> class event<Id, void(Args...)>\n{\n    /// Sets.\n    void set();\n};\n"),
    ("the out-of-line definition of a member keeps its plain comment; operator-> is no definition",
     "class c\n{\n    // Points.\n    std::unique_ptr<p> operator->() const;\n};\n"
     "// Inline, because.\ntemplate <typename T> inline std::future<T> core::create(int x)\n{\n}\n",
     "class c\n{\n    /// Points.\n    std::unique_ptr<p> operator->() const;\n};\n"
     "// Inline, because.\ntemplate <typename T> inline std::future<T> core::create(int x)\n{\n}\n"),
    ("a comment before an access specifier or a closing brace stays plain",
     "class c\n{\n    // Private from here.\n  private:\n    int x;\n    // Nothing follows.\n};\n",
     "class c\n{\n    // Private from here.\n  private:\n    int x;\n    // Nothing follows.\n};\n"),
    ("a // inside a string is no comment, and a brace inside one opens nothing",
     "class c\n{\n    const char *u = \"http://x{\"; // the address\n    // Next.\n    int y;\n};\n",
     "class c\n{\n    const char *u = \"http://x{\"; ///< the address\n    /// Next.\n    int y;\n};\n"),
]


class Conversion(unittest.TestCase):
    def test_cases(self):
        for what, before, after in CASES:
            with self.subTest(what):
                self.assertEqual(doc_comments.convert(before), after)
                # Converting again changes nothing.
                self.assertEqual(doc_comments.convert(after), after)

    def test_the_headers_convert_once(self):
        include = os.path.join(os.path.dirname(SCRIPT), "..", "include", "tolvane")
        for root, _, files in os.walk(include):
            for name in files:
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    once = doc_comments.convert(f.read())
                with self.subTest(name):
                    self.assertEqual(doc_comments.convert(once), once)

    def test_files_in_place_and_check(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "a.hpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(CASES[0][1])
            run = lambda *args: subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
            self.assertEqual(run("--check", path).returncode, 1)
            self.assertEqual(run(path).returncode, 0)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), CASES[0][2])
            self.assertEqual(run("--check", path).returncode, 0)
            self.assertEqual(run().returncode, 2)


if __name__ == "__main__":
    unittest.main()
