#!/usr/bin/env python3
"""Prints, as JSON, where the client's main page is and whether the engine shows its own
error page there: {"url", "title", "error", "message"}. Asks the engine's debugging port
(127.0.0.1) over the DevTools protocol. Exit 1 when the port does not answer.
Usage: page_state.py [port]"""
import base64
import json
import os
import socket
import struct
import sys
import urllib.request

PORT = int(sys.argv[1]) if len(sys.argv) > 1 else 9000
# The engine's error page names its error in an element of its own.
EXPRESSION = """JSON.stringify({
  url: location.href, title: document.title,
  error: ((document.querySelector('.error-code') || {}).textContent || '').trim(),
  message: ((document.querySelector('#main-message') || {}).innerText || '').trim().split('\\n')[0] || ''})"""


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return data


def send_text(sock, text):
    payload = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def recv_text(sock):
    message = b""
    while True:
        b0, b1 = recv_exact(sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", recv_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", recv_exact(sock, 8))[0]
        payload = recv_exact(sock, n)
        if b0 & 0x0F in (0x1, 0x0):
            message += payload
            if b0 & 0x80:
                return message.decode()
        elif b0 & 0x0F == 0x8:
            raise ConnectionError("closed by the engine")


def main():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/json/list", timeout=5) as r:
            targets = json.load(r)
    except OSError as e:
        print(f"the debugging port {PORT} does not answer: {e}", file=sys.stderr)
        return 1
    pages = [t for t in targets if t.get("type") == "page" and "webSocketDebuggerUrl" in t]
    if not pages:
        print("the engine lists no page", file=sys.stderr)
        return 1
    # The main window's page is the first one made; the list gives the newest first.
    page = pages[-1]
    path = page["webSocketDebuggerUrl"].split(f"127.0.0.1:{PORT}", 1)[1]
    with socket.create_connection(("127.0.0.1", PORT), timeout=10) as sock:
        key = base64.b64encode(os.urandom(16)).decode()
        sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += recv_exact(sock, 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            print("the engine refused the connection", file=sys.stderr)
            return 1
        send_text(sock, json.dumps({"id": 1, "method": "Runtime.evaluate",
                                    "params": {"expression": EXPRESSION, "returnByValue": True}}))
        while True:
            reply = json.loads(recv_text(sock))
            if reply.get("id") == 1:
                break
    value = reply.get("result", {}).get("result", {}).get("value")
    state = json.loads(value) if isinstance(value, str) else {}
    state.setdefault("url", page.get("url", ""))
    state["address"] = page.get("url", "")
    print(json.dumps(state))
    return 0


if __name__ == "__main__":
    sys.exit(main())
