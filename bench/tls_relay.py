"""A TLS front for the end-to-end peers, for bench/wire.sh: a server that
issues a new session ticket on every connection, resumed or not (OpenSSL's
own server behaviour, through Python's ssl module), unlike the peers' Node
server, which issues none on a resumed connection.

Usage: python3 tls_relay.py CERT_CHAIN KEY LOG MARK NAME:PORT...

For each NAME:PORT it listens on a port of its own on 127.0.0.1 and relays
each connection, its TLS ended here, to PORT over a new TLS connection
(certificate not checked: the peers' own). Its own connections carry the
socket mark MARK, so that the nftables rule that sends the agent's
connections for PORT here leaves them alone. Prints one line "NAME PORT
LISTEN_PORT" a front, then "ready"; LOG gets one JSON line a handshake:
{"server": NAME, "resumed": bool}.
"""

import json
import select
import socket
import ssl
import sys
import threading

cert, key, log_path, mark = sys.argv[1:5]
server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain(cert, key)
client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
client_ctx.check_hostname = False
client_ctx.verify_mode = ssl.CERT_NONE
log_lock = threading.Lock()


def pump(a, b):
    # Both ways until either side closes.
    try:
        while True:
            # What ssl has already read from the socket (a request that came
            # with the client's Finished) is not seen by select.
            ready = [s for s in (a, b) if s.pending()]
            if not ready:
                ready, _, _ = select.select([a, b], [], [], 600)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except (OSError, ssl.SSLError):
        return


def serve(name, target, conn):
    try:
        front = server_ctx.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()
        return
    with log_lock, open(log_path, "a") as log:
        log.write(json.dumps({"server": name, "resumed": front.session_reused}) + "\n")
    back = socket.socket()
    back.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, int(mark))
    try:
        back.connect(("127.0.0.1", target))
        back = client_ctx.wrap_socket(back)
        pump(front, back)
    except (OSError, ssl.SSLError):
        pass
    finally:
        back.close()
        front.close()


def listen(name, target):
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)

    def accept():
        while True:
            conn, _ = sock.accept()
            threading.Thread(target=serve, args=(name, target, conn), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return sock.getsockname()[1]


for peer in sys.argv[5:]:
    name, port = peer.split(":")
    print(name, port, listen(name, int(port)), flush=True)
print("ready", flush=True)
threading.Event().wait()
