#!/usr/bin/env python3
"""Tunnel benchmark: throughput both ways, the middle's CPU time per GiB, small-message round
trips, request/answer exchanges and the agent's memory with many tunnels open, for ws:// and
wss://, beside a plain TCP relay (socat), two TLS relays (stunnel4 and socat with OPENSSL) and a
direct connection between the same endpoints, all in one run, with the cipher's own cost as the
floor.

    cmake --preset release && cmake --build --preset release --target zrt-agent tunnel_peer
    sudo bench/tunnel.py [--build build/release] [--mib 1024] [--rounds 20000] [--tunnels 64]
                         [--against base=OLD_AGENT] [--count] [--pin 1,3,5]

Everything runs in two network namespaces made here and removed at the end (needs root):

    home  lan1 192.168.77.2/24 ── eth0 192.168.77.10/24  lan1 (the device: tunnel_peer device)

In home run the agent, the service side (tunnel_peer service, on home's loopback, which the
agent dials) and the relays. The wss:// rows use a throwaway CA made here, trusted by the agent
through SSL_CERT_FILE alone; the "wss+store" row loads the system's trust store beside it, as a
real agent would, and shows what that adds to the memory. The plain relay is socat with the
agent's copy buffer size (-b 32768) and TCP_NODELAY on both sides, as the agent and any relay for
ADB must have. The TLS relays sit where the agent sits: the device dials them over the LAN
(tunnel_peer dial), they dial the service side on loopback with TLS and verify the benchmark's
CA and address; both set TCP_NODELAY, socat copies through 32 KiB, stunnel through the buffer it
was built with (it has no option for it). The service side sends each TLS record as it makes it,
as TLS servers commonly do.

Round trips are measured twice: one 64-byte write each way, and ADB-like, the request written as
a 24-byte header and a 40-byte payload and answered only when whole (where Nagle's algorithm
meets delayed acknowledgements: 40 ms stalls without TCP_NODELAY). An exchange is 64 KiB from
the service side in one write, answered with 16 bytes once the device has it all; the next
starts after the answer. --count adds the middle's system calls per GiB and per exchange
(perf's syscall tracepoints, one run per direction). --pin runs the device's side, the middle and
the service side each on a core of its own: unpinned, some wss runs came out a third slower than
the rest (CPU per GiB up by half) for every build alike, pinned none did. Needs socat, stunnel4, openssl and, for
--count, perf; a missing tool is named.
"""
import argparse, json, os, shutil, signal, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NS = f"zrt-tunbench-{os.getpid()}"
HOME, LAN1 = f"{NS}-home", f"{NS}-lan1"
DEVICE = "192.168.77.10"
SERVICE_PORT = 18080  # on home's loopback: the namespace is ours, nothing else listens there
RELAY_BASE = 7555  # relays on home's loopback in front of the device's 5555 to 5559
LAN_SIDE = "192.168.77.2"  # home's end of the LAN, where the TLS relays take the device's dial
STUNNEL_BASE, SOCAT_TLS_BASE = 7660, 7670
TLS_SERVICE_BASE = 18190  # the TLS relays' service side, on home's loopback
GIB = 1 << 30


def sh(*args, ns=None, check=True, **kw):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


# --pin: the core of each role (the device's side, the middle, the service side), or none.
PIN = {}


def start(*args, ns=None, env=None, stdout=subprocess.PIPE, role=None):
    pin = ["taskset", "-c", str(PIN[role])] if role in PIN else []
    cmd = (["ip", "netns", "exec", ns] if ns else []) + pin + list(args)
    # `ip netns exec` and taskset exec in place, so the pid is the program's own.
    return subprocess.Popen(cmd, stdout=stdout, stderr=sys.stderr, stdin=subprocess.DEVNULL,
                            text=True, env=env)


def lab_up():
    for n in (HOME, LAN1):
        sh("ip", "netns", "add", n)
        sh("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
           "net.ipv6.conf.default.disable_ipv6=1", ns=n)
        sh("ip", "-n", n, "link", "set", "lo", "up")
    sh("ip", "-n", HOME, "link", "add", "lan1", "type", "veth", "peer", "name", "eth0", "netns", LAN1)
    sh("ip", "-n", HOME, "addr", "add", "192.168.77.2/24", "dev", "lan1")
    sh("ip", "-n", LAN1, "addr", "add", f"{DEVICE}/24", "dev", "eth0")
    sh("ip", "-n", HOME, "link", "set", "lan1", "up")
    sh("ip", "-n", LAN1, "link", "set", "eth0", "up")


