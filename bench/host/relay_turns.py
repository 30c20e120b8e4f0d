#!/usr/bin/env python3
"""The round trips of a conversation, from a velk-bench-relay --trace file.

    relay_turns.py TRACE DELAY_MS [--bursts CONNECTION]

A burst is what one side sent in one go: chunks of one connection in one
direction less than half the delay apart. A round trip that a side waited
for shows as a burst in one direction followed, on the same connection, by
a burst the other way. Per connection: when it was first and last used,
its bytes each way, and its bursts; --bursts lists one connection's bursts
with their times (ms since the first chunk of the trace).
"""
import argparse
import collections


def read(path):
    with open(path) as trace:
        for line in trace:
            ms, connection, direction, size = line.split()
            yield float(ms), int(connection), direction, int(size)


def bursts(chunks, delay):
    open_burst = {}
    out = []
    for ms, connection, direction, size in chunks:
        last = open_burst.get(connection)
        if last and last[2] == direction and ms - last[4] < delay / 2:
            last[3] += size
            last[4] = ms
            continue
        burst = [ms, connection, direction, size, ms]
        open_burst[connection] = burst
        out.append(burst)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace")
    parser.add_argument("delay_ms", type=float, help="the relay's --delay-ms")
    parser.add_argument("--bursts", type=int, metavar="CONNECTION")
    args = parser.parse_args()
    chunks = list(read(args.trace))
    if not chunks:
        return
    start = chunks[0][0]
    all_bursts = bursts(chunks, args.delay_ms)
    if args.bursts is not None:
        for ms, connection, direction, size, _ in all_bursts:
            if connection == args.bursts:
                print(f"{ms - start:10.1f} ms  {direction:4} {size:9} B")
        return
    per = collections.OrderedDict()
    for ms, connection, direction, size, _ in all_bursts:
        entry = per.setdefault(connection, {"first": ms, "last": ms, "up": 0, "down": 0, "bursts": 0})
        entry["last"] = ms
        entry[direction] += size
        entry["bursts"] += 1
    print("connection  first ms   last ms   bytes up  bytes down  bursts  round trips")
    for connection, e in per.items():
        print(f"{connection:10}  {e['first'] - start:8.0f}  {e['last'] - start:8.0f}  {e['up']:9}  {e['down']:10}"
              f"  {e['bursts']:6}  {e['bursts'] // 2:11}")


if __name__ == "__main__":
    main()
