#!/usr/bin/env python3
"""Load figures of velk-server under hostile clients, on loopback.

  bench/hostile/measure.py SERVER_BINARY

Starts the server on 127.0.0.1 with a fresh disk and a users file of the
default PBKDF2 cost, then measures: server memory while unauthenticated
connections send 64 MiB requests; the time a normal client on 127.0.0.1
needs to be served while 2,000 idle and 64 trickling connections come from
127.0.0.2; wrong-password guesses per second from one address and the
server's CPU meanwhile; checked guesses per second at one user from 250
addresses (127.0.0.2 ... 127.0.0.251), and a flood of made-up names from as
many, with the time a real login needs meanwhile; batch mk of 10k to 80k
sibling folders.
"""
import os, resource, socket, subprocess, sys, tempfile, threading, time

HEADER = 255


def frame(text):
    payload = text.encode("utf-16-le") + b"\0\0"
    return str(len(payload)).encode().ljust(HEADER, b"\0") + payload


def command(kind, **attributes):
    pairs = "".join(' %s="%s"' % (k, v) for k, v in attributes.items())
    return '<?xml version="1.0"?><request_command><command cmdType="%d"%s/></request_command>' % (kind, pairs)


def login(user, password):
    return frame(command(-1, user=user, pwd=password))


def receive_frame(sock):
    data = b""
    while len(data) < HEADER:
        chunk = sock.recv(HEADER - len(data))
        if not chunk:
            return None
        data += chunk
    length = int(data.split(b"\0")[0] or b"0")
    payload = b""
    while len(payload) < length:
        chunk = sock.recv(min(1 << 20, length - len(payload)))
        if not chunk:
            return None
        payload += chunk
    return payload.decode("utf-16-le", "replace").rstrip("\0")


def connect(port, source="127.0.0.1", timeout=30):
    sock = socket.socket()
    sock.settimeout(timeout)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(binary, folder, extra=()):
    users = os.path.join(folder, "users")
    subprocess.run([binary, "adduser", "--users", users, "alice"], input=b"secret\n",
                   check=True, stderr=subprocess.DEVNULL)
    disk = os.path.join(folder, "disk")
    os.makedirs(disk, exist_ok=True)
    server = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--disk", "D=" + disk,
                               "--users", users, "--log-level", "error", *extra],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    port = int(server.stdout.readline().split(b":")[-1])
    return server, port


def served_in(port):
    begin = time.monotonic()
    try:
        sock = connect(port, timeout=60)
        sock.sendall(login("alice", "secret") + frame(command(17)))
        ok = receive_frame(sock)
        sock.close()
    except OSError:
        ok = None
    return time.monotonic() - begin, ok is not None and not ok.startswith("ERROR")


def memory_before_login(binary, folder, connections):
    server, port = start(binary, folder)
    before = status(server.pid, "VmRSS")
    big = b"a" * (1 << 20)
    header = str(64 << 20).encode().ljust(HEADER, b"\0")
    socks = []

    def flood(sock):
        try:
            sock.sendall(frame(command(17)) + header)
            for _ in range(64):
                sock.sendall(big)
        except OSError:
            pass

    threads = []
    for _ in range(connections):
        sock = connect(port)
        socks.append(sock)
        threads.append(threading.Thread(target=flood, args=(sock,)))
        threads[-1].start()
    for t in threads:
        t.join(120)
    time.sleep(1)
    peak = status(server.pid, "VmHWM")
    after = status(server.pid, "VmRSS")
    for sock in socks:
        sock.close()
    server.terminate()
    server.wait()
    return before, peak, after


def crowded(binary, folder):
    server, port = start(binary, folder)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    idle, refused = [], 0
    for _ in range(2000):
        try:
            idle.append(connect(port, "127.0.0.2", timeout=5))
        except OSError:
            refused += 1
    stop = threading.Event()
    trickling = []
    for _ in range(64):
        try:
            trickling.append(connect(port, "127.0.0.2", timeout=5))
        except OSError:
            pass

    def trickle():
        text = login("alice", "secret")
        for byte in text:
            if stop.is_set():
                return
            for sock in trickling:
                try:
                    sock.send(bytes([byte]))
                except OSError:
                    pass
            time.sleep(1)

    threading.Thread(target=trickle, daemon=True).start()
    time.sleep(0.5)
    times = []
    for _ in range(10):
        seconds, ok = served_in(port)
        times.append((seconds, ok))
        time.sleep(0.5)
    stop.set()
    rss = status(server.pid, "VmRSS")
    for sock in idle + trickling:
        sock.close()
    server.terminate()
    server.wait()
    return times, rss


