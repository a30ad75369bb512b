#!/usr/bin/env python3
"""Tunnel benchmark: throughput both ways, the agent's CPU time per GiB, small-message round
trips and the agent's memory with many tunnels open, for ws:// and wss://, beside a plain TCP
relay (socat) and a direct connection between the same endpoints, all in one run.

    cmake --preset release && cmake --build --preset release --target zrt-agent tunnel_peer
    sudo bench/tunnel.py [--build build/release] [--mib 1024] [--rounds 20000] [--tunnels 64]

Everything runs in two network namespaces made here and removed at the end (needs root):

    home  lan1 192.168.77.2/24 ── eth0 192.168.77.10/24  lan1 (the device: tunnel_peer device)

In home run the agent, the service side (tunnel_peer service, on home's loopback, which the
agent dials) and the relay. The wss:// run uses a throwaway CA made here, trusted by the agent
through SSL_CERT_FILE (the system's store plus that CA, as a real agent loads it). The relay is
socat with the agent's copy buffer size (-b 32768) and TCP_NODELAY on both sides, as the agent
and any relay for ADB must have. Round trips are measured twice: one 64-byte write each way,
and ADB-like, the request written as a 24-byte header and a 40-byte payload and answered only
when whole (where Nagle's algorithm meets delayed acknowledgements: 40 ms stalls without
TCP_NODELAY).
"""
import argparse, json, os, shutil, signal, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NS = f"zrt-tunbench-{os.getpid()}"
HOME, LAN1 = f"{NS}-home", f"{NS}-lan1"
DEVICE = "192.168.77.10"
SERVICE_PORT = 18080  # on home's loopback: the namespace is ours, nothing else listens there
RELAY_BASE = 7555  # relays on home's loopback in front of the device's 5555 to 5558
GIB = 1 << 30


def sh(*args, ns=None, check=True, **kw):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


def start(*args, ns=None, env=None, stdout=subprocess.PIPE):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    # `ip netns exec` execs in place, so the pid is the program's own.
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


def direct_row(peer, nbytes, rounds):
    return results(start(peer, "tcp", DEVICE, "5555", str(nbytes), str(rounds), ns=HOME), 600)


def relay_row(peer, nbytes, rounds):
    relays = []
    for k in range(4):
        relays.append(start("socat", "-b32768", f"TCP4-LISTEN:{RELAY_BASE + k},bind=127.0.0.1,reuseaddr,nodelay",
                            f"TCP4:{DEVICE}:{5555 + k},nodelay", ns=HOME, stdout=subprocess.DEVNULL))
    time.sleep(0.3)  # socat has no ready line
    try:
        p = start(peer, "tcp", "127.0.0.1", str(RELAY_BASE), str(nbytes), str(rounds),
                  *[str(r.pid) for r in relays], ns=HOME)
        return results(p, 600)
    finally:
        for r in relays:
            stop(r)


