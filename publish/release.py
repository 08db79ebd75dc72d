#!/usr/bin/env python3
"""Releases a signed installer on the download service's site folder, and rolls back.

    release.py release --site DIR --installer FILE --base-url URL
                       [--description TEXT] [--error TEXT] [--verify-signature TOOL]
                       [check options]
    release.py rollback --site DIR [check options]
    release.py list --site DIR

The site folder holds every release and the installers of all of them:
    DIR/dl/                 each installer ever released, under a versioned name
    DIR/releases/NNNN/      one release: manifests/ (default.xml and one for each kind of
                            computer) and dl, a link to ../../dl
    DIR/current             a link to the release served; nginx's root is DIR/current
    DIR/history             each release switched to, one line each, oldest first
    DIR/.lock               held by the release or rollback at work on DIR
One release or rollback works on a site at a time: one started while another works says
so and waits for it to end.

A release checks the installer's signature, copies it into dl/ (a name there with other
bytes is refused, never overwritten), writes the release's manifests, which name the
installer's address percent-encoded, runs every check on the new release's folder, and
switches DIR/current to it by renaming a new link over it, so every request is answered
from one release or the other. It then runs every check again on what is served; when one
fails, it switches back to the release served before and exits with 1. An installer once
released is never removed: a run that read the earlier manifest a moment before still
finds its installer.

rollback serves the release that was served before the current one, as the history tells:
never one rolled back from or switched back from, nor a release folder never served (such
as one that a crash left between writing and switching). It is checked as a release is.

Check options: --check TOOL, as often as there are builds whose verdict counts (in a
certificate rotation, the build in the field and the new one); without one,
$STOWLINE_RELEASE_CHECK, else build-publisher/tools/release-check. Each runs as
`TOOL --site FOLDER` on the release's folder before the switch, and after it on the
served site: `TOOL --url URL [--cacert FILE] [--resolve HOST:PORT:ADDRESS]` with
--check-url (and --cacert, --resolve), else `TOOL --site DIR/current`. Without a check
tool nothing is switched, unless --no-check says to switch unchecked.

--verify-signature TOOL (default $STOWLINE_VERIFY_SIGNATURE, else the tool in
build-publisher/ or build/) checks the installer's signature against the system's roots
and SSL_CERT_FILE's."""

import argparse
import contextlib
import fcntl
import glob
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)

# The per-computer manifests as the map in nginx/stowline.conf names them, and the default.
MANIFESTS = ("default.xml", "Vista-0.xml", "Windows-0.xml", "Windows-1.xml")
# A versioned name as nginx/stowline-locations.conf caches it for a year.
VERSIONED = re.compile(r"[-_](v?[0-9]+(\.[0-9]+)+|[0-9a-fA-F]{8,})(\.[A-Za-z0-9]+)?$")
RELEASE = re.compile(r"^[0-9]{4}$")
# What a history line names when no release is served.
NONE = "none"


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
    """Points DIR/current at the release by renaming a new link over the old one; None
    removes the link, so that nothing is served."""
    link = os.path.join(site, "current")
    if release is None:
        if os.path.lexists(link):
            os.remove(link)
        return
    new = os.path.join(site, ".current.new")
    if os.path.lexists(new):
        os.remove(new)
    os.symlink(os.path.join("releases", release), new)
    os.replace(new, link)


