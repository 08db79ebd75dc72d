"""The size of the Windows product (build-windows/stowline-setup.exe) and what each
static library contributes to it. Relinks the i686 program once more with a linker map
(the link command is the build's own) and adds up the sections each archive's objects
bring in (those the link keeps). Prints a Markdown table.

    python3 bench/windows_size.py [build-windows]"""

import collections
import os
import re
import shlex
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def component(path):
    name = os.path.basename(path)
    for pattern, label in ((r"libwx_baseu_xml", "wxWidgets XML"), (r"libwx_baseu", "wxWidgets base"),
                           (r"libwx_mswu_core", "wxWidgets core (MSW)"), (r"libwx", "wxWidgets other"),
                           (r"libcurl", "libcurl (Schannel)"), (r"libexpat", "expat"),
                           (r"\.rc\.res$|\.rc\.obj$", "resources (icons, manifest)"),
                           (r"libstdc\+\+", "C++ runtime"), (r"libgcc|libwinpthread|crt|libmingw",
                                                           "GCC and MinGW runtime"),
                           (r"libmsvcrt|libkernel32|libuser32|lib\w+\.a$", "import stubs")):
        if re.search(pattern, name):
            return label
    return "the program"


def main(argv):
    build = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(ROOT, "build-windows"))
    i686 = os.path.join(build, "i686")
    commands = subprocess.run(["ninja", "-C", i686, "-t", "commands", "app/stowline-setup.exe"],
                              capture_output=True, text=True, check=True).stdout.splitlines()
    link = re.sub(r"^: && |&& :$", "", commands[-1]).strip()
    with tempfile.TemporaryDirectory() as folder:
        exe = os.path.join(folder, "stowline-setup.exe")
        mapfile = os.path.join(folder, "stowline-setup.map")
        link = re.sub(r"-o \S+stowline-setup\.exe", "-o " + shlex.quote(exe), link)
        subprocess.run("cd %s && %s -Wl,-Map=%s" % (shlex.quote(i686), link, shlex.quote(mapfile)),
                       shell=True, check=True)
        sizes = collections.Counter()
        pending = None
        lines = open(mapfile, errors="replace").read().splitlines()
        # What comes before this heading is what the link discarded, not what is in the
        # image.
        start = lines.index("Linker script and memory map")
        for line in lines[start:]:
            # " .text  0x00401000  0x1234 /path/lib.a(obj.o)", or the name alone on its line
            found = re.match(r"^ (\.\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if found and (found.group(1) or pending):
                section = found.group(1) or pending
                pending = None
                if section.startswith((".debug", ".stab")):
                    continue
                sizes[component(found.group(3).split("(")[0])] += int(found.group(2), 16)
            elif re.match(r"^ \.\S+$", line.rstrip()):
                pending = line.strip()
            else:
                pending = None
    product = os.path.join(build, "stowline-setup.exe")
    total = sum(sizes.values())
    print("| Part of %s (%d bytes, stripped) | bytes in sections | share |"
          % (os.path.basename(product), os.path.getsize(product)))
    print("|---|---|---|")
    for name, size in sizes.most_common():
        print("| %s | %d | %.1f %% |" % (name, size, 100.0 * size / total))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
