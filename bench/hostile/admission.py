#!/usr/bin/env python3
"""Admission figures of velk-server under crowds, on loopback.

  bench/hostile/admission.py SERVER_BINARY [crowd] [flood] [metrics] [grant]

Each part starts the server with its defaults (see measure.py) and reports:
  crowd    whether a client on 127.0.0.1 is served (10 tries) while 4 or 64
           addresses (127.0.0.2 ...) hold 16 connections each that never log
           in, or log in as one user, reopened as soon as they close
           (ADMISSION_CROWD_ARGS: more options for that server);
  flood    server CPU per connection while one address opens connections as
           fast as it can: under a login delay (wrong passwords), and silent;
  metrics  how long a scrape takes while 500 idle and 8 trickling
           connections come from 127.0.0.2;
  grant    how long a download's data connection waits while 8 or 20 silent
           connections from the client's host sit at its data port.
"""
import os, resource, select, socket, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import (command, connect, cpu_seconds, frame, login, receive_frame,
                     served_in, start)

PER_ADDRESS = 16


def raise_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def quick_connect(port, source):
    """A connection whose handshake is not waited for."""
    sock = socket.socket()
    sock.setblocking(False)
    sock.bind((source, 0))
    try:
        sock.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        sock.close()
        return None
    return sock


def hold(port, source, first, stop, reopened):
    """PER_ADDRESS connections from source, each reopened once closed."""
    socks = [None] * PER_ADDRESS
    while not stop.is_set():
        for i, sock in enumerate(socks):
            if sock is None:
                sock = quick_connect(port, source)
                if sock is not None and first:
                    writable = select.poll()
                    writable.register(sock.fileno(), select.POLLOUT)
                    writable.poll(1000)
                    try:
                        sock.send(first)
                    except OSError:
                        pass
                socks[i] = sock
        # poll, not select: descriptors beyond 1024.
        watch = select.poll()
        live = {s.fileno(): s for s in socks if s is not None}
        for fd in live:
            watch.register(fd, select.POLLIN)
        for fd, _ in watch.poll(50):
            sock = live[fd]
            try:
                if sock.recv(512):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            sock.close()
            socks[socks.index(sock)] = None
            reopened[0] += 1
    for sock in socks:
        if sock is not None:
            sock.close()


def crowd(binary, folder, addresses, logged_in):
    # ADMISSION_CROWD_ARGS: options for this part's server, e.g. the old
    # default "--max-connections 64".
    server, port = start(binary, folder, os.environ.get("ADMISSION_CROWD_ARGS", "").split())
    if logged_in:
        subprocess.run([binary, "adduser", "--users", os.path.join(folder, "users"), "mallory"],
                       input=b"mallory\n", check=True, stderr=subprocess.DEVNULL)
    first = login("mallory", "mallory") if logged_in else b""
    stop = threading.Event()
    reopened = [0]
    threads = [threading.Thread(target=hold, args=(port, "127.0.0.%d" % (2 + a), first, stop,
                                                   reopened))
               for a in range(addresses)]
    for t in threads:
        t.start()
    time.sleep(3)
    tries = []
    for _ in range(10):
        tries.append(served_in(port))
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join(30)
    server.terminate()
    server.wait()
    return tries, reopened[0]


def flood(binary, folder, penalized, seconds=10, parallel=4):
    server, port = start(binary, folder)
    source = "127.0.0.2"
    if penalized:
        # Wrong guesses until the address is delayed.
        for i in range(40):
            try:
                sock = connect(port, source, timeout=30)
                sock.sendall(login("nobody%d" % i, "guess") + frame(command(17)))
                receive_frame(sock)
                sock.close()
            except OSError:
                pass
    payload = login("alice", "wrong") + frame(command(17)) if penalized else b""
    count = [0]
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def open_and_close():
        n = 0
        while time.monotonic() < end:
            try:
                sock = connect(port, source, timeout=5)
                if payload:
                    sock.sendall(payload)
                sock.close()
                n += 1
            except OSError:
                pass
        with lock:
            count[0] += n

    cpu = cpu_seconds(server.pid)
    threads = [threading.Thread(target=open_and_close) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + 60)
    # The sessions still running finish on the server's CPU too.
    time.sleep(2)
    used = cpu_seconds(server.pid) - cpu
    honest = served_in(port)
    server.terminate()
    server.wait()
    return count[0], used, honest