def tunnel_row(peer, agent_bin, nbytes, rounds, tunnels, tls=None, perf=None):
    scheme = "https" if tls else "http"
    port = SERVICE_PORT + (1 if tls else 0)
    env = dict(os.environ)
    if tls:
        env["SSL_CERT_FILE"] = tls[0]
    agent = start(agent_bin, "-no-browser", "-keep", "-server", f"{scheme}://127.0.0.1:{port}", ns=HOME, env=env)
    try:
        page = agent.stdout.readline().split()[-1]
        args = [peer, "service", str(port), str(nbytes), str(rounds), str(tunnels), DEVICE, str(agent.pid)]
        if tls:
            args += [tls[1], tls[2]]
        svc = start(*args, ns=HOME)
        prof = None
        try:
            wait_ready(svc)
            if perf:
                prof = subprocess.Popen(["perf", "record", "-F", "2000", "--call-graph", os.environ.get("PERF_CALLGRAPH", "fp"), "-p", str(agent.pid), "-o",
                                         os.path.join(perf, scheme + ".data")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
            idle = rss_kib(agent.pid)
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
    return xs[len(xs) // 2] if xs else float("nan")


def summary(runs, nbytes):
    """Medians over the runs of one row."""
    def per_gib(phase, key):
        vals = [r[phase][key] / (r[phase]["bytes"] / GIB) for r in runs if r[phase][key] >= 0]
        return median(vals) if vals else None
    out = {
        "up": median([r["up"]["bytes"] / r["up"]["secs"] / 1e6 for r in runs]),
        "down": median([r["down"]["bytes"] / r["down"]["secs"] / 1e6 for r in runs]),
        "mid_up": per_gib("up", "middle_cpu"), "mid_down": per_gib("down", "middle_cpu"),
        "usr_up": per_gib("up", "middle_user_cpu"), "usr_down": per_gib("down", "middle_user_cpu"),
        "svc_up": per_gib("up", "self_cpu"), "svc_down": per_gib("down", "self_cpu"),
        "p50": median([r["rtt"]["p50_us"] for r in runs]), "p99": median([r["rtt"]["p99_us"] for r in runs]),
        "sp50": median([r["rtt_split"]["p50_us"] for r in runs]),
        "sp99": median([r["rtt_split"]["p99_us"] for r in runs]),
    }
    if "many" in runs[0]:
        out["rss"] = median([r["many"]["rss_kib"] for r in runs]) / 1024
        out["hwm"] = median([r["many"]["hwm_kib"] for r in runs]) / 1024
        out["idle"] = median([r["idle_rss_kib"] for r in runs]) / 1024
        out["tunnels"] = runs[0]["many"]["tunnels"]
    return out


def trust_bundle(d, ca):
    """The system's trust store with the throwaway CA added, as a real user's agent loads it."""
    bundle = os.path.join(d, "bundle.pem")
    with open(bundle, "w") as out:
        for f in ("/etc/ssl/certs/ca-certificates.crt", ca):
            if os.path.exists(f):
                out.write(open(f).read().rstrip("\n") + "\n")
    return bundle


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build/release"))
    ap.add_argument("--mib", type=int, default=1024, help="MiB per direction and row")
    ap.add_argument("--rounds", type=int, default=20000, help="round trips for the latency")
    ap.add_argument("--tunnels", type=int, default=64)
    ap.add_argument("--agent", help="the agent binary (default: the one in --build)")
    ap.add_argument("--against", metavar="LABEL=BINARY", action="append", default=[],
                    help="another agent binary whose tunnel rows run interleaved with the others'"
                         " (a build from before a change), shown as 'ws LABEL' and 'wss LABEL'")
    ap.add_argument("--repeat", type=int, default=5, help="runs of each row, interleaved; the table shows medians")
    ap.add_argument("--rows", default="direct,relay,ws,wss", help="which rows to run")
    ap.add_argument("--perf", metavar="DIR", help="record the agent with perf into DIR/{http,https}.data")
    a = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("tunnel.py: needs root (network namespaces)")
    peer = os.path.join(a.build, "bench/tunnel_peer")
    agent = a.agent or os.path.join(a.build, "cmd/zrt-agent/zrt-agent")
    for b in (peer, agent):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"tunnel.py: {b} is missing; build zrt-agent and tunnel_peer in {a.build}")
    if not shutil.which("socat"):
        raise SystemExit("tunnel.py: socat is missing (apt-get install socat)")
    nbytes = a.mib << 20
    names = {"direct": "direct TCP", "relay": "socat relay", "ws": "ws", "wss": "wss"}
    want = [k for k in names if k in a.rows.split(",")]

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
        if k in ("ws", "wss"):
            rows_to_run += [(k, f"{k} {label}" if label else names[k], path) for label, path in agents]
        else:
            rows_to_run.append((k, names[k], None))
    runs = {name: [] for _, name, _ in rows_to_run}
    try:
        device = start(peer, "device", DEVICE, str(nbytes), ns=LAN1)
        wait_ready(device)
        with tempfile.TemporaryDirectory() as d:
            ca, crt, key = make_ca(d)
            tls = (trust_bundle(d, ca), crt, key)
            for i in range(a.repeat):
                perf = a.perf if i == 0 else None
                for k, name, binary in rows_to_run:
                    if k == "direct":
                        r = direct_row(peer, nbytes, a.rounds)
                    elif k == "relay":
                        r = relay_row(peer, nbytes, a.rounds)
                    else:
                        r = tunnel_row(peer, binary, nbytes, a.rounds, a.tunnels, tls=tls if k == "wss" else None,
                                       perf=perf if binary == agent else None)
                    runs[name].append(r)
    finally:
        if device:
            stop(device)
        lab_down()

    rows = {name: summary(rs, nbytes) for name, rs in runs.items()}
    fmt = lambda v: "n/a" if v is None else f"{v:.2f}"
    print(f"\n{a.mib} MiB each way, {a.rounds} round trips of 64 bytes (adb: sent as 24 + 40, answered whole),"
          f" {a.tunnels} tunnels;"
          f" medians of {a.repeat} runs; CPU in s/GiB (mid: agent or relay; svc: service side)")
    print(f"{'path':<12} {'up MB/s':>9} {'down MB/s':>9} {'mid CPU up':>10} {'mid CPU dn':>10}"
          f" {'svc CPU up':>10} {'svc CPU dn':>10} {'rtt p50 us':>10} {'rtt p99 us':>10}"
          f" {'adb p50 us':>10} {'adb p99 us':>10}")
    for name, r in rows.items():
        print(f"{name:<12} {r['up']:9.0f} {r['down']:9.0f} {fmt(r['mid_up']):>10} {fmt(r['mid_down']):>10}"
              f" {fmt(r['svc_up']):>10} {fmt(r['svc_down']):>10} {r['p50']:10.1f} {r['p99']:10.1f}"
              f" {r['sp50']:10.1f} {r['sp99']:10.1f}")
    if "socat relay" in rows:
        base = rows["socat relay"]
        print(f"\n{'against the relay':<26} {'target':<12} " + " ".join(f"{t:>11}" for t in rows if t.startswith("ws")))
        for label, key, goal in (("up throughput", "up", ">= 95% / 70%"), ("down throughput", "down", ">= 95% / 70%")):
            print(f"{label:<26} {goal:<12} " +
                  " ".join(f"{r[key] / base[key] * 100:10.0f}%" for t, r in rows.items() if t.startswith("ws")))
        for ref in ("socat relay", "direct TCP"):
            if ref in rows:
                goal = "<= 15 / 25 us" if ref == "direct TCP" else ""
                print(f"{'rtt p50 added vs ' + ref.split()[0]:<26} {goal:<12} " +
                      " ".join(f"{r['p50'] - rows[ref]['p50']:8.1f} us" for t, r in rows.items() if t.startswith("ws")))
    print("\nof the middle's CPU, in user space (s/GiB, up / down): " +
          ", ".join(f"{t} {fmt(r['usr_up'])} / {fmt(r['usr_down'])}" for t, r in rows.items()
                    if r["usr_up"] is not None))
    for t, r in rows.items():
        if "rss" in r:
            print(f"{t}: agent RSS idle {r['idle']:.1f} MiB, with {r['tunnels']} tunnels open {r['rss']:.1f} MiB"
                  f" (peak {r['hwm']:.1f} MiB; target <= 16 MiB over wss)")


if __name__ == "__main__":
    main()
