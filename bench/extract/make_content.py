#!/usr/bin/env python3
"""Builds the folders the extraction benchmark archives, from files this
machine already has, so the content is like a real application and runtime:
class files (the JDK's own, extracted from its module image), jars, native
libraries and text.

  make_content.py JDK_HOME OUT

OUT/base   at least 256 MiB: the runtime's classes and libraries, jars,
           native libraries, text
OUT/small  64 MiB: a mix of the same kinds, hard links into base
OUT/large  1 GiB and more: four links to base under different names
"""
import os
import random
import shutil
import subprocess
import sys

MiB = 1 << 20
jdk, out = sys.argv[1], sys.argv[2]
base = os.path.join(out, "base")


def copy(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)
    return os.path.getsize(dst)


def regular_files(root, keep=lambda name: True):
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path) and keep(name):
                yield path


shutil.rmtree(out, ignore_errors=True)
home = os.path.join(base, "runtime", "Contents", "Home")
classes = os.path.join(home, "classes")
os.makedirs(classes)
subprocess.check_call([os.path.join(jdk, "bin", "jimage"), "extract", "--dir", classes,
                       os.path.join(jdk, "lib", "modules")])
total = sum(os.path.getsize(p) for p in regular_files(classes))

for path in regular_files(os.path.join(jdk, "lib"), lambda n: n.endswith(".so")):
    total += copy(path, os.path.join(home, "lib", os.path.relpath(path, os.path.join(jdk, "lib"))))

seen = set()
for path in regular_files("/usr/share/java", lambda n: n.endswith(".jar")):
    real = os.path.realpath(path)
    if real not in seen:
        seen.add(real)
        total += copy(real, os.path.join(base, "app", "lib", os.path.basename(real)))

text = 0
for root in ("/usr/share/common-licenses", "/usr/share/doc"):
    for path in regular_files(root, lambda n: not n.endswith((".gz", ".png", ".jpg", ".svg"))):
        if text > 24 * MiB:
            break
        n = copy(path, os.path.join(base, "app", "docs", os.path.relpath(path, "/usr/share")))
        text += n
        total += n

for path in regular_files("/usr/lib/x86_64-linux-gnu", lambda n: ".so" in n):
    if total >= 262 * MiB:
        break
    if os.path.getsize(path) > 40 * MiB:
        continue
    total += copy(path, os.path.join(base, "app", "native", os.path.relpath(path, "/usr/lib")))

files = list(regular_files(base))
random.Random(6).shuffle(files)
small_total = 0
for path in files:
    size = os.path.getsize(path)
    if small_total + size > 64 * MiB:
        continue
    dst = os.path.join(out, "small", os.path.relpath(path, base))
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    os.link(path, dst)
    small_total += size

os.makedirs(os.path.join(out, "large"))
for i in range(4):
    os.symlink(os.path.abspath(base), os.path.join(out, "large", "copy%d" % i))
print("content: base %.0f MiB, small %.0f MiB, large %.0f MiB"
      % (total / MiB, small_total / MiB, 4 * total / MiB))