def guesses(binary, folder, seconds=10, parallel=16):
    server, port = start(binary, folder)
    count = [0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def guess():
        while time.monotonic() < end:
            try:
                sock = connect(port, timeout=seconds + 30)
                sock.sendall(login("alice", "wrong") + frame(command(17)))
                answer = receive_frame(sock)
                sock.close()
            except OSError:
                continue
            # Refused unchecked (the queue of attempts is past the ceiling)
            # is no guess: the password was not looked at.
            if answer is not None and "too many failed logins" not in answer \
                    and time.monotonic() < end:
                with lock:
                    count[0] += 1

    cpu = cpu_seconds(server.pid)
    threads = [threading.Thread(target=guess) for _ in range(parallel)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    used = cpu_seconds(server.pid) - cpu
    other, ok = served_in_from(port, "127.0.0.2")
    for t in threads:
        t.join(120)
    server.terminate()
    server.wait()
    return count[0] / seconds, used / seconds, other, ok


def served_in_from(port, source, user="alice", password="secret"):
    begin = time.monotonic()
    sock = connect(port, source, timeout=60)
    sock.sendall(login(user, password) + frame(command(17)))
    ok = receive_frame(sock)
    sock.close()
    return time.monotonic() - begin, ok is not None and not ok.startswith("ERROR")


def spread(binary, folder, seconds=20, addresses=250, made_up=False):
    """One thread per address, each guessing in a loop. Returns checked
    guesses/s, server cores, and (seconds, served) of a login of alice from
    127.0.0.1, where she logged in before, and of bob's first login (a full
    hash) from 127.0.0.252, both made half-way through. Room for every
    address at once, so that what is measured is the login budget, not the
    connection limits."""
    subprocess.run([binary, "adduser", "--users", os.path.join(folder, "users"), "bob"],
                   input=b"bob-secret\n", check=True, stderr=subprocess.DEVNULL)
    server, port = start(binary, folder, ["--max-connections", "512"])
    served_in_from(port, "127.0.0.1")
    count = [0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def guess(index):
        source = "127.0.0.%d" % (2 + index)
        n = 0
        while time.monotonic() < end:
            n += 1
            user = "ghost%d-%d" % (index, n) if made_up else "alice"
            try:
                sock = connect(port, source, timeout=seconds + 30)
                sock.sendall(login(user, "wrong") + frame(command(17)))
                answer = receive_frame(sock)
                sock.close()
            except OSError:
                time.sleep(0.05)
                continue
            if answer is None:
                time.sleep(0.05)
            elif "too many failed logins" not in answer and time.monotonic() < end:
                with lock:
                    count[0] += 1

    cpu = cpu_seconds(server.pid)
    threads = [threading.Thread(target=guess, args=(i,)) for i in range(addresses)]
    for t in threads:
        t.start()
    time.sleep(seconds / 2)
    known = served_in_from(port, "127.0.0.1")
    first = served_in_from(port, "127.0.0.252", "bob", "bob-secret")
    time.sleep(max(0.0, end - time.monotonic()))
    used = cpu_seconds(server.pid) - cpu
    for t in threads:
        t.join(120)
    server.terminate()
    server.wait()
    return count[0] / seconds, used / seconds, known, first


def batch_mk(binary, folder):
    server, port = start(binary, folder)
    sock = connect(port, timeout=600)
    sock.sendall(login("alice", "secret"))
    rows = []
    for n in (10000, 20000, 40000, 80000, 100001):
        tree = '&lt;FolderArgument name="D:\\t%d"&gt;' % n + "".join(
            '&lt;Folder name="f%d"/&gt;' % i for i in range(n)) + "&lt;/FolderArgument&gt;"
        tree = tree.replace('"', "&quot;")
        cpu = cpu_seconds(server.pid)
        begin = time.monotonic()
        sock.sendall(frame(command(4, source_path="D:\\t%d" % n, batch="1", path=tree)))
        answer = receive_frame(sock)
        rows.append((n, time.monotonic() - begin, cpu_seconds(server.pid) - cpu, answer[:60]))
    sock.close()
    server.terminate()
    server.wait()
    return rows


def main():
    binary = sys.argv[1]
    parts = sys.argv[2:] or ["memory", "crowd", "guess", "spread", "mk"]
    with tempfile.TemporaryDirectory() as scratch:
        def fresh(name):
            path = os.path.join(scratch, name)
            os.makedirs(path)
            return path
        if "memory" in parts:
            for n in (1, 3):
                before, peak, after = memory_before_login(binary, fresh("m%d" % n), n)
                print("memory: %d unauthenticated connections sending 64 MiB requests: RSS %d kB "
                      "before, peak %d kB, after %d kB" % (n, before, peak, after))
        if "crowd" in parts:
            times, rss = crowded(binary, fresh("c"))
            print("crowd: 2,000 idle + 64 trickling from 127.0.0.2; a client on 127.0.0.1: "
                  + ", ".join("%.3f s%s" % (s, "" if ok else " (refused)") for s, ok in times)
                  + "; server RSS %d kB" % rss)
        if "guess" in parts:
            rate, cores, other, ok = guesses(binary, fresh("g"))
            print("guess: %.1f checked wrong guesses/s from 127.0.0.1 (16 in parallel), server CPU %.2f "
                  "cores; a login from 127.0.0.2 meanwhile: %.3f s %s" % (rate, cores, other,
                                                                         "served" if ok else "refused"))
        if "spread" in parts:
            for made_up in (False, True):
                rate, cores, known, first = spread(binary, fresh("s%d" % made_up), made_up=made_up)
                print("spread: %s from 250 addresses: %.1f checked guesses/s, server CPU %.2f "
                      "cores; meanwhile alice from 127.0.0.1 (logged in before) %.3f s %s, "
                      "bob's first login from 127.0.0.252 %.3f s %s"
                      % ("made-up names" if made_up else "guesses at alice", rate, cores,
                         known[0], "served" if known[1] else "refused",
                         first[0], "served" if first[1] else "refused"))
        if "mk" in parts:
            for n, wall, cpu, answer in batch_mk(binary, fresh("k")):
                print("mk: %d siblings: %.2f s, server CPU %.2f s, answer %s" % (n, wall, cpu, answer))


if __name__ == "__main__":
    main()
