#!/usr/bin/python3
"""Every word the daemon dispatches is written down in doc/.

The words are read from the source, where they are dispatched: the tables
of server port words (the entries of the query word list in src/ and every
array of server_command), and each comparison of a received command field
(msg_query, msg_cmd) with a literal word. A word counts as documented when
it stands as a whole word in one of the Markdown files of doc/.

    tests/protocol_words.py SOURCE_DIR

It fails when a dispatched word is missing from doc/, and when it finds
fewer words than the daemon surely has (LOGIN, FORWARD and a query), so
that a change of how the source spells its tables cannot make it pass by
finding nothing.
"""
import os
import re
import sys

# A word entry of the query list: the X(NAME, ...) lines of the X-macro
# QUELBY_QUERY_WORDS, or {"NAME", handler, ...} entries of a server_command
# array.
XMACRO = "#define QUELBY_QUERY_WORDS(X)"
XMACRO_ENTRY = re.compile(r"^\s*X\(\s*([A-Z][A-Z0-9_]*)\s*,", re.M)
TABLE = re.compile(r"server_command\s+\w+\s*\[\s*\]\s*=\s*\{(.*?)\};", re.S)
TABLE_ENTRY = re.compile(r'\{\s*"([A-Z][A-Z0-9_]*)"')
# A received command field compared with a literal.
COMPARE = re.compile(
    r'(?:strcmp|word_is)\s*\(\s*[\w.>\-]*(?:msg_query|msg_cmd)\s*,\s*"([A-Z][A-Z0-9_]*)"\s*\)')
# The words any build of the daemon dispatches.
SURE = {"LOGIN", "FORWARD", "CLIST"}


def source_words(src):
    words = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            found = set()
            if XMACRO in text:
                # The macro's lines: each but the last ends with a backslash.
                lines = text[text.index(XMACRO):].split("\n")
                block = []
                for line in lines:
                    block.append(line)
                    if not line.rstrip().endswith("\\"):
                        break
                found |= set(XMACRO_ENTRY.findall("\n".join(block)))
            for table in TABLE.findall(text):
                found |= set(TABLE_ENTRY.findall(table))
            found |= set(COMPARE.findall(text))
            for w in found:
                words.setdefault(w, os.path.relpath(path, src))
    return words


def doc_text(doc):
    text = ""
    for name in sorted(os.listdir(doc)):
        if name.endswith(".md"):
            with open(os.path.join(doc, name), encoding="utf-8") as f:
                text += f.read() + "\n"
    return text


def main():
    if len(sys.argv) != 2:
        print("usage: protocol_words.py SOURCE_DIR", file=sys.stderr)
        return 2
    top = sys.argv[1]
    words = source_words(os.path.join(top, "src"))
    missing_sure = SURE - set(words)
    if missing_sure:
        print("found no dispatch of %s in src/: has the table changed its form?"
              % ", ".join(sorted(missing_sure)))
        return 1
    text = doc_text(os.path.join(top, "doc"))
    bad = [w for w in sorted(words) if not re.search(r"\b%s\b" % re.escape(w), text)]
    for w in bad:
        print("%s (dispatched in src/%s) appears in no file of doc/" % (w, words[w]))
    if bad:
        return 1
    print("%d dispatched words, each in doc/: %s" % (len(words), " ".join(sorted(words))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
