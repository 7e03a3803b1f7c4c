#!/usr/bin/env python3
"""Writes the page-file table that shell/pages/pages.cpp includes.

usage: gen_pages.py [--vendor-origin ORIGIN] SRC_FOLDER OUT.inc

With --vendor-origin, the content of every HTML file's <meta name="vendor-origin"> becomes ORIGIN
(the start page must have one), so that the page uses the build's vendor origin, the one its
security policy and the update check name; and the update text that names the vendor's site
(settings.checkUpdates.desc, in the dictionaries and in the markup) names ORIGIN's host instead
of the default one.

Every file below SRC_FOLDER (hidden files and folders left out; a missing folder is an empty page)
becomes one entry keyed "/" + its relative path with forward slashes, holding its content type and
its bytes compressed with Brotli at quality 11. The entries sit in a minimal perfect-hash table
(hash and displace): a key's bucket is page_hash(key, kPageHashSeed) % buckets, and its slot is
page_hash(key, kPageHashSeed + 1 + kPageDisplacements[bucket]) % entries. page_hash below must stay
identical to the one in pages.cpp.

Also written:
  kScriptHashes  "'sha256-<base64>'" of every .js file's uncompressed bytes, sorted by key.
  per HTML file, the hashes of its inline <script> elements (those without a src attribute).
A make-style dependency file OUT.inc.d lists the files and folders read, so that a removed or
added file regenerates the table. The output depends only on the files' paths and bytes.
"""

import base64
import hashlib
import os
import re
import sys

import brotli

MASK = (1 << 64) - 1

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
    ".json": "application/json",
    ".woff2": "font/woff2",
    ".ico": "image/x-icon",
}


def page_hash(key, seed):
    """FNV-1a 64 started from a seed-mixed basis, then the MurmurHash3 finaliser."""
    h = 0xCBF29CE484222325 ^ ((seed * 0x9E3779B97F4A7C15) & MASK)
    for byte in key:
        h ^= byte
        h = (h * 0x100000001B3) & MASK
    h ^= h >> 33
    h = (h * 0xFF51AFD7ED558CCD) & MASK
    h ^= h >> 33
    h = (h * 0xC4CEB9FE1A85EC53) & MASK
    h ^= h >> 33
    return h


def perfect_hash(keys):
    """Returns (seed, displacements, slot_of_key) with every key in its own slot of len(keys)."""
    n = len(keys)
    if n == 0:
        return 0, [], {}
    nbuckets = n
    for seed in range(0x5EED, 0x5EED + 1000):
        buckets = [[] for _ in range(nbuckets)]
        for k in keys:
            buckets[page_hash(k, seed) % nbuckets].append(k)
        order = sorted(range(nbuckets), key=lambda b: (-len(buckets[b]), b))
        taken = [False] * n
        displacements = [0] * nbuckets
        slot_of = {}
        ok = True
        for b in order:
            members = buckets[b]
            if not members:
                break
            for d in range(1 << 16):
                slots = [page_hash(k, seed + 1 + d) % n for k in members]
                if len(set(slots)) == len(slots) and not any(taken[s] for s in slots):
                    break
            else:
                ok = False
                break
            displacements[b] = d
            for k, s in zip(members, slots):
                taken[s] = True
                slot_of[k] = s
        if ok:
            return seed, displacements, slot_of
    raise SystemExit("gen_pages: no perfect hash found")


