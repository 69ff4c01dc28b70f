#!/usr/bin/env python3
"""The bench: the client beside its peers, interleaved, in three rounds, as root with the
engine's sandbox off and as a normal user with it on.

Peers: bare (bench_bare: one Qt WebEngine view), app-window (Debian's chromium
--app), client (the bench build's karvesta, whose home page is this bench
server). In-process figures come from bench_client. Writes results/latest.csv,
.md and .json, the latest results in bench/README.md, and prints the table of ratios;
chart.sh draws results/latest.png.

Usage: bench.py BUILD_DIR [--quick | --flash-only | --flash-memory [RUNS] | --reads-only [N] | --summary]
       bench.py BUILD_DIR --idle-only [--rounds N] [--threads] [--column=root|user]
       bench.py BUILD_DIR --only listing,source,mouseover [--times N]
       bench.py BUILD_DIR --startup-only [--rounds N] [--app] [--against BUILD2] [--column=root|user]
"""
import http.server
import json
import os
import pwd
import re
import shutil
import signal
import statistics
import struct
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
IDLE_S = 6
IDLE_FROM_S = 3.0  # the idle window starts this long after the load
SETTLE_S = 2.0
# Every figure is taken once a round; ratios come with their spread over the rounds, and the summary
# over the last full runs (results/runs/) puts the rounds of three runs side by side.
ROUNDS = 2
THREADS = False  # --threads: idle figures by thread too
FLASH_RUNS = 2  # each a cold and a warm start
# The user that the sandboxed column runs as, when the bench runs as root.
BENCH_USER = os.environ.get("KARVESTA_BENCH_USER", "kplayer")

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


# The same page when it sets the emulator's settings itself: none of the client's then apply.
FLASH_DEFAULTS_PAGE = FLASH_PAGE.replace("</head>", "<script>window.RufflePlayer = window.RufflePlayer || {};"
                                         "RufflePlayer.config = {};</script></head>")


