// A TLS client made of Python's ssl module that leaves a server the ways
// browsers, port scanners and cancelled downloads do: handshakes closed
// without a request (with and without close_notify, by a reset), a TCP
// connection reset in the middle of the handshake, and requests whose
// client resets the connection before reading the reply. Every tenth round
// it asks check_url and requires a 200, so a server that dies on the way
// (SIGPIPE) or stops answering fails the probe.
#pragma once

#include <string>

#include "testutil/shell.h"

namespace vellumar::testutil {

inline constexpr const char* kTLSHangupProbe = R"PY(
import socket, ssl, struct, sys, urllib.request

host, port, cut_path, check_url, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()

def tls():
    return ctx.wrap_socket(socket.create_connection((host, port), timeout=10), server_hostname=host)

def check(i):
    try:
        with urllib.request.urlopen(check_url, timeout=10, context=ctx if check_url.startswith('https') else None) as r:
            if r.status != 200:
                sys.exit('round %d: %s answered %d' % (i, check_url, r.status))
            r.read()
    except Exception as e:
        sys.exit('round %d: %s: %s' % (i, check_url, e))

for i in range(rounds):
    kind = i % 5
    try:
        if kind == 0:
            tls().close()                      # no close_notify
        elif kind == 1:
            reset(tls())
        elif kind == 2:
            tls().unwrap().close()             # close_notify, then the socket
        elif kind == 3:
            s = socket.create_connection((host, port), timeout=10)
            s.sendall(b'\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03')  # a ClientHello cut short
            reset(s)
        else:
            t = tls()
            t.sendall(('GET %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (cut_path, host)).encode())
            t.recv(1)                          # the reply has begun
            reset(t)
    except (OSError, ssl.SSLError):
        pass                                   # the server may drop a cut handshake first
    if i % 10 == 9:
        check(i)
check(rounds)
print('ok')
)PY";

// Runs the probe against host:port; its output ("ok" on success).
inline ShellResult RunTLSHangupProbe(const std::string& host, int port, const std::string& cutPath,
                                     const std::string& checkURL, int rounds) {
  return RunShell("python3 -c " + ShellQuote(kTLSHangupProbe) + " " + ShellQuote(host) + " " +
                  std::to_string(port) + " " + ShellQuote(cutPath) + " " + ShellQuote(checkURL) + " " +
                  std::to_string(rounds));
}

}  // namespace vellumar::testutil
