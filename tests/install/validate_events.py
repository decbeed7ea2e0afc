#!/usr/bin/env python3
"""Checks trelvix JSON output against docs/trelvix-events.schema.json.

    validate_events.py SCHEMA [FILE]    (standard input without FILE)

FILE holds what a run wrote with --json (indented objects one after another)
or --json-stream (one object per line). Every object must validate; formats
(ipv4, ipv6) are asserted. Prints one line per violation and exits 1, or
exits 0 silently when every object is valid. Text that is not JSON at all
is a violation too.
"""
import json
import sys

import jsonschema


def objects(text):
    decoder = json.JSONDecoder()
    i = 0
    while True:
        while i < len(text) and text[i].isspace():
            i += 1
        if i == len(text):
            return
        value, i = decoder.raw_decode(text, i)
        yield value


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    text = open(sys.argv[2], encoding="utf-8").read() if len(sys.argv) == 3 else sys.stdin.read()
    validator = jsonschema.Draft202012Validator(schema, format_checker=jsonschema.FormatChecker())
    failures = []
    try:
        for n, obj in enumerate(objects(text), 1):
            for error in validator.iter_errors(obj):
                where = "/".join(str(p) for p in error.absolute_path) or "(object)"
                failures.append(f"object {n} {json.dumps(obj)}: {where}: {error.message}")
    except json.JSONDecodeError as e:
        failures.append(f"not JSON: {e}")
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