def tiny_swf(rgb=(0x20, 0xC0, 0x60)):
    """400 x 300 px, background rgb (#20c060), one frame: header, SetBackgroundColor, ShowFrame, End."""
    bits = "01110" + "".join(format(v, "014b") for v in (0, 8000, 0, 6000))
    bits += "0" * (-len(bits) % 8)
    rect = int(bits, 2).to_bytes(len(bits) // 8, "big")
    body = rect + bytes([0, 12, 1, 0]) + bytes([0x43, 0x02, *rgb]) + bytes([0x40, 0, 0, 0])
    return b"FWS" + bytes([10]) + (8 + len(body)).to_bytes(4, "little") + body


def busy_swf(shapes=3000, fps=30, width=800, height=600, heavy=False):
    """An ActionScript 3 movie (SWF 10, one frame, document class Main extends Sprite): `shapes`
    10 x 10 squares that each enterFrame moves along a curve of its own and turns, and a 40 x 40 square at the stage's top left whose
    fill counts the frames the movie ran: red = (n % 32) * 8 + 4, green = (n / 32 % 32) * 8 + 4,
    blue 0x80, so a watcher reading one pixel knows which frame is on screen."""

    def u30(v):
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            if v:
                out.append(b | 0x80)
            else:
                out.append(b)
                return bytes(out)

    strings, namespaces, multinames = [""], [None], [None]

    def string(s):
        if s not in strings:
            strings.append(s)
        return strings.index(s)

    def package(name):
        entry = (0x16, string(name))
        if entry not in namespaces:
            namespaces.append(entry)
        return namespaces.index(entry)

    def qname(name, pkg=""):
        entry = (0x07, package(pkg), string(name))
        if entry not in multinames:
            multinames.append(entry)
        return multinames.index(entry)

    ns_sets = [None, [package("")]]
    index_name = len(multinames)
    multinames.append((0x1B, 1))  # MultinameL over the public namespace: arr[i]

    OP = dict(getlocal0=0xD0, getlocal1=0xD1, getlocal2=0xD2, getlocal3=0xD3, setlocal1=0xD5, setlocal2=0xD6,
              setlocal3=0xD7, pushscope=0x30, popscope=0x1D, returnvoid=0x47, increment_i=0xC0, multiply=0xA2,
              multiply_i=0xC7, add=0xA0, add_i=0xC5, modulo=0xA4, bitand=0xA8, bitor=0xA9, lshift=0xA5,
              rshift=0xA6, label=0x09, getglobalscope=0x64)

    class Code:
        def __init__(self):
            self.b = bytearray()

        def op(self, *names):
            for n in names:
                self.b.append(OP[n])
            return self

        def arg(self, opcode, *values):
            self.b.append(opcode)
            for v in values:
                self.b += u30(v)
            return self

        def byte(self, v):
            self.b += bytes([0x24, v & 0xFF])
            return self

        def short(self, v):
            return self.arg(0x25, v)

        def getlocal(self, n):
            return self.arg(0x62, n)

        def setlocal(self, n):
            return self.arg(0x63, n)

        def getlex(self, m):
            return self.arg(0x60, m)

        def get(self, m):
            return self.arg(0x66, m)

        def set(self, m):
            return self.arg(0x61, m)

        def callvoid(self, m, argc):
            return self.arg(0x4F, m, argc)

        def construct(self, m, argc):
            return self.arg(0x5D, m).arg(0x4A, m, argc)

        def string(self, s):
            return self.arg(0x2C, string(s))

        def jump_here(self):
            self.b += bytes([0x10, 0, 0, 0])
            return len(self.b)

        def loop(self, counter, limit, body):
            """for (counter = 0; counter < limit; counter++) body()"""
            self.byte(0).setlocal(counter)
            at = self.jump_here()
            top = len(self.b)
            self.op("label")
            body()
            self.getlocal(counter).op("increment_i").setlocal(counter)
            rel = len(self.b) - at
            self.b[at - 3:at] = rel.to_bytes(3, "little", signed=True)
            self.getlocal(counter).short(limit)
            self.b.append(0x15)  # iflt
            self.b += (top - (len(self.b) + 3)).to_bytes(3, "little", signed=True)

    m_shape, m_graphics = qname("Shape", "flash.display"), qname("graphics")
    m_shapes, m_t, m_marker, m_frame = qname("shapes"), qname("t"), qname("marker"), qname("onFrame")
    m_x, m_y = qname("x"), qname("y")

    def fill(code, local, colour, size):
        colour(code.getlocal(local))
        code.callvoid(qname("beginFill"), 1)
        code.getlocal(local).byte(0).byte(0).byte(size).byte(size).callvoid(qname("drawRect"), 4)
        code.getlocal(local).callvoid(qname("endFill"), 0)

    # Main(): the squares, the frame counter, the enterFrame listener.
    init = Code().op("getlocal0", "pushscope", "getlocal0").arg(0x49, 0)
    init.op("getlocal0").construct(qname("Array"), 0).set(m_shapes)
    init.op("getlocal0").byte(0).set(m_t)

    def make_square():
        init.construct(m_shape, 0).op("setlocal2", "getlocal2").get(m_graphics).op("setlocal3")
        fill(init, 3, lambda c: c.op("getlocal1").arg(0x2D, 1).op("multiply").arg(0x2D, 2).op("bitand"), 10)
        init.op("getlocal0", "getlocal2").callvoid(qname("addChild"), 1)
        init.op("getlocal0").get(m_shapes).op("getlocal1", "getlocal2").set(index_name)
    init.loop(1, shapes, make_square)
    init.construct(m_shape, 0).op("setlocal2", "getlocal0", "getlocal2").set(m_marker)
    init.op("getlocal0", "getlocal2").callvoid(qname("addChild"), 1)
    init.op("getlocal0").string("enterFrame").op("getlocal0").get(m_frame).callvoid(qname("addEventListener"), 2)
    init.op("returnvoid")

    # onFrame(e): locals 2 i, 3 shapes, 4 square, 5 t.
    frame = Code().op("getlocal0", "pushscope", "getlocal0").get(m_t).op("increment_i").setlocal(5)
    frame.op("getlocal0").getlocal(5).set(m_t)
    frame.op("getlocal0").get(m_shapes).op("setlocal3")

    doubles = [None, 0.7, 0.05, 1.3, 0.04, 0.5, 0.6]
    m_math = qname("Math")

    def wave(c, fn, a, b, centre, radius):
        """centre + radius * Math.fn(i * a + t * b), a and b the doubles' indices"""
        c.short(centre).getlex(m_math).op("getlocal2").arg(0x2F, a).op("multiply").getlocal(5).arg(0x2F, b)
        c.op("multiply", "add").arg(0x46, qname(fn), 1).short(radius).op("multiply", "add")

    def move():
        # Each square on a curve of its own, turning: the script work of a busy scene.
        frame.op("getlocal3", "getlocal2").get(index_name).setlocal(4)
        wave(frame.getlocal(4), "sin", 1, 2, width // 2 - 5, width // 2 - 20)
        frame.set(m_x)
        wave(frame.getlocal(4), "cos", 3, 4, height // 2 - 5, height // 2 - 20)
        frame.set(m_y)
        frame.getlocal(4).getlocal(5).byte(4).op("multiply_i", "getlocal2", "add_i").short(360).op("modulo")
        frame.set(qname("rotation"))
        if heavy:
            # ...and pulsing, half see-through: more script and drawing work per square.
            for prop, fn, a in (("scaleX", "sin", 3), ("scaleY", "cos", 1)):
                frame.getlocal(4).getlex(m_math).op("getlocal2").arg(0x2F, a).op("multiply").getlocal(5)
                frame.arg(0x2F, 2).op("multiply", "add").arg(0x46, qname(fn), 1).arg(0x2F, 5).op("multiply")
                frame.byte(1).op("add").set(qname(prop))
            frame.getlocal(4).arg(0x2F, 6).set(qname("alpha"))
    frame.loop(2, shapes, move)
    frame.op("getlocal0").get(m_marker).get(m_graphics).setlocal(4)
    frame.getlocal(4).callvoid(qname("clear"), 0)

    def counter(c):
        c.getlocal(5).byte(31).op("bitand").byte(3).op("lshift").byte(4).op("bitor").byte(16).op("lshift")
        c.getlocal(5).byte(5).op("rshift").byte(31).op("bitand").byte(3).op("lshift").byte(4).op("bitor")
        c.byte(8).op("lshift", "bitor").short(0x80).op("bitor")
    fill(frame, 4, counter, 40)
    frame.op("returnvoid")

    # The script: Main defined under the scope chain of its bases.
    bases = [("Object", ""), ("EventDispatcher", "flash.events"), ("DisplayObject", "flash.display"),
             ("InteractiveObject", "flash.display"), ("DisplayObjectContainer", "flash.display"),
             ("Sprite", "flash.display")]
    script = Code().op("getlocal0", "pushscope", "getglobalscope")
    for name, pkg in bases:
        script.getlex(qname(name, pkg)).op("pushscope")
    script.getlex(qname("Sprite", "flash.display")).arg(0x58, 0)
    for _ in bases:
        script.op("popscope")
    script.arg(0x68, qname("Main")).op("returnvoid")
    empty = Code().op("getlocal0", "pushscope", "returnvoid")
    m_main, m_sprite = qname("Main"), qname("Sprite", "flash.display")

    # methods: 0 script init, 1 Main(), 2 onFrame(e), 3 static init
    methods = [(0, []), (0, []), (0, [0]), (0, [])]
    bodies = [(0, script, 3, 1, 1, 2 + len(bases)), (1, init, 8, 4, 1, 2), (2, frame, 10, 6, 1, 2),
              (3, empty, 1, 1, 1, 2)]

    def trait_slot(name):
        return u30(name) + bytes([0]) + u30(0) + u30(0) + u30(0)

    abc = bytearray(struct.pack("<HH", 16, 46))
    ints = [None, 2654435, 0xFFFFFF]
    abc += u30(len(ints)) + b"".join(u30(v) for v in ints[1:])
    abc += u30(0)  # uints
    abc += u30(len(doubles)) + b"".join(struct.pack("<d", v) for v in doubles[1:])
    abc += u30(len(strings)) + b"".join(u30(len(s.encode())) + s.encode() for s in strings[1:])
    abc += u30(len(namespaces)) + b"".join(bytes([k]) + u30(n) for k, n in namespaces[1:])
    abc += u30(len(ns_sets)) + b"".join(u30(len(s)) + b"".join(u30(n) for n in s) for s in ns_sets[1:])
    abc += u30(len(multinames))
    for entry in multinames[1:]:
        abc += bytes([entry[0]]) + b"".join(u30(v) for v in entry[1:])
    abc += u30(len(methods))
    for ret, params in methods:
        abc += u30(len(params)) + u30(ret) + b"".join(u30(p) for p in params) + u30(0) + bytes([0])
    abc += u30(0)  # metadata
    abc += u30(1)  # one class: Main
    abc += u30(m_main) + u30(m_sprite) + bytes([0x01]) + u30(0) + u30(1)
    abc += u30(4) + trait_slot(m_shapes) + trait_slot(m_t) + trait_slot(m_marker)
    abc += u30(m_frame) + bytes([1]) + u30(0) + u30(2)
    abc += u30(3) + u30(0)  # class_info: cinit, no traits
    abc += u30(1) + u30(0) + u30(1) + u30(m_main) + bytes([4]) + u30(1) + u30(0)  # script: Main as a class slot
    abc += u30(len(bodies))
    for method, code, stack, locals_, scope0, scope1 in bodies:
        abc += u30(method) + u30(stack) + u30(locals_) + u30(scope0) + u30(scope1)
        abc += u30(len(code.b)) + bytes(code.b) + u30(0) + u30(0)

    def tag(code, body):
        if len(body) < 0x3F:
            return struct.pack("<H", code << 6 | len(body)) + body
        return struct.pack("<HI", code << 6 | 0x3F, len(body)) + body

    bits = "01111" + "".join(format(v, "015b") for v in (0, width * 20, 0, height * 20))
    bits += "0" * (-len(bits) % 8)
    rect = int(bits, 2).to_bytes(len(bits) // 8, "big")
    body = rect + struct.pack("<HH", fps << 8, 1)
    body += tag(69, struct.pack("<I", 0x08))  # FileAttributes: ActionScript 3
    body += tag(9, bytes([0x10, 0x10, 0x18]))  # SetBackgroundColor
    body += tag(82, struct.pack("<I", 1) + b"main\0" + bytes(abc))  # DoABC, lazy
    body += tag(76, struct.pack("<HH", 1, 0) + b"Main\0")  # SymbolClass: the document class
    body += tag(1, b"") + tag(0, b"")
    return b"FWS" + bytes([10]) + struct.pack("<I", 8 + len(body)) + body


# The page that a bare view needs for the same movie: the emulator's packaged files from this
# server, with the settings that the client gives it (but for its sockets).
FLASH_BARE_PAGE = FLASH_PAGE.replace("</head>", "<script>window.RufflePlayer = {config: {publicPath: '/ruffle/',"
                                     "autoplay: 'on', unmuteOverlay: 'hidden', splashScreen: false,"
                                     "warnOnUnsupportedContent: false}};</script>"
                                     "<script src='/ruffle/ruffle.js'></script></head>")
RUFFLE_DIR = None  # the build's emulator files, served under /ruffle/ for the bare view

# The busy scene: the AS3 movie of busy_swf() filling the stage, for the client and for the bare view.
BUSY_PAGE = FLASH_PAGE.replace('src="/tiny.swf"', 'src="/busy.swf"').replace('width="400" height="300"',
                                                                             'width="800" height="600"')
BUSY_BARE_PAGE = FLASH_BARE_PAGE.replace('src="/tiny.swf"', 'src="/busy.swf"').replace(
    'width="400" height="300"', 'width="800" height="600"')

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
        # A range as the client's local pages ask for it ("bytes=A-" or "bytes=A-B"), for the
        # read of their ranged pieces over http.
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        first, last = (int(m.group(1)), min(int(m.group(2) or size - 1), size - 1)) if m else (0, size - 1)
        if m and first >= size:
            return self.send("", "text/plain", 416)
        self.send_response(206 if m else 200)
        if m:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        chunk, left = bytes(1 << 20), last - first + 1
        while left > 0:
            self.wfile.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)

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
        elif url.path == "/flash-defaults.html":
            self.send(FLASH_DEFAULTS_PAGE)
        elif url.path == "/flash-defaults-b.html":
            self.send(FLASH_DEFAULTS_PAGE.replace("/tiny.swf", "/tiny-b.swf"))
        elif url.path == "/plain.html":
            self.send(PLAIN_PAGE)
        elif url.path in ("/flash-bare.html", "/flash-bare-b.html"):
            self.send(FLASH_BARE_PAGE.replace("/tiny.swf", "/tiny-b.swf" if url.path.endswith("-b.html") else "/tiny.swf"))
        elif url.path == "/busy.html":
            self.send(BUSY_PAGE)
        elif url.path == "/busy-bare.html":
            self.send(BUSY_BARE_PAGE)
        elif url.path in ("/busy-heavy.html", "/busy-heavy-bare.html"):
            self.send((BUSY_BARE_PAGE if "bare" in url.path else BUSY_PAGE).replace("/busy.swf", "/busy-heavy.swf"))
        elif url.path in ("/busy.swf", "/busy-heavy.swf"):
            self.send(busy_swf(heavy="heavy" in url.path), "application/x-shockwave-flash")
        elif url.path.startswith("/ruffle/") and RUFFLE_DIR and "/" not in url.path[8:] and \
                (RUFFLE_DIR / url.path[8:]).is_file():
            name = url.path[8:]
            ctype = {"js": "text/javascript", "wasm": "application/wasm"}.get(name.rsplit(".", 1)[-1], "text/plain")
            self.send((RUFFLE_DIR / name).read_bytes(), ctype)
        elif url.path == "/floods.html":
            # Three frames of another site (localhost), two of the page's own (its renderer).
            frames = "".join(f"<iframe src='http://{'localhost' if k < 3 else '127.0.0.1'}:{PORT}/flood-frame.html#{k}'>"
                             "</iframe>" for k in range(5))
            self.send("<!doctype html><body><script>requestAnimationFrame(function paint(t) {"
                      "app.mouseover('paint ' + t); requestAnimationFrame(paint); });</script>" + frames)
        elif url.path == "/flood-frame.html":
            self.send("<!doctype html><script>var k = location.hash.slice(1), t = 'x'.repeat(990);"
                      "for (var i = 0; i < 20000; i++) app.mouseover('flood ' + k + ' ' + i + ' ' + t);</script>")
        elif url.path == "/zeros":
            self.zeros(int(q.get("mb", ["1"])[0]) << 20)
        elif url.path == "/read-pieces.html":
            # The local pages' fetch() (ranged XMLHttpRequest pieces), here over http.
            script = (HERE.parent / "src/engine/qt/requests/local_fetch.js").read_text().replace("%SCHEMES%", "['http']")
            self.send("<script>" + script + "</script>" + READ_PAGE.replace("%URL%", q.get("url", ["big.bin"])[0]))
        elif url.path == "/read.html":
            self.send(READ_PAGE.replace("%URL%", q.get("url", ["big.bin"])[0]))
        elif url.path == "/big.html":
            self.send(big_page(float(q.get("mb", ["1"])[0])))
        else:
            self.send("not found", "text/plain", 404)


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a peer stopped mid-response: nothing to report


def start_server():
    server = Server(("127.0.0.1", PORT), Handler)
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
    # The next peer starts once the last of this tree is gone (a zombie counts as gone).
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(alive(pid) for pid in pids[1:]):
        time.sleep(0.02)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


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


class Mode:
    """How the peers run: as root with the engine's sandbox off, or as a normal user with it on."""

    def __init__(self, name, user=None):
        self.name = name
        self.user = user  # pwd entry to switch to, or None to stay who we are
        self.sandbox = os.geteuid() != 0 or user is not None
        who = user.pw_name if user else pwd.getpwuid(os.geteuid()).pw_name
        self.label = f"{who}, sandbox {'on' if self.sandbox else 'off'}"

    def wrap(self, cmd):
        if not self.user:
            return cmd
        return ["setpriv", f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}", "--init-groups", "--"] + cmd

    def env(self, env, home):
        if not self.sandbox:
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        if self.user:
            env.update(HOME=str(home), USER=self.user.pw_name, LOGNAME=self.user.pw_name)
        return env

    def own(self, path):
        if self.user:
            for root, dirs, files in os.walk(path):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.lchown(name, self.user.pw_uid, self.user.pw_gid)


def modes():
    if os.geteuid() != 0:
        print("bench: not root: only the column of this user with the sandbox on is run", flush=True)
        return [Mode("user")]
    out = [Mode("root")]
    try:
        user = pwd.getpwnam(BENCH_USER)
    except KeyError:
        print(f"bench: no user {BENCH_USER!r}: the sandboxed column is skipped "
              f"(create one, e.g. useradd -m {BENCH_USER}, or set KARVESTA_BENCH_USER)", flush=True)
        return out
    if not shutil.which("setpriv"):
        print("bench: no setpriv (util-linux): the sandboxed column is skipped", flush=True)
        return out
    return out + [Mode("user", user)]


class Peer:
    def __init__(self, name, build, mode):
        self.name = name
        self.build = build
        self.mode = mode
        self.warm_dir = None

    def files(self):
        if self.name == "bare":
            return [self.build / "bench_bare"] + QT_FILES
        if self.name == "client":
            return [self.build / "karvesta", self.build / "libcef.so"] + files_under(self.build / "ruffle") + QT_FILES
        return files_under("/usr/lib/chromium") + [Path(shutil.which("chromium"))]

    def command(self, profile):
        if self.name == "bare":
            return [str(self.build / "bench_bare"), HOME]
        if self.name == "client":
            return [str(self.build / "karvesta")]
        cmd = ["chromium", f"--app={HOME}", f"--user-data-dir={profile}/chromium", "--no-first-run",
               "--no-default-browser-check", "--password-store=basic", "--window-size=864,652",
               "--disable-popup-blocking"]
        return cmd + ([] if self.mode.sandbox else ["--no-sandbox"])

    def launch(self, cold):
        """Starts the peer on a fresh (cold) or its kept (warm) profile; (process, start time)."""
        if cold or self.warm_dir is None:
            profile = Path(tempfile.mkdtemp(prefix=f"karvesta-bench-{self.name}-"))
            (profile / "shaders").mkdir()
            self.mode.own(profile)
            if self.warm_dir is not None:
                shutil.rmtree(self.warm_dir, ignore_errors=True)
            self.warm_dir = profile
        profile = self.warm_dir
        env = dict(os.environ)
        env.update(MESA_SHADER_CACHE_DIR=str(profile / "shaders"), XDG_DATA_HOME=str(profile / "data"),
                   XDG_CACHE_HOME=str(profile / "cache-home"), XDG_CONFIG_HOME=str(profile / "config"))
        self.mode.env(env, profile)
        read_files(self.files())
        t0 = time.monotonic()
        proc = subprocess.Popen(self.mode.wrap(self.command(profile)), cwd=profile, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return proc, t0

    def cleanup(self):
        if self.warm_dir:
            shutil.rmtree(self.warm_dir, ignore_errors=True)
        self.warm_dir = None

# ---------------------------------------------------------------- runs


def start(peer, cold, popup=False):
    """Starts the peer; (process, milliseconds from the start to the page's load event or None,
    the start time)."""
    EVENTS.mode = "popup" if popup else "none"
    proc, t0 = peer.launch(cold)
    t = EVENTS.wait("load", t0, 30)
    return proc, None if t is None else (t - t0) * 1000, t0


def idle_figures(proc, t0, popup):
    """CPU and wake-ups of the whole tree over IDLE_S once the page (and its popup) settled;
    the PSS SETTLE_S after the load and at the end."""
    settled = EVENTS.wait("popup" if popup else "load", t0, 30)
    EVENTS.mode = "none"
    if settled is None:
        return None
    # Fixed spans from the load: they are what the figures are defined over.
    time.sleep(max(0.0, settled + SETTLE_S - time.monotonic()))
    pss_after_load = pss_mib(tree(proc.pid))
    # The renderer still works for a few seconds after a load: the idle window starts after that.
    time.sleep(max(0.0, settled + IDLE_FROM_S - time.monotonic()))
    before = task_counters(tree(proc.pid))
    a = time.monotonic()
    time.sleep(IDLE_S)
    after = task_counters(tree(proc.pid))
    span = time.monotonic() - a
    cpu = sum(v[0] - before.get(k, (0, 0))[0] for k, v in after.items())
    wakeups = sum(v[1] - before.get(k, (0, 0))[1] for k, v in after.items())
    out = {"cpu_ms_per_s": cpu / 1e6 / span, "wakeups_per_s": wakeups / span,
           "pss_after_load_mib": pss_after_load, "pss_mib": pss_mib(tree(proc.pid))}
    if THREADS:
        out["threads"] = thread_figures(before, after, span)
    return out


def thread_figures(before, after, span):
    """Wake-ups and CPU of the window by process and thread name, the busiest first: where the
    idle figures come from (--idle-only --threads)."""
    rows = {}
    for (pid, tid), (ns, vcs) in after.items():
        b = before.get((pid, tid), (0, 0))
        if vcs == b[1] and ns == b[0]:
            continue
        key = f"{process_kind(pid)}/{comm(pid, tid)}"
        r = rows.setdefault(key, [0.0, 0.0])
        r[0] += (vcs - b[1]) / span
        r[1] += (ns - b[0]) / 1e6 / span
    return dict(sorted(rows.items(), key=lambda kv: -kv[1][0]))


def comm(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def process_kind(pid):
    """The engine's process type (--type=renderer, ...) or the program's name."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "?"
    for a in args:
        if a.startswith(b"--type="):
            return a[7:].decode()
    return os.path.basename(args[0].decode()) if args and args[0] else "?"


def run_round(peers):
    """One round of one mode, each peer in turn at every step: a cold start (fresh profile), a
    first start on the kept profile (not timed: it finishes the profile's set-up), then two timed
    warm starts whose instances go on to give the idle figures, without and with a popup."""
    out = {"start": {p.name: {"cold": None, "warm": []} for p in peers}, "idle": {"plain": {}, "popup": {}}}
    for p in peers:
        proc, out["start"][p.name]["cold"], _ = start(p, True)
        stop_tree(proc)
    for p in peers:
        stop_tree(start(p, False)[0])
    for variant in ("plain", "popup"):
        for p in peers:
            # The app window's idle figures have no target: it only takes part in the start-ups.
            idle = p.name != "app-window"
            proc, ms, t0 = start(p, False, popup=idle and variant == "popup")
            out["start"][p.name]["warm"].append(ms)
            if idle:
                out["idle"][variant][p.name] = idle_figures(proc, t0, variant == "popup")
            stop_tree(proc)
    return out


def idle_only(build, rounds):
    """The idle rows alone, bare and client in turns, plain and with a popup, in every column:
    a quick look at one figure (`bench.py BUILD --idle-only [--rounds N] [--threads] [--column
    root|user]`). Prints each round's figures and ratios; writes nothing."""
    server = start_server()
    try:
        for m in chosen_modes():
            peers = [Peer(n, build, m) for n in ("bare", "client")]
            for p in peers:  # the profile's set-up, not measured
                stop_tree(start(p, True)[0])
            for i in range(rounds):
                for variant in ("plain", "popup"):
                    figs = {}
                    for p in peers:
                        proc, _, t0 = start(p, False, popup=variant == "popup")
                        figs[p.name] = idle_figures(proc, t0, variant == "popup")
                        stop_tree(proc)
                    if not all(figs.values()):
                        print(f"idle [{m.label}] round {i + 1} {variant}: a peer did not load", flush=True)
                        continue
                    b, c = figs["bare"], figs["client"]
                    print(f"idle [{m.label}] round {i + 1} {variant}: cpu {c['cpu_ms_per_s']:.3f} vs bare "
                          f"{b['cpu_ms_per_s']:.3f} ms/s (x {c['cpu_ms_per_s'] / max(b['cpu_ms_per_s'], 1e-9):.2f}); "
                          f"wake-ups {c['wakeups_per_s']:.2f} vs {b['wakeups_per_s']:.2f}/s "
                          f"(x {c['wakeups_per_s'] / max(b['wakeups_per_s'], 1e-9):.2f})", flush=True)
                    if THREADS:
                        for name in ("bare", "client"):
                            rows = ", ".join(f"{k} {w:.2f}/s {ms:.3f}ms/s" for k, (w, ms) in figs[name]["threads"].items())
                            print(f"  {name}: {rows}", flush=True)
            for p in peers:
                p.cleanup()
    finally:
        server.shutdown()


def chosen_modes():
    all_modes = modes()
    for arg in sys.argv:
        if arg.startswith("--column="):
            all_modes = [m for m in all_modes if m.name == arg[9:]]
    return all_modes


def startup_only(build, rounds):
    """The start-up rows alone, bare and client (with --app also the app window; with --against
    BUILD2 also that build's client, to compare two builds) in turns, as in a full round: a cold
    start, an untimed first warm start, two timed warm starts. Prints each round's figures and
    ratios and the medians with their spread; writes nothing."""
    other = Path(sys.argv[sys.argv.index("--against") + 1]).resolve() if "--against" in sys.argv else None
    server = start_server()
    try:
        for m in chosen_modes():
            peers = {"bare": Peer("bare", build, m), "client": Peer("client", build, m)}
            if other:
                peers["against"] = Peer("client", other, m)
            if "--app" in sys.argv and shutil.which("chromium"):
                peers["app-window"] = Peer("app-window", build, m)
            ratios = {}
            for i in range(rounds):
                figs = {n: {"cold": None, "warm": []} for n in peers}
                for n, p in peers.items():
                    proc, figs[n]["cold"], _ = start(p, True)
                    stop_tree(proc)
                for p in peers.values():
                    stop_tree(start(p, False)[0])
                for _ in range(2):
                    for n, p in peers.items():
                        proc, ms, _ = start(p, False)
                        figs[n]["warm"].append(ms)
                        stop_tree(proc)
                for p in peers.values():
                    p.cleanup()
                line = []
                for kind in ("cold", "warm"):
                    vals = {n: f["cold"] if kind == "cold" else (None if None in f["warm"] else med(f["warm"]))
                            for n, f in figs.items()}
                    if None in vals.values():
                        line.append(f"{kind}: a peer did not load")
                        continue
                    rs = {n: v / vals["bare"] for n, v in vals.items() if n not in ("bare", "app-window")}
                    for n, r in rs.items():
                        ratios.setdefault((kind, n), []).append(r)
                    line.append(f"{kind} " + " ".join(f"{n} {v:.0f}" for n, v in vals.items()) + " ms (" +
                                ", ".join(f"{n} x {r:.2f}" for n, r in rs.items()) + ")")
                print(f"start-up [{m.label}] round {i + 1}: " + "; ".join(line), flush=True)
            for (kind, n), rs in ratios.items():
                print(f"start-up [{m.label}] {kind}, {n}: {med(rs):.2f} x bare ({min(rs):.2f}-{max(rs):.2f}), "
                      f"<= 1.05 in {sum(r <= 1.05 for r in rs)} of {len(rs)} rounds", flush=True)
    finally:
        server.shutdown()


def run_client(build, mode, args):
    """One run of bench_client in a working folder of its own; its results by task."""
    read_files([build / "bench_client", build / "libcef.so"] + QT_FILES)
    work = tempfile.mkdtemp(prefix="karvesta-bench-client-")
    mode.own(work)
    env = mode.env(dict(os.environ), work)
    try:
        out = subprocess.run(mode.wrap([str(build / "bench_client")] + args), cwd=work, env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=400, text=True).stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)
    results = {}
    for line in out.splitlines():
        if line.startswith("RESULT "):
            _, task, data = line.split(" ", 2)
            results[task] = json.loads(data)
    return results


def local_files(listing=True):
    """The files the in-process runs read over local://, made once for both columns: a sparse
    1 GiB file (the page cache holds it at once), its read page, a folder of 100,000 entries."""
    work = Path(tempfile.mkdtemp(prefix="karvesta-bench-local-"))
    os.chmod(work, 0o755)
    with open(work / "big.bin", "wb") as f:
        f.truncate(1 << 30)
    # bench_client serves in-memory-1g.bin from memory (no file): the engine's own limit.
    for page, name in (("read.html", "big.bin"), ("read-memory.html", "in-memory-1g.bin")):
        (work / page).write_text(READ_PAGE.replace("%URL%", name))
        (work / page).chmod(0o644)
    if not listing:
        return work
    many = work / "many"
    many.mkdir(mode=0o755)
    for i in range(100000):
        os.close(os.open(many / f"entry-{i:06d}.txt", os.O_CREAT | os.O_WRONLY, 0o644))
    return work


def cat_rate(work):
    """MiB/s of cat of the warm file: the second of two reads."""
    for _ in range(2):
        a = time.monotonic()
        subprocess.run(["cat", str(work / "big.bin")], stdout=subprocess.DEVNULL, check=True)
        cat_s = time.monotonic() - a
    return 1024 / cat_s


def read_args(work, reads, memory_reads=1, pieces=False):
    """local:// and http reads in turns, so that both see the machine alike; the first
    `memory_reads` turns also read the in-memory body, and with `pieces` each turn reads the
    http body as local pages read theirs."""
    out = []
    for i in range(reads):
        out += ["--read", f"local_read_{i}", f"local://c{work}/read.html",
                "--read", f"http_read_{i}", f"{SERVER}/read.html?url=/zeros%3Fmb%3D1024"]
        if i < memory_reads:
            out += ["--read", f"memory_read_{i}", f"local://c{work}/read-memory.html"]
        if pieces:
            out += ["--read", f"pieces_read_{i}", f"{SERVER}/read-pieces.html?url=/zeros%3Fmb%3D1024"]
    return out


def inprocess(build, mode, work, args, reads, plain_loads=True):
    results = {"cat_mb_per_s": cat_rate(work)}
    cmd = ["--server", SERVER] + args + read_args(work, reads) + ["--listing", f"local://c{work / 'many'}/"]
    results.update(run_client(build, mode, cmd + (["--plain-loads"] if plain_loads else []) + ["--flash"]))
    # The same small page with a plug-in file in place, where the emulator stays out.
    plugin = build / "pepflashplayer32_32_0_0_223.dll"
    if plain_loads and not plugin.exists():
        try:
            plugin.touch()
            results["plain_loads_with_plugin"] = run_client(build, mode, ["--server", SERVER, "--plain-loads"]) \
                .get("plain_loads")
        finally:
            plugin.unlink()
    return results

# ---------------------------------------------------------------- Flash rows


def two_cpus():
    """The cores the Flash peers are pinned to: KARVESTA_BENCH_CPUS (then the watcher in this process and
    the X server stay off them), else the first two CPUs this process may use."""
    named = [c for c in os.environ.get("KARVESTA_BENCH_CPUS", "").split(",") if c.strip().isdigit()]
    cpus = named[:2] or sorted(os.sched_getaffinity(0))[:2]
    return ["taskset", "-c", ",".join(map(str, cpus))] if shutil.which("taskset") else []


def flash_runs(build, runs=FLASH_RUNS):
    """bench_client --flash-rows, each run in a fresh working folder (cold: a new profile and
    shader cache), then once more in the same folder (warm: the profile has played Flash). The
    alternating loads and the 15 s figure are taken in the warm runs only."""
    out = []
    for _ in range(runs):
        work = tempfile.mkdtemp(prefix="karvesta-bench-flash-")
        env = dict(os.environ, MESA_SHADER_CACHE_DIR=os.path.join(work, "shaders"))
        pair = {}
        try:
            for kind in ("cold", "warm"):
                read_files([build / "bench_client", build / "libcef.so"] + files_under(build / "ruffle") + QT_FILES)
                text = subprocess.run(two_cpus() + [str(build / "bench_client"), "--server", SERVER, "--flash-rows",
                                       "first" if kind == "cold" else "all"],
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
    """(figure, unit, client value, spread text, target text, met, value / target, [(sample, held)]) of the
    Flash rows."""
    def pick(kind, f, key="idle_kb"):
        return [f(r[kind]) for r in runs if kind in r and key in r[kind]]

    def row(figure, unit, values, limit, target, scale=1.0):
        values = [v for v in values if v is not None and v >= 0]
        if not values:
            return (figure, unit, None, "no result", target, False, None, [])
        m = statistics.median(values)
        spread_text = f"{fmt(min(values) * scale)}-{fmt(max(values) * scale)} over {len(values)}"
        samples = [(v * scale, v <= limit) for v in values]
        if limit == float("inf"):
            return (figure, unit, m * scale, spread_text, target, None, None, samples)
        return (figure, unit, m * scale, spread_text, target, m <= limit, max(m, 1e-3) / limit, samples)

    mib = 1 / 1024
    later = lambda r: statistics.median([v for v in r["alternating_ms"] if v >= 0] or [-1])
    return [
        row("Flash: first frame of the first Flash page, fresh profile (cold)", "ms",
            pick("cold", lambda r: r["first_frame_ms"]), 1500, "<= 1500 ms"),
        row("Flash: first frame of the first Flash page, used profile (warm)", "ms",
            pick("warm", lambda r: r["first_frame_ms"]), 500, "<= 500 ms"),
        row("Flash: first frame of later Flash pages (median of 20 alternating loads)", "ms",
            pick("warm", later, "alternating_ms"), 500, "<= 500 ms"),
        row("Flash: PSS one Flash page adds over a settled plain page", "MiB",
            pick("warm", lambda r: r["flash_kb"] - r["idle_kb"]) + pick("cold", lambda r: r["flash_kb"] - r["idle_kb"]),
            150 * 1024, "<= 150 MiB", mib),
        row("Flash: PSS 5 s after leaving the Flash page, over idle", "%",
            pick("warm", lambda r: 100 * (r["left_kb"] - r["idle_kb"]) / r["idle_kb"]) +
            pick("cold", lambda r: 100 * (r["left_kb"] - r["idle_kb"]) / r["idle_kb"]), 10, "<= 10 %"),
        row("Flash: PSS 15 s after leaving the Flash page, over idle (no target)", "%",
            pick("warm", lambda r: 100 * (r["left_15s_kb"] - r["idle_kb"]) / r["idle_kb"], "left_15s_kb"),
            float("inf"), ""),
        row("Flash: PSS growth over 20 alternating loads of two SWFs, last vs first", "MiB",
            pick("warm", lambda r: r["alternating_kb"][-1] - r["alternating_kb"][0], "alternating_kb"), 10 * 1024,
            "<= 10 MiB (noise)", mib),
    ]


class ScreenPoint:
    """Reads one pixel of the X screen through libX11: the watcher is a process of its own."""

    def __init__(self):
        import ctypes
        self.c = ctypes
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(ctypes.c_int * 4)  # width, height, xoffset, format, then data
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = self.x.XDefaultRootWindow(self.display)

    def rgb(self, px, py):
        c = self.c
        image = self.x.XGetImage(self.display, self.root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        # struct XImage: 4 ints, then char *data (aligned to 8)
        data = c.cast(c.cast(image, c.c_void_p).value + 16, c.POINTER(c.c_void_p))[0]
        b, g, r = c.string_at(data, 3)
        self.x.XFree(data)
        self.x.XFree(c.cast(image, c.c_void_p))
        return r, g, b


def watch_flash(build, urls, colours, cwd, env):
    """bench_client --flash-outside: for each page, the time from its load call to its stage colour
    at the window, seen by this process reading the screen every 5 ms; -1 when not seen in 30 s."""
    screen = ScreenPoint()
    proc = subprocess.Popen(two_cpus() + [str(build / "bench_client"), "--server", SERVER, "--flash-outside",
                                          ",".join(urls)], cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = []
    try:
        for colour in colours:
            line = ""
            while not line.startswith("MARK "):
                line = proc.stdout.readline()
                if not line:
                    return out + [-1] * (len(colours) - len(out))
            _, ns, px, py = line.split()
            t0, seen = int(ns) / 1e9, -1
            while time.monotonic() - t0 < 30:
                got = screen.rgb(int(px), int(py))
                if got and all(abs(a - b) < 8 for a, b in zip(got, colour)):
                    seen = (time.monotonic() - t0) * 1000
                    break
                time.sleep(0.005)
            out.append(seen)
            proc.stdin.write("seen\n")
            proc.stdin.flush()
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            stop_tree(proc)
    return out


def flash_outside(build, runs=3):
    """The first frame with the client's emulator settings against the same pages that set the
    emulator's defaults themselves, in turns (A B A B ...), watched from another process. Each run
    and variant: a fresh working folder (cold: first page; later: a second page in the same
    process), then a second process in that folder (warm: its first page)."""
    green, red = (0x20, 0xC0, 0x60), (0xC0, 0x40, 0x20)
    pages = {"client": ["/flash.html", "/flash-b.html"], "defaults": ["/flash-defaults.html", "/flash-defaults-b.html"]}
    figures = {v: {"cold": [], "warm": [], "later": []} for v in pages}
    for _ in range(runs):
        for variant, (first, second) in pages.items():
            work = tempfile.mkdtemp(prefix="karvesta-bench-flash-outside-")
            env = dict(os.environ, MESA_SHADER_CACHE_DIR=os.path.join(work, "shaders"))
            try:
                for kind in ("cold", "warm"):
                    read_files([build / "bench_client", build / "libcef.so"] + files_under(build / "ruffle") + QT_FILES)
                    got = watch_flash(build, [SERVER + first, SERVER + second], [green, red], work, env)
                    figures[variant][kind].append(got[0])
                    figures[variant]["later"].append(got[1])
            finally:
                shutil.rmtree(work, ignore_errors=True)
    return figures


def flash_outside_rows(figures):
    """(figure, client ms, defaults ms, ratio, ratios) for cold, warm and later pages; ratios run by run."""
    rows = []
    for kind, name in (("cold", "fresh profile (cold)"), ("warm", "used profile (warm)"),
                       ("later", "second Flash page")):
        a, b = figures["client"][kind], figures["defaults"][kind]
        ratios = [x / y for x, y in zip(a, b) if x > 0 and y > 0]
        good = lambda v: [x for x in v if x > 0]
        rows.append((f"Flash: first frame seen from outside, {name}, client settings vs emulator defaults",
                     med(good(a)), med(good(b)), med(ratios), ratios))
    return rows


def flash_outside_only(build):
    """bench.py BUILD --flash-outside [RUNS]: that row alone; prints each run's figures."""
    rest = sys.argv[sys.argv.index("--flash-outside") + 1:]
    runs = int(rest[0]) if rest and rest[0].isdigit() else 3
    server = start_server()
    try:
        figures = flash_outside(build, runs)
    finally:
        server.shutdown()
    print(json.dumps(figures), flush=True)
    for figure, a, b, ratio, ratios in flash_outside_rows(figures):
        held = sum(r <= 1.15 for r in ratios)
        print(f"| {figure} | {fmt(a, 0)} ms | {fmt(b, 0)} ms | {fmt(ratio, 2)} x | "
              f"{' '.join(fmt(r, 2) for r in ratios)} | <= 1.15 x in {held} of {len(ratios)} |")


def flash_memory_peer(build, name, work):
    """One peer's tree PSS (kB) on a settled plain page, on a Flash page, 5 s and 15 s after a plain
    page replaced it, then after each of 20 loads alternating two SWFs (2.5 s apart), and on a plain
    page 5 s after them. Both peers get the same pages but for how the emulator comes in (the
    client's own script, or the page's with the same files and settings) and the same compile
    switch; they are driven through standard input and measured from here."""
    env = dict(os.environ, MESA_SHADER_CACHE_DIR=os.path.join(work, "shaders"))
    if os.geteuid() == 0:
        env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
    if name == "bare":
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = "--js-flags=--no-wasm-tier-up --autoplay-policy=no-user-gesture-required"
        cmd = [str(build / "bench_bare"), "--stdin", SERVER + "/plain.html"]
        pages = ("/flash-bare.html", "/flash-bare-b.html")
    else:
        cmd = [str(build / "bench_client"), "--server", SERVER, "--follow"]
        pages = ("/flash.html", "/flash-b.html")
    read_files([build / "bench_client", build / "bench_bare", build / "libcef.so"] + files_under(build / "ruffle") +
               QT_FILES)
    proc = subprocess.Popen(two_cpus() + cmd, cwd=work, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, text=True)

    def go(path, wait):
        proc.stdin.write(SERVER + path + "\n")
        proc.stdin.flush()
        time.sleep(wait)
        return pss_mib(tree(proc.pid)) * 1024

    out = {}
    try:
        time.sleep(4)
        out["idle_kb"] = go("/plain.html", 4)
        out["flash_kb"] = go(pages[0], 4)
        out["left_kb"] = go("/plain.html", 5)
        time.sleep(10)
        out["left_15s_kb"] = pss_mib(tree(proc.pid)) * 1024
        out["alternating_kb"] = [go(pages[i % 2], 2.5) for i in range(20)]
        out["after_kb"] = go("/plain.html", 5)
    finally:
        proc.stdin.close()
        stop_tree(proc)
    return out


def flash_memory(build, runs=3):
    """The memory rows, bare view and client in turns (B C, C B, B C ...), each in a fresh folder."""
    global RUFFLE_DIR
    RUFFLE_DIR = build / "ruffle"
    out = []
    for i in range(runs):
        pair = {}
        for name in (("bare", "client") if i % 2 == 0 else ("client", "bare")):
            work = tempfile.mkdtemp(prefix=f"karvesta-bench-flash-memory-{name}-")
            try:
                pair[name] = flash_memory_peer(build, name, work)
            finally:
                shutil.rmtree(work, ignore_errors=True)
        out.append(pair)
    return out


def flash_memory_rows(runs):
    """(figure, unit, client figures, bare figures, ratios): the figure of each peer (over its own idle,
    or its growth), and the ratio of the two trees' PSS at that moment, run by run."""
    pct = lambda key: (lambda r: 100 * (r[key] - r["idle_kb"]) / r["idle_kb"], lambda r: r[key])
    figures = [
        ("PSS 5 s after leaving a Flash page, over idle", "%") + pct("left_kb"),
        ("PSS 15 s after leaving a Flash page, over idle", "%") + pct("left_15s_kb"),
        ("PSS growth over 20 alternating Flash pages, last vs first", "MiB",
         lambda r: (r["alternating_kb"][-1] - r["alternating_kb"][0]) / 1024, lambda r: r["alternating_kb"][-1]),
        ("PSS 5 s after leaving the 20 Flash pages, over idle", "%") + pct("after_kb"),
    ]
    pairs = [r for r in runs if "client" in r and "bare" in r]
    rows = []
    for figure, unit, f, tree_kb in figures:
        rows.append((figure, unit, [f(r["client"]) for r in pairs], [f(r["bare"]) for r in pairs],
                     [tree_kb(r["client"]) / tree_kb(r["bare"]) for r in pairs]))
    return rows


def flash_memory_only(build):
    """bench.py BUILD --flash-memory [RUNS]: the Flash memory rows, client against the bare view with
    the same emulator files, interleaved in one run; prints each run's figures."""
    rest = sys.argv[sys.argv.index("--flash-memory") + 1:]
    runs = int(rest[0]) if rest and rest[0].isdigit() else 3
    server = start_server()
    try:
        figures = flash_memory(build, runs)
    finally:
        server.shutdown()
    (HERE / "results" / "flash-memory.json").write_text(json.dumps(figures, indent=1))
    print("| figure | unit | client | bare | tree PSS, client vs bare | per run |")
    print("|---|---|---|---|---|---|")
    for figure, unit, c, b, ratios in flash_memory_rows(figures):
        print(f"| {figure} | {unit} | {fmt(med(c))} ({fmt(min(c))}-{fmt(max(c))}) | "
              f"{fmt(med(b))} ({fmt(min(b))}-{fmt(max(b))}) | {fmt(med(ratios), 2)} x | "
              f"{' '.join(fmt(r, 2) for r in ratios)} |", flush=True)


# ---------------------------------------------------------------- Flash as the player sees it

# What the engine is told for Flash pages: the client adds these itself where the emulator plays
# (src/engine/qt/flash_emulator*.cpp); the bare view gets the same through the engine's variable.
# KARVESTA_BENCH_JS_FLAGS tries other compile settings on both peers alike.
FLASH_JS_FLAGS = os.environ.get("KARVESTA_BENCH_JS_FLAGS", "--no-wasm-tier-up")


def flash_engine_flags(js_flags=None):
    js = FLASH_JS_FLAGS if js_flags is None else js_flags
    return ("--js-flags=" + js + " " if js else "") + "--autoplay-policy=no-user-gesture-required"


class Watched:
    """A peer that loads each address it reads on standard input (bench_bare --stdin, bench_client
    --follow), pinned to the two cores, with its profile in `work`, as root or as the mode's user,
    watched from this process: it says where its view is on screen ("VIEW x y") and nothing else."""

    def __init__(self, build, name, mode, work):
        env = dict(os.environ, MESA_SHADER_CACHE_DIR=os.path.join(work, "shaders"),
                   XDG_DATA_HOME=os.path.join(work, "data"), XDG_CACHE_HOME=os.path.join(work, "cache-home"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"))
        mode.env(env, work)
        if name == "bare":
            env["QTWEBENGINE_CHROMIUM_FLAGS"] = flash_engine_flags()
            cmd = [str(build / "bench_bare"), "--stdin", SERVER + "/plain.html"]
            self.pages = {"first": "/flash-bare.html", "second": "/flash-bare-b.html", "busy": "/busy-bare.html",
                          "busy-heavy": "/busy-heavy-bare.html"}
        else:
            # Only when trying settings: the engine takes this variable after the client's own switches.
            if "KARVESTA_BENCH_JS_FLAGS" in os.environ:
                env["QTWEBENGINE_CHROMIUM_FLAGS"] = flash_engine_flags()
            cmd = [str(build / "bench_client"), "--server", SERVER, "--follow"]
            self.pages = {"first": "/flash.html", "second": "/flash-b.html", "busy": "/busy.html",
                          "busy-heavy": "/busy-heavy.html"}
        mode.own(work)
        read_files([build / "bench_client", build / "bench_bare", build / "libcef.so"] +
                   files_under(build / "ruffle") + QT_FILES)
        self.proc = subprocess.Popen(two_cpus() + mode.wrap(cmd), cwd=work, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.view = None
        import select
        deadline = time.monotonic() + 60
        while self.view is None and time.monotonic() < deadline:
            if not select.select([self.proc.stdout], [], [], 1)[0]:
                continue
            line = self.proc.stdout.readline()
            if not line:
                break
            if line.startswith("VIEW "):
                self.view = tuple(int(v) for v in line.split()[1:3])
        if self.view is None:
            self.close()
            raise RuntimeError(f"{name} did not show its view")

    def load(self, page):
        """Asks for the page; the moment of asking, as the load call's time."""
        self.proc.stdin.write(SERVER + self.pages.get(page, page) + "\n")
        self.proc.stdin.flush()
        return time.monotonic()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        stop_tree(self.proc)


def seen(screen, at, colour, t0, timeout=30):
    """Milliseconds from t0 until the screen shows the colour at the point, read every 5 ms; -1 if not."""
    while time.monotonic() - t0 < timeout:
        got = screen.rgb(*at)
        if got and all(abs(a - b) < 8 for a, b in zip(got, colour)):
            return (time.monotonic() - t0) * 1000
        time.sleep(0.005)
    return -1


def first_frames(build, name, mode, work):
    """One peer in a fresh folder: the first Flash page (cold), a second one in that process (later),
    then a new process in the same folder and its first Flash page (warm); ms from the load call."""
    screen, green, red = ScreenPoint(), (0x20, 0xC0, 0x60), (0xC0, 0x40, 0x20)
    out = {}
    for kind in ("cold", "warm"):
        peer = Watched(build, name, mode, work)
        try:
            at = (peer.view[0] + 200, peer.view[1] + 150)
            time.sleep(1.5)
            out[kind] = seen(screen, at, green, peer.load("first"))
            if kind == "cold":
                out["later"] = seen(screen, at, red, peer.load("second"))
        finally:
            peer.close()
    return out


def flash_vs_bare(build, runs=3, which=None):
    """The first frame as a player sees it, client against the bare view with the same emulator files
    and settings, watched from this process; per column (root with the sandbox off, a user with it on)
    and run, bare and client in turns (B C, C B, ...), each in a fresh working folder."""
    global RUFFLE_DIR
    RUFFLE_DIR = build / "ruffle"
    out = {}
    for mode in which or modes():
        out[mode.name] = []
        for i in range(runs):
            pair = {}
            for name in (("bare", "client") if i % 2 == 0 else ("client", "bare")):
                work = tempfile.mkdtemp(prefix=f"karvesta-bench-flash-first-{name}-")
                try:
                    pair[name] = first_frames(build, name, mode, work)
                finally:
                    shutil.rmtree(work, ignore_errors=True)
            out[mode.name].append(pair)
            print(f"bench: first frames [{mode.label}] run {i + 1}: {json.dumps(pair)}", flush=True)
    return out


def flash_vs_bare_rows(figures):
    """(column, figure, client ms, bare ms, median ratio, ratios run by run)."""
    rows = []
    for column, pairs in figures.items():
        for kind, name in (("cold", "first Flash page, fresh profile (cold)"),
                           ("warm", "first Flash page, used profile (warm)"), ("later", "second Flash page")):
            a = [p["client"][kind] for p in pairs if p["client"].get(kind, -1) > 0 and p["bare"].get(kind, -1) > 0]
            b = [p["bare"][kind] for p in pairs if p["client"].get(kind, -1) > 0 and p["bare"].get(kind, -1) > 0]
            ratios = [x / y for x, y in zip(a, b)]
            rows.append((column, f"Flash: first frame seen from outside, {name}, client vs bare view",
                         med(a), med(b), med(ratios), ratios))
    return rows


def busy_frames(build, name, mode, work, scene, seconds=12):
    """A busy scene ("busy", "busy-heavy") in a fresh process: its frame counter read off the screen
    every 2 ms for `seconds` after the first frame; (first frame ms, [(s after the first frame, movie
    frame)], the tree's CPU)."""
    screen = ScreenPoint()
    peer = Watched(build, name, mode, work)
    try:
        at = (peer.view[0] + 20, peer.view[1] + 20)
        time.sleep(1.5)
        t0 = peer.load(scene)
        shown, first, last, frame, cpu = [], None, None, 0, {}
        while time.monotonic() - t0 < 40 and (first is None or time.monotonic() - first < seconds):
            got = screen.rgb(*at)
            n = busy_counter(got) if got else None
            if n is not None and n != last:
                now = time.monotonic()
                if first is None:
                    first = now
                    cpu = task_counters(tree(peer.proc.pid))
                else:
                    frame += (n - last) % 1024
                shown.append((now - first, frame))
                last = n
            time.sleep(0.002)
        # The tree's CPU over the watched span, in cores (2.0: both cores busy all along).
        after = task_counters(tree(peer.proc.pid))
        used = sum(ns for k, (ns, _) in after.items()) - sum(ns for k, (ns, _) in cpu.items() if k in after)
        cores = used / 1e9 / (time.monotonic() - first) if first else None
    finally:
        peer.close()
    return {"first_ms": -1 if first is None else (first - t0) * 1000, "shown": shown, "cpu_cores": cores}


def busy_counter(rgb):
    """The frame number (mod 1024) that busy_swf's counter square shows, or None for anything else."""
    r, g, b = rgb
    if abs(b - 0x80) > 3 or (r - 4) % 8 not in (0, 1, 2, 7, 6) or (g - 4) % 8 not in (0, 1, 2, 7, 6):
        return None
    return round((r - 4) / 8) % 32 + 32 * (round((g - 4) / 8) % 32)


def busy_rates(run, start, end):
    """(frames shown per second, frames the movie ran per second) between start and end s after the
    first frame."""
    inside = [(t, f) for t, f in run["shown"] if start <= t < end]
    if len(inside) < 2:
        return 0.0, 0.0
    span = inside[-1][0] - inside[0][0]
    return (len(inside) - 1) / span, (inside[-1][1] - inside[0][1]) / span


BUSY_SCENES = {"busy": "3,000 squares moving and turning", "busy-heavy": "3,000 squares moving, turning, pulsing, "
                                                                       "half see-through"}


def flash_busy(build, runs=3, which=None):
    """The busy scenes, client against the bare view with the same emulator files and settings, in
    turns, each in a fresh working folder and process; per column and scene."""
    global RUFFLE_DIR
    RUFFLE_DIR = build / "ruffle"
    out = {}
    for mode in which or modes():
        for scene in BUSY_SCENES:
            column = f"{mode.name} {scene}"
            out[column] = []
            for i in range(runs):
                pair = {}
                for name in (("bare", "client") if i % 2 == 0 else ("client", "bare")):
                    work = tempfile.mkdtemp(prefix=f"karvesta-bench-flash-busy-{name}-")
                    try:
                        pair[name] = busy_frames(build, name, mode, work, scene)
                    finally:
                        shutil.rmtree(work, ignore_errors=True)
                out[column].append(pair)
                print(f"bench: {scene} [{mode.label}] run {i + 1}: " + ", ".join(
                    f"{n} first frame {pair[n]['first_ms']:.0f} ms, "
                    f"{busy_rates(pair[n], 0, 2)[0]:.1f} fps shown in 0-2 s, {busy_rates(pair[n], 2, 10)[0]:.1f} in 2-10 s"
                    for n in pair), flush=True)
    return out


def flash_busy_rows(figures):
    """(column, figure, client, bare, median ratio, ratios run by run) of the busy scene."""
    rows = []
    for column, pairs in figures.items():
        for figure, f in (
                ("first frame, ms from the load call", lambda r: r["first_ms"]),
                ("frames shown per second, first 2 s", lambda r: busy_rates(r, 0, 2)[0]),
                ("frames shown per second, 2-10 s", lambda r: busy_rates(r, 2, 10)[0]),
                ("frames the movie ran per second, 2-10 s", lambda r: busy_rates(r, 2, 10)[1]),
                ("CPU of the whole tree while watched, in cores", lambda r: r["cpu_cores"] or 0)):
            c = [f(p["client"]) for p in pairs]
            b = [f(p["bare"]) for p in pairs]
            ratios = [x / y for x, y in zip(c, b) if x > 0 and y > 0]
            rows.append((column, f"Flash busy scene ({BUSY_SCENES[column.split()[1]]}, 30 fps): {figure}",
                         med(c), med(b), med(ratios), ratios))
    return rows


def columns_from_args(rest):
    chosen = [m for m in modes() if not any(a.startswith("--column=") for a in rest) or f"--column={m.name}" in rest]
    return chosen


def flash_vs_bare_only(build, option, measure, rows, unit):
    """bench.py BUILD --flash-first|--flash-busy [RUNS] [--column=root|user]: that comparison alone,
    printed as a table with each run's ratio."""
    rest = sys.argv[sys.argv.index(option) + 1:]
    runs = int(rest[0]) if rest and rest[0].isdigit() else 3
    server = start_server()
    try:
        figures = measure(build, runs, columns_from_args(rest))
    finally:
        server.shutdown()
    name = option.lstrip("-")
    (HERE / "results" / f"{name}.json").write_text(json.dumps({"js_flags": FLASH_JS_FLAGS, "commit": commit(),
                                                               "figures": figures}, indent=1))
    print(f"engine flags for Flash pages, both peers: {flash_engine_flags()}")
    print("| column | figure | client | bare | client vs bare | per run |")
    print("|---|---|---|---|---|---|")
    for column, figure, c, b, ratio, ratios in rows(figures):
        print(f"| {column} | {figure} | {fmt(c, 1)} {unit} | {fmt(b, 1)} {unit} | {fmt(ratio, 2)} x | "
              f"{' '.join(fmt(r, 2) for r in ratios)} |", flush=True)


def reads_only(build, reads):
    """bench.py BUILD --reads-only [N]: the local:// and http reads alone, N turns (3) in each
    column, each with the in-memory body and the http body in the local pages' pieces; prints
    their rows and writes nothing."""
    server = start_server()
    work = local_files(listing=False)
    rep = Report()
    try:
        for m in modes():
            inproc = {"cat_mb_per_s": cat_rate(work)}
            inproc.update(run_client(build, m, ["--server", SERVER] + read_args(work, reads, reads, pieces=True)))
            for k in sorted(inproc):
                if "_read_" in k:
                    print(f"bench: {k} [{m.label}]: {fmt(inproc[k].get('mb_per_s'), 1)} MiB/s", flush=True)
            report_reads(rep, m, inproc, m.label)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    print("\n".join(rep.table(["client", "cat"])[2]))


def flash_only(build):
    """bench.py BUILD --flash-only: the Flash rows alone."""
    server = start_server()
    try:
        runs = flash_runs(build)
    finally:
        server.shutdown()
    (HERE / "results").mkdir(exist_ok=True)
    (HERE / "results" / "flash-runs.json").write_text(json.dumps(runs, indent=1))
    for figure, unit, value, spread_text, target, met, _, _ in flash_rows(runs):
        print(f"| {figure} | {unit} | {fmt(value)} | {spread_text} | {target} | {'' if met is None else 'yes' if met else 'NO'} |")


# ---------------------------------------------------------------- machine


def cpu_times():
    """core -> (busy, total) jiffies."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                v = [int(x) for x in m.group(2).split()]
                out[int(m.group(1))] = (sum(v) - v[3] - v[4], sum(v))
    return out


def commit():
    return subprocess.run(["git", "-C", str(HERE.parent), "rev-parse", "--short", "HEAD"], capture_output=True,
                          text=True).stdout.strip() or "?"


def machine_text(began_times, ended_times, seconds):
    mine = sorted(os.sched_getaffinity(0))
    others = [c for c in ended_times if c not in mine]

    def busy(cores):
        b = sum(ended_times[c][0] - began_times[c][0] for c in cores)
        t = sum(ended_times[c][1] - began_times[c][1] for c in cores)
        return 100 * b / t if t else 0

    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) / 1048576
    load = open("/proc/loadavg").read().split()[:3]
    chromium = subprocess.run(["chromium", "--version"], capture_output=True, text=True).stdout.strip() \
        if shutil.which("chromium") else "none"
    return (f"Client built from commit {commit()}. Machine: {os.cpu_count()} cores, {model}, {mem:.0f} GiB of memory; the bench ran pinned to cores "
            f"{','.join(map(str, mine))} (busy {busy(mine):.0f} % over the run). Meanwhile the other "
            f"{len(others)} cores were {busy(others):.0f} % busy with other work, load average "
            f"{' '.join(load)} at the end. App window: {chromium}. The run took {seconds / 60:.1f} min.")

# ---------------------------------------------------------------- report


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values):
    values = [v for v in values if v is not None]
    return (min(values), max(values)) if values else (None, None)


def fmt(v, digits=1):
    return "n/a" if v is None else f"{v:.{digits}f}"


class Report:
    """Rows of the table and bars of the chart."""

    def __init__(self):
        self.rows = []  # figure, unit, {column: value}, ratio text, target text, met text
        self.bars = []  # chart: (label, the figure over its target, met)
        self.figures = []  # for the summary over runs: the row's figure, its samples, whether it held

    def add(self, figure, unit, values, ratio=None, target="", met=None, budget=None, label=None,
            value=None, samples=None, what=None):
        """`value`: the row's figure (default: the client's value); `samples`: [(sample, held)] of the
        rounds or repetitions behind it; `what`: what the figure is (default: the unit)."""
        self.rows.append((figure, unit, values, ratio, target, "" if met is None else ("yes" if met else "NO")))
        if budget is not None and budget > 0:
            self.bars.append((label or figure, budget, budget <= 1 if met is None else met))
        if value is None:
            value = values.get("client")
        self.figures.append({"figure": figure, "what": what or unit, "value": value if isinstance(value, (int, float)) else None,
                             "samples": samples or [], "target": target.split("; held in")[0], "met": met})

    def ratios(self, figure, unit, per_round, limit, vs_app=False, short="", higher_is_better=False):
        """A row from per-round values {peer: [value of each round]}: the medians, the ratio of each
        round with its spread, and whether the target held in every round."""
        def ratio(a, b):
            return [x / y if x is not None and y else None for x, y in zip(a, b)]

        def ok(r):
            return r is not None and (r >= limit if higher_is_better else r <= limit)

        c, b, a = per_round.get("client", []), per_round.get("bare", []), per_round.get("app-window", [])
        rs = [r for r in ratio(c, b) if r is not None]
        held = sum(1 for r in rs if ok(r))
        lo, hi = spread(rs)
        text = f"{fmt(med(rs), 2)} x bare ({fmt(lo, 2)}-{fmt(hi, 2)})"
        target = f"{'>=' if higher_is_better else '<='} {limit:.2f} x bare"
        met = bool(rs) and held == len(rs)
        if vs_app and a:
            ras = [r for r in ratio(c, a) if r is not None]
            if ras:
                text += f", {fmt(med(ras), 2)} x app-window ({fmt(min(ras), 2)}-{fmt(max(ras), 2)})"
                target += ", < app-window"
                held = sum(1 for r, ra in zip(ratio(c, b), ratio(c, a)) if ok(r) and ra is not None and ra < 1)
                met = held == len(rs) and all(r < 1 for r in ras)
                self.bars.append((short + " vs app-window", med(ras), all(r < 1 for r in ras)))
        target += f"; held in {held} of {len(rs)} runs"
        values = {n: med(v) for n, v in per_round.items()}
        m = med(rs)
        app = ratio(c, a) if vs_app and a else [None] * len(c)
        samples = [(r, ok(r) and (not vs_app or not a or (ra is not None and ra < 1)))
                   for r, ra in zip(ratio(c, b), app) if r is not None]
        self.add(figure, unit, values, text, target, met,
                 None if m is None else (limit / m if higher_is_better else m / limit), short + " vs bare",
                 value=m, samples=samples, what="x bare")

    def table(self, cols):
        header = ["figure", "unit"] + cols + ["ratio (spread over runs)", "target", "met"]
        body = []
        for figure, unit, values, ratio, target, met in self.rows:
            cells = [figure, unit]
            for c in cols:
                v = values.get(c)
                cells.append(v if isinstance(v, str) else ("" if c not in values else fmt(v, 2 if unit == "ms/s" else 1)))
            body.append(cells + [ratio or "", target, met])
        widths = [max(len(str(r[i])) for r in [header] + body) for i in range(len(header))]
        lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in [header] + body]
        lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
        return header, body, lines


def report_rounds(rep, mode, rounds, names, tag):
    """Start-up, idle and memory rows of one mode."""
    def per_round(get):
        return {n: [get(r, n) for r in rounds] for n in names}

    def idle_of(r, n, variant, key):
        return ((r["idle"].get(variant) or {}).get(n) or {}).get(key)

    rep.ratios(f"start-up cold [{tag}]", "ms", per_round(lambda r, n: r["start"][n]["cold"]), 1.05,
               vs_app=True, short=f"start-up cold [{mode.name}]")
    rep.ratios(f"start-up warm, median of 2 [{tag}]", "ms", per_round(lambda r, n: med(r["start"][n]["warm"])),
               1.05, vs_app=True, short=f"start-up warm [{mode.name}]")
    idle_names = [n for n in names if n != "app-window"]
    for variant in ("plain", "popup"):
        label = "idle" if variant == "plain" else "idle, one popup with its bar"
        short = ("idle" if variant == "plain" else "idle+popup") + f" [{mode.name}]"
        limit = 1.05 if variant == "plain" else 1.10  # the bar is one window more than bare has
        for key, what, unit in (("cpu_ms_per_s", "CPU", "ms/s"), ("wakeups_per_s", "wake-ups", "1/s")):
            rep.ratios(f"{label}: {what} over {IDLE_S} s [{tag}]", unit,
                       {n: [idle_of(r, n, variant, key) for r in rounds] for n in idle_names}, limit,
                       short=f"{short} {what}")
    rep.ratios(f"memory {SETTLE_S:g} s after load (PSS) [{tag}]", "MiB",
               {n: [idle_of(r, n, "plain", "pss_after_load_mib") for r in rounds] for n in idle_names}, 1.10,
               short=f"memory after load [{mode.name}]")
    rep.ratios(f"memory at the end of the idle run (PSS, {IDLE_FROM_S + IDLE_S:g} s after load) [{tag}]", "MiB",
               {n: [idle_of(r, n, "plain", "pss_mib") for r in rounds] for n in idle_names}, 1.10,
               short=f"memory settled [{mode.name}]")


def report_reads(rep, mode, inproc, tag):
    """local:// against http reads of 1 GiB, pair by pair."""
    cat = inproc.get("cat_mb_per_s")
    pairs = sorted(int(k.rsplit("_", 1)[1]) for k in inproc if k.startswith("local_read_"))

    def rate(task):
        lr = inproc.get(task, {})
        return lr.get("mb_per_s") if lr.get("bytes") == float(1 << 30) else None

    local = [rate(f"local_read_{i}") for i in pairs]
    http = [rate(f"http_read_{i}") for i in pairs]
    rs = [a / b for a, b in zip(local, http) if a and b]
    held = sum(1 for r in rs if r >= 1.0)
    rep.add(f"read of 1 GiB by a page over local://, against http from 127.0.0.1 [{tag}]", "MiB/s",
            {"client": med(local), "cat": cat},
            f"{fmt(med(rs), 2)} x http ({fmt(min(rs) if rs else None, 2)}-{fmt(max(rs) if rs else None, 2)}); "
            f"http {fmt(med(http), 0)} MiB/s; {fmt(med(local) / cat if med(local) and cat else None, 3)} x cat",
            f">= 1.00 x http; held in {held} of {len(rs)} runs", bool(rs) and held == len(rs),
            1 / med(rs) if rs else None, f"local:// read vs http [{mode.name}]",
            value=med(rs), samples=[(r, r >= 1.0) for r in rs], what="x http")
    memory = [rate(f"memory_read_{i}") for i in pairs]
    ms = [a / b for a, b in zip(memory, http) if a and b]
    files = [a / b for a, b in zip(local, memory) if a and b]
    if ms:
        # No file behind it: the most that the scheme's handler could give, the engine's own limit.
        rep.add(f"  the same read of a body made in memory, no file (the engine's limit) [{tag}]", "MiB/s",
                {"client": med([m for m in memory if m])},
                f"{fmt(med(ms), 2)} x http ({fmt(min(ms), 2)}-{fmt(max(ms), 2)}); the file's read "
                f"{fmt(med(files), 2)} x this", value=med(ms),
                samples=[(r, None) for r in ms], what="x http")
    pieces = [rate(f"pieces_read_{i}") for i in pairs]
    ps = [a / b for a, b in zip(pieces, http) if a and b]
    if ps:
        rep.add(f"  the http read in the local pages' ranged pieces (XMLHttpRequest) [{tag}]", "MiB/s",
                {"client": med([p for p in pieces if p])}, f"{fmt(med(ps), 2)} x http ({fmt(min(ps), 2)}-{fmt(max(ps), 2)})",
                value=med(ps), samples=[(r, None) for r in ps], what="x http")
    growth = [(inproc[f"local_read_{i}"]["pss_kb_max"] - inproc[f"local_read_{i}"]["pss_kb_before"]) / 1024
              for i in pairs if f"local_read_{i}" in inproc]
    own = [(inproc[f"local_read_{i}"]["browser_pss_kb_max"] - inproc[f"local_read_{i}"]["browser_pss_kb_before"]) / 1024
           for i in pairs if f"local_read_{i}" in inproc]
    if growth:
        rep.add(f"  PSS growth during those reads: browser process / whole tree [{tag}]", "MiB",
                {"client": f"{fmt(max(own), 0)} / {fmt(max(growth), 0)}"}, "largest of the runs",
                "flat (< 1/8 of the file)", max(growth) < 128, max(growth) / 128,
                f"local:// read: PSS growth / 128 MiB [{mode.name}]", value=max(growth), what="MiB, whole tree")


def report_inprocess(rep, mode, inproc, tag):
    """The in-process rows of one mode: reads, listing, source view, app channel, Flash emulator."""
    report_reads(rep, mode, inproc, tag)
    ls = inproc.get("listing", {})
    ms = ls.get("ms")
    rep.add(f"local:// listing of 100,000 entries (to load end) [{tag}]", "ms", {"client": ms},
            f"{ls.get('rows', 'n/a')} rows; first paint {fmt(ls.get('first_paint_ms'), 0)} ms", "<= 300 ms",
            ms is not None and 0 <= ms <= 300, ms / 300 if ms and ms > 0 else None,
            f"100,000-entry listing / 0.3 s [{mode.name}]")
    sizes = inproc.get("source", {}).get("sizes", [])
    for row in sizes:
        ms = row["source_ms"]
        per = ms / row["mb"] if ms and ms > 0 else None
        ten = row["mb"] == 10
        rep.add(f"source view of a {row['mb']:g} MB page (to source://html load end) [{tag}]", "ms",
                {"client": ms if ms >= 0 else None},
                f"{fmt(per, 0)} ms/MB; engine's text alone {fmt(row.get('get_source_ms'), 0)} ms; "
                f"page itself {fmt(row['page_load_ms'], 0)} ms",
                "<= 2000 ms, linear" if ten else "linear", (ms is not None and 0 <= ms <= 2000) if ten else None,
                ms / 2000 if ten and ms > 0 else None, f"source view 10 MB / 2 s [{mode.name}]")
    mo = inproc.get("mouseover", {})
    if mo:
        rt = mo["round_trip_ms"]
        rep.add(f"app.mouseover round trip (script -> status text) [{tag}]", "ms", {"client": rt["median"]},
                f"p90 {fmt(rt['p90'], 2)}, max {fmt(rt['max'], 2)}, failed {mo['round_trip_failed']}", "", None)
        rep.add(f"app.mouseover burst of 1,000 (page-timed rate) [{tag}]", "calls/s", {"client": mo["burst_rate_per_s"]},
                f"lost {mo['burst_lost']}, out of order {mo['burst_out_of_order']}", "no loss",
                mo["burst_lost"] == 0 and mo["burst_out_of_order"] == 0)
    fl = inproc.get("flood", {})
    if fl:
        rep.add(f"app.mouseover flood, 5 frames x 20,000 calls of 1,000 characters: widest paint gap [{tag}]", "ms",
                {"client": fl["widest_paint_gap_ms"]},
                f"{fl['calls_arrived']} calls arrived, the last at {fmt(fl['last_call_ms'], 0)} ms; private memory "
                f"{fmt(fl['private_before_mib'], 0)} MiB before, peak {fmt(fl['private_peak_mib'], 0)}, "
                f"{fmt(fl['private_30s_after_mib'], 0)} 30 s after", "", None)
    lf = inproc.get("load_f12", {})
    if lf:
        rate = lf["rate_per_s"]
        rep.add(f"app.mouseover paced at 1,000/s for 10 s: achieved rate [{tag}]", "calls/s", {"client": rate},
                f"{fmt(rate / 1000 if rate > 0 else None, 2)} x 1000/s, lost {lf['lost']}, out of order "
                f"{lf['out_of_order']}", ">= 1000/s, no loss",
                rate >= 995 and lf["lost"] == 0 and lf["out_of_order"] == 0,
                1000 / rate if rate > 0 else None, f"1,000 app.mouseover/s: 1000 / achieved [{mode.name}]")
        f12 = lf["f12_loaded_ms"]
        rep.add(f"F12 to the panel shown/hidden under that load (max of 8) [{tag}]", "ms", {"client": f12["max"]},
                f"median {fmt(f12['median'])}; without load {fmt(lf['f12_idle_ms']['median'])}", "< 100 ms",
                0 <= f12["max"] < 100, f12["max"] / 100 if f12["max"] > 0 else None, f"F12 under load / 100 ms [{mode.name}]")
    report_flash(rep, mode, inproc, tag)


def report_flash(rep, mode, inproc, tag):
    pl, plp, fl = inproc.get("plain_loads"), inproc.get("plain_loads_with_plugin"), inproc.get("flash")
    if pl and plp:
        cost = pl["load_ms"]["median"] - plp["load_ms"]["median"]
        rep.add(f"Flash emulator: load-time cost on a page without Flash (median of 21 loads) [{tag}]", "ms",
                {"client": cost},
                f"{fmt(pl['load_ms']['median'])} ms without the plug-in file, {fmt(plp['load_ms']['median'])} ms with it",
                "< 20 ms", cost < 20, max(cost, 0.5) / 20, f"Flash emulator cost / 20 ms [{mode.name}]")
    if fl:
        rep.add(f"Flash emulator: load call to a tiny SWF's first frame on screen [{tag}]", "ms",
                {"client": fl["first_frame_ms"] if fl["first_frame_ms"] >= 0 else None}, "", "", None)
        rep.add(f"Flash emulator: memory added by the page with that SWF (PSS) [{tag}]", "MiB",
                {"client": fl["pss_added_kb"] / 1024}, "", "", None)


README_BEGIN = "<!-- bench results: written by bench/bench.py -->"
README_END = "<!-- end of bench results -->"


def write_readme(text, begin=README_BEGIN, end=README_END):
    """Puts results into bench/README.md, between their markers."""
    readme = HERE / "README.md"
    try:
        old = readme.read_text()
    except OSError:
        return
    a, b = old.find(begin), old.find(end)
    if a < 0 or b < a:
        print(f"bench: {readme} has no results markers; left alone", flush=True)
        return
    readme.write_text(old[:a + len(begin)] + "\n" + text + "\n" + old[b:])


SUMMARY_BEGIN = "<!-- bench summary over runs: written by bench/bench.py -->"
SUMMARY_END = "<!-- end of bench summary -->"
RUNS_KEPT = 3  # full runs kept in results/runs/ for the summary over runs


def save_run(out, rep, machine, minutes):
    """Keeps this full run's figures in results/runs/, the latest RUNS_KEPT of them."""
    runs = out / "runs"
    runs.mkdir(exist_ok=True)
    stamp = time.strftime("%Y-%m-%dT%H-%M-%SZ", time.gmtime())
    (runs / f"{stamp}.json").write_text(json.dumps({"when": stamp, "commit": commit(), "minutes": minutes,
                                                    "machine": machine, "figures": rep.figures}, indent=1) + "\n")
    for old in sorted(runs.glob("*.json"))[:-RUNS_KEPT]:
        old.unlink()


def summary_text(runs):
    """Every figure of the latest run beside the same figure of the runs before it: each run's
    figure, the spread over all their measurements (rounds, reads, Flash runs), and in how many runs
    and measurements the target held."""
    names = [f"run {i + 1}" for i in range(len(runs))]
    header = ["figure", "what"] + names + ["spread over all measurements", "target", "held in"]
    body = []
    for f in runs[-1]["figures"]:
        same = [next((g for g in r["figures"] if g["figure"] == f["figure"]), None) for r in runs]
        cells = [f["figure"], f["what"]]
        digits = 2 if f["what"].startswith("x ") else 1
        for g in same:
            cells.append("" if g is None else fmt(g["value"], digits) + ("" if g["met"] is None else
                                                                           " (yes)" if g["met"] else " (NO)"))
        samples = [x for g in same if g for x, _ in g["samples"] if x is not None]
        values = samples or [g["value"] for g in same if g and g["value"] is not None]
        lo, hi = (min(values), max(values)) if values else (0, 0)
        cells.append(f"{fmt(lo, digits)}{' to ' if lo < 0 else '-'}{fmt(hi, digits)} over {len(values)}" if values else "")
        cells.append(f["target"])
        if f["met"] is None:
            cells.append("")
        else:
            met = sum(1 for g in same if g and g["met"])
            held = sum(1 for g in same if g for _, ok in g["samples"] if ok)
            count = sum(len(g["samples"]) for g in same if g)
            cells.append(f"{met} of {len(runs)} runs" + (f"; {held} of {count} measurements" if count else ""))
        body.append(cells)
    widths = [max(len(str(r[i])) for r in [header] + body) for i in range(len(header))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in [header] + body]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    about = [f"- run {i + 1} ({r['when']}): {r['machine']}" for i, r in enumerate(runs)]
    return "\n".join(lines) + "\n\n" + "\n".join(about)


def write_summary():
    """The summary over the kept full runs: results/summary.md and its section in bench/README.md."""
    out = HERE / "results"
    runs = [json.loads(p.read_text()) for p in sorted((out / "runs").glob("*.json"))]
    if not runs:
        return
    text = (f"The last {len(runs)} full runs of `make bench`; \"(yes)\" where that run met the target (a ratio: in "
            "every round of the run; a figure with repetitions: by its median).\n\n" + summary_text(runs))
    (out / "summary.md").write_text(text + "\n")
    write_readme(text, SUMMARY_BEGIN, SUMMARY_END)
    print(f"bench: summary over {len(runs)} runs in {out / 'summary.md'}", flush=True)


ONLY_ARGS = {"listing": lambda work: ["--listing", f"local://c{work / 'many'}/"],
             "source": lambda work: ["--source", "1,10"],
             "mouseover": lambda work: ["--mouseover"],
             "flood": lambda work: ["--flood"]}


def only(build):
    """bench.py BUILD --only listing,source [--times N]: those in-process tasks alone (in the order
    given: listing, source, mouseover), N times (3 by default) in turns in each column, each
    run's figures and their median; writes nothing."""
    names = sys.argv[sys.argv.index("--only") + 1].split(",")
    unknown = [n for n in names if n not in ONLY_ARGS]
    if unknown:
        sys.exit(f"bench: --only knows {', '.join(ONLY_ARGS)}, not {', '.join(unknown)}")
    times = int(sys.argv[sys.argv.index("--times") + 1]) if "--times" in sys.argv else 3
    all_modes = modes()
    server = start_server()
    work = local_files()
    runs = {m.name: [] for m in all_modes}
    try:
        for _ in range(times):
            for m in all_modes:
                args = ["--server", SERVER] + [a for n in names for a in ONLY_ARGS[n](work)]
                runs[m.name].append(run_client(build, m, args))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        server.shutdown()
    for m in all_modes:
        rows = {}
        for r in runs[m.name]:
            ls = r.get("listing")
            if ls:
                rows.setdefault("listing to load end, ms", []).append(ls["ms"])
                rows.setdefault("listing first paint, ms", []).append(ls.get("first_paint_ms"))
                rows.setdefault("listing rows", []).append(ls["rows"])
                for phase, v in ls.get("phases", {}).items():
                    rows.setdefault(f"listing {phase}", []).append(v)
            for key, v in r.get("flood", {}).items():
                rows.setdefault(f"flood {key}", []).append(float(v))
            mo = r.get("mouseover")
            if mo:
                rows.setdefault("app.mouseover round trip median, ms", []).append(mo["round_trip_ms"]["median"])
                rows.setdefault("app.mouseover round trip p90, ms", []).append(mo["round_trip_ms"]["p90"])
                rows.setdefault("app.mouseover burst of 1,000, calls/s", []).append(mo["burst_rate_per_s"])
            for row in r.get("source", {}).get("sizes", []):
                rows.setdefault(f"source view {row['mb']:g} MB to load end, ms", []).append(row["source_ms"])
                rows.setdefault(f"engine's text alone {row['mb']:g} MB, ms", []).append(row["get_source_ms"])
                rows.setdefault(f"page itself {row['mb']:g} MB, ms", []).append(row["page_load_ms"])
                for phase, v in row.get("phases", {}).items():
                    rows.setdefault(f"source view {row['mb']:g} MB {phase}", []).append(v)
        print(f"[{m.label}]")
        for figure, values in rows.items():
            print(f"  {figure}: median {fmt(med(values))}; runs {', '.join(fmt(v) for v in values)}")


def main():
    build = Path(sys.argv[1]).resolve()
    if "--flash-only" in sys.argv:
        return flash_only(build)
    if "--flash-outside" in sys.argv:
        return flash_outside_only(build)
    if "--flash-memory" in sys.argv:
        return flash_memory_only(build)
    if "--flash-first" in sys.argv:
        return flash_vs_bare_only(build, "--flash-first", flash_vs_bare, flash_vs_bare_rows, "ms")
    if "--flash-busy" in sys.argv:
        return flash_vs_bare_only(build, "--flash-busy", flash_busy, flash_busy_rows, "")
    if "--reads-only" in sys.argv:
        rest = sys.argv[sys.argv.index("--reads-only") + 1:]
        return reads_only(build, int(rest[0]) if rest and rest[0].isdigit() else 3)
    if "--only" in sys.argv:
        return only(build)
    if "--summary" in sys.argv:
        return write_summary()
    global IDLE_S, ROUNDS, THREADS
    THREADS = "--threads" in sys.argv
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else ROUNDS
    if "--idle-only" in sys.argv:
        return idle_only(build, rounds)
    if "--startup-only" in sys.argv:
        return startup_only(build, rounds)
    quick = "--quick" in sys.argv  # a try-out of the whole bench: one short round
    if quick:
        IDLE_S, ROUNDS = 3, 1
    all_modes = modes()
    names = ["bare", "app-window", "client"]
    if not shutil.which("chromium"):
        names.remove("app-window")
    server = start_server()
    began, began_times = time.monotonic(), cpu_times()
    print(f"bench: peers {', '.join(names)}; {ROUNDS} rounds, as {' and as '.join(m.label for m in all_modes)}; "
          "program files are read into the page cache before each timed start", flush=True)

    rounds = {m.name: [] for m in all_modes}
    peers = {m.name: [Peer(n, build, m) for n in names] for m in all_modes}
    for i in range(ROUNDS):
        for m in all_modes:
            rounds[m.name].append(run_round(peers[m.name]))
            for p in peers[m.name]:
                p.cleanup()
            print(f"bench: round {i + 1} [{m.label}] done ({time.monotonic() - began:.0f} s)", flush=True)

    inproc = {}
    work = local_files()
    for m in all_modes:
        first = m is all_modes[0]
        # The longest tasks run in the first column only; both see the reads, the listing, the 10 MB view,
        # the app channel and the Flash emulator.
        args = (["--mouseover", "--load-f12", "--flood", "--source", "1,10"] if first
                else ["--mouseover", "--source", "10"])
        inproc[m.name] = inprocess(build, m, work, args, 1 if quick else 3, plain_loads=first)
        print(f"bench: in-process runs [{m.label}] done ({time.monotonic() - began:.0f} s)", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    flash = flash_runs(build, 1 if quick else FLASH_RUNS)
    outside = flash_outside(build, 1 if quick else 2)
    memory = flash_memory(build, 1 if quick else 2)
    first_frames_vs_bare = flash_vs_bare(build, 1 if quick else 2, all_modes)
    busy = flash_busy(build, 1 if quick else 2, all_modes[:1])
    print(f"bench: Flash runs done ({time.monotonic() - began:.0f} s)", flush=True)
    server.shutdown()

    rep = Report()
    for m in all_modes:
        report_rounds(rep, m, rounds[m.name], names, m.label)
    for m in all_modes:
        report_inprocess(rep, m, inproc[m.name], m.label)
    for figure, unit, value, spread_text, target, met, budget, samples in flash_rows(flash):
        rep.add(f"{figure} [{all_modes[0].label}]", unit, {"client": value}, spread_text, target, met, budget,
                samples=samples)
    for figure, a, b, ratio, ratios in flash_outside_rows(outside):
        held = sum(r <= 1.15 for r in ratios)
        rep.add(f"{figure} [{all_modes[0].label}]", "ms", {"client": a},
                f"{fmt(ratio, 2)} x defaults ({b and fmt(b, 0)} ms; {' '.join(fmt(r, 2) for r in ratios)})",
                f"<= 1.15 x defaults; held in {held} of {len(ratios)} runs", bool(ratios) and held == len(ratios),
                None if ratio is None else ratio / 1.15, value=ratio, samples=[(r, r <= 1.15) for r in ratios],
                what="x defaults")
    for figure, unit, c, b, ratios in flash_memory_rows(memory):
        held = sum(r <= 1.10 for r in ratios)
        rep.add(f"{figure} [{all_modes[0].label}]", unit, {"client": med(c), "bare": med(b)},
                f"tree {fmt(med(ratios), 2)} x bare ({' '.join(fmt(r, 2) for r in ratios)})",
                f"tree <= 1.10 x bare; held in {held} of {len(ratios)} runs", bool(ratios) and held == len(ratios),
                None if not ratios else med(ratios) / 1.10, value=med(ratios), samples=[(r, r <= 1.10) for r in ratios],
                what="x bare")

    labels = {m.name: m.label for m in all_modes}
    for column, figure, a, b, ratio, ratios in flash_vs_bare_rows(first_frames_vs_bare):
        held = sum(r <= 1.15 for r in ratios)
        rep.add(f"{figure} [{labels[column]}]", "ms", {"client": a, "bare": b},
                f"{fmt(ratio, 2)} x bare ({' '.join(fmt(r, 2) for r in ratios)})",
                f"<= 1.15 x bare; held in {held} of {len(ratios)} runs", bool(ratios) and held == len(ratios),
                None if ratio is None else ratio / 1.15, value=ratio, samples=[(r, r <= 1.15) for r in ratios],
                what="x bare")
    for column, figure, c, b, ratio, ratios in flash_busy_rows(busy):
        rep.add(f"{figure} [{labels[column.split()[0]]}]", "", {"client": c, "bare": b},
                f"{fmt(ratio, 2)} x bare ({' '.join(fmt(r, 2) for r in ratios)})", "stated against bare", None,
                None, value=ratio, what="x bare")

    cols = names + ["cat"]
    header, body, lines = rep.table(cols)
    print("\n".join(lines))
    machine = machine_text(began_times, cpu_times(), time.monotonic() - began)
    print(machine)

    out = HERE / "results"
    out.mkdir(exist_ok=True)
    with open(out / "latest.csv", "w") as f:
        f.write(",".join(header) + "\n")
        for r in body:
            f.write(",".join('"' + str(c).replace('"', '""') + '"' for c in r) + "\n")
    (out / "latest.md").write_text(machine + "\n\n" + "\n".join(lines) + "\n")
    (out / "chart.dat").write_text("".join(f"{label}\t{value:.4f}\t{int(bool(ok))}\n" for label, value, ok in rep.bars))
    (out / "latest.json").write_text(json.dumps({"rounds": rounds, "inprocess": inproc, "flash": flash,
                                                 "flash_outside": outside, "flash_memory": memory,
                                                 "flash_first_vs_bare": first_frames_vs_bare, "flash_busy": busy,
                                                 "machine": machine},
                                                indent=1) + "\n")
    if not quick:
        write_readme(machine + "\n\n" + "\n".join(lines) + "\n\n![The bench's chart](bench/results/latest.png)")
        save_run(out, rep, machine, (time.monotonic() - began) / 60)
        write_summary()
    print(f"bench: {time.monotonic() - began:.0f} s; results in {out}", flush=True)


if __name__ == "__main__":
    main()
