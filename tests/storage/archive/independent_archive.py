#!/usr/bin/env python3
"""An independent, minimal reader and writer of the portable encrypted media archive.

Written from the file layout alone (no code shared with the application), it checks that the
application's archives read here and that archives made here read in the application, or are
refused with the right failure code.

    independent_archive.py selftest --probe PATH --work DIR

Needs python3 with `cryptography` (AES-GCM; Argon2id too from version 44) or, for Argon2id on
older versions, `argon2-cffi` (Debian: python3-argon2).
"""

import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import unicodedata

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QFPMA001"
DOMAIN = b"quillfence-portable-media-archive-record-v1\x00"
HEADER_LEN = 56
MAX_RECORD = 4194304
MAX_ENTRY = 1 << 36
MAX_TOTAL = 1 << 39
MAX_RECORDS = 1000000
MAX_ENTRIES = 10000
MAX_ARCHIVE = 84 + MAX_RECORD + MAX_TOTAL + 28 * MAX_RECORDS


class ArchiveError(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def argon2id(password, salt, memory_kib, iterations, parallelism):
    try:
        from cryptography.hazmat.primitives.kdf.argon2 import Argon2id

        return Argon2id(salt=salt, length=32, iterations=iterations, lanes=parallelism,
                        memory_cost=memory_kib).derive(password)
    except ImportError:
        from argon2.low_level import Type, hash_secret_raw

        return hash_secret_raw(password, salt, time_cost=iterations, memory_cost=memory_kib,
                               parallelism=parallelism, hash_len=32, type=Type.ID, version=19)


def encode_passphrase(text):
    try:
        data = unicodedata.normalize("NFC", text).encode("utf-8")
    except UnicodeEncodeError:
        raise ArchiveError("passphraseRejected")
    if not 12 <= len(data) <= 1024:
        raise ArchiveError("passphraseRejected")
    return data


def build_header(chunk, prefix, memory, iterations, parallelism, salt):
    return (MAGIC + struct.pack(">HHBBBBIIHIH", 1, 56, 1, 0x13, 16, 8, memory, iterations,
                                parallelism, chunk, 0) + salt + prefix)


def record_header(rtype, seq, length):
    return struct.pack(">BBHII", rtype, 0, 0, seq, length)


def seal(key, header, prefix, rtype, seq, plaintext):
    rh = record_header(rtype, seq, len(plaintext))
    nonce = prefix + struct.pack(">I", seq)
    return rh + AESGCM(key).encrypt(nonce, plaintext, DOMAIN + header + rh)


def canonical_manifest(chunk, entries):
    """entries: list of (path, length, hex digest, record count), already in order."""
    e = ",".join('{"p":%s,"l":%d,"h":"%s","c":%d}' % (json.dumps(p), l, h, c) for p, l, h, c in entries)
    r = sum(c for _, _, _, c in entries)
    b = sum(l for _, l, _, _ in entries)
    return ('{"v":1,"z":%d,"n":%d,"r":%d,"b":%d,"e":[%s]}' % (chunk, len(entries), r, b, e)).encode()


def write_archive(path, passphrase, entries, memory=8192, iterations=1, parallelism=1,
                  chunk=1048576, manifest=None, records=None, salt=None, prefix=None,
                  split=None, kdf_passphrase=None):
    """Writes an archive; the keyword arguments let a test craft a deliberately wrong one.

    entries: list of (name, bytes) in the order to write. manifest: replaces the manifest bytes.
    records: replaces the (seq, plaintext) list of data records. split: chunk lengths per entry.
    """
    salt = salt or os.urandom(16)
    prefix = prefix or os.urandom(8)
    header = build_header(chunk, prefix, memory, iterations, parallelism, salt)
    key = argon2id(encode_passphrase(kdf_passphrase or passphrase), salt, memory, iterations, parallelism)
    meta = []
    data = []
    seq = 1
    for index, (name, content) in enumerate(entries):
        sizes = split[index] if split else [min(chunk, len(content) - i) for i in range(0, len(content), chunk)]
        offset = 0
        for size in sizes:
            data.append((seq, content[offset:offset + size]))
            offset += size
            seq += 1
        meta.append((name, len(content), hashlib.sha256(content).hexdigest(), -(-len(content) // chunk)))
    body = manifest if manifest is not None else canonical_manifest(chunk, meta)
    out = bytearray(header)
    out += seal(key, header, prefix, 1, 0, body)
    for s, plaintext in (records if records is not None else data):
        out += seal(key, header, prefix, 2, s, plaintext)
    with open(path, "wb") as f:
        f.write(out)


def read_archive(path, passphrase, outdir=None):
    """Reads and fully verifies an archive; returns [(name, length, hex digest, bytes)]."""
    pw = encode_passphrase(passphrase)
    if os.path.islink(path) or not os.path.isfile(path):
        raise ArchiveError("sourceUnavailable")
    with open(path, "rb") as f:
        blob = f.read()
    if not 84 <= len(blob) <= MAX_ARCHIVE:
        raise ArchiveError("archiveCorrupt")
    header = blob[:56]
    (version, hlen, kdf, av, sl, pl, memory, iterations, parallelism, chunk,
     reserved) = struct.unpack(">HHBBBBIIHIH", header[8:32])
    if header[:8] != MAGIC or (version, hlen, kdf, av, sl, pl, reserved) != (1, 56, 1, 0x13, 16, 8, 0):
        raise ArchiveError("archiveCorrupt")
    if not (8192 <= memory <= 65536 and memory % 1024 == 0 and memory >= 8 * parallelism
            and 1 <= iterations <= 3 and parallelism == 1):
        raise ArchiveError("kdfParametersRejected")
    if not (65536 <= chunk <= 4194304 and chunk & (chunk - 1) == 0):
        raise ArchiveError("archiveCorrupt")
    salt, prefix = header[32:48], header[48:56]
    if salt == bytes(16) or prefix == bytes(8):
        raise ArchiveError("archiveCorrupt")
    key = AESGCM(argon2id(pw, salt, memory, iterations, parallelism))
    pos = 56

    def record(rtype, seq, maximum, exact=None):
        nonlocal pos
        rh = blob[pos:pos + 12]
        if len(rh) != 12:
            raise ArchiveError("archiveCorrupt")
        t, r1, r2, s, length = struct.unpack(">BBHII", rh)
        if t != rtype or r1 or r2 or s != seq or length > maximum or (exact is not None and length != exact):
            raise ArchiveError("archiveCorrupt")
        sealed = blob[pos + 12:pos + 12 + length + 16]
        if len(sealed) != length + 16:
            raise ArchiveError("archiveCorrupt")
        try:
            plaintext = key.decrypt(prefix + struct.pack(">I", seq), sealed, DOMAIN + header + rh)
        except Exception:
            raise ArchiveError("authenticationFailed")
        pos += 12 + length + 16
        return plaintext

    manifest = record(1, 0, MAX_RECORD)
    try:
        doc = json.loads(manifest.decode("utf-8"))
    except Exception:
        raise ArchiveError("archiveCorrupt")
    if not isinstance(doc, dict) or list(doc.keys()) != ["v", "z", "n", "r", "b", "e"]:
        raise ArchiveError("archiveCorrupt")
    entries = []
    for e in doc["e"] if isinstance(doc["e"], list) else [None]:
        if not isinstance(e, dict) or list(e.keys()) != ["p", "l", "h", "c"]:
            raise ArchiveError("archiveCorrupt")
        entries.append((e["p"], e["l"], e["h"], e["c"]))
    if manifest != canonical_manifest(chunk, entries) or doc["v"] != 1 or doc["z"] != chunk:
        raise ArchiveError("archiveCorrupt")
    paths = [p for p, _, _, _ in entries]
    lowered = [p.lower() for p in paths]
    dirs = {lp[:i] for lp in lowered for i, ch in enumerate(lp) if ch == "/"}
    if (paths != sorted(set(paths)) or len(set(lowered)) != len(lowered) or dirs & set(lowered)
            or len(entries) > MAX_ENTRIES):
        raise ArchiveError("archiveCorrupt")
    for p, l, h, c in entries:
        if (not isinstance(l, int) or not 0 <= l <= MAX_ENTRY or c != -(-l // chunk)
                or len(h) != 64 or h != h.lower() or any(ch not in "0123456789abcdef" for ch in h)
                or not p or p.startswith("/") or "." not in p.split("/")[-1]
                or any(seg in ("", ".", "..") for seg in p.split("/"))):
            raise ArchiveError("archiveCorrupt")
    total = sum(l for _, l, _, _ in entries)
    count = sum(c for _, _, _, c in entries)
    if total > MAX_TOTAL or count > MAX_RECORDS or 84 + len(manifest) + total + 28 * count != len(blob):
        raise ArchiveError("archiveCorrupt")
    result = []
    seq = 1
    for p, l, h, c in entries:
        parts = []
        for i in range(c):
            parts.append(record(2, seq, chunk, min(chunk, l - i * chunk)))
            seq += 1
        content = b"".join(parts)
        if len(content) != l or hashlib.sha256(content).hexdigest() != h:
            raise ArchiveError("archiveCorrupt")
        result.append((p, l, h, content))
    if pos != len(blob):
        raise ArchiveError("archiveCorrupt")
    if outdir:
        for p, _, _, content in result:
            target = os.path.join(outdir, p)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "xb") as f:
                f.write(content)
    return result


class Probe:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))

    def ask(self, request):
        self.process.stdin.write((json.dumps(request) + "\n").encode())
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def selftest(probe_path, work):
    failures = []

    def check(name, condition):
        if not condition:
            failures.append(name)

    probe = Probe(probe_path)
    passphrase = "an independent passphrase"
    chunk = 1048576
    contents = {
        "a/empty.jpg": b"",
        "a/one.png": b"\x01",
        "b/exact.mp4": os.urandom(chunk),
        "b/over.mp4": os.urandom(chunk + 1),
    }
    sources = []
    for i, (name, content) in enumerate(contents.items()):
        source = os.path.join(work, "source-%d" % i)
        with open(source, "wb") as f:
            f.write(content)
        sources.append({"name": name, "source": source})

    # The application writes; this reader reads (cheap and production key derivation).
    for label, kdf in (("cheap", {"memoryKiB": 8192, "iterations": 1}), ("production", None)):
        destination = os.path.join(work, "probe-%s.quillfencearchive" % label)
        request = {"op": "archive.write", "passphrase": passphrase, "destination": destination, "entries": sources}
        if kdf:
            request["kdf"] = kdf
        check("probe writes (%s)" % label, probe.ask(request) == {"ok": True})
        try:
            read = read_archive(destination, passphrase)
            check("independent reader sees every entry (%s)" % label,
                  [(p, c) for p, _, _, c in read] == sorted(contents.items()))
        except ArchiveError as error:
            failures.append("independent reader refused the probe's archive (%s): %s" % (label, error.code))
        try:
            read_archive(destination, "not the passphrase")
            failures.append("independent reader accepted a wrong passphrase")
        except ArchiveError as error:
            check("wrong passphrase here", error.code == "authenticationFailed")

    # This writer writes; the application reads or refuses.
    entries = sorted(contents.items())
    meta = [(p, len(c), hashlib.sha256(c).hexdigest(), -(-len(c) // chunk)) for p, c in entries]

    def manifest_with(text):
        return text.encode()

    good_manifest = canonical_manifest(chunk, meta).decode()
    cases = [
        ("valid", {}, None),
        ("valid, 64 KiB chunks", {"chunk": 65536}, None),
        ("valid, 4 MiB chunks", {"chunk": 4194304}, None),
        ("space after a colon", {"manifest": manifest_with(good_manifest.replace('"v":1', '"v": 1'))}, "archiveCorrupt"),
        ("keys reordered", {"manifest": manifest_with(good_manifest.replace('{"v":1,"z":%d' % chunk, '{"z":%d,"v":1' % chunk))},
         "archiveCorrupt"),
        ("upper-case digest", {"manifest": manifest_with(good_manifest.replace(meta[2][2], meta[2][2].upper()))},
         "archiveCorrupt"),
        ("trailing newline", {"manifest": manifest_with(good_manifest + "\n")}, "archiveCorrupt"),
        ("chunk size disagrees", {"manifest": canonical_manifest(65536, [(p, l, h, -(-l // 65536)) for p, l, h, _ in meta])},
         "archiveCorrupt"),
        ("wrong entry digest", {"manifest": canonical_manifest(chunk, [meta[0], meta[1], (meta[2][0], meta[2][1], "0" * 64, 1), meta[3]])},
         "archiveCorrupt"),
        ("sequence gap", {"records": None}, "archiveCorrupt"),
        ("extra data record", {"records": None}, "archiveCorrupt"),
        ("short chunk inside an entry", {"split": [[], [1], [chunk], [chunk // 2, chunk // 2 + 1]]}, "archiveCorrupt"),
        ("memory 4096 KiB", {"memory": 4096}, "kdfParametersRejected"),
        ("parallelism 2", {"parallelism": 2, "memory": 8192}, "kdfParametersRejected"),
        ("other passphrase", {"kdf_passphrase": "some other passphrase"}, "authenticationFailed"),
        ("decomposed passphrase", {"kdf_passphrase": "cafe\u0301 passphrase"}, None),
    ]
    # Records for the numbering cases: the right plaintexts under wrong or extra sequence numbers.
    plain = []
    for _, content in entries:
        for i in range(0, len(content), chunk):
            plain.append(content[i:i + chunk])
    gap = [(1, plain[0]), (2, plain[1]), (4, plain[2]), (5, plain[3])]
    extra = [(i + 1, p) for i, p in enumerate(plain)] + [(len(plain) + 1, b"extra")]
    for index, (name, options, expected) in enumerate(cases):
        options = dict(options)
        if name == "sequence gap":
            options["records"] = gap
        if name == "extra data record":
            options["records"] = extra
        read_passphrase = "caf\u00e9 passphrase" if name == "decomposed passphrase" else passphrase
        if name == "decomposed passphrase":
            options["kdf_passphrase"] = "cafe\u0301 passphrase"
        path = os.path.join(work, "crafted-%d.quillfencearchive" % index)
        write_archive(path, passphrase, entries, **options)
        output = os.path.join(work, "out-%d" % index)
        answer = probe.ask({"op": "archive.read", "passphrase": read_passphrase, "path": path, "output": output})
        if expected is None:
            ok = answer.get("ok") is True and [
                (e["name"], e["length"], e["sha256"]) for e in answer.get("entries", [])] == [m[:3] for m in meta]
            for p, c in entries:
                try:
                    with open(os.path.join(output, p), "rb") as f:
                        ok = ok and f.read() == c
                except OSError:
                    ok = False
            check("application reads '%s' (answer %s)" % (name, answer.get("code")), ok)
        else:
            check("application refuses '%s' with %s (answer %s)" % (name, expected, answer), answer == {"ok": False, "code": expected})
            leftovers = [n for n in (os.listdir(output) if os.path.isdir(output) else [])]
            check("nothing left after refusing '%s': %s" % (name, leftovers), leftovers == [])
        # The independent reader agrees with the application.
        try:
            read_archive(path, read_passphrase)
            mine = None
        except ArchiveError as error:
            mine = error.code
        check("independent reader agrees on '%s' (%s)" % (name, mine), mine == expected)
    probe.close()
    for failure in failures:
        print("FAILED:", failure)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    st = sub.add_parser("selftest")
    st.add_argument("--probe", required=True)
    st.add_argument("--work", required=True)
    rd = sub.add_parser("read")
    rd.add_argument("archive")
    rd.add_argument("--passphrase", required=True)
    rd.add_argument("--output")
    args = parser.parse_args()
    if args.command == "selftest":
        return selftest(args.probe, args.work)
    try:
        for p, l, h, _ in read_archive(args.archive, args.passphrase, args.output):
            print(json.dumps({"name": p, "length": l, "sha256": h}))
        return 0
    except ArchiveError as error:
        print(json.dumps({"code": error.code}))
        return 2


if __name__ == "__main__":
    sys.exit(main())
