"""Socket helpers shared by the proxy stand-ins (Portvane, upstreamproxy).

Copied into bin/ beside both programs; run from the source tree they find it in
testing/proxyproto/.
"""

import socket
import threading


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return data


def read_socks_target(conn, atyp):
    """Reads the address and port that follow a SOCKS5 request head of address type atyp."""
    if atyp == 1:
        host = socket.inet_ntop(socket.AF_INET, recv_exact(conn, 4))
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(conn, 16))
    else:
        host = recv_exact(conn, recv_exact(conn, 1)[0]).decode("idna")
    return host, int.from_bytes(recv_exact(conn, 2), "big")


def socks_reply(code):
    """A SOCKS5 reply with the given code and an empty IPv4 bound address."""
    return bytes([5, code, 0, 1]) + bytes(6)


def pump(src, dst, failed=None):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError as e:
        if failed:
            failed(e)
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def splice(a, b, failed=None):
    """Copies both ways with half-close; failed(error) hears of a direction that broke."""
    t = threading.Thread(target=pump, args=(a, b, failed), daemon=True)
    t.start()
    pump(b, a, failed)
    t.join()
    a.close()
    b.close()
