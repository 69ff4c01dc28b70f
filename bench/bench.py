#!/usr/bin/env python3
"""The bench: the client beside its peers in one run, interleaved.

Peers: bare (bench_bare: one Qt WebEngine view), app-window (Debian's chromium
--app), client (the bench build's karvesta, whose home page is this bench
server). In-process figures come from bench_client. Writes results/latest.csv
and prints the table of ratios; chart.sh draws results/latest.png.

Usage: bench.py BUILD_DIR [--quick]
"""
import http.server
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

PORT = 18917
SERVER = f"http://127.0.0.1:{PORT}"
HOME = f"{SERVER}/start.html"
HERE = Path(__file__).resolve().parent
IDLE_S = 20
SETTLE_S = 2.0

# ---------------------------------------------------------------- bench server

START_PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Karvesta bench</title>
<style>body{font:14px sans-serif;margin:0;background:#1d2b1f;color:#e8e4d0}
main{padding:24px}.card{display:inline-block;width:180px;height:110px;margin:6px;border-radius:8px;
background:linear-gradient(#3a5a40,#2a3f2d);box-shadow:0 2px 6px #000a}</style></head>
<body><main><h1>Karvesta</h1><p>The bench's home page: a little text, some boxes, one script.</p>
%CARDS%</main>
<script>
addEventListener('load', function () {
  fetch('/report?event=load&href=' + encodeURIComponent(location.href)).then(function (r) { return r.text(); })
    .then(function (mode) { if (mode === 'popup') window.open('/popup.html', 'bench', 'width=480,height=320'); });
});
</script></body></html>
""".replace("%CARDS%", "".join(f'<div class="card">{i}</div>' for i in range(24)))

POPUP_PAGE = """<!doctype html><html><head><title>Bench popup</title></head><body><p>A popup.</p>
<script>addEventListener('load', function () { fetch('/report?event=popup'); });</script></body></html>"""

# Reads a whole response and drops it; reports through the title (local pages have no app channel).
READ_PAGE = """<!doctype html><body><script>async function readAll(){try{var t=performance.now();
var r=await fetch('%URL%');var rd=r.body.getReader();var n=0;
for(;;){var c=await rd.read();if(c.done)break;n+=c.value.length;}
document.title='LR '+n+' '+(performance.now()-t);}catch(e){document.title='LR -1 -1 '+e;}}
</script></body>"""

FLASH_PAGE = """<!doctype html><html><head><title>flash</title><style>body{margin:0}</style></head>
<body><embed src="/tiny.swf" type="application/x-shockwave-flash" width="400" height="300"></body></html>"""


def tiny_swf(rgb=(0x20, 0xC0, 0x60)):
    """400 x 300 px, background rgb (#20c060), one frame: header, SetBackgroundColor, ShowFrame, End."""
    bits = "01110" + "".join(format(v, "014b") for v in (0, 8000, 0, 6000))
    bits += "0" * (-len(bits) % 8)
    rect = int(bits, 2).to_bytes(len(bits) // 8, "big")
    body = rect + bytes([0, 12, 1, 0]) + bytes([0x43, 0x02, *rgb]) + bytes([0x40, 0, 0, 0])
    return b"FWS" + bytes([10]) + (8 + len(body)).to_bytes(4, "little") + body


PLAIN_PAGE = "<!doctype html><html><head><title>plain</title></head><body><p>plain</p></body></html>"


class Events:
    def __init__(self):
        self.cond = threading.Condition()
        self.items = []  # (monotonic seconds, event name)
        self.mode = "none"

    def add(self, name):
        with self.cond:
            self.items.append((time.monotonic(), name))
            self.cond.notify_all()

    def wait(self, name, since, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, n in self.items:
                    if n == name and t >= since:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


EVENTS = Events()
BIG = {}


def big_page(mb):
    if mb not in BIG:
        # Paragraphs of about 4 KB: a text-heavy page rather than a million tiny elements.
        line = "<p>" + "words of the big page with &lt;tags&gt; <b>and</b> <i>markup</i> to escape, 0123456789 " * 40 + "</p>\n"
        body = line * int(mb * 1048576 / len(line))
        BIG[mb] = ("<!doctype html><html><head><title>big</title></head><body>" + body + "</body></html>").encode()
    return BIG[mb]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, ctype="text/html; charset=utf-8", status=200):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def zeros(self, size):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = bytes(1 << 20)
        for _ in range(size >> 20):
            self.wfile.write(chunk)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path == "/report":
            EVENTS.add(q.get("event", ["?"])[0])
            self.send(EVENTS.mode, "text/plain")
        elif url.path == "/start.html":
            self.send(START_PAGE)
        elif url.path == "/popup.html":
            self.send(POPUP_PAGE)
        elif url.path == "/flash.html":
            self.send(FLASH_PAGE)
        elif url.path == "/tiny.swf":
            self.send(tiny_swf(), "application/x-shockwave-flash")
        elif url.path == "/flash-b.html":
            self.send(FLASH_PAGE.replace("/tiny.swf", "/tiny-b.swf"))
        elif url.path == "/tiny-b.swf":
            self.send(tiny_swf((0xC0, 0x40, 0x20)), "application/x-shockwave-flash")
        elif url.path == "/plain.html":
            self.send(PLAIN_PAGE)
        elif url.path == "/zeros":
            self.zeros(int(q.get("mb", ["1"])[0]) << 20)
        elif url.path == "/read.html":
            self.send(READ_PAGE.replace("%URL%", q.get("url", ["big.bin"])[0]))
        elif url.path == "/big.html":
            self.send(big_page(float(q.get("mb", ["1"])[0])))
        else:
            self.send("not found", "text/plain", 404)


def start_server():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server

# ---------------------------------------------------------------- processes


def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        ppid = int(s[s.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    return kids


def tree(pid):
    kids = children_map()
    out, i = [pid], 0
    while i < len(out):
        out += kids.get(out[i], [])
        i += 1
    return out


def task_counters(pids):
    """(pid, tid) -> (cpu ns, voluntary context switches) over every thread."""
    out = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    vcs = next(int(l.split()[1]) for l in f if l.startswith("voluntary_ctxt_switches"))
            except (OSError, StopIteration, ValueError):
                continue
            out[(pid, tid)] = (ns, vcs)
    return out


def pss_mib(pids):
    kb = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                kb += sum(int(l.split()[1]) for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return kb / 1024


def stop_tree(proc):
    pids = tree(proc.pid)
    try:
        proc.terminate()
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)
    for pid in pids[1:]:  # what the peer started and left behind
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    time.sleep(0.3)


def read_files(paths):
    """Reads program files into the page cache: idle ones are evicted here within seconds."""
    buf = bytearray(1 << 20)
    for p in paths:
        try:
            with open(p, "rb", buffering=0) as f:
                while f.readinto(buf):
                    pass
        except OSError:
            pass

# ---------------------------------------------------------------- peers


def files_under(*roots, patterns=("*",)):
    out = []
    for root in roots:
        root = Path(root)
        if root.is_file():
            out.append(root)
        elif root.is_dir():
            for pat in patterns:
                out += [p for p in root.rglob(pat) if p.is_file()]
    return out


QT_FILES = files_under("/usr/lib/x86_64-linux-gnu/qt5/libexec/QtWebEngineProcess", "/usr/share/qt5/resources",
                       "/usr/share/qt5/translations/qtwebengine_locales/en-US.pak",
                       "/usr/lib/x86_64-linux-gnu/qt5/plugins/platforms/libqxcb.so",
                       "/usr/lib/x86_64-linux-gnu/qt5/plugins/xcbglintegrations") + \
    [p for p in Path("/usr/lib/x86_64-linux-gnu").glob("libQt5*.so.5.*") if p.is_file()]


class Peer:
    def __init__(self, name, build):
        self.name = name
        self.build = build
        self.warm_dir = None

    def files(self):
        if self.name == "bare":
            return [self.build / "bench_bare"] + QT_FILES
        if self.name == "client":
            return [self.build / "karvesta", self.build / "libcef.so"] + files_under(self.build / "ruffle") + QT_FILES
        return files_under("/usr/lib/chromium") + [Path(shutil.which("chromium"))]

    def command(self, profile):
        root = os.geteuid() == 0
        if self.name == "bare":
            return [str(self.build / "bench_bare"), HOME]
        if self.name == "client":
            return [str(self.build / "karvesta")]
        cmd = ["chromium", f"--app={HOME}", f"--user-data-dir={profile}/chromium", "--no-first-run",
               "--no-default-browser-check", "--password-store=basic", "--window-size=864,652",
               "--disable-popup-blocking"]
        return cmd + (["--no-sandbox"] if root else [])

    def launch(self, cold):
        """Starts the peer on a fresh (cold) or its kept (warm) profile; (process, start time)."""
        if cold or self.warm_dir is None:
            profile = Path(tempfile.mkdtemp(prefix=f"karvesta-bench-{self.name}-"))
            (profile / "shaders").mkdir()
            if self.warm_dir is not None:
                shutil.rmtree(self.warm_dir, ignore_errors=True)
            self.warm_dir = profile
        profile = self.warm_dir
        env = dict(os.environ)
        env.update(MESA_SHADER_CACHE_DIR=str(profile / "shaders"), XDG_DATA_HOME=str(profile / "data"),
                   XDG_CACHE_HOME=str(profile / "cache-home"), XDG_CONFIG_HOME=str(profile / "config"))
        if os.geteuid() == 0:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        read_files(self.files())
        t0 = time.monotonic()
        proc = subprocess.Popen(self.command(profile), cwd=profile, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return proc, t0

    def cleanup(self):
        if self.warm_dir:
            shutil.rmtree(self.warm_dir, ignore_errors=True)

# ---------------------------------------------------------------- runs


def startup_run(peer, cold):
    EVENTS.mode = "none"
    proc, t0 = peer.launch(cold)
    t = EVENTS.wait("load", t0, 30)
    pss = None
    if t is not None:
        time.sleep(SETTLE_S)
        pss = pss_mib(tree(proc.pid))
    stop_tree(proc)
    return (None if t is None else (t - t0) * 1000), pss


def idle_run(peer, popup):
    EVENTS.mode = "popup" if popup else "none"
    proc, t0 = peer.launch(False)
    ok = EVENTS.wait("popup" if popup else "load", t0, 30) is not None
    EVENTS.mode = "none"
    result = None
    if ok:
        time.sleep(SETTLE_S + 1)
        before = task_counters(tree(proc.pid))
        a = time.monotonic()
        time.sleep(IDLE_S)
        after = task_counters(tree(proc.pid))
        span = time.monotonic() - a
        cpu = sum(v[0] - before.get(k, (0, 0))[0] for k, v in after.items())
        wakeups = sum(v[1] - before.get(k, (0, 0))[1] for k, v in after.items())
        result = {"cpu_ms_per_s": cpu / 1e6 / span, "wakeups_per_s": wakeups / span,
                  "pss_mib": pss_mib(tree(proc.pid))}
    stop_tree(proc)
    return result


def run_client(build, args):
    """One run of bench_client; its results by task."""
    read_files([build / "bench_client", build / "libcef.so"] + QT_FILES)
    work = tempfile.mkdtemp(prefix="karvesta-bench-client-")
    try:
        out = subprocess.run([str(build / "bench_client")] + args, cwd=work, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=400, text=True).stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)
    results = {}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            _, task, data = line.split(" ", 2)
            results[task] = json.loads(data)
    return results


def inprocess(build, args):
    work = Path(tempfile.mkdtemp(prefix="karvesta-bench-local-"))
    results = {}
    try:
        big = work / "big.bin"
        with open(big, "wb") as f:
            f.truncate(1 << 30)  # sparse: the page cache holds it at once
        (work / "read.html").write_text(READ_PAGE.replace("%URL%", "big.bin"))
        many = work / "many"
        many.mkdir()
        for i in range(100000):
            os.close(os.open(many / f"entry-{i:06d}.txt", os.O_CREAT | os.O_WRONLY, 0o644))
        # cat of the warm file: the second of two reads.
        for _ in range(2):
            a = time.monotonic()
            subprocess.run(["cat", str(big)], stdout=subprocess.DEVNULL, check=True)
            cat_s = time.monotonic() - a
        results["cat_mb_per_s"] = 1024 / cat_s
        cmd = [str(build / "bench_client"), "--server", SERVER] + args + \
            ["--read", "local_read", f"local://c{work}/read.html", "--read", "http_read",
             f"{SERVER}/read.html?url=/zeros%3Fmb%3D1024", "--listing", f"local://c{many}/"]
        results.update(run_client(build, cmd[1:] + ["--plain-loads", "--flash"]))
        # The same small page with a plug-in file in place, where the emulator stays out.
        plugin = build / "pepflashplayer32_32_0_0_223.dll"
        if not plugin.exists():
            try:
                plugin.touch()
                results["plain_loads_with_plugin"] = run_client(build, ["--server", SERVER, "--plain-loads"]) \
                    .get("plain_loads")
            finally:
                plugin.unlink()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return results

# ---------------------------------------------------------------- Flash rows


def two_cpus():
    """The first two CPUs this process may use: the Flash rows are pinned to them."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    return ["taskset", "-c", ",".join(map(str, cpus))] if shutil.which("taskset") else []


def flash_runs(build, runs=3):
    """bench_client --flash-rows, each run in a fresh working folder (cold: a new profile and
    shader cache), then once more in the same folder (warm: the profile has played Flash)."""
    out = []
    for _ in range(runs):
        work = tempfile.mkdtemp(prefix="karvesta-bench-flash-")
        env = dict(os.environ, MESA_SHADER_CACHE_DIR=os.path.join(work, "shaders"))
        pair = {}
        try:
            for kind in ("cold", "warm"):
                read_files([build / "bench_client", build / "libcef.so"] + files_under(build / "ruffle") + QT_FILES)
                text = subprocess.run(two_cpus() + [str(build / "bench_client"), "--server", SERVER, "--flash-rows"],
                                      cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      timeout=600, text=True).stdout
                for line in text.splitlines():
                    if line.startswith("RESULT flash_rows "):
                        pair[kind] = json.loads(line.split(" ", 2)[2])
        finally:
            shutil.rmtree(work, ignore_errors=True)
        out.append(pair)
    return out


def flash_rows(runs):
    """(figure, unit, client value, spread text, target text, met, value / target) of the Flash rows."""
    def pick(kind, f):
        return [f(r[kind]) for r in runs if kind in r]

    def row(figure, unit, values, limit, target, scale=1.0):
        values = [v for v in values if v is not None and v >= 0]
        if not values:
            return (figure, unit, None, "no result", target, False, None)
        m = statistics.median(values)
        spread_text = f"{fmt(min(values) * scale)}-{fmt(max(values) * scale)} over {len(values)}"
        if limit == float("inf"):
            return (figure, unit, m * scale, spread_text, target, None, None)
        return (figure, unit, m * scale, spread_text, target, m <= limit, max(m, 1e-3) / limit)

    mib = 1 / 1024
    later = lambda r: statistics.median([v for v in r["alternating_ms"] if v >= 0] or [-1])
    return [
        row("Flash: first frame of the first Flash page, fresh profile (cold)", "ms",
            pick("cold", lambda r: r["first_frame_ms"]), 1500, "<= 1500 ms"),
        row("Flash: first frame of the first Flash page, used profile (warm)", "ms",
            pick("warm", lambda r: r["first_frame_ms"]), 500, "<= 500 ms"),
        row("Flash: first frame of later Flash pages (median of 20 alternating loads)", "ms",
            pick("warm", later) + pick("cold", later), 500, "<= 500 ms"),
        row("Flash: PSS one Flash page adds over a settled plain page", "MiB",
            pick("warm", lambda r: r["flash_kb"] - r["idle_kb"]) + pick("cold", lambda r: r["flash_kb"] - r["idle_kb"]),
            150 * 1024, "<= 150 MiB", mib),
        row("Flash: PSS 5 s after leaving the Flash page, over idle", "%",
            pick("warm", lambda r: 100 * (r["left_kb"] - r["idle_kb"]) / r["idle_kb"]) +
            pick("cold", lambda r: 100 * (r["left_kb"] - r["idle_kb"]) / r["idle_kb"]), 10, "<= 10 %"),
        row("Flash: PSS 15 s after leaving the Flash page, over idle (no target)", "%",
            pick("warm", lambda r: 100 * (r["left_15s_kb"] - r["idle_kb"]) / r["idle_kb"]) +
            pick("cold", lambda r: 100 * (r["left_15s_kb"] - r["idle_kb"]) / r["idle_kb"]), float("inf"), ""),
        row("Flash: PSS growth over 20 alternating loads of two SWFs, last vs first", "MiB",
            pick("warm", lambda r: r["alternating_kb"][-1] - r["alternating_kb"][0]) +
            pick("cold", lambda r: r["alternating_kb"][-1] - r["alternating_kb"][0]), 10 * 1024,
            "<= 10 MiB (noise)", mib),
    ]


def flash_only(build):
    """bench.py BUILD --flash-only: the Flash rows alone."""
    server = start_server()
    try:
        runs = flash_runs(build)
    finally:
        server.shutdown()
    (HERE / "results").mkdir(exist_ok=True)
    (HERE / "results" / "flash-runs.json").write_text(json.dumps(runs, indent=1))
    for figure, unit, value, spread_text, target, met, _ in flash_rows(runs):
        print(f"| {figure} | {unit} | {fmt(value)} | {spread_text} | {target} | {'' if met is None else 'yes' if met else 'NO'} |")


# ---------------------------------------------------------------- report


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    return (min(values), max(values)) if values else (None, None)


def fmt(v, digits=1):
    return "n/a" if v is None else f"{v:.{digits}f}"


def main():
    build = Path(sys.argv[1]).resolve()
    if "--flash-only" in sys.argv:
        return flash_only(build)
    global IDLE_S
    quick = "--quick" in sys.argv  # a try-out of the whole bench: fewer and shorter runs
    reps = 2 if quick else 5
    if quick:
        IDLE_S = 5
    peers = [Peer("bare", build), Peer("app-window", build), Peer("client", build)]
    if not shutil.which("chromium"):
        peers = [p for p in peers if p.name != "app-window"]
    names = [p.name for p in peers]
    server = start_server()
    began = time.monotonic()
    print(f"bench: peers {', '.join(names)}; program files are read into the page cache before each timed start",
          flush=True)

    start = {n: {"cold": [], "warm": []} for n in names}
    memory = {n: [] for n in names}
    for kind in ("cold", "warm"):
        for i in range(reps + (1 if kind == "warm" else 0)):
            for p in peers:
                ms, pss = startup_run(p, kind == "cold")
                if kind == "warm" and i == 0:
                    continue  # the first start on a kept profile finishes its set-up: not timed
                start[p.name][kind].append(ms)
                if pss is not None:
                    memory[p.name].append(pss)
        print(f"bench: {kind} start-ups done ({time.monotonic() - began:.0f} s)", flush=True)

    idle = {n: {} for n in names}
    for popup in (False, True):
        for p in peers:
            idle[p.name]["popup" if popup else "plain"] = idle_run(p, popup)
    print(f"bench: idle runs done ({time.monotonic() - began:.0f} s)", flush=True)
    for p in peers:
        p.cleanup()

    inproc_args = ["--mouseover", "--load-f12", "--source", "1,5,10"]
    inproc = inprocess(build, inproc_args)
    flash = flash_runs(build, 2 if quick else 3)
    print(f"bench: in-process runs done ({time.monotonic() - began:.0f} s)", flush=True)
    server.shutdown()

    rows = []  # figure, unit, {peer: value}, ratio text, target text, met
    bars = []  # chart: (label, the figure over its target, met)

    def add(figure, unit, values, ratio=None, target="", met=None, budget=None, label=None):
        rows.append((figure, unit, values, ratio, target, met))
        if budget is not None and budget > 0:
            bars.append((label or figure, budget, budget <= 1 if met is None else met))

    def ratio_row(figure, unit, values, limit, vs_app=False, short=""):
        c, b, a = values.get("client"), values.get("bare"), values.get("app-window")
        r = c / b if c is not None and b else None
        met = r is not None and r <= limit
        target = f"<= {limit:.2f} x bare"
        ratio = f"{fmt(r, 2)} x bare"
        ra = None
        if vs_app:
            ra = c / a if c is not None and a else None
            ratio += f", {fmt(ra, 2)} x app-window"
            target += ", < app-window"
            met = met and ra is not None and ra < 1
        add(figure, unit, values, ratio, target, met, None if r is None else r / limit, short + " vs bare")
        if ra is not None:
            bars.append((short + " vs app-window", ra, ra < 1))

    for kind in ("cold", "warm"):
        ratio_row(f"start-up {kind} (median of {reps})", "ms",
                  {n: med(start[n][kind]) for n in names}, 1.05, vs_app=True, short=f"start-up {kind}")
    for variant in ("plain", "popup"):
        label = "idle" if variant == "plain" else "idle, one popup with its bar"
        cpu = {n: (idle[n].get(variant) or {}).get("cpu_ms_per_s") for n in names}
        wake = {n: (idle[n].get(variant) or {}).get("wakeups_per_s") for n in names}
        tag = "idle" if variant == "plain" else "idle+popup"
        ratio_row(f"{label}: CPU over {IDLE_S} s", "ms/s", cpu, 1.05, short=f"{tag} CPU")
        ratio_row(f"{label}: wake-ups over {IDLE_S} s", "1/s", wake, 1.05, short=f"{tag} wake-ups")
    mem = {n: med(memory[n]) for n in names}
    ratio_row(f"memory 2 s after load (PSS, median of {len(memory['client'])} start-ups)", "MiB", mem, 1.10,
              short="memory after load")
    settled = {n: (idle[n].get("plain") or {}).get("pss_mib") for n in names}
    ratio_row(f"memory at the end of the idle run (PSS, {IDLE_S + 3} s after load)", "MiB", settled, 1.10,
              short="memory settled")
    spreads = {n: spread(memory[n]) for n in names}
    add("memory spread (min-max)", "MiB", {n: f"{fmt(lo, 0)}-{fmt(hi, 0)}" for n, (lo, hi) in spreads.items()})

    cat = inproc.get("cat_mb_per_s")
    for task, what in (("local_read", "local://"), ("http_read", "http from 127.0.0.1 (for comparison)")):
        lr = inproc.get(task, {})
        rate = lr.get("mb_per_s") if lr.get("bytes") == float(1 << 30) else None
        r = rate / cat if rate and cat else None
        is_local = task == "local_read"
        add(f"read of 1 GiB by a page over {what}", "MiB/s", {"client": rate, "cat": cat}, f"{fmt(r, 3)} x cat",
            ">= 0.70 x cat" if is_local else "", (r is not None and r >= 0.7) if is_local else None,
            0.7 / r if (is_local and r) else None, "local:// read vs 0.7 x cat")
        if lr:
            tree_growth = (lr["pss_kb_max"] - lr["pss_kb_before"]) / 1024
            own_growth = (lr["browser_pss_kb_max"] - lr["browser_pss_kb_before"]) / 1024
            add(f"  PSS growth during that read: browser process / whole tree", "MiB",
                {"client": f"{fmt(own_growth, 0)} / {fmt(tree_growth, 0)}"},
                f"tree from {fmt(lr['pss_kb_before'] / 1024, 0)} MiB",
                "flat (< 1/8 of the file)" if is_local else "", (tree_growth < 128) if is_local else None,
                tree_growth / 128 if is_local else None, "local:// read: PSS growth / 128 MiB")
    ls = inproc.get("listing", {})
    ms = ls.get("ms")
    add("local:// listing of 100,000 entries (to load end)", "ms", {"client": ms},
        f"{ls.get('rows', 'n/a')} rows; first paint {fmt(ls.get('first_paint_ms'), 0)} ms", "<= 300 ms",
        ms is not None and 0 <= ms <= 300, ms / 300 if ms and ms > 0 else None, "100,000-entry listing / 0.3 s")
    sizes = inproc.get("source", {}).get("sizes", [])
    for row in sizes:
        ms = row["source_ms"]
        per = ms / row["mb"] if ms and ms > 0 else None
        ten = row["mb"] == 10
        add(f"source view of a {row['mb']:g} MB page (to source://html load end)", "ms",
            {"client": ms if ms >= 0 else None}, f"{fmt(per, 0)} ms/MB; engine's text alone {fmt(row.get('get_source_ms'), 0)} ms; "
            f"page itself {fmt(row['page_load_ms'], 0)} ms",
            "< 2000 ms, linear" if ten else "linear", (ms is not None and 0 <= ms < 2000) if ten else None,
            ms / 2000 if ten and ms > 0 else None, "source view 10 MB / 2 s")
    mo = inproc.get("mouseover", {})
    if mo:
        rt = mo["round_trip_ms"]
        add("app.mouseover round trip (script -> status text)", "ms", {"client": rt["median"]},
            f"p90 {fmt(rt['p90'], 2)}, max {fmt(rt['max'], 2)}, failed {mo['round_trip_failed']}", "", None)
        add("app.mouseover burst of 1,000 (page-timed rate)", "calls/s", {"client": mo["burst_rate_per_s"]},
            f"lost {mo['burst_lost']}, out of order {mo['burst_out_of_order']}", "no loss",
            mo["burst_lost"] == 0 and mo["burst_out_of_order"] == 0)
    lf = inproc.get("load_f12", {})
    if lf:
        rate = lf["rate_per_s"]
        add("app.mouseover paced at 1,000/s for 10 s: achieved rate", "calls/s", {"client": rate},
            f"{fmt(rate / 1000 if rate > 0 else None, 2)} x 1000/s, lost {lf['lost']}, out of order "
            f"{lf['out_of_order']}", ">= 1000/s, no loss",
            rate >= 995 and lf["lost"] == 0 and lf["out_of_order"] == 0,
            1000 / rate if rate > 0 else None, "1,000 app.mouseover/s: 1000 / achieved")
        f12 = lf["f12_loaded_ms"]
        add("F12 to the panel shown/hidden under that load (max of 8)", "ms", {"client": f12["max"]},
            f"median {fmt(f12['median'])}; without load {fmt(lf['f12_idle_ms']['median'])}", "< 100 ms",
            0 <= f12["max"] < 100, f12["max"] / 100 if f12["max"] > 0 else None, "F12 under load / 100 ms")

    pl, plp, fl = inproc.get("plain_loads"), inproc.get("plain_loads_with_plugin"), inproc.get("flash")
    if pl and plp:
        cost = pl["load_ms"]["median"] - plp["load_ms"]["median"]
        add("Flash emulator: load-time cost on a page without Flash (median of 21 loads)", "ms", {"client": cost},
            f"{fmt(pl['load_ms']['median'])} ms without the plug-in file, {fmt(plp['load_ms']['median'])} ms with it",
            "< 20 ms", cost < 20, max(cost, 0.5) / 20, "Flash emulator cost / 20 ms")
    if fl:
        add("Flash emulator: load call to a tiny SWF's first frame on screen", "ms",
            {"client": fl["first_frame_ms"] if fl["first_frame_ms"] >= 0 else None}, "", "", None)
        add("Flash emulator: memory added by the page with that SWF (PSS)", "MiB", {"client": fl["pss_added_kb"] / 1024},
            "", "", None)

    for figure, unit, value, spread_text, target, met, budget in flash_rows(flash):
        add(figure, unit, {"client": value}, spread_text, target, met, budget)

    cols = ["bare", "app-window", "client", "cat"]
    header = ["figure", "unit"] + cols + ["ratio", "target", "met"]
    table = []
    for figure, unit, values, ratio, target, met in rows:
        cells = [figure, unit]
        for c in cols:
            v = values.get(c)
            cells.append(v if isinstance(v, str) else ("" if c not in values else fmt(v, 2 if unit == "ms/s" else 1)))
        cells += [ratio or "", target, "" if met is None else ("yes" if met else "NO")]
        table.append(cells)
    widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in [header] + table]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print("\n".join(lines))

    out = HERE / "results"
    out.mkdir(exist_ok=True)
    with open(out / "latest.csv", "w") as f:
        f.write("figure,unit," + ",".join(cols) + ",ratio,target,met\n")
        for r in table:
            f.write(",".join('"' + str(c).replace('"', '""') + '"' for c in r) + "\n")
    (out / "latest.md").write_text("\n".join(lines) + "\n")
    (out / "chart.dat").write_text("".join(f"{label}\t{value:.4f}\t{int(bool(ok))}\n" for label, value, ok in bars))
    (out / "latest.json").write_text(json.dumps({"startup": start, "memory": memory, "idle": idle,
                                                 "inprocess": inproc}, indent=1) + "\n")
    print(f"bench: {time.monotonic() - began:.0f} s; results in {out}", flush=True)


if __name__ == "__main__":
    main()