@contextlib.contextmanager
def locked(site):
    """Holds DIR/.lock for the block, waiting while another release or rollback holds it.
    The lock is the open file's: it ends with the process, however that ends."""
    handle = os.open(os.path.join(site, ".lock"), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print("release: another release or rollback is at work on %s: waiting for it "
                  "to end" % site, file=sys.stderr, flush=True)
            fcntl.flock(handle, fcntl.LOCK_EX)
        yield
    finally:
        os.close(handle)


def history(site):
    """The releases switched to, oldest first, as DIR/history names them (NONE where
    nothing was served)."""
    try:
        with open(os.path.join(site, "history")) as f:
            return [line.split()[1] for line in f if len(line.split()) >= 2]
    except FileNotFoundError:
        return []


def served_chain(switched):
    """The releases each served before the next, the served one last: a release switched
    to again (a rollback, a switch undone) takes back every switch made after it, so what
    was rolled back from is never in the chain."""
    chain = []
    for release in switched:
        if release == NONE:
            chain = []
        elif release in chain:
            del chain[chain.index(release) + 1:]
        else:
            chain.append(release)
    return chain


def record(site, release, what):
    """Adds a line to DIR/history: the file is written whole beside it and renamed over
    it, so that it holds either every line or every line but the new one."""
    path = os.path.join(site, "history")
    try:
        with open(path, "rb") as f:
            text = f.read()
    except FileNotFoundError:
        text = b""
    line = "%s %s %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                           release or NONE, what)
    new = path + ".new"
    with open(new, "wb") as f:
        f.write(text + line.encode())
        f.flush()
        os.fsync(f.fileno())
    os.chmod(new, 0o644)
    os.replace(new, path)
    folder = os.open(site, os.O_RDONLY)
    try:
        os.fsync(folder)
    finally:
        os.close(folder)


def chain_of(site):
    """The served chain, after writing down a switch that a crash left unwritten (between
    switching and recording it), or the served release of a site without a history."""
    chain = served_chain(history(site))
    now = current(site)
    if (chain[-1] if chain else None) != now:
        record(site, now, "found served, not in the history")
        chain = served_chain(history(site))
    return chain


def installer_name(path, digest):
    """The name the installer is kept under: its own when versioned, else with a part of
    its digest added, so that the name never gets other content."""
    name = os.path.basename(path)
    if VERSIONED.search(name):
        return name
    stem, extension = os.path.splitext(name)
    return "%s-%s%s" % (stem, digest[:12], extension)


def keep_installer(site, path, name, digest):
    """Copies the installer into DIR/dl/ under name, written beside and linked to the name,
    which never replaces a file there; a name already there is kept only when it holds the
    same bytes. True when it was copied."""
    pool = os.path.join(site, "dl")
    os.makedirs(pool, mode=0o755, exist_ok=True)
    target = os.path.join(pool, name)
    if not os.path.lexists(target):
        handle, temporary = tempfile.mkstemp(dir=pool, prefix=".new-")
        try:
            with os.fdopen(handle, "wb") as f, open(path, "rb") as source:
                shutil.copyfileobj(source, f)
                f.flush()
                os.fsync(f.fileno())
            os.chmod(temporary, 0o644)
            if make_manifest.file_sha256(temporary) != digest:
                raise Refused("the copy of %s in %s differs from it" % (path, pool))
            os.link(temporary, target)
            return True
        except FileExistsError:
            pass
        finally:
            os.remove(temporary)
    if make_manifest.file_sha256(target) != digest:
        raise Refused("%s holds another file already: a versioned name never gets "
                      "other content; give the installer a new name" % target)
    return False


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


def check_tools(args):
    """The release-check tools to run, [] with --no-check; refused when there is none."""
    if args.no_check:
        if args.check:
            raise Refused("--no-check and --check exclude each other")
        return []
    tools = args.check or [find_tool(None, "STOWLINE_RELEASE_CHECK",
                                     ["build-publisher/tools/release-check"])]
    if tools == [None]:
        raise Refused("no release-check tool, so nothing is switched: give --check TOOL (built "
                      "as build-publisher/tools/release-check), or --no-check to switch "
                      "without a check")
    for tool in tools:
        if not os.access(tool, os.X_OK):
            raise Refused("the release check %s is not a program" % tool)
    return tools


def run_checks(tools, what):
    """Runs every tool on what (["--site", DIR] or ["--url", URL, ...]); True when all
    passed."""
    passed = True
    for tool in tools:
        checked = subprocess.run([tool] + what)
        if checked.returncode == 0:
            print("release check %s: passed for %s" % (tool, " ".join(what)), flush=True)
        else:
            print("release check %s: FAILED for %s" % (tool, " ".join(what)), file=sys.stderr,
                  flush=True)
            passed = False
    return passed


def served(args):
    """What the checks after the switch are run on: the served site at --check-url, else
    the site folder's current release."""
    if not args.check_url:
        return ["--site", os.path.join(args.site, "current")]
    what = ["--url", args.check_url]
    if args.cacert:
        what += ["--cacert", args.cacert]
    if args.resolve:
        what += ["--resolve", args.resolve]
    return what


def checked_switch(args, tools, release, what):
    """Switches to release (checked already) and checks what is served; when a check
    fails, switches back. The exit status."""
    site = args.site
    previous = current(site)
    switch(site, release)
    record(site, release, what)
    if not tools:
        print("release: WARNING: --no-check: release %s is served without a release check: "
              "nothing has said that the program would open its installer" % release,
              file=sys.stderr, flush=True)
        return 0
    if run_checks(tools, served(args)):
        return 0
    switch(site, previous)
    record(site, previous, "switched back: %s failed the check after the switch" % release)
    print("release: release %s failed the release check after the switch: switched back, "
          "%s" % (release, "serving release %s" % previous if previous else "serving nothing"),
          file=sys.stderr)
    return 1


def do_release(args):
    site = args.site
    tools = check_tools(args)
    if not args.base_url.startswith(("http://", "https://")):
        raise Refused("--base-url must be an http:// or https:// address: %r" % args.base_url)
    if not os.path.isfile(args.installer):
        raise Refused("no installer at %s" % args.installer)
    verify_signature(find_tool(args.verify_signature, "STOWLINE_VERIFY_SIGNATURE",
                               ["build-publisher/sigcheck/verify-signature",
                                "build/sigcheck/verify-signature"]), args.installer)
    digest = make_manifest.file_sha256(args.installer)
    name = installer_name(args.installer, digest)
    # The program and every cache ask for the name as the address spells it: a space or a
    # "%" in the name would otherwise reach the server as another name, or none.
    url = "%s/dl/%s" % (args.base_url.rstrip("/"), urllib.parse.quote(name))
    os.makedirs(site, mode=0o755, exist_ok=True)
    with locked(site):
        previous = chain_of(site)
        copied = keep_installer(site, args.installer, name, digest)
        release = write_release(site, url, digest, args.description, args.error)
        if not run_checks(tools, ["--site", os.path.join(site, "releases", release)]):
            # Never served, so its name is free again for a mended installer.
            shutil.rmtree(os.path.join(site, "releases", release))
            if copied:
                os.remove(os.path.join(site, "dl", name))
            raise Refused("the new release fails the release check; nothing was switched")
        print("Released %s: %s (%s), serving release %s%s" % (
            name, url, digest, release, ", before it %s" % previous[-1] if previous else ""),
            flush=True)
        return checked_switch(args, tools, release, "release of %s" % name)


def do_rollback(args):
    site = args.site
    tools = check_tools(args)
    if not os.path.isdir(site):
        raise Refused("no site folder at %s" % site)
    with locked(site):
        chain = chain_of(site)
        if not chain:
            raise Refused("no release is served, so there is none to roll back to")
        if len(chain) < 2:
            raise Refused("no release served before %s to roll back to" % chain[-1])
        now, earlier = chain[-1], chain[-2]
        if not run_checks(tools, ["--site", os.path.join(site, "releases", earlier)]):
            raise Refused("release %s, served before %s, fails the release check; nothing "
                          "was switched" % (earlier, now))
        print("Rolled back: serving release %s, before it %s" % (earlier, now), flush=True)
        return checked_switch(args, tools, earlier, "rollback from %s" % now)


def do_list(args):
    now = current(args.site)
    switched = history(args.site)
    chain = served_chain(switched + [now or NONE])
    for name in releases(args.site):
        with open(os.path.join(args.site, "releases", name, "manifests", "default.xml"),
                  "rb") as f:
            found = re.search(rb"<Installer>([^<]*)</Installer>", f.read())
        state = ("" if name in chain else " (never served)" if name not in switched and
                 name != now else " (rolled back from)")
        print("%s %s %s%s" % ("*" if name == now else " ", name,
                              found.group(1).decode() if found else "", state))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    release = commands.add_parser("release", help="release a signed installer")
    rollback = commands.add_parser("rollback", help="serve the release served before")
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
        command.add_argument("--check", action="append", metavar="TOOL",
                             help="a release-check tool; give one for each build in use")
        command.add_argument("--no-check", action="store_true",
                             help="switch without any release check")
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