def metrics_scrape(binary, folder):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    mport = probe.getsockname()[1]
    probe.close()
    server, port = start(binary, folder, ["--metrics", "127.0.0.1:%d" % mport])
    time.sleep(0.5)
    idle = [quick_connect(mport, "127.0.0.2") for _ in range(500)]
    stop = threading.Event()

    def trickle():
        socks = [quick_connect(mport, "127.0.0.2") for _ in range(8)]
        while not stop.is_set():
            for i, sock in enumerate(socks):
                try:
                    sock.send(b"G")
                except (OSError, AttributeError):
                    if sock is not None:
                        sock.close()
                    socks[i] = quick_connect(mport, "127.0.0.2")
            stop.wait(1)
        for sock in socks:
            if sock is not None:
                sock.close()

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(0.5)
    times = []
    for _ in range(3):
        begin = time.monotonic()
        result = subprocess.run(["curl", "-sS", "--max-time", "30", "-o", "/dev/null", "-w",
                                 "%{http_code}", "http://127.0.0.1:%d/metrics" % mport],
                                capture_output=True, text=True)
        times.append((time.monotonic() - begin, result.stdout.strip() == "200"))
    stop.set()
    t.join(10)
    for sock in idle:
        if sock is not None:
            sock.close()
    server.terminate()
    server.wait()
    return times


def grant_wait(binary, folder, silent):
    server, port = start(binary, folder)
    with open(os.path.join(folder, "disk", "g.txt"), "wb") as f:
        f.write(b"grant")
    sock = connect(port)
    sock.sendall(login("alice", "secret") + frame(command(8, source_path="D:\\g.txt",
                                                           FileServer="127.0.0.1")))
    answer = receive_frame(sock)
    data_port = int(answer) if answer and answer.isdigit() else 0
    quiet = [quick_connect(data_port, "127.0.0.1") for _ in range(silent)]
    begin = time.monotonic()
    ok = False
    try:
        data = connect(data_port, timeout=90)
        data.sendall(frame("VELK-DATA/1.0 ok"))
        ok = receive_frame(data) == "OK"
        data.close()
    except OSError:
        pass
    waited = time.monotonic() - begin
    for q in quiet:
        if q is not None:
            q.close()
    sock.close()
    server.terminate()
    server.wait()
    return waited, ok


def main():
    binary = sys.argv[1]
    parts = sys.argv[2:] or ["crowd", "flood", "metrics", "grant"]
    raise_descriptors()
    with tempfile.TemporaryDirectory() as scratch:
        def fresh(name):
            return tempfile.mkdtemp(prefix=name + "-", dir=scratch)
        if "crowd" in parts:
            for addresses, logged_in in ((4, False), (64, False), (4, True)):
                tries, reopened = crowd(binary, fresh("c%d%d" % (addresses, logged_in)),
                                        addresses, logged_in)
                served = sum(1 for _, ok in tries if ok)
                print("crowd: %d addresses x %d connections %s (%d reopened): %d of 10 honest "
                      "tries served, slowest %.3f s"
                      % (addresses, PER_ADDRESS, "logged in as one user" if logged_in
                         else "never logging in", reopened, served,
                         max(s for s, ok in tries)))
        if "flood" in parts:
            for penalized in (True, False):
                count, used, honest = flood(binary, fresh("f%d" % penalized), penalized)
                print("flood: %d connections from one address %s in 10 s: server CPU %.2f s, "
                      "%.1f us per connection; a client on 127.0.0.1 then: %.3f s %s"
                      % (count, "under a login delay" if penalized else "that send nothing",
                         used, 1e6 * used / max(count, 1), honest[0],
                         "served" if honest[1] else "refused"))
        if "metrics" in parts:
            times = metrics_scrape(binary, fresh("m"))
            print("metrics: 500 idle + 8 trickling from 127.0.0.2; scrapes: "
                  + ", ".join("%.3f s%s" % (s, "" if ok else " (failed)") for s, ok in times))
        if "grant" in parts:
            for silent in (8, 20):
                waited, ok = grant_wait(binary, fresh("g%d" % silent), silent)
                print("grant: %d silent connections at the data port from the client's host: "
                      "the data connection greeted in %.3f s %s"
                      % (silent, waited, "" if ok else "(failed)"))


if __name__ == "__main__":
    main()
