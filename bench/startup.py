#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the printed page line, idle resident memory,
and stripped binary size, beside a baseline measured the same way in the same run.

    bench/startup.py [path/to/zrt-agent]      (default: build/release/cmd/zrt-agent/zrt-agent)

The baseline is Python's own http.server doing the same job (listen on 127.0.0.1, print a line).
"""
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
agent = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/cmd/zrt-agent/zrt-agent")
RUNS = 30

BASELINE = [sys.executable, "-u", "-c",
            "import http.server as h; s=h.HTTPServer(('127.0.0.1',0),h.SimpleHTTPRequestHandler);"
            "print('serving http://127.0.0.1:%d/' % s.server_port, flush=True); s.serve_forever()"]


def first_line_ms(cmd):
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    p.stdout.readline()
    dt = (time.perf_counter() - t0) * 1000
    return p, dt


def memory_kb(pid):
    """RSS, PSS and private dirty pages (kB): RSS counts shared library pages in full."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("Rss", "Pss", "Private_Dirty"):
                out[k] = int(v.split()[0])
    return out


def measure(name, cmd):
    times = []
    for _ in range(RUNS):
        p, dt = first_line_ms(cmd)
        times.append(dt)
        p.send_signal(signal.SIGINT)
        p.wait()
    p, _ = first_line_ms(cmd)
    time.sleep(1.0)
    mem = memory_kb(p.pid)
    p.send_signal(signal.SIGINT)
    p.wait()
    times.sort()
    print(f"{name:<14} line p50 {statistics.median(times):6.2f} ms  p90 {times[int(RUNS*0.9)-1]:6.2f} ms"
          f"  idle RSS {mem['Rss']/1024:5.2f} MiB (PSS {mem['Pss']/1024:5.2f}, private {mem['Private_Dirty']/1024:5.2f})")


if __name__ == "__main__":
    measure("zrt-agent", [agent, "-no-browser", "-keep"])
    measure("python http", BASELINE)
    with tempfile.TemporaryDirectory() as d:
        stripped = os.path.join(d, "zrt-agent")
        shutil.copy(agent, stripped)
        subprocess.run(["strip", stripped], check=True)
        print(f"binary         {os.path.getsize(agent)/1048576:6.2f} MiB as built, "
              f"{os.path.getsize(stripped)/1048576:6.2f} MiB stripped")
    print(subprocess.run(["ldd", agent], capture_output=True, text=True).stdout.strip())
