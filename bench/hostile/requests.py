#!/usr/bin/env python3
"""Cost of hostile request documents to velk-server, on loopback.

  bench/hostile/requests.py SERVER_BINARY [attributes] [login] [large] [long]

attributes: server CPU per login frame full of attributes, 16 connections
from one address at a time; login: one request of 100,000 attributes after
login; large: peak memory while 16 logged-in connections send a large
request each at once (a batch mk of 64 and of 16 MiB, and a dir padded to
64 MiB); long:
time of a batch mk whose folder tree is one attribute of 4 to 16 MB.
"""
import os, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import HEADER, command, connect, cpu_seconds, frame, login, receive_frame, start, status


def attribute_frame(kind, size_bytes, **fixed):
    """A request of about size_bytes on the wire, as many attributes as fit;
    the last repeats the first, so that a parse fails only at the end (no
    password is checked, no login delay follows)."""
    base = command(kind, **fixed)
    attrs = []
    used = len(base) * 2 + 16
    i = 0
    while used < size_bytes - 64:
        piece = ' a%d="x"' % i
        attrs.append(piece)
        used += len(piece) * 2
        i += 1
    attrs.append(' a0="x"')
    text = base.replace("/></request_command>", "".join(attrs) + "/></request_command>")
    return frame(text), i + 1


def attributes_before_login(binary, folder, size, connections=16, seconds=10):
    server, port = start(binary, folder)
    data, count = attribute_frame(-1, size, user="alice", pwd="wrong")
    frames = [0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def attack():
        while time.monotonic() < end:
            # Every attempt counts, also one the server cuts short.
            with lock:
                frames[0] += 1
            try:
                sock = connect(port, "127.0.0.2", timeout=30)
                try:
                    sock.sendall(data + frame(command(17)))
                    receive_frame(sock)
                finally:
                    sock.close()
            except OSError:
                pass

    cpu = cpu_seconds(server.pid)
    begin = time.monotonic()
    threads = [threading.Thread(target=attack) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    wall = time.monotonic() - begin
    used = cpu_seconds(server.pid) - cpu
    server.terminate()
    server.wait()
    return count, used / max(frames[0], 1) * 1000, used / wall, frames[0] / wall


def attributes_after_login(binary, folder, count=100000):
    server, port = start(binary, folder)
    sock = connect(port, timeout=600)
    sock.sendall(login("alice", "secret"))
    attrs = "".join(' a%d="x"' % i for i in range(count))
    text = command(17).replace("/></request_command>", attrs + "/></request_command>")
    cpu = cpu_seconds(server.pid)
    begin = time.monotonic()
    sock.sendall(frame(text))
    answer = receive_frame(sock) or "<closed>"
    wall = time.monotonic() - begin
    used = cpu_seconds(server.pid) - cpu
    sock.close()
    server.terminate()
    server.wait()
    return wall, used, answer[:90]


def tree_text(size_chars, top):
    """A folder tree escaped as an attribute value, about size_chars long."""
    head = '&lt;FolderArgument name=&quot;%s&quot;&gt;' % top
    tail = '&lt;/FolderArgument&gt;'
    parts, used, i = [head], len(head) + len(tail), 0
    name = "n" * 200
    while used < size_chars:
        piece = '&lt;Folder name=&quot;%s%d&quot;/&gt;' % (name, i)
        parts.append(piece)
        used += len(piece)
        i += 1
    parts.append(tail)
    return "".join(parts)


def large_requests(binary, folder, kind, connections=16, size=64 << 20, extra=()):
    server, port = start(binary, folder, extra)
    socks = []
    for _ in range(connections):
        sock = connect(port, timeout=300)
        sock.sendall(login("alice", "secret") + frame(command(17)))
        receive_frame(sock)
        socks.append(sock)
    before = status(server.pid, "VmRSS")
    chars = size // 2 - 200
    if kind == "mk":
        text = command(4, source_path="D:\\big", batch="1", path=tree_text(chars, "D:\\big"))
    else:
        text = command(2, source_path="D:\\" + "p" * chars)
    data = frame(text)
    answers = [None] * connections

    def send(index):
        try:
            socks[index].sendall(data)
            answers[index] = receive_frame(socks[index])
        except OSError:
            answers[index] = None

    begin = time.monotonic()
    threads = [threading.Thread(target=send, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    wall = time.monotonic() - begin
    peak = status(server.pid, "VmHWM")
    for sock in socks:
        sock.close()
    server.terminate()
    server.wait()
    kinds = sorted(set((a or "<closed>")[:70] for a in answers))
    return before, peak, wall, kinds


def long_attribute(binary, folder):
    server, port = start(binary, folder)
    sock = connect(port, timeout=600)
    sock.sendall(login("alice", "secret"))
    rows = []
    for megabytes in (4, 8, 12, 16):
        top = "D:\\long%d" % megabytes
        text = command(4, source_path=top, batch="1", path=tree_text(megabytes << 20, top))
        cpu = cpu_seconds(server.pid)
        begin = time.monotonic()
        sock.sendall(frame(text))
        answer = receive_frame(sock) or "<closed>"
        rows.append((megabytes, time.monotonic() - begin, cpu_seconds(server.pid) - cpu,
                     answer[:80]))
    sock.close()
    server.terminate()
    server.wait()
    return rows


def main():
    binary = sys.argv[1]
    parts = sys.argv[2:] or ["attributes", "login", "large", "long"]
    with tempfile.TemporaryDirectory() as scratch:
        def fresh(name):
            path = os.path.join(scratch, name)
            os.makedirs(path)
            return path
        if "attributes" in parts:
            for size in (64 << 10, 16 << 10):
                count, ms, cores, rate = attributes_before_login(binary, fresh("a%d" % size), size)
                print("attributes: %d KiB login frames of %d attributes from 16 connections: "
                      "%.0f frames/s, %.3f ms of server CPU each, %.2f cores"
                      % (size >> 10, count, rate, ms, cores))
        if "login" in parts:
            wall, cpu, answer = attributes_after_login(binary, fresh("l"))
            print("login: one request of 100,000 attributes after login: %.2f s, server CPU "
                  "%.2f s, answer %s" % (wall, cpu, answer))
        if "large" in parts:
            # 64 MiB: beyond what libxml2 takes in one attribute, so the
            # parse fails; 16 MiB: a tree of 33,000 folders that is made.
            for kind, size in (("mk", 64 << 20), ("dir", 64 << 20), ("mk", 16 << 20)):
                before, peak, wall, answers = large_requests(
                    binary, fresh("g%s%d" % (kind, size)), kind, size=size)
                print("large: 16 x %d MiB %s requests at once: RSS %d kB before, peak %d kB, "
                      "%.1f s; answers %s" % (size >> 20, kind, before, peak, wall, answers))
        if "long" in parts:
            for mb, wall, cpu, answer in long_attribute(binary, fresh("t")):
                print("long: batch mk, tree of %d M characters: %.2f s, server CPU %.2f s, "
                      "answer %s" % (mb, wall, cpu, answer))


if __name__ == "__main__":
    main()