def lab_down():
    for n in (HOME, LAN1):
        subprocess.run(["ip", "netns", "del", n], capture_output=True)


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def results(p, timeout):
    """The JSON lines a tunnel_peer prints, until it exits."""
    out = []
    deadline = time.time() + timeout
    for line in p.stdout:
        line = line.strip()
        if line.startswith("{"):
            out.append(json.loads(line))
        if time.time() > deadline:
            break
    if p.wait(timeout=max(1, deadline - time.time())) != 0:
        raise SystemExit(f"tunnel_peer failed with status {p.returncode}")
    return {r["phase"]: r for r in out}


def wait_ready(p):
    line = p.stdout.readline()
    if line.strip() != "ready":
        raise SystemExit(f"tunnel_peer did not start: {line!r}")


def make_ca(d):
    """A throwaway CA and a certificate for 127.0.0.1 signed by it."""
    ca_key, ca, key, csr, crt = (os.path.join(d, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=bench CA")
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
       "-out", crt, "-days", "1", "-extfile", ext)
    return ca, crt, key


PHASES = "up,down,rtt,rtt_split,exchange"


# System calls counted by kind (perf's syscall tracepoints: a count in the kernel, no stop per
# call as strace makes, so the middle runs at its own speed and batches as it would).
CALL_KINDS = {
    "reads": ("read", "readv", "recvfrom", "recvmsg"),
    "writes": ("write", "writev", "sendto", "sendmsg"),
    "waits": ("epoll_wait", "epoll_pwait", "poll", "ppoll", "select", "pselect6"),
    "memory": ("brk", "mmap", "munmap", "madvise", "mremap"),
}


class Tracer:
    """perf stat on the middle processes while a row runs: their system calls by kind, the
    reads and writes that found the socket not ready (EAGAIN), and their context switches."""

    def __init__(self, d, name):
        self.out = os.path.join(d, name.replace(" ", "_") + ".perf")
        self.procs = []

    def attach(self, pids):
        self.net0 = tcp_ext()
        events = ["-e", "raw_syscalls:sys_enter", "-e", "context-switches"]
        for kind, calls in CALL_KINDS.items():
            for c in calls:
                events += ["-e", f"syscalls:sys_enter_{c}"]
        for c in CALL_KINDS["reads"] + CALL_KINDS["writes"]:
            events += ["-e", f"syscalls:sys_exit_{c}", "--filter", "ret == -11"]
        for k, pid in enumerate(pids):
            # Threads started later (stunnel's, one per connection) inherit the counters.
            p = subprocess.Popen(["perf", "stat", "-x,", "-o", f"{self.out}.{k}", *events, "-p", str(pid)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(p)
        time.sleep(0.5)  # until the counters are in place

    def detach(self):
        for p in self.procs:
            p.send_signal(signal.SIGINT)
        for p in self.procs:
            p.wait()
        counts = {}
        for k in range(len(self.procs)):
            with open(f"{self.out}.{k}") as f:
                for line in f:
                    t = line.strip().split(",")
                    if len(t) < 3 or not t[0].replace(".", "").isdigit():
                        continue
                    counts[t[2]] = counts.get(t[2], 0) + int(float(t[0]))
        self.procs = []
        out = {"total": counts.get("raw_syscalls:sys_enter", 0), "switches": counts.get("context-switches", 0)}
        for kind, calls in CALL_KINDS.items():
            out[kind] = sum(counts.get(f"syscalls:sys_enter_{c}", 0) for c in calls)
        out["eagain"] = sum(counts.get(f"syscalls:sys_exit_{c}", 0)
                            for c in CALL_KINDS["reads"] + CALL_KINDS["writes"])
        net = tcp_ext()
        out["collapsed"] = net.get("TCPRcvCollapsed", 0) - self.net0.get("TCPRcvCollapsed", 0)
        return out


def tcp_ext():
    """The home namespace's TCP counters, where a slow reader makes the kernel collapse (copy)
    its receive queue."""
    r = sh("cat", "/proc/net/netstat", ns=HOME)
    lines = [l.split() for l in r.stdout.splitlines() if l.startswith("TcpExt:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:]))) if len(lines) >= 2 else {}


def with_tracer(tracer, pids):
    if tracer:
        tracer.attach(pids)


def direct_row(peer, nbytes, rounds, phases=PHASES, tracer=None):
    return results(start(peer, "tcp", DEVICE, "5555", str(nbytes), str(rounds), phases, role="service", ns=HOME), 600)


def relay_row(peer, nbytes, rounds, phases=PHASES, tracer=None):
    relays = []
    for k in range(5):
        relays.append(start("socat", "-b32768", f"TCP4-LISTEN:{RELAY_BASE + k},bind=127.0.0.1,reuseaddr,nodelay",
                            f"TCP4:{DEVICE}:{5555 + k},nodelay", role="middle", ns=HOME, stdout=subprocess.DEVNULL))
    time.sleep(0.3)  # socat has no ready line
    try:
        with_tracer(tracer, [r.pid for r in relays])
        p = start(peer, "tcp", "127.0.0.1", str(RELAY_BASE), str(nbytes), str(rounds), phases,
                  ",".join(str(r.pid) for r in relays), role="service", ns=HOME)
        return results(p, 600)
    finally:
        for r in relays:
            stop(r)


def stunnel_conf(d, ca):
    """stunnel in client mode: plain TCP from the device side, TLS to the service side, with the
    CA and the address checked and TCP_NODELAY both ways. Its copy buffer is fixed when it is
    built (about 18 KiB); it has no option for it."""
    path = os.path.join(d, "stunnel.conf")
    with open(path, "w") as f:
        f.write("foreground = yes\npid =\nsyslog = no\ndebug = 3\n"
                "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n")
        for k in range(5):
            f.write(f"[phase{k}]\nclient = yes\naccept = {LAN_SIDE}:{STUNNEL_BASE + k}\n"
                    f"connect = 127.0.0.1:{TLS_SERVICE_BASE + k}\nCAfile = {ca}\n"
                    "verifyChain = yes\ncheckIP = 127.0.0.1\n")
    return path


def tls_relay_row(peer, kind, nbytes, rounds, tls, phases=PHASES, tracer=None):
    """A TLS relay on the agent's path: the device dials it over the LAN, it dials the service
    side on loopback with TLS, verifying the benchmark's CA."""
    ca, crt, key = tls
    relays = []
    svc = dialer = None
    try:
        if kind == "stunnel":
            relays.append(start("stunnel4", stunnel_conf(os.path.dirname(ca), ca), role="middle", ns=HOME,
                                stdout=subprocess.DEVNULL))
            base = STUNNEL_BASE
        else:
            for k in range(5):
                relays.append(start("socat", "-b32768",
                                    f"TCP4-LISTEN:{SOCAT_TLS_BASE + k},bind={LAN_SIDE},reuseaddr,nodelay",
                                    f"OPENSSL:127.0.0.1:{TLS_SERVICE_BASE + k},cafile={ca},nodelay",
                                    role="middle", ns=HOME, stdout=subprocess.DEVNULL))
            base = SOCAT_TLS_BASE
        svc = start(peer, "tls", str(TLS_SERVICE_BASE), str(nbytes), str(rounds), phases, crt, key,
                    ",".join(str(r.pid) for r in relays), role="service", ns=HOME)
        wait_ready(svc)
        with_tracer(tracer, [r.pid for r in relays])
        # The dialler waits for the relay to listen.
        dialer = start(peer, "dial", LAN_SIDE, str(base), str(nbytes), phases, role="device", ns=LAN1,
                       stdout=subprocess.DEVNULL)
        return results(svc, 600)
    finally:
        for p in [svc, dialer] + relays:
            if p:
                stop(p)


def tunnel_row(peer, agent_bin, nbytes, rounds, tunnels, tls=None, perf=None, phases=PHASES + ",many",
               tracer=None):
    scheme = "https" if tls else "http"
    port = SERVICE_PORT + (1 if tls else 0)
    env = dict(os.environ)
    if tls:
        env["SSL_CERT_FILE"] = tls[0]
    agent = start(agent_bin, "-no-browser", "-keep", "-server", f"{scheme}://127.0.0.1:{port}", role="middle", ns=HOME, env=env)
    try:
        page = agent.stdout.readline().split()[-1]
        args = [peer, "service", str(port), str(nbytes), str(rounds), str(tunnels), DEVICE, phases,
                str(agent.pid)]
        if tls:
            args += [tls[1], tls[2]]
        svc = start(*args, role="service", ns=HOME)
        prof = None
        try:
            wait_ready(svc)
            if perf:
                prof = subprocess.Popen(["perf", "record", "-F", "2000", "--call-graph", os.environ.get("PERF_CALLGRAPH", "fp"), "-p", str(agent.pid), "-o",
                                         os.path.join(perf, scheme + ".data")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            idle = rss_kib(agent.pid)
            with_tracer(tracer, [agent.pid])
            r = sh("curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data", "{}",
                   page.rstrip("/") + "/api/sign", ns=HOME)
            if r.stdout.strip() != "ok":
                raise SystemExit(f"sign failed: {r.stdout} {r.stderr}")
            # A dead agent would leave the service waiting for its tunnels for ever.
            def watch():
                while svc.poll() is None:
                    if agent.poll() is not None:
                        print(f"tunnel.py: the agent exited with status {agent.returncode}", file=sys.stderr)
                        svc.kill()
                        return
                    time.sleep(0.2)
            threading.Thread(target=watch, daemon=True).start()
            rows = results(svc, 900)
            rows["idle_rss_kib"] = idle
            return rows
        finally:
            if prof:
                prof.send_signal(signal.SIGINT)
                prof.wait()
            stop(svc)
    finally:
        stop(agent)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if xs else None


class Stat:
    """The median of a row's runs and their spread."""

    def __init__(self, xs):
        xs = sorted(x for x in xs if x is not None)
        self.med = median(xs)
        self.lo, self.hi = (xs[0], xs[-1]) if xs else (None, None)

    def ok(self):
        return self.med is not None


def summary(runs):
    """Each figure of one row over its runs."""
    def over(f):
        vals = []
        for r in runs:
            try:
                vals.append(f(r))
            except (KeyError, ZeroDivisionError):
                pass
        return Stat(vals)

    def per_gib(phase, key):
        return over(lambda r: r[phase][key] / (r[phase]["bytes"] / GIB) if r[phase][key] >= 0 else None)

    out = {
        "up": over(lambda r: r["up"]["bytes"] / r["up"]["secs"] / 1e6),
        "down": over(lambda r: r["down"]["bytes"] / r["down"]["secs"] / 1e6),
        "mid_up": per_gib("up", "middle_cpu"), "mid_down": per_gib("down", "middle_cpu"),
        "usr_up": per_gib("up", "middle_user_cpu"), "usr_down": per_gib("down", "middle_user_cpu"),
        "svc_up": per_gib("up", "self_cpu"), "svc_down": per_gib("down", "self_cpu"),
        # Per MiB, which reads more easily than per GiB.
        "sleeps_up": over(lambda r: r["up"]["middle_sleeps"] / (r["up"]["bytes"] / 2**20)
                          if r["up"]["middle_sleeps"] >= 0 else None),
        "sleeps_down": over(lambda r: r["down"]["middle_sleeps"] / (r["down"]["bytes"] / 2**20)
                            if r["down"]["middle_sleeps"] >= 0 else None),
        "p50": over(lambda r: r["rtt"]["p50_us"]), "p99": over(lambda r: r["rtt"]["p99_us"]),
        "sp50": over(lambda r: r["rtt_split"]["p50_us"]), "sp99": over(lambda r: r["rtt_split"]["p99_us"]),
        "ex": over(lambda r: r["exchange"]["per_sec"]),
        # The service side's own share of an exchange: handing the request to its socket.
        "exsend": over(lambda r: r["exchange"]["send_p50_us"]),
        "exrest": over(lambda r: r["exchange"]["after_p50_us"]),
        "ex50": over(lambda r: r["exchange"]["p50_us"]), "ex99": over(lambda r: r["exchange"]["p99_us"]),
        "rss": over(lambda r: r["many"]["rss_kib"] / 1024), "hwm": over(lambda r: r["many"]["hwm_kib"] / 1024),
        "idle": over(lambda r: r["idle_rss_kib"] / 1024),
        "tunnels": runs[0].get("many", {}).get("tunnels"),
        "cipher": runs[0].get("up", {}).get("cipher") or runs[0].get("many", {}).get("cipher", ""),
    }
    return out


def trust_bundle(d, ca):
    """The system's trust store with the throwaway CA added, as a real user's agent loads it."""
    bundle = os.path.join(d, "bundle.pem")
    with open(bundle, "w") as out:
        for f in ("/etc/ssl/certs/ca-certificates.crt", ca):
            if os.path.exists(f):
                out.write(open(f).read().rstrip("\n") + "\n")
    return bundle


# openssl speed's names for the ciphers of the TLS 1.3 suites.
SUITE_CIPHERS = {"TLS_AES_256_GCM_SHA384": "aes-256-gcm", "TLS_AES_128_GCM_SHA256": "aes-128-gcm",
                 "TLS_CHACHA20_POLY1305_SHA256": "chacha20-poly1305",
                 "ECDHE-ECDSA-AES256-GCM-SHA384": "aes-256-gcm", "ECDHE-ECDSA-AES128-GCM-SHA256": "aes-128-gcm"}
RECORD = 16384  # bytes: a full TLS record, as the bulk phases send them


def cipher_floor(cipher):
    """The cipher's own cost on one core in s/GiB, encrypting and decrypting record-sized blocks."""
    out = []
    for extra in ([], ["-decrypt"]):
        r = sh("openssl", "speed", "-evp", cipher, *extra, "-bytes", str(RECORD), "-seconds", "1", "-mr",
               check=False)
        rate = [l.split(":")[-1] for l in r.stdout.splitlines() if l.startswith("+F:")]
        out.append(GIB / float(rate[0]) if rate else None)
    return out


def cell(st, f="{:.0f}"):
    return ("n/a", "") if st is None or not st.ok() else (f.format(st.med), (f + "-" + f).format(st.lo, st.hi))


def table(title, cols, rows, width=12):
    """Medians, each with its spread (lowest-highest of the runs) on the line below."""
    if not any(r[k].ok() for r in rows.values() for _, k, _ in cols):
        return
    print(title)
    print(f"{'path':<16}" + "".join(f"{h:>{width}}" for h, _, _ in cols))
    for name, r in rows.items():
        cells = [cell(r[k], f) for _, k, f in cols]
        if all(c[0] == "n/a" for c in cells):
            continue
        print(f"{name:<16}" + "".join(f"{c[0]:>{width}}" for c in cells))
        print(f"{'':<16}" + "".join(f"{c[1]:>{width}}" for c in cells))


def ratio(a, b):
    return None if a is None or b is None or not a.ok() or not b.ok() else a.med / b.med


def pct(x):
    return "n/a" if x is None else f"{x * 100:.0f}%"


def report(rows, a):
    print(f"\n{a.mib} MiB each way, {a.rounds} round trips of 64 bytes (adb: sent as 24 + 40, answered whole),"
          f" {a.rounds // 4} request/answer exchanges (64 KiB, answered with 16 bytes), {a.tunnels} tunnels;"
          f" medians of {a.repeat} interleaved runs, lowest-highest below each")
    table("\nthroughput and the middle's CPU (agent or relay) in s/GiB, of which in user space;"
          " svc: the service side's CPU; sleeps: the middle's waits per MiB",
          [("up MB/s", "up", "{:.0f}"), ("down MB/s", "down", "{:.0f}"),
           ("CPU up", "mid_up", "{:.2f}"), ("CPU down", "mid_down", "{:.2f}"),
           ("user up", "usr_up", "{:.2f}"), ("user down", "usr_down", "{:.2f}"),
           ("svc up", "svc_up", "{:.2f}"), ("svc down", "svc_down", "{:.2f}"),
           ("sleeps up", "sleeps_up", "{:.1f}"), ("sleeps dn", "sleeps_down", "{:.1f}")], rows)
    table("\nround trips in us (64 bytes; adb: 24 + 40 answered whole) and request/answer exchanges;"
          " svc send: the service side's p50 to hand a request to its socket (over TLS its own"
          " encryption and one send per record), after: the p50 from then to the answer",
          [("rtt p50", "p50", "{:.1f}"), ("rtt p99", "p99", "{:.1f}"), ("adb p50", "sp50", "{:.1f}"),
           ("adb p99", "sp99", "{:.1f}"), ("exch/s", "ex", "{:.0f}"), ("exch p50", "ex50", "{:.0f}"),
           ("exch p99", "ex99", "{:.0f}"), ("svc send", "exsend", "{:.0f}"), ("after", "exrest", "{:.0f}")],
          rows, width=13)

    ws = [t for t in rows if t.split()[0] == "ws"]
    wss = [t for t in rows if t.split()[0] == "wss"]
    if "socat relay" in rows and ws:
        base = rows["socat relay"]
        print(f"\n{'against the plain relay':<40} {'target':<14}" + "".join(f"{t:>12}" for t in ws))
        for label, key, goal in (("up throughput", "up", ">= 95% / 70%"), ("down throughput", "down", ">= 95% / 70%")):
            print(f"{label:<40} {goal:<14}" + "".join(f"{pct(ratio(rows[t][key], base[key])):>12}" for t in ws))
        for ref in ("socat relay", "direct TCP"):
            if ref in rows and all(rows[t]["p50"].ok() for t in ws + [ref]):
                goal = "<= 15 / 25 us" if ref == "direct TCP" else ""
                print(f"{'rtt p50 added vs ' + ref.split()[0]:<40} {goal:<14}" +
                      "".join(f"{rows[t]['p50'].med - rows[ref]['p50'].med:9.1f} us" for t in ws))
    tls_relays = [t for t in rows if t in ("stunnel", "socat OPENSSL")]
    if tls_relays and wss:
        def best(key, lower):
            have = [t for t in tls_relays if rows[t][key].ok()]
            if not have:
                return None, None
            t = (min if lower else max)(have, key=lambda t: rows[t][key].med)
            return t, rows[t][key]
        print(f"\n{'against the best TLS relay':<40} {'target':<14}" + "".join(f"{t:>12}" for t in wss))
        for label, key, lower, goal in (("up throughput", "up", False, ">= 100%"),
                                        ("down throughput", "down", False, ">= 100%"),
                                        ("CPU per GiB up (encrypting)", "mid_up", True, "<= 100%"),
                                        ("CPU per GiB down (decrypting)", "mid_down", True, "<= 100%"),
                                        ("request/answer exchanges per s", "ex", False, "")):
            t, ref = best(key, lower)
            if t:
                print(f"{label + ' (' + t + ')':<40} {goal:<14}" + "".join(f"{pct(ratio(rows[w][key], ref)):>12}" for w in wss))
        print(f"{'exchanges per s over wss / over ws':<40} {'>= 80%':<14}" +
              "".join(f"{pct(ratio(rows[w]['ex'], rows.get(w.replace('wss', 'ws', 1), {}).get('ex'))):>12}"
                      for w in wss))
        # The middle's share alone: what an exchange takes once the service side has sent it.
        print(f"{'exchange after the send, ws time / wss':<40} {'':<14}" +
              "".join(f"{pct(ratio(rows.get(w.replace('wss', 'ws', 1), {}).get('exrest'), rows[w]['exrest'])):>12}"
                      for w in wss))
    floors = a.floor
    if floors:
        enc, dec = Stat([f[0] for f in floors[1]]), Stat([f[1] for f in floors[1]])
        e, d = cell(enc, "{:.2f}"), cell(dec, "{:.2f}")
        print(f"\nthe cipher alone ({floors[0]}, openssl speed on one core, {RECORD}-byte blocks):"
              f" encrypt {e[0]} s/GiB ({e[1]}), decrypt {d[0]} s/GiB ({d[1]})")
    ciphers = ", ".join(f"{t} {r['cipher']}" for t, r in rows.items() if r["cipher"])
    if ciphers:
        print(f"negotiated: {ciphers}")
    for t, r in rows.items():
        if r["rss"].ok():
            goal = "; target <= 16 MiB over wss with only the benchmark's CA" if t.split()[0] == "wss" else ""
            alone = rows.get(t.replace("wss+store", "wss", 1))
            if t.startswith("wss+store") and alone and alone["rss"].ok():
                goal = f"; the system's trust store adds {r['rss'].med - alone['rss'].med:.1f} MiB to {t.replace('+store', '')}"
            print(f"{t}: agent RSS idle {r['idle'].med:.1f} MiB, with {r['tunnels']} tunnels open {r['rss'].med:.1f} MiB"
                  f" ({r['rss'].lo:.1f}-{r['rss'].hi:.1f}; peak {r['hwm'].med:.1f} MiB){goal}")


def count_report(counts, mib):
    print(f"\nsystem calls of the middle per GiB ({mib} MiB one way, perf stat on syscall tracepoints),"
          " and per request/answer exchange")
    cols = ("total", "reads", "writes", "waits", "eagain", "memory", "switches", "collapsed")
    print(f"{'path':<16}{'phase':<10}" + "".join(f"{c:>10}" for c in cols))
    for (name, phase), (c, per) in counts.items():
        print(f"{name:<16}{phase:<10}" + "".join(f"{c[k] / per:10.0f}" if per >= 1 else f"{c[k] / per:10.1f}"
                                                 for k in cols))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--mib", type=int, default=1024, help="MiB per direction and row")
    ap.add_argument("--rounds", type=int, default=20000,
                    help="round trips for the latency; a quarter as many request/answer exchanges")
    ap.add_argument("--tunnels", type=int, default=64)
    ap.add_argument("--agent", help="the agent binary (default: the one in --build)")
    ap.add_argument("--against", metavar="LABEL=BINARY", action="append", default=[],
                    help="another agent binary whose tunnel rows run interleaved with the others'"
                         " (a build from before a change), shown as 'ws LABEL' and 'wss LABEL'")
    ap.add_argument("--repeat", type=int, default=5,
                    help="runs of each row, interleaved; the table shows medians (0: no table, for --count alone)")
    ap.add_argument("--rows", default="direct,relay,stunnel,socat-tls,ws,wss,store", help="which rows to run")
    ap.add_argument("--count", type=int, metavar="MIB", nargs="?", const=256, default=0,
                    help="after the table, count the middle's system calls per GiB up and down and per exchange,"
                         " one run each of MIB (256) MiB")
    ap.add_argument("--phases", default=PHASES, help="which phases each row runs (the tunnel rows add many)")
    ap.add_argument("--raw", metavar="FILE", help="write every run's figures there as JSON")
    ap.add_argument("--perf", metavar="DIR", help="record the agent with perf into DIR/{http,https}.data")
    ap.add_argument("--pin", metavar="DEVICE,MIDDLE,SERVICE",
                    help="run the device's side, the middle and the service side each on its own core"
                         " (taskset), e.g. 1,3,5")
    a = ap.parse_args()
    if a.pin:
        cores = a.pin.split(",")
        if len(cores) != 3 or not all(c.isdigit() for c in cores) or len(set(cores)) != 3:
            raise SystemExit("tunnel.py: --pin takes three different core numbers, as 1,3,5")
        PIN.update(zip(("device", "middle", "service"), map(int, cores)))
    if os.geteuid() != 0:
        raise SystemExit("tunnel.py: needs root (network namespaces)")
    peer = os.path.join(a.build, "bench/tunnel_peer")
    agent = a.agent or os.path.join(a.build, "cmd/zrt-agent/zrt-agent")
    for b in (peer, agent):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"tunnel.py: {b} is missing; build zrt-agent and tunnel_peer in {a.build}")
    names = {"direct": "direct TCP", "relay": "socat relay", "stunnel": "stunnel", "socat-tls": "socat OPENSSL",
             "ws": "ws", "wss": "wss", "store": "wss+store"}
    want = [k for k in names if k in a.rows.split(",")]
    tools = {"relay": "socat", "socat-tls": "socat", "stunnel": "stunnel4"}
    for k in want:
        if k in tools and not shutil.which(tools[k]):
            raise SystemExit(f"tunnel.py: {tools[k]} is missing (apt-get install {tools[k]}), or leave out --rows {k}")
    if a.count and not shutil.which("perf"):
        raise SystemExit("tunnel.py: --count needs perf (apt-get install linux-perf)")
    nbytes = a.mib << 20

    # So that the namespaces go away on a plain kill or time-out as well.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    lab_up()
    device = None
    agents = [("", agent)]
    for pair in a.against:
        label, _, path = pair.partition("=")
        if not label or not os.access(path, os.X_OK):
            raise SystemExit(f"tunnel.py: --against wants LABEL=BINARY, got {pair!r}")
        agents.append((label, path))
    rows_to_run = []
    for k in want:
        if k in ("ws", "wss", "store"):
            rows_to_run += [(k, f"{names[k]} {label}" if label else names[k], path) for label, path in agents]
        else:
            rows_to_run.append((k, names[k], None))
    runs = {name: [] for _, name, _ in rows_to_run}
    counts = {}
    a.floor = None
    floors = []

    def run(k, name, binary, ca, tls, store, n, phases=None, tracer=None, perf=None):
        kw = {"tracer": tracer, "phases": phases or a.phases}
        if k in ("ws", "wss") and not phases and a.phases == PHASES:
            kw["phases"] += ",many"
        if k == "direct":
            return direct_row(peer, n, a.rounds, **kw)
        if k == "relay":
            return relay_row(peer, n, a.rounds, **kw)
        if k in ("stunnel", "socat-tls"):
            return tls_relay_row(peer, k, n, a.rounds, (ca,) + tls, **kw)
        if k == "store":
            kw["phases"] = "many"
            return tunnel_row(peer, binary, n, a.rounds, a.tunnels, tls=(store,) + tls, **kw)
        return tunnel_row(peer, binary, n, a.rounds, a.tunnels, tls=(ca,) + tls if k == "wss" else None,
                          perf=perf if binary == agent else None, **kw)

    try:
        device = start(peer, "device", DEVICE, str(nbytes), role="device", ns=LAN1)
        wait_ready(device)
        with tempfile.TemporaryDirectory() as d:
            ca, crt, key = make_ca(d)
            # The agent trusts the benchmark's CA alone; the store row adds the system's trust
            # store, as a real user's agent loads it, to show what that costs.
            store = trust_bundle(d, ca)
            for i in range(a.repeat):
                for k, name, binary in rows_to_run:
                    runs[name].append(run(k, name, binary, ca, (crt, key), store, nbytes,
                                          perf=a.perf if i == 0 else None))
                cipher = next((r[-1]["up"]["cipher"] for t, r in runs.items() if t.startswith("wss") and r
                               and "up" in r[-1]), "")
                if cipher in SUITE_CIPHERS:
                    floors.append(cipher_floor(SUITE_CIPHERS[cipher]))
                    a.floor = (SUITE_CIPHERS[cipher], floors)
            if a.count:
                n = a.count << 20
                # The device's sink answers after this many bytes.
                stop(device)
                device = start(peer, "device", DEVICE, str(n), role="device", ns=LAN1)
                wait_ready(device)
                for k, name, binary in rows_to_run:
                    if k in ("store", "direct"):
                        continue  # no middle to count; the store changes nothing on the way
                    for phase in ("up", "down", "exchange"):
                        tracer = Tracer(d, f"{name}.{phase}")
                        r = run(k, name, binary, ca, (crt, key), store, n, phases=phase, tracer=tracer)
                        c = tracer.detach()
                        per = r[phase]["rounds"] if phase == "exchange" else r[phase]["bytes"] / GIB
                        counts[(name, phase)] = (c, per)
    finally:
        if device:
            stop(device)
        lab_down()

    if a.raw:
        with open(a.raw, "w") as f:
            json.dump({"runs": runs, "counts": {f"{n} {p}": c for (n, p), c in counts.items()}}, f, indent=1)
    if a.repeat > 0:
        report({name: summary(rs) for name, rs in runs.items()}, a)
    if counts:
        count_report(counts, a.count)


if __name__ == "__main__":
    main()
