"""Valid signed audit logs of any size, written fast for the benchmarks: each entry's chain layout
(docs/evidence-log.md) is built in Python, hashed with hashlib and signed with libsodium, and the
JSON is written from a template instead of json.dumps. Signing, the slow part, runs on every core.

build_log(path, entries) writes the log and beside it, in path + ".layouts", each entry's layout,
digest and signature for the raw reference checks; prefix_log copies its first entries to a smaller
log, which is valid too (the chain starts at the first entry)."""

import ctypes
import hashlib
import json
import multiprocessing
import os
import struct

import vorl_daveda as hg

from reference import libsodium


def u64(value):
    return struct.pack("<Q", value)


def sized(data):
    return u64(len(data)) + data


def chain_input(entry):
    """The layout for entries of the shape build_log writes: kind Write, approved, status OK."""
    p, a = entry["proof"], entry["action"]
    action = struct.pack("<I", 1) + sized(a["target"].encode()) + b"\0\0"
    return (u64(entry["index"]) + u64(entry["timestamp"]) + sized(action) + bytes(p["nonce"]) + u64(p["timestamp"])
            + u64(p["ttl"]) + bytes(p["action_hash"]) + struct.pack("<I", 1) + sized(p["capsule_hash"].encode())
            + struct.pack("<I", 0) + sized(bytes(p["signature"])) + struct.pack("<I", 0)
            + b"\1" + bytes(entry["signer"]) + bytes(entry["prev_hash"]))


def target(i):
    return f"/srv/data/file-{i}.txt"


def entry_head(i):
    """The part of entry i's layout before the proof: index, timestamp and action."""
    action = struct.pack("<I", 1) + sized(target(i).encode()) + b"\0\0"
    return u64(i) + u64(1_700_000_000 + i) + sized(action)


ENTRY = ('{"index":%d,"timestamp":%d,"action":{"action_type":"Write","target":"%s","payload":null,"metadata":null},'
         '"proof":%s,"decision":"Approved","prev_hash":[%s],"signer":[%s],"current_hash":[%s],"signature":[%s]}\n')


def _numbers(data):
    return ",".join(map(str, data))


def _sign_chunk(arguments):
    secret, digests = arguments
    sodium = libsodium()
    out = bytearray()
    signature = ctypes.create_string_buffer(64)
    for k in range(0, len(digests), 32):
        sodium.crypto_sign_detached(signature, None, digests[k:k + 32], ctypes.c_ulonglong(32), secret)
        out += signature.raw
    return bytes(out)


def build_log(path, entries):
    """Writes a valid log of entries entries signed with a new key, and its layouts file; returns
    the signer's public key."""
    sodium = libsodium()
    public, secret = ctypes.create_string_buffer(32), ctypes.create_string_buffer(64)
    sodium.crypto_sign_keypair(public, secret)
    signer = public.raw
    genome = hg.SealedDaveda(["Do no harm"])
    genome.seal()
    proof = json.loads(genome.verify_action(hg.Action.write_file("/srv/data/file.txt", b"")).to_json())
    first = {"index": 0, "timestamp": 1_700_000_000, "action": {"target": target(0)}, "proof": proof,
             "signer": list(signer), "prev_hash": [0] * 32}
    layout = chain_input(first)
    middle = layout[len(entry_head(0)):-32]  # the proof and the signer: the same in every entry

    layouts, digests = [], bytearray()
    previous = bytes(32)
    for i in range(entries):
        layout = entry_head(i) + middle + previous
        previous = hashlib.sha256(layout).digest()
        layouts.append(layout)
        digests += previous

    chunk = 32 * 20_000
    pieces = [(secret.raw, bytes(digests[k:k + chunk])) for k in range(0, len(digests), chunk)]
    with multiprocessing.get_context("fork").Pool(os.cpu_count() or 1) as pool:
        signatures = b"".join(pool.map(_sign_chunk, pieces))

    proof_text = json.dumps(proof, separators=(",", ":"))
    signer_text = _numbers(signer)
    previous_text = _numbers(bytes(32))
    with open(path, "w") as out, open(path + ".layouts", "wb") as side:
        out.write("[\n")
        for i, layout in enumerate(layouts):
            digest = digests[32 * i:32 * i + 32]
            signature = signatures[64 * i:64 * i + 64]
            digest_text = _numbers(digest)
            out.write(("," if i else "") + ENTRY % (i, 1_700_000_000 + i, target(i), proof_text, previous_text,
                                                    signer_text, digest_text, _numbers(signature)))
            previous_text = digest_text
            side.write(struct.pack("<I", len(layout)) + layout + digest + signature)
        out.write("]\n")
    return signer


def prefix_log(source, path, entries):
    """Copies the first entries of the log at source (and of its layouts file) to path."""
    with open(source, "rb") as inp, open(path, "wb") as out:
        out.write(inp.readline())
        for _ in range(entries):
            out.write(inp.readline())
        out.write(b"]\n")
    with open(source + ".layouts", "rb") as inp, open(path + ".layouts", "wb") as out:
        for _ in range(entries):
            size = inp.read(4)
            out.write(size + inp.read(struct.unpack("<I", size)[0] + 96))


def read_layouts(path, start=0, stop=None):
    """The (layout, digest, signature) of the entries start..stop of the log at path."""
    found = []
    with open(path + ".layouts", "rb") as side:
        data = side.read()
    at, index = 0, 0
    while at < len(data) and (stop is None or index < stop):
        size = struct.unpack_from("<I", data, at)[0]
        if index >= start:
            body = data[at + 4:at + 4 + size + 96]
            found.append((body[:size], body[size:size + 32], body[size + 32:]))
        at += 4 + size + 96
        index += 1
    return found
