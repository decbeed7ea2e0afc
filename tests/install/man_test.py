#!/usr/bin/env python3
"""Checks of the man pages.

    man_test.py options OPTIONS_TXT MAN_SOURCE_DIR
        OPTIONS_TXT is what trelvix-describe-cli writes: "COMMAND OPTION
        [DEFAULT]" per option name the parser knows. Each page
        (man/trelvix.1.scd for the top level and `help`,
        man/trelvix-COMMAND.1.scd) must describe in its OPTIONS section
        exactly the options its command knows, each with the parser's
        default ("Default: VALUE") where it has one, refer in bold (*-x*,
        *--name*) to no option that does not exist, and have every section a
        page needs.
    man_test.py warnings PAGE...
        `man --warnings -l` renders each page (roff or gzip-compressed)
        without a single warning.
"""
import collections
import os
import re
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "EXIT STATUS", "ENVIRONMENT", "PRIVILEGES",
            "EXAMPLES", "SEE ALSO"]
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z0-9][A-Za-z0-9-]*)")
BOLD = re.compile(r"(?<![\\\w])\*([^*\n]+)\*")


def sections(text):
    """Section name -> its lines."""
    out = collections.OrderedDict()
    current = None
    for line in text.splitlines():
        m = re.match(r"^# (.+)$", line)
        if m:
            current = m.group(1).strip()
            out[current] = []
        elif current:
            out[current].append(line)
    return out


def check_options(options_txt, man_dir):
    known = collections.defaultdict(set)
    defaults = {}
    with open(options_txt, encoding="utf-8") as f:
        for line in f:
            command, option, *default = line.split(maxsplit=2)
            known[command].add(option)
            if default:
                defaults[(command, option)] = default[0].strip()
    if not known:
        return ["the parser's option list is empty"]
    # `help` shares the top-level page.
    pages = {"trelvix": known["trelvix"] | known.pop("help", set())}
    for command in list(known):
        if command != "trelvix":
            pages["trelvix-" + command] = known[command]
    every = set().union(*known.values())
    failures = []
    for page, options in sorted(pages.items()):
        path = os.path.join(man_dir, page + ".1.scd")
        if not os.path.exists(path):
            failures.append(f"{page}: no page {path}")
            continue
        text = open(path, encoding="utf-8").read()
        secs = sections(text)
        for name in SECTIONS:
            if name not in secs:
                failures.append(f"{page}: no section '{name}'")
        # Term lines of the OPTIONS section start with a bold option; the
        # indented lines after one describe it.
        documented = {}
        names = []
        for line in secs.get("OPTIONS", []):
            if line.startswith("*-"):
                names = [o for span in BOLD.findall(line) for o in OPTION.findall(span)]
                for o in names:
                    documented[o] = ""
            elif line.startswith("\t"):
                for o in names:
                    documented[o] += " " + line.strip()
            else:
                names = []
        command = "trelvix" if page == "trelvix" else page[len("trelvix-"):]
        for o, description in sorted(documented.items()):
            default = defaults.get((command, o))
            if default is not None and not re.search(r"Default: " + re.escape(default) + r"(?!\w|\.\d)", description):
                failures.append(f"{page}: {o} does not say 'Default: {default}', the parser's default")
        for o in sorted(options - documented.keys()):
            failures.append(f"{page}: the parser knows {o}, the OPTIONS section does not describe it")
        for o in sorted(documented.keys() - options):
            failures.append(f"{page}: the OPTIONS section describes {o}, which the parser does not know")
        # Bold references elsewhere: the top-level page may name any
        # command's options, a command's page only its own.
        allowed = every if page == "trelvix" else options
        for span in BOLD.findall(text):
            if not span.lstrip().startswith("-"):
                continue
            for o in OPTION.findall(span):
                if o not in allowed:
                    failures.append(f"{page}: refers to {o}, which the parser does not know there")
    return failures


def check_warnings(pages):
    failures = []
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    for page in pages:
        r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env, capture_output=True, text=True)
        if r.returncode != 0 or r.stderr.strip():
            failures.append(f"{page}: status {r.returncode}\n{r.stderr}")
        elif "SYNOPSIS" not in r.stdout:
            failures.append(f"{page}: rendered without a SYNOPSIS")
    return failures


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "options":
        failures = check_options(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 3 and sys.argv[1] == "warnings":
        failures = check_warnings(sys.argv[2:])
    else:
        sys.exit(__doc__)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