def script_hash(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


INLINE_SCRIPT = re.compile(rb"<script\b([^>]*)>(.*?)</script\s*>", re.IGNORECASE | re.DOTALL)
SRC_ATTRIBUTE = re.compile(rb"(^|\s)src\s*=", re.IGNORECASE)


def inline_script_hashes(html):
    return [script_hash(body) for attrs, body in INLINE_SCRIPT.findall(html) if not SRC_ATTRIBUTE.search(attrs)]


VENDOR_META = re.compile(rb'(<meta\s+name="vendor-origin"\s+content=")[^"]*(")')
ORIGIN = re.compile(r"https://[A-Za-z0-9.-]+(:[0-9]{1,5})?")


def with_vendor_origin(key, html, origin):
    replaced, count = VENDOR_META.subn(lambda m: m.group(1) + origin.encode("ascii") + m.group(2), html)
    if count == 0 and key == "/index.html":
        raise SystemExit("gen_pages: /index.html has no <meta name=\"vendor-origin\">")
    return replaced


# The site the texts name as written; a build for another vendor names its own.
DEFAULT_SITE = b"durvo.app"
SITE_TEXTS = [
    re.compile(rb'("settings\.checkUpdates\.desc":\s*")((?:[^"\\\n]|\\.)*)(")'),  # the dictionaries
    re.compile(rb'(data-i18n="settings\.checkUpdates\.desc"[^>]*>)([^<]*)(<)'),  # the markup
]


def with_vendor_site(data, origin):
    site = origin[len("https://"):].encode("ascii")
    for pattern in SITE_TEXTS:
        data = pattern.sub(lambda m: m.group(1) + m.group(2).replace(DEFAULT_SITE, site) + m.group(3), data)
    return data


def collect(src):
    """[(key, absolute path)] sorted by key, and the folders read."""
    files, folders = [], []
    if not os.path.isdir(src):
        return files, folders
    for root, dirs, names in os.walk(src):
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        folders.append(root)
        for name in sorted(names):
            if name.startswith("."):
                continue
            path = os.path.join(root, name)
            key = "/" + os.path.relpath(path, src).replace(os.sep, "/")
            files.append((key, path))
    files.sort(key=lambda f: f[0].encode("utf-8"))
    return files, folders


def c_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            out.append("".join(f"\\{b:03o}" for b in ch.encode("utf-8")))
    return '"' + "".join(out) + '"'


def c_bytes(data, per_line=24):
    lines = []
    for i in range(0, len(data), per_line):
        lines.append("    " + ",".join(str(b) for b in data[i:i + per_line]) + ",")
    return "\n".join(lines)


def make_escape(path):
    return path.replace("\\", "/").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")


def main():
    args = sys.argv[1:]
    origin = None
    if len(args) == 4 and args[0] == "--vendor-origin":
        origin = args[1]
        args = args[2:]
        if not ORIGIN.fullmatch(origin):
            raise SystemExit(f"gen_pages: the vendor origin must be https://host[:port], not {origin!r}")
    if len(args) != 2:
        raise SystemExit("usage: gen_pages.py [--vendor-origin ORIGIN] SRC_FOLDER OUT.inc")
    src, out = args
    files, folders = collect(src)

    entries = []  # (key, content type, compressed, inline hashes)
    scripts = []
    for key, path in files:
        with open(path, "rb") as f:
            data = f.read()
        ext = os.path.splitext(key)[1].lower()
        if ext == ".html" and origin is not None:
            data = with_vendor_origin(key, data, origin)
        if ext in (".html", ".js") and origin is not None:
            data = with_vendor_site(data, origin)
        content_type = CONTENT_TYPES.get(ext, "application/octet-stream")
        compressed = brotli.compress(data, quality=11)
        if brotli.decompress(compressed) != data:
            raise SystemExit(f"gen_pages: Brotli round trip failed for {key}")
        inline = inline_script_hashes(data) if ext == ".html" else []
        entries.append((key, content_type, compressed, inline))
        if ext == ".js":
            scripts.append(script_hash(data))

    keys = [e[0].encode("utf-8") for e in entries]
    seed, displacements, slot_of = perfect_hash(keys)
    slots = [None] * len(entries)
    for i, e in enumerate(entries):
        slots[slot_of[keys[i]]] = i
    for k in keys:  # the lookup as pages.cpp does it
        b = page_hash(k, seed) % len(keys)
        assert entries[slots[page_hash(k, seed + 1 + displacements[b]) % len(keys)]][0].encode("utf-8") == k

    w = []
    w.append("// Generated by tools/gen_pages.py from the page folder. Do not edit.")
    w.append(f"// {len(entries)} files.")
    w.append("")
    w.append(f"inline constexpr std::uint64_t kPageHashSeed = {seed}u;")
    w.append(f"inline constexpr std::array<std::uint32_t, {len(displacements)}> kPageDisplacements{{{{"
             + ", ".join(f"{d}u" for d in displacements) + "}};")
    w.append("")
    for i, (key, content_type, compressed, inline) in enumerate(entries):
        w.append(f"// {key}: {content_type}, {len(compressed)} bytes compressed")
        w.append(f"inline constexpr std::uint8_t kPageBytes{i}[] = {{")
        w.append(c_bytes(compressed))
        w.append("};")
        if inline:
            w.append(f"inline constexpr std::string_view kInlineScriptHashes{i}[] = {{"
                     + ", ".join(c_string(h) for h in inline) + "};")
        w.append("")
    w.append("// In slot order: {key, content type, Brotli bytes, inline-script hashes}.")
    w.append(f"inline constexpr std::array<PageEntry, {len(entries)}> kPageSlots{{{{")
    for i in slots:
        key, content_type, compressed, inline = entries[i]
        hashes = f"std::span<const std::string_view>(kInlineScriptHashes{i})" if inline else "{}"
        w.append(f"    PageEntry{{{c_string(key)}, {c_string(content_type)}, "
                 f"std::span<const std::uint8_t>(kPageBytes{i}), {hashes}}},")
    w.append("}};")
    w.append("")
    w.append("// The script files' hashes, sorted by key.")
    w.append(f"inline constexpr std::array<std::string_view, {len(scripts)}> kScriptHashes{{{{")
    for h in scripts:
        w.append(f"    {c_string(h)},")
    w.append("}};")
    text = "\n".join(w) + "\n"

    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    deps = [make_escape(os.path.abspath(p)) for p in [path for _, path in files] + folders]
    with open(out + ".d", "w", encoding="utf-8", newline="\n") as f:
        f.write(make_escape(os.path.abspath(out)) + ":" + "".join(" \\\n  " + d for d in deps) + "\n")


if __name__ == "__main__":
    main()
