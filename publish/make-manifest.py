#!/usr/bin/env python3
"""Writes the manifest that offers one installer: its address, the SHA-256 of the file
at that address (the program refuses any other file, an older one of yours included),
the product's name and the text shown when the installer cannot be had.

    make-manifest.py --url URL --installer FILE [--description TEXT] [--error TEXT]
                     [--output FILE]

The file must be the one served at URL, signed already: signing changes its digest.
Without --output the manifest goes to standard output."""

import argparse
import hashlib
import sys
from xml.sax.saxutils import escape


def file_sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def manifest(url, sha256, description=None, error=None):
    """The document, UTF-8; each text exactly as given (the program does not trim)."""
    elements = [("Installer", url), ("Sha256", sha256), ("Description", description),
                ("Error", error)]
    body = "".join("<%s>%s</%s>\n" % (name, escape(text), name)
                   for name, text in elements if text is not None)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Manifest>\n%s</Manifest>\n'
            % body).encode("utf-8")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--url", required=True, help="the installer's address")
    parser.add_argument("--installer", required=True, help="the signed installer file")
    parser.add_argument("--description", help="the product's name in the progress window")
    parser.add_argument("--error", help="shown when no installer was downloaded and opened")
    parser.add_argument("--output", help="where to write the manifest")
    args = parser.parse_args(argv)
    if not args.url.startswith(("http://", "https://")):
        parser.error("--url must be an http:// or https:// address: %r" % args.url)
    try:
        sha256 = file_sha256(args.installer)
    except OSError as error:
        parser.error("cannot read the installer: %s" % error)
    document = manifest(args.url, sha256, args.description, args.error)
    if args.output:
        with open(args.output, "wb") as f:
            f.write(document)
    else:
        sys.stdout.buffer.write(document)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
