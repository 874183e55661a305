#!/usr/bin/env python3
"""Turns the plain // comments of C++ headers into the Doxygen comments the reference reads.

    scripts/doc-comments.py [--check] FILE...

A block of // lines directly before a declaration (no blank line between) becomes ///; a
// comment trailing a member or an enumerator on its line becomes ///<, together with the
// comment lines below it that continue it in the same column. Everything else stays as it is:
// a comment followed by a blank line, a preprocessor line, a closing brace or an access
// specifier (the file-top and section comments), a comment inside a function body, a comment
// before the out-of-line definition of something declared elsewhere (the declaration carries
// the documentation; the comment there says why the definition is as it is), and the closing
// "} // namespace" marks. Only the comment markers change, never the text, so a second run
// changes nothing.

With --check the files are left alone and the exit status is 1 when one of them would change.
"""

import re
import sys

ACCESS = re.compile(r"^\s*(public|private|protected)\s*:")
SCOPE_KEYWORD = re.compile(r"^(inline\s+)?(namespace|class|struct|union|enum)\b|^extern\s+\"C\"")


def strip_template_heads(text):
    """text without its template <...> heads and [[attributes]], for telling scopes apart."""
    text = re.sub(r"\[\[.*?\]\]", " ", text)
    out = []
    i = 0
    while i < len(text):
        m = re.compile(r"\btemplate\s*<").match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            depth = 0
            j = m.end() - 1
            while j < len(text):
                if text[j] == "<":
                    depth += 1
                elif text[j] == ">":
                    depth -= 1
                    if depth == 0:
                        break
                j += 1
            i = j + 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out).strip()


class Line:
    def __init__(self, text):
        self.text = text
        self.code = ""  # the line without its // comment (strings kept)
        self.comment_column = None  # where its // comment starts, if it has one
        self.in_declarations = True  # at its start: a namespace, class or enum scope
        self.parens_at_start = 0
        self.parens_at_end = 0
        self.enum_scope = False


def analyse(lines):
    """Splits each line into code and comment, and tells in which kind of scope it starts."""
    result = []
    # Each open brace: ("decl" | "enum" | "body").
    stack = []
    parens = 0
    head = ""
    in_block_comment = False
    for text in lines:
        line = Line(text)
        line.in_declarations = not stack or stack[-1] != "body"
        line.enum_scope = bool(stack) and stack[-1] == "enum"
        line.parens_at_start = parens
        result.append(line)
        if text.lstrip().startswith("#") and not in_block_comment:
            line.code = text
            continue
        code = []
        i = 0
        while i < len(text):
            c = text[i]
            if in_block_comment:
                if text.startswith("*/", i):
                    in_block_comment = False
                    i += 2
                else:
                    i += 1
                continue
            if text.startswith("//", i):
                line.comment_column = i
                break
            if text.startswith("/*", i):
                in_block_comment = True
                i += 2
                continue
            if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
                j = i + 1
                while j < len(text) and text[j] != c:
                    j += 2 if text[j] == "\\" else 1
                code.append(text[i : j + 1])
                head += "x"
                i = j + 1
                continue
            code.append(c)
            if c == "(":
                parens += 1
            elif c == ")":
                parens = max(0, parens - 1)
            if c == "{":
                if parens > 0:
                    kind = "body"
                else:
                    stripped = strip_template_heads(ACCESS.sub("", head))
                    # A class head has parentheses only inside its template arguments
                    # (event<Id, void(Args...)>); a function head has its own.
                    if SCOPE_KEYWORD.match(stripped) and "(" not in re.sub(r"<.*>", "", stripped):
                        kind = "enum" if stripped.startswith("enum") else "decl"
                    else:
                        kind = "body"
                stack.append(kind)
                head = ""
            elif c == "}":
                if stack:
                    stack.pop()
                head = ""
            elif c == ";":
                head = ""
            else:
                head += c
            i += 1
        head += " "
        line.code = "".join(code)
        line.parens_at_end = parens
    return result


def plain_comment(text):
    """True for a line that holds a plain // comment and nothing else."""
    s = text.lstrip()
    return s.startswith("//") and not s.startswith("///") and not s.startswith("//!")


def declaration_after(lines, start):
    """The text of the declaration that starts at lines[start], up to its first ; or {."""
    parts = []
    for line in lines[start : start + 12]:
        code = line.code
        parts.append(code)
        if ";" in code or "{" in code:
            break
    text = " ".join(parts)
    return re.split(r"[;{]", text, maxsplit=1)[0]


def defined_elsewhere(declaration):
    """True for the out-of-line definition of a member (its name is qualified: core::create)."""
    paren = declaration.find("(")
    if paren < 0:
        return False
    before = declaration[:paren].rstrip()
    args = r"(?:\s*<[^()<>]*(?:<[^()<>]*>[^()<>]*)*>)?"
    qualified = r"(?:[\w~]+" + args + r"\s*::\s*)+(?:operator\s*\S+|[\w~]+)" + args + "$"
    return re.search(qualified, before) is not None


def trailing_target(line):
    """True when a line's trailing comment documents what the line declares."""
    if line.comment_column is None or not line.in_declarations:
        return False
    code = line.code.strip()
    if not code or code.startswith(("}", "#")) or ACCESS.match(code):
        return False
    if line.parens_at_start or line.parens_at_end:
        return False
    rest = line.text[line.comment_column :]
    if rest.startswith(("///", "//!")):
        return False
    if code.endswith((",", ";")):
        return True
    # The last enumerator may go without its comma.
    return line.enum_scope and re.fullmatch(r"\w+(\s*=\s*[^{};]+)?", code) is not None


def convert(text):
    lines = text.split("\n")
    info = analyse(lines)
    out = list(lines)

    i = 0
    while i < len(lines):
        line = info[i]
        if trailing_target(line):
            column = line.comment_column
            out[i] = lines[i][:column] + "///<" + lines[i][column + 2 :]
            # Comment lines in the same column continue it.
            j = i + 1
            while j < len(lines) and plain_comment(lines[j]) and lines[j].index("//") == column:
                out[j] = lines[j][:column] + "///<" + lines[j][column + 2 :]
                j += 1
            i = j
            continue
        if plain_comment(lines[i]):
            j = i
            while j < len(lines) and plain_comment(lines[j]):
                j += 1
            if j < len(lines) and block_documents(info, i, j):
                for k in range(i, j):
                    column = lines[k].index("//")
                    out[k] = lines[k][:column] + "///" + lines[k][column + 2 :]
            i = j
            continue
        i += 1
    return "\n".join(out)


def block_documents(info, first, after):
    """True when the comment lines [first, after) stand directly before a declaration."""
    if not info[first].in_declarations or info[first].parens_at_start:
        return False
    following = info[after].text.strip()
    if not following or following.startswith(("#", "}", "//", "/*")) or ACCESS.match(following):
        return False
    return not defined_elsewhere(declaration_after(info, after))


def main(argv):
    check = False
    files = []
    for arg in argv:
        if arg == "--check":
            check = True
        elif arg.startswith("-"):
            print(__doc__.strip(), file=sys.stderr)
            return 2
        else:
            files.append(arg)
    if not files:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    changed = []
    for name in files:
        with open(name, encoding="utf-8") as f:
            before = f.read()
        after = convert(before)
        if after != before:
            changed.append(name)
            if not check:
                with open(name, "w", encoding="utf-8") as f:
                    f.write(after)
    for name in changed:
        print(("would convert " if check else "converted ") + name)
    return 1 if check and changed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
