"""Fetches the real signed PE files listed in tests/real_signed/files.tsv, by exact package
name and version, into a cache outside the clone, checks each file's SHA-256, and builds the
trust bundle they need from packages (roots.tsv beside it). Needs the network the first time;
later runs reuse the cache.

  python3 -m stowline_testing.real_signed            fetch, check, build the bundle
  python3 -m stowline_testing.real_signed --report   also run verify-signature and osslsigncode

STOWLINE_REAL_SIGNED_CACHE selects the cache (default /var/cache/stowline-real-signed).
A package that cannot be fetched is listed in CACHE/not-fetched.txt; its rows do not run."""
import csv
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time

TABLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                      "real_signed")
# Outside the clone: /var/cache for root, the user's cache folder for anyone else.
CACHE = os.environ.get("STOWLINE_REAL_SIGNED_CACHE") or (
    "/var/cache/stowline-real-signed" if os.getuid() == 0 else
    os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                 "stowline-real-signed"))


def read_table(name):
    with open(os.path.join(TABLES, name), newline="") as f:
        return list(csv.DictReader((line for line in f if not line.startswith("#")), delimiter="\t"))


def package_dir(source, name, version):
    # Names and versions come from our own table; still, never let one name a path outside.
    safe = re.sub(r"[^A-Za-z0-9.+~_-]", "_", "%s-%s-%s" % (source, name, version))
    return os.path.join(CACHE, "packages", safe)


def run(argv, cwd):
    try:
        return subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=600)
    except (OSError, subprocess.TimeoutExpired) as e:
        return subprocess.CompletedProcess(argv, 127, str(e))


def extract_npm(tgz, dest):
    with tarfile.open(tgz) as t:
        t.extractall(dest, filter="data")


# How npm reports a registry it could not talk to (no route, no name, a certificate it does
# not trust), as against a package or version that is not there.
UNREACHABLE = re.compile(r"request to \S+ failed, reason: ([^\n]*)")


def is_cached(source, name, version):
    return os.path.isdir(os.path.join(package_dir(source, name, version), "tree"))


def keep_only(tree, paths):
    """Removes every file of tree but those at paths (a file, or a folder with all below
    it): the table reads a few files of a package, and one package (Wine's) unpacks to
    most of a gigabyte."""
    kept = [path.rstrip("/") for path in paths]
    for folder, _, names in os.walk(tree, topdown=False):
        for name in names:
            relative = os.path.relpath(os.path.join(folder, name), tree)
            if not any(relative == k or relative.startswith(k + "/") for k in kept):
                os.remove(os.path.join(folder, name))
        if folder != tree and not os.listdir(folder):
            os.rmdir(folder)


def fetch_package(source, name, version, paths):
    """Unpacks one package into its folder in the cache, keeping the files at paths and
    not the package file itself; returns an error text or None."""
    dest = package_dir(source, name, version)
    work = dest + ".download"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if source == "npm":
        r = run(["npm", "pack", "%s@%s" % (name, version)], work)
        files = [f for f in os.listdir(work) if f.endswith(".tgz")]
        if r.returncode != 0 or len(files) != 1:
            failure = UNREACHABLE.search(r.stdout)
            return "npm pack %s@%s failed: %s" % (
                name, version, failure.group(0) if failure else r.stdout.strip()[-300:])
        extract_npm(os.path.join(work, files[0]), os.path.join(work, "tree"))
    elif source == "deb":
        r = run(["apt-get", "download", "%s=%s" % (name, version)], work)
        files = [f for f in os.listdir(work) if f.endswith(".deb")]
        if r.returncode != 0 or len(files) != 1:
            return "apt-get download %s=%s failed: %s" % (name, version, r.stdout.strip()[-300:])
        r = run(["dpkg-deb", "-x", files[0], "tree"], work)
        if r.returncode != 0:
            return "dpkg-deb -x %s failed: %s" % (files[0], r.stdout.strip()[-300:])
    else:
        return "unknown source %r" % source
    for name in files:
        os.remove(os.path.join(work, name))
    keep_only(os.path.join(work, "tree"), paths)
    os.rename(work, dest)
    return None


def installed_deb_tree(name, version):
    """The installed package's files stand in for a download of the same version."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True)
    return "/" if r.returncode == 0 and r.stdout == version else None


def file_path(row):
    if row["source"] == "deb-installed-or-download":
        tree = installed_deb_tree(row["package"], row["version"])
        if tree:
            return os.path.join(tree, row["path"])
        return os.path.join(package_dir("deb", row["package"], row["version"]), "tree", row["path"])
    return os.path.join(package_dir(row["source"], row["package"], row["version"]), "tree", row["path"])


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def der_certificates(path):
    """Every DER certificate stored whole inside a binary file (a DLL's resource, an EFI
    program's vendor certificate), as (sha256 fingerprint, PEM)."""
    data = open(path, "rb").read()
    found = []
    for m in re.finditer(rb"\x30\x82(..)\x30\x82", data, re.S):
        der = data[m.start():m.start() + 4 + int.from_bytes(m.group(1), "big")]
        r = subprocess.run(["openssl", "x509", "-inform", "DER"], input=der, capture_output=True)
        if r.returncode == 0:
            found.append((hashlib.sha256(der).hexdigest(), r.stdout.decode()))
    return found


def pem_certificates(path):
    text = open(path).read()
    out = []
    for pem in re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", text, re.S):
        der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode(),
                             capture_output=True).stdout
        out.append((hashlib.sha256(der).hexdigest(), pem if pem.endswith("\n") else pem + "\n"))
    return out


