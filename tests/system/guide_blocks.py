#!/usr/bin/env python3
"""Runs a user guide's command lines as a newcomer types them:

  guide_blocks.py GUIDE SECTION WORKDIR [TIMEOUT_S]

Every "$ " line of the indented blocks under the heading SECTION of the
Markdown file GUIDE (a line ending in "\\" goes on with the next) runs in
bash in WORKDIR, the root of a fresh clone as the guide sees it (its
"build", "run", "tools" ... there); "DIR" in a command is the run
directory "run". The indented lines after a command, up to the next one,
are its output as the guide shows it: each line but "..." must come in the
command's output, in order, numbers and runs of blanks compared loosely (a
size, a time or a date may differ; the words may not). A command whose
shown output is an error ("...: error ...") must fail; any other must
succeed. Prints one line per command ("PASS ..." or "FAIL ...: why"); the
exit status is the number of failures.
"""
import re
import subprocess
import sys

MONTHS = r"\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\b"


def norm(line):
    line = re.sub(MONTHS, "MON", line)
    line = re.sub(r"\b[0-9]+\b", "#", line)
    return " ".join(line.split())


def section_lines(text, title):
    lines = text.splitlines()
    out, inside, level = [], False, 0
    for line in lines:
        m = re.match(r"^(#+) (.*)$", line)
        if m:
            if inside and len(m.group(1)) <= level:
                break
            if m.group(2).strip() == title:
                inside, level = True, len(m.group(1))
                continue
        if inside:
            out.append(line)
    return out


def commands(block_lines):
    """[(command, [shown output lines])] of the indented "$ " lines."""
    cmds = []
    cont = False
    collecting = False   # inside the block of the last command
    for line in block_lines:
        if not line.startswith("    "):
            cont = False
            if line.strip():
                collecting = False   # prose ends the block
            continue
        body = line[4:]
        if cont:
            cmds[-1][0] += "\n" + body
            cont = body.endswith("\\")
            continue
        if body.startswith("$ "):
            cmds.append([body[2:], []])
            cont = body.endswith("\\")
            collecting = True
        elif collecting:
            cmds[-1][1].append(body)
    return cmds


def in_order(shown, got):
    at = 0
    got_lines = [norm(g) for g in got.splitlines()]
    for s in shown:
        if s.strip() in ("", "...") or "..." in s:
            continue
        want = norm(s)
        while at < len(got_lines) and got_lines[at] != want:
            at += 1
        if at == len(got_lines):
            return s
        at += 1
    return None


def main():
    guide, title, workdir = sys.argv[1], sys.argv[2], sys.argv[3]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 120
    with open(guide) as f:
        body = section_lines(f.read(), title)
    cmds = commands(body)
    failures = 0
    if not cmds:
        print("FAIL %s: no commands under \"%s\"" % (guide, title))
        return 1
    for cmd, shown in cmds:
        line = re.sub(r"\bDIR\b", "run", cmd)
        try:
            r = subprocess.run(["bash", "-c", line], cwd=workdir, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=timeout)
            out, status = r.stdout.decode("utf-8", "replace"), r.returncode
        except subprocess.TimeoutExpired:
            out, status = "(no end in %d s)" % timeout, -1
        error_shown = any(re.match(r"^[\w.-]+: error\b", s) for s in shown)
        missing = in_order(shown, out)
        if (status != 0) != error_shown:
            failures += 1
            print("FAIL %s: exit status %d\n%s" % (cmd, status, out))
        elif missing is not None:
            failures += 1
            print("FAIL %s: the guide shows %r; the output was\n%s" % (cmd, missing, out))
        else:
            print("PASS %s" % cmd)
    return failures


if __name__ == "__main__":
    sys.exit(main())
