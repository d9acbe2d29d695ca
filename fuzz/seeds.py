#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora from the canonical scenarios: each fuzzer gets inputs that
its harness turns back into the records, ACPI answers, resource lists and I/O controls the
scenario files use, plus every firmware record the simulated firmware sends there.

usage: seeds.py SCENARIO-DIR OUT-DIR   (writes OUT-DIR/records, acpi, resources, ioctl)
"""
import os
import re
import subprocess
import sys


def num(word):
    return int(word, 0)


def records_seeds(lines, pdcsim_events):
    """records: variant byte, then (op, arg, ...) pairs; op 0 is a record, 1 an alert."""
    seeds = []
    for variant in (0, 1):
        for rec in pdcsim_events:
            header, data = rec
            seeds.append(bytes([variant, 0, header[0], header[1], header[2], header[3], len(data) % 40] + data))
    out = bytearray([0])
    for line in lines:
        w = line.split()
        if w[0] == "record":
            b = [num(x) & 0xFF for x in w[1:]]
            out += bytes([0, b[0], b[1], b[2], b[3], len(b) - 4] + b[4:])
        elif w[0] == "alert":
            out += bytes([1, num(w[1]) & 0xFF])
        elif w[0] == "detach":
            out += bytes([3, num(w[1]) & 1])
        elif w[0] == "wait":
            out += bytes([4, num(w[1]) % 50])
        elif w[0] == "attach":
            kinds = ["pd-source", "typec-source", "pd-sink", "typec-sink", "drp", "swap-reject",
                     "swap-ignore", "many-pdos", "long-record", "bad-status"]
            if w[2] in kinds:
                out += bytes([2, (num(w[1]) & 1) | kinds.index(w[2]) << 1])
    if len(out) > 1:
        seeds.append(bytes(out))
    return seeds


def firmware_records(scenario_dir, pdcsim):
    """Every record the simulated firmware presents in the scenarios (from the JSON timeline)."""
    found = []
    if not pdcsim or not os.path.exists(pdcsim):
        return found
    for name in sorted(os.listdir(scenario_dir)):
        if not name.endswith(".txt"):
            continue
        run = subprocess.run([pdcsim, "run", os.path.join(scenario_dir, name), "--json"],
                             capture_output=True, text=True)
        for line in run.stdout.splitlines():
            m = re.search(r'"type":"fw","event":"record","header":"([0-9a-f]{8})","data":"([0-9a-f]*)"', line)
            if m:
                header = list(bytes.fromhex(m.group(1)))
                data = list(bytes.fromhex(m.group(2)))
                if len(header) == 4 and (header, data) not in found:
                    found.append((header, data))
    return found


def acpi_seeds(lines):
    seeds = []
    for line in lines:
        w = line.split()
        if w[:2] == ["acpi", "raw-answer"]:
            raw = bytes.fromhex(w[2])
            seeds.append(bytes([0x80, len(raw) % 160]) + raw)
    children = bytearray([1])
    for line in lines:
        w = line.split()
        if w[:2] != ["acpi", "child"]:
            continue
        opts = dict(x.split("=", 1) if "=" in x else (x, "") for x in w[3:])
        shape = 0
        tail = bytearray()
        if "pld-length" in opts:
            shape |= 0x02
            tail.append(num(opts["pld-length"]) % 64)
        if "pld-signature" in opts:
            shape |= 0x04
            tail += num(opts["pld-signature"]).to_bytes(4, "little")
        if "pld-count" in opts:
            shape |= 0x08
            tail.append(num(opts["pld-count"]))
        if "pld-type" in opts:
            shape |= 0x10
            tail.append(num(opts["pld-type"]))
        if "name-length" in opts:
            shape |= 0x20
            tail.append(79)
        if "no-pld" in opts:
            shape |= 0x40
        children += bytes([shape, num(opts.get("flags", "1")), num(opts.get("token", "1")),
                           num(opts.get("position", "0"))]) + tail
    seeds.append(bytes(children))
    return seeds


def resources_seeds(lines):
    seeds = []
    kinds = {"i2c": 0, "spi": 1, "uart": 2, "gpio": 3, "interrupt": 5}
    for line in lines:
        w = line.split()
        if w[0] != "resources" or w[1] in ("default", "none"):
            continue
        out = bytearray()
        for item in w[1:]:
            base, _, repeat = item.partition("*")
            name = base.split(":")[0]
            if name == "connection":
                parts = base.split(":")
                out += bytes([4, num(parts[1]), num(parts[2])])
                continue
            kind = kinds.get(name, 0)
            if repeat:
                out += bytes([kind | 0x80, num(repeat) - 1])
            else:
                out.append(kind)
        seeds.append(bytes(out))
    return seeds


def ioctl_seeds(lines):
    codes = [0xA0002808, 0xA000280C, 0xA0002818]
    out = bytearray()
    seeds = []
    for line in lines:
        w = line.split()
        if w[0] != "ioctl":
            continue
        user = 0x40 if w[1] == "as-user" else 0
        if user:
            w = w[:1] + w[2:]
        if w[1] == "raw":
            code = num(w[2])
            data = b"" if w[3] == "-" else bytes.fromhex(w[3])
            length = num(w[4])
            one = bytes([0x20 | user]) + code.to_bytes(4, "little") + bytes([len(data) % 300]) + data + \
                length.to_bytes(2, "little")
        elif w[1] == "read":
            length = num(w[4])
            data = bytes([0, num(w[2]), num(w[3]) & 0xFF, length & 0xFF, length >> 8 & 0xFF])
            one = bytes([1 | user, len(data)]) + data + (length + 4).to_bytes(2, "little")
        elif w[1] == "status":
            one = bytes([2 | user, 1, num(w[2]) & 0xFF]) + (6).to_bytes(2, "little")
        else:
            continue
        seeds.append(one)
        out += one
    seeds.append(bytes(out))
    return seeds


def main():
    scenario_dir, out_dir = sys.argv[1], sys.argv[2]
    pdcsim = sys.argv[3] if len(sys.argv) > 3 else None
    lines = []
    for name in sorted(os.listdir(scenario_dir)):
        if name.endswith(".txt"):
            with open(os.path.join(scenario_dir, name)) as f:
                for line in f:
                    line = line.split("#", 1)[0].strip()
                    if line:
                        lines.append(line)
    sets = {
        "records": records_seeds(lines, firmware_records(scenario_dir, pdcsim)),
        "acpi": acpi_seeds(lines),
        "resources": resources_seeds(lines),
        "ioctl": ioctl_seeds(lines),
    }
    for name, seeds in sets.items():
        path = os.path.join(out_dir, name)
        os.makedirs(path, exist_ok=True)
        for i, seed in enumerate(seeds):
            with open(os.path.join(path, "seed-%03d" % i), "wb") as f:
                f.write(seed)
        print("%s: %d seeds" % (name, len(seeds)))


main()
