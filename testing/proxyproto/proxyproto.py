"""Socket helpers shared by the proxy stand-ins (Portvane, upstreamproxy).

Copied into bin/ beside both programs; run from the source tree they find it in
testing/proxyproto/.
"""

import select
import socket
import ssl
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


def half_close(sock):
    # The socket's own shutdown: on a TLS socket it would also drop TLS for the other way.
    try:
        socket.socket.shutdown(sock, socket.SHUT_WR)
    except OSError:
        pass


def splice_on_one_thread(a, b, failed=None):
    """splice for TLS sockets: OpenSSL must not read and write one connection from two
    threads at once, so both directions run here, between selects."""
    peers = {a: b, b: a}
    reading = {a, b}
    for s in (a, b):
        s.setblocking(False)

    def end(src, error=None):
        if error is not None and failed:
            failed(error)
        reading.discard(src)
        half_close(peers[src])

    while reading:
        ready, _, _ = select.select(list(reading), [], [])
        for src in ready:
            while src in reading:
                try:
                    data = src.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    break
                except OSError as e:
                    end(src, e)
                    break
                if not data:
                    end(src)
                    break
                dst = peers[src]
                try:
                    dst.setblocking(True)
                    dst.sendall(data)
                    dst.setblocking(False)
                except OSError as e:
                    end(src, e)
                    break
                # Decrypted bytes already read from the socket do not wake select.
                if not (isinstance(src, ssl.SSLSocket) and src.pending()):
                    break
    a.close()
    b.close()


def splice(a, b, failed=None):
    """Copies both ways with half-close; failed(error) hears of a direction that broke."""
    if isinstance(a, ssl.SSLSocket) or isinstance(b, ssl.SSLSocket):
        splice_on_one_thread(a, b, failed)
        return
    t = threading.Thread(target=pump, args=(a, b, failed), daemon=True)
    t.start()
    pump(b, a, failed)
    t.join()
    a.close()
    b.close()