def build_bundle(roots, problems):
    """CACHE/bundle.pem: every root of roots.tsv whose package could be had, checked by
    fingerprint. A whole folder of roots (Debian's ca-certificates) is taken as it ships."""
    parts = []
    for root in roots:
        base = file_path(root)
        if root["fingerprint"] == "*":
            if not os.path.isdir(base):
                problems.append("roots %s: %s missing" % (root["name"], base))
                continue
            for name in sorted(os.listdir(base)):
                parts += [pem for _, pem in pem_certificates(os.path.join(base, name))]
            continue
        if not os.path.isfile(base):
            problems.append("root %s: %s missing" % (root["name"], base))
            continue
        match = [pem for fp, pem in der_certificates(base) if fp == root["fingerprint"]]
        if not match:
            problems.append("root %s not found in %s" % (root["name"], root["path"]))
            continue
        parts.append(match[0])
    with open(os.path.join(CACHE, "bundle.pem"), "w") as f:
        f.writelines(parts)


def fetch_all():
    """Returns (rows, not_fetched: {package key: reason}, problems: [text]). When a package of
    roots.tsv could not be fetched, not_fetched names it under the key "bundle" and no bundle
    is made."""
    rows, roots = read_table("files.tsv"), read_table("roots.tsv")
    os.makedirs(os.path.join(CACHE, "packages"), exist_ok=True)
    not_fetched, problems = {}, []
    wanted, root_keys, paths = [], [], {}
    for r in rows + roots:
        source = r["source"]
        if source == "deb-installed-or-download":
            if installed_deb_tree(r["package"], r["version"]):
                continue
            source = "deb"
        key = (source, r["package"], r["version"])
        if key not in wanted:
            wanted.append(key)
        paths.setdefault(key, set()).add(r["path"])
        if r in roots:
            root_keys.append("%s %s %s" % key)
    # A registry that cannot be reached is tried once, not once for each package: npm
    # takes about a minute, retries included, to give up on one.
    unreachable = {}
    for key in wanted:
        if is_cached(*key):
            # A cache filled before packages were trimmed is trimmed now.
            keep_only(os.path.join(package_dir(*key), "tree"), paths[key])
            continue
        error = unreachable.get(key[0]) or fetch_package(*key, paths[key])
        if error:
            not_fetched["%s %s %s" % key] = error
            failure = UNREACHABLE.search(error)
            if failure and key[0] not in unreachable:
                unreachable[key[0]] = "not tried: the %s registry did not answer for %s (%s)" % (
                    key[0], key[1], failure.group(1).strip())
    for row in rows:
        path = file_path(row)
        if os.path.isfile(path) and sha256(path) != row["sha256"]:
            problems.append("%s: %s has SHA-256 %s, the table says %s"
                            % (row["id"], row["path"], sha256(path), row["sha256"]))
    missing_roots = sorted(set(k for k in root_keys if k in not_fetched))
    if missing_roots:
        not_fetched["bundle"] = "roots from %s could not be fetched" % ", ".join(missing_roots)
    else:
        build_bundle(roots, problems)
    with open(os.path.join(CACHE, "not-fetched.txt"), "w") as f:
        f.writelines("%s: %s\n" % item for item in not_fetched.items())
    return rows, not_fetched, problems


def tree_size():
    total = 0
    for d, _, names in os.walk(os.path.join(CACHE, "packages")):
        total += sum(os.path.getsize(os.path.join(d, n)) for n in names
                     if not os.path.islink(os.path.join(d, n)))
    return total


def trust_environment():
    """OpenSSL's default paths narrowed to the bundle: an empty SSL_CERT_DIR keeps the
    system's certificate folder out."""
    empty = os.path.join(CACHE, "no-certificates")
    os.makedirs(empty, exist_ok=True)
    return dict(os.environ, SSL_CERT_FILE=os.path.join(CACHE, "bundle.pem"), SSL_CERT_DIR=empty)


def report(rows, tool):
    bundle = os.path.join(CACHE, "bundle.pem")
    env = trust_environment()
    for row in rows:
        path = file_path(row)
        if not os.path.isfile(path):
            print("%-28s NOT RUN (not fetched)" % row["id"])
            continue
        ours = subprocess.run([tool, path], env=env, capture_output=True, text=True)
        osc = subprocess.run(["osslsigncode", "verify", "-CAfile", bundle, "-TSA-CAfile", bundle,
                              "-in", path], capture_output=True, text=True)
        last = [l for l in (osc.stdout + osc.stderr).splitlines() if l.strip()]
        print("%-28s ours=%s %s | osslsigncode=%s %s" % (
            row["id"], "accepted" if ours.returncode == 0 else "rejected",
            ours.stderr.strip().split("rejected: ")[-1], osc.returncode, last[-1] if last else ""))


def main():
    started = time.monotonic()
    rows, not_fetched, problems = fetch_all()
    print("cache %s: %.1f MB of packages, %.0f s" % (CACHE, tree_size() / 1e6,
                                                     time.monotonic() - started))
    for key, why in not_fetched.items():
        print("NOT FETCHED %s: %s" % (key, why))
    for p in problems:
        print("PROBLEM %s" % p)
    if len(sys.argv) > 1 and sys.argv[1] == "--report":
        report(rows, sys.argv[2] if len(sys.argv) > 2 else "build/sigcheck/verify-signature")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
