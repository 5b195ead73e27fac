"""What the system tells of a connected socket's queues: the bytes the peer has acknowledged,
the bytes not yet acknowledged, the bytes received and not yet read. Each is None where the
system does not tell it (or the socket is gone)."""
import socket
import struct

try:
    import fcntl
    from termios import FIONREAD as _RECEIVE_QUEUE
    from termios import TIOCOUTQ as _SEND_QUEUE
except ImportError:
    fcntl = _RECEIVE_QUEUE = _SEND_QUEUE = None

_TCP_INFO = getattr(socket, "TCP_INFO", None)
# tcpi_bytes_acked of Linux's struct tcp_info (since 4.1): a 64-bit count after 120 bytes.
_BYTES_ACKED = struct.Struct("=120xQ")


def _ioctl(sock, request):
    if fcntl is None or sock is None:
        return None
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), request, b"\0" * 4))[0]
    except (OSError, ValueError):
        return None


def acked(sock):
    """Bytes of the connection's whole life the peer has acknowledged."""
    if _TCP_INFO is None or sock is None:
        return None
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, _TCP_INFO, _BYTES_ACKED.size)
    except (OSError, ValueError):
        return None
    return _BYTES_ACKED.unpack(info)[0] if len(info) >= _BYTES_ACKED.size else None


def unsent(sock):
    """Bytes in the system's send queue, sent or not, that the peer has not acknowledged."""
    return _ioctl(sock, _SEND_QUEUE)


def unread(sock):
    """Bytes received that nobody has read yet."""
    return _ioctl(sock, _RECEIVE_QUEUE)


def drop_on_close(sock):
    """Makes closing ``sock`` drop what its send queue holds and reset the connection."""
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
