#!/usr/bin/env python3
"""Releases a signed installer on the download service's site folder, and rolls back.

    release.py release --site DIR --installer FILE --base-url URL
                       [--description TEXT] [--error TEXT] [check options]
    release.py rollback --site DIR [check options]
    release.py list --site DIR

The site folder holds every release and the installers of all of them:
    DIR/dl/                 each installer ever released, under a versioned name
    DIR/releases/NNNN/      one release: manifests/ (default.xml and one for each kind of
                            computer) and dl, a link to ../../dl
    DIR/current             a link to the release served; nginx's root is DIR/current
A release checks the installer's signature, copies it into dl/, writes the release's
manifests and switches DIR/current to it by renaming a new link over it, so every request
is answered from one release or the other. rollback switches to the release before the
current one. An installer once released is never removed: a run that read the earlier
manifest a moment before still finds its installer.

Check options: --verify-signature TOOL (default $STOWLINE_VERIFY_SIGNATURE, else the
tool in build-publisher/ or build/) checks the installer's signature against the system's
roots and SSL_CERT_FILE's; --release-check TOOL (default $STOWLINE_RELEASE_CHECK, else
build-publisher/tools/release-check) checks the new release's folder before the switch and,
with --check-url URL [--cacert FILE] [--resolve HOST:PORT:ADDRESS], the served site after
it. Without a release-check tool those checks are not run, and the command says so."""

import argparse
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)

# The per-computer manifests as the map in nginx/stowline.conf names them, and the default.
MANIFESTS = ("default.xml", "Vista-0.xml", "Windows-0.xml", "Windows-1.xml")
# A versioned name as nginx/stowline-locations.conf caches it for a year.
VERSIONED = re.compile(r"[-_](v?[0-9]+(\.[0-9]+)+|[0-9a-fA-F]{8,})(\.[A-Za-z0-9]+)?$")
RELEASE = re.compile(r"^[0-9]{4}$")


def _load_make_manifest():
    spec = importlib.util.spec_from_file_location("make_manifest",
                                                  os.path.join(HERE, "make-manifest.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


make_manifest = _load_make_manifest()


class Refused(Exception):
    """A release or rollback that switches nothing; its text says why."""


def releases(site):
    """The site's release names, oldest first."""
    folder = os.path.join(site, "releases")
    if not os.path.isdir(folder):
        return []
    return sorted(name for name in os.listdir(folder) if RELEASE.match(name))


def current(site):
    """The release DIR/current links to, or None."""
    link = os.path.join(site, "current")
    if not os.path.islink(link):
        return None
    return os.path.basename(os.readlink(link))


def switch(site, release):
    """Points DIR/current at the release by renaming a new link over the old one."""
    link = os.path.join(site, "current")
    new = os.path.join(site, ".current.new")
    if os.path.lexists(new):
        os.remove(new)
    os.symlink(os.path.join("releases", release), new)
    os.replace(new, link)


def installer_name(path, digest):
    """The name the installer is kept under: its own when versioned, else with a part of
    its digest added, so that the name never gets other content."""
    name = os.path.basename(path)
    if VERSIONED.search(name):
        return name
    stem, extension = os.path.splitext(name)
    return "%s-%s%s" % (stem, digest[:12], extension)


def keep_installer(site, path, name, digest):
    """Copies the installer into DIR/dl/ under name, written beside and renamed; a name
    already there is kept only when it holds the same bytes. True when it was copied."""
    pool = os.path.join(site, "dl")
    os.makedirs(pool, mode=0o755, exist_ok=True)
    target = os.path.join(pool, name)
    if os.path.exists(target):
        if make_manifest.file_sha256(target) != digest:
            raise Refused("%s holds another file already: a versioned name never gets "
                          "other content; give the installer a new name" % target)
        return False
    handle, temporary = tempfile.mkstemp(dir=pool, prefix=".new-")
    try:
        with os.fdopen(handle, "wb") as f, open(path, "rb") as source:
            shutil.copyfileobj(source, f)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o644)
        if make_manifest.file_sha256(temporary) != digest:
            raise Refused("the copy of %s in %s differs from it" % (path, pool))
        os.replace(temporary, target)
        return True
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def write_release(site, url, digest, description, error):
    """A new release folder with every manifest naming url; returns its name."""
    folder = os.path.join(site, "releases")
    os.makedirs(folder, mode=0o755, exist_ok=True)
    existing = releases(site)
    name = "%04d" % (int(existing[-1]) + 1 if existing else 1)
    staging = tempfile.mkdtemp(dir=folder, prefix=".new-")
    try:
        os.chmod(staging, 0o755)
        os.mkdir(os.path.join(staging, "manifests"), 0o755)
        document = make_manifest.manifest(url, digest, description, error)
        for manifest in MANIFESTS:
            path = os.path.join(staging, "manifests", manifest)
            with open(path, "wb") as f:
                f.write(document)
            os.chmod(path, 0o644)
        os.symlink(os.path.join("..", "..", "dl"), os.path.join(staging, "dl"))
        os.rename(staging, os.path.join(folder, name))
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return name


def find_tool(given, variable, patterns):
    """The tool given, else the one named by the environment variable, else the first
    executable matching a pattern under the project folder; None when there is none."""
    if given:
        return given
    if os.environ.get(variable):
        return os.environ[variable]
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(PROJECT, pattern))):
            if os.access(path, os.X_OK):
                return path
    return None


