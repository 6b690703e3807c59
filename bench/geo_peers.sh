#!/usr/bin/env bash
# The core beside v2ray on one GeoSite rule over the same file: a list of
# RECORDS "Domain" records (default 1 000 000) in a GeoSite file both read. Each
# program starts on its own; its time to ready is from the start until its SOCKS
# port takes a connection (the core's mixed port opens after the rules, and so the
# list, are loaded; v2ray builds its router before its inbounds), the CPU time (user +
# system, all threads) it has used by then, and its memory the resident set (VmRSS)
# then and its peak (VmHWM). ROUNDS rounds, the two programs taking turns; each round's
# figures, the medians and the core's share of v2ray's. On a busy machine the CPU time
# is the steadier measure of the work to ready.
#   bench/geo_peers.sh              # RECORDS=1000000 ROUNDS=3
#   SMOKE=1 bench/geo_peers.sh      # 10 000 records, one round
# Needs build/core/core, build/tools/corectl, v2ray and Debian's python3. Loopback
# only; every process started here is stopped by its PID.
set -euo pipefail
records="${RECORDS:-1000000}"
rounds="${ROUNDS:-3}"
if [ "${SMOKE:-0}" = 1 ]; then records=10000; rounds=1; fi
needs="/usr/bin/v2ray"
source "$(dirname "${BASH_SOURCE[0]}")/lib/rest_bench.sh"
exec /usr/bin/python3 - "$work" "$core" "$ctl" "$records" "$rounds" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

work, core, ctl, records, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)

def field(num, payload):
    return varint(num << 3 | 2) + varint(len(payload)) + payload

def site(code, domains):
    parts = [field(1, code.encode())]
    for d in domains:
        parts.append(field(2, varint(1 << 3) + varint(2) + field(2, d.encode())))
    return field(1, b"".join(parts))

# The big list, and a small "cn" (the core checks a GeoSite file by its list cn).
data = site("cn", ["cn.test"]) + site("big", ("d%d.bench.test" % i for i in range(records)))
assets = os.path.join(work, "assets")
home = os.path.join(work, "home")
os.makedirs(assets)
os.makedirs(home)
for path in (os.path.join(assets, "geosite.dat"), os.path.join(home, "GeoSite.dat")):
    with open(path, "wb") as f:
        f.write(data)

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p

def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0

def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")

def ready(port, limit=120):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            time.sleep(0.002)
    return False

def child_of(pid):
    for _ in range(2000):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            pass
        time.sleep(0.001)
    return pid

def run_v2ray():
    port = free_port()
    cfg = os.path.join(work, "v2ray.json")
    with open(cfg, "w") as f:
        f.write('{"log":{"loglevel":"warning"},"inbounds":[{"port":%d,"listen":"127.0.0.1","protocol":"socks"}],'
                '"outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}],'
                '"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","domain":["geosite:big"],'
                '"outboundTag":"block"}]}}' % port)
    env = dict(os.environ, V2RAY_LOCATION_ASSET=assets)
    t0 = time.monotonic()
    p = subprocess.Popen(["/usr/bin/v2ray", "-config", cfg], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        ok = ready(port)
        t = (time.monotonic() - t0) * 1000
        cpu = cpu_ms(p.pid)
        rss, hwm = status(p.pid, "VmRSS"), status(p.pid, "VmHWM")
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait()
    return ok, t, cpu, rss, hwm

def run_core():
    port = free_port()
    with open(os.path.join(home, "config.yaml"), "w") as f:
        f.write("mixed-port: %d\nlog-level: warning\ngeox-url: {geoip: http://127.0.0.1:9/a, mmdb: "
                "http://127.0.0.1:9/b, asn: http://127.0.0.1:9/c, geosite: http://127.0.0.1:9/d}\n"
                "rules:\n  - GEOSITE,big,REJECT\n  - MATCH,DIRECT\n" % port)
    t0 = time.monotonic()
    p = subprocess.Popen([ctl, "--core", core, "--home", home, "--mixed-port", str(port)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        pid = child_of(p.pid)
        ok = ready(port)
        t = (time.monotonic() - t0) * 1000
        cpu = cpu_ms(pid)
        rss, hwm = status(pid, "VmRSS"), status(pid, "VmHWM")
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait()
    return ok, t, cpu, rss, hwm

rows = {"v2ray": [], "core": []}
for r in range(rounds):
    for name, fn in (("v2ray", run_v2ray), ("core", run_core)) if r % 2 == 0 else (("core", run_core), ("v2ray", run_v2ray)):
        ok, t, cpu, rss, hwm = fn()
        if not ok:
            print("%s did not get ready" % name)
            sys.exit(1)
        rows[name].append((t, cpu, rss, hwm))
    v, c = rows["v2ray"][-1], rows["core"][-1]
    print("round %d: time %.0f / %.0f ms (%.2fx), CPU %.0f / %.0f ms (%.2fx), resident %d / %d KiB (%.2fx)" %
          (r + 1, c[0], v[0], c[0] / v[0], c[1], v[1], c[1] / max(v[1], 1), c[2], v[2], c[2] / v[2]))
print("| program (%d records, %d rounds) | time to ready, ms | CPU to ready, ms | VmRSS ready, KiB | VmHWM, KiB |" % (records, rounds))
print("| --- | --- | --- | --- | --- |")
med = {}
for name in ("v2ray", "core"):
    t = statistics.median(x[0] for x in rows[name])
    cpu = statistics.median(x[1] for x in rows[name])
    rss = statistics.median(x[2] for x in rows[name])
    hwm = statistics.median(x[3] for x in rows[name])
    med[name] = (t, cpu, rss, hwm)
    runs = ", ".join("%.0f" % x[0] for x in rows[name])
    cpus = ", ".join("%.0f" % x[1] for x in rows[name])
    print("| %s | %.0f (%s) | %.0f (%s) | %d | %d |" % (name, t, runs, cpu, cpus, rss, hwm))
print("core / v2ray: time %.2fx (goal <= 0.5x), CPU %.2fx, resident %.2fx (goal <= 0.25x)" %
      (med["core"][0] / med["v2ray"][0], med["core"][1] / max(med["v2ray"][1], 1), med["core"][2] / med["v2ray"][2]))
PY
