#!/usr/bin/env python3
"""A minimal, independent reader and writer of the local encrypted media container "QFMENC01".

Written from the format description alone (no code shared with the C++ implementation) so that
the two can check each other. Uses the python3 `cryptography` package (Debian: python3-cryptography).

  independent_container.py decrypt --key HEX32 --key-id HEX16 --binding TEXT --input P --output P
  independent_container.py encrypt --key HEX32 --key-id HEX16 --binding TEXT --input P --output P

Exit status 0 on success; 1 with one line "error: <reason>" on standard error otherwise.
"""
import argparse
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QFMENC01"
HEADER = 176
CHUNK = 1048576
TAG = 16
WRAP_DOMAIN = b"quillfence/media/dek-wrap/v1\x00"
CHUNK_DOMAIN = b"quillfence/media/chunk/v1\x00"
MAX_PLAINTEXT = 21474836480


class ContainerError(Exception):
    pass


def chunk_aad(header, index, length):
    return CHUNK_DOMAIN + header + struct.pack(">II", index, length)


def decrypt(data, master_key, key_id, binding):
    if len(data) < HEADER:
        raise ContainerError("short header")
    header = data[:HEADER]
    magic, version, header_length, chunk_size, length, count = struct.unpack(">8sHHIQI", header[:28])
    if magic != MAGIC:
        raise ContainerError("magic")
    if version != 1:
        raise ContainerError("version")
    if header_length != HEADER or chunk_size != CHUNK:
        raise ContainerError("layout")
    if not 1 <= length <= MAX_PLAINTEXT or count != (length + CHUNK - 1) // CHUNK:
        raise ContainerError("length")
    if header[28:44] != key_id:
        raise ContainerError("key id")
    if header[76:108] != hashlib.sha256(binding).digest():
        raise ContainerError("binding")
    if len(data) != HEADER + length + TAG * count:
        raise ContainerError("file length")
    wrap_nonce, prefix = header[108:120], header[120:128]
    data_key = AESGCM(master_key).decrypt(wrap_nonce, header[128:176], WRAP_DOMAIN + header[:128])
    cipher = AESGCM(data_key)
    out = bytearray()
    offset = HEADER
    for index in range(count):
        n = min(CHUNK, length - index * CHUNK)
        stored = data[offset:offset + n + TAG]
        out += cipher.decrypt(prefix + struct.pack(">I", index), stored, chunk_aad(header, index, n))
        offset += n + TAG
    if hashlib.sha256(out).digest() != header[44:76]:
        raise ContainerError("plaintext digest")
    return bytes(out)


def encrypt(plaintext, master_key, key_id, binding):
    length = len(plaintext)
    if not 1 <= length <= MAX_PLAINTEXT:
        raise ContainerError("length")
    count = (length + CHUNK - 1) // CHUNK
    data_key, wrap_nonce, prefix = os.urandom(32), os.urandom(12), os.urandom(8)
    first = (MAGIC + struct.pack(">HHIQI", 1, HEADER, CHUNK, length, count) + key_id +
             hashlib.sha256(plaintext).digest() + hashlib.sha256(binding).digest() + wrap_nonce + prefix)
    assert len(first) == 128
    wrapped = AESGCM(master_key).encrypt(wrap_nonce, data_key, WRAP_DOMAIN + first)
    header = first + wrapped
    cipher = AESGCM(data_key)
    body = bytearray(header)
    for index in range(count):
        piece = plaintext[index * CHUNK:(index + 1) * CHUNK]
        body += cipher.encrypt(prefix + struct.pack(">I", index), piece, chunk_aad(header, index, len(piece)))
    return bytes(body)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["decrypt", "encrypt"])
    parser.add_argument("--key", required=True)
    parser.add_argument("--key-id", required=True)
    parser.add_argument("--binding", required=True)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    key, key_id = bytes.fromhex(args.key), bytes.fromhex(args.key_id)
    if len(key) != 32 or len(key_id) != 16:
        print("error: key sizes", file=sys.stderr)
        return 1
    with open(args.input, "rb") as source:
        data = source.read()
    try:
        operation = decrypt if args.mode == "decrypt" else encrypt
        result = operation(data, key, key_id, args.binding.encode("utf-8"))
    except Exception as error:  # an authentication failure of AESGCM included
        print("error: %s" % (type(error).__name__ if not str(error) else error), file=sys.stderr)
        return 1
    descriptor = os.open(args.output, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as sink:
        sink.write(result)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