def verify_signature(tool, path):
    if not tool or not os.access(tool, os.X_OK):
        raise Refused("no verify-signature tool to check the installer with: give "
                      "--verify-signature (built as build-publisher/sigcheck/verify-signature)")
    checked = subprocess.run([tool, path], capture_output=True, text=True)
    if checked.returncode != 0:
        raise Refused("the installer's signature is refused: %s" % checked.stderr.strip())


def release_check(args, what):
    """Runs the release check on what (["--site", DIR] or ["--url", URL, ...]); True when
    it passed or was not run."""
    tool = find_tool(args.release_check, "STOWLINE_RELEASE_CHECK",
                     ["build-publisher/tools/release-check"])
    if not tool or not os.access(tool, os.X_OK):
        print("release check: not run (no release-check tool: give --release-check)")
        return True
    checked = subprocess.run([tool] + what)
    if checked.returncode != 0:
        print("release check: FAILED for %s" % " ".join(what), file=sys.stderr)
        return False
    print("release check: passed for %s" % " ".join(what))
    return True


def served_check(args):
    if not args.check_url:
        return True
    what = ["--url", args.check_url]
    if args.cacert:
        what += ["--cacert", args.cacert]
    if args.resolve:
        what += ["--resolve", args.resolve]
    return release_check(args, what)


def do_release(args):
    site = args.site
    if not args.base_url.startswith(("http://", "https://")):
        raise Refused("--base-url must be an http:// or https:// address: %r" % args.base_url)
    if not os.path.isfile(args.installer):
        raise Refused("no installer at %s" % args.installer)
    verify_signature(find_tool(args.verify_signature, "STOWLINE_VERIFY_SIGNATURE",
                               ["build-publisher/sigcheck/verify-signature",
                                "build/sigcheck/verify-signature"]), args.installer)
    digest = make_manifest.file_sha256(args.installer)
    name = installer_name(args.installer, digest)
    url = "%s/dl/%s" % (args.base_url.rstrip("/"), name)
    os.makedirs(site, mode=0o755, exist_ok=True)
    copied = keep_installer(site, args.installer, name, digest)
    release = write_release(site, url, digest, args.description, args.error)
    if not release_check(args, ["--site", os.path.join(site, "releases", release)]):
        # Never served, so its name is free again for a mended installer.
        shutil.rmtree(os.path.join(site, "releases", release))
        if copied:
            os.remove(os.path.join(site, "dl", name))
        raise Refused("the new release fails the release check; nothing was switched")
    previous = current(site)
    switch(site, release)
    print("Released %s: %s (%s), serving release %s%s" % (
        name, url, digest, release, ", before it %s" % previous if previous else ""))
    return 0 if served_check(args) else 1


def do_rollback(args):
    site = args.site
    now = current(site)
    earlier = [name for name in releases(site) if now is None or name < now]
    if not earlier:
        raise Refused("no release before %s to roll back to" % (now or "the current one"))
    switch(site, earlier[-1])
    print("Rolled back: serving release %s, before it %s" % (earlier[-1], now))
    return 0 if served_check(args) else 1


def do_list(args):
    now = current(args.site)
    for name in releases(args.site):
        with open(os.path.join(args.site, "releases", name, "manifests", "default.xml"),
                  "rb") as f:
            found = re.search(rb"<Installer>([^<]*)</Installer>", f.read())
        print("%s %s %s" % ("*" if name == now else " ", name,
                            found.group(1).decode() if found else ""))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    release = commands.add_parser("release", help="release a signed installer")
    rollback = commands.add_parser("rollback", help="serve the release before the current")
    listing = commands.add_parser("list", help="the releases, the served one marked *")
    for command in (release, rollback, listing):
        command.add_argument("--site", required=True, help="the site folder")
    release.add_argument("--installer", required=True, help="the signed installer file")
    release.add_argument("--base-url", required=True,
                         help="the service's address, e.g. https://downloads.example.com")
    release.add_argument("--description", help="the product's name in the progress window")
    release.add_argument("--error", help="shown when no installer was downloaded and opened")
    release.add_argument("--verify-signature", help="the verify-signature tool")
    for command in (release, rollback):
        command.add_argument("--release-check", help="the release-check tool")
        command.add_argument("--check-url", help="check the served site at this address")
        command.add_argument("--cacert", help="the CA file for --check-url over HTTPS")
        command.add_argument("--resolve", help="HOST:PORT:ADDRESS for --check-url")
    args = parser.parse_args(argv)
    try:
        return {"release": do_release, "rollback": do_rollback, "list": do_list}[args.command](args)
    except (Refused, OSError) as error:
        print("release: %s" % error, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
