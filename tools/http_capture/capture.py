#!/usr/bin/env python3
"""Records the exact bytes the engine answers to a set of raw requests.

Starts BUILD/tools/http_capture/http_capture_server (merixd's middlewares and
controllers over recording fakes), sends each case on a fresh loopback
connection and writes what came back to OUT/<case>.txt, bytes escaped so that
two captures compare with diff:

    tools/http_capture/capture.py BUILD OUT
    diff -r OUT_BEFORE OUT_AFTER

The server's access.log and app.log are copied to OUT/_access.log and
OUT/_app.log (their times and IDs differ from run to run).

A case's reply ends when the server closes the connection or stays silent for
QUIET seconds (default 1.5). The head limit of the server is 2 s, so the
unfinished-head cases take that long.
"""
import gzip
import os
import socket
import subprocess
import sys
import tempfile
import time
import zlib

QUIET = float(os.environ.get("QUIET", "1.5"))


def post(path, body, extra=b"", close=True):
    head = b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(body)).encode() + b"\r\n" + extra
    if close:
        head += b"Connection: close\r\n"
    return head + b"\r\n" + body


def get(path, extra=b"", close=True, method=b"GET", version=b"HTTP/1.1"):
    head = method + b" " + path + b" " + version + b"\r\nHost: x\r\n" + extra
    if close:
        head += b"Connection: close\r\n"
    return head + b"\r\n"


def chunked(body, size=7):
    out = b""
    for i in range(0, len(body), size):
        part = body[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def multipart(boundary, parts):
    out = b""
    for name, filename, content in parts:
        out += b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + name + b"\""
        if filename:
            out += b"; filename=\"" + filename + b"\""
        out += b"\r\n\r\n" + content + b"\r\n"
    return out + b"--" + boundary + b"--\r\n"


UPLOAD_BODY = multipart(b"XyZ", [(b"pkg", b"p.tar.gz", b"\x1f\x8b" + b"z" * 300)])
UPLOAD_TYPE = b"Content-Type: multipart/form-data; boundary=XyZ\r\n"
CREATE = b'{"action":"install","isOnline":true}'

# name -> list of steps; a step is bytes to send or a float to sleep.
CASES = {
    "get_json": [get(b"/api/v2/statuses")],
    "get_json_keepalive": [get(b"/online", close=False)],
    "get_json_gzip": [get(b"/api/v2/statuses", b"Accept-Encoding: gzip, deflate\r\n")],
    "get_json_br": [get(b"/online", b"Accept-Encoding: br\r\n")],
    "get_json_http10": [get(b"/online", close=False, version=b"HTTP/1.0")],
    "get_json_http10_keepalive": [get(b"/online", b"Connection: Keep-Alive\r\n", close=False, version=b"HTTP/1.0")],
    "get_query_params": [get(b"/api/v2/statuses?x=%41&y=1")],
    "get_feedback": [get(b"/feedback/collect")],
    "get_params_percent": [get(b"/creator/a%2Fb/checklist?ips=1.2.3.4")],
    "get_range": [get(b"/online", b"Range: bytes=0-3\r\n")],
    "get_range_suffix_gzip": [get(b"/online", b"Range: bytes=-5\r\nAccept-Encoding: gzip\r\n")],
    "get_range_past_end": [get(b"/online", b"Range: bytes=500-600\r\n")],
    "get_range_bad": [get(b"/online", b"Range: lines=1-2\r\n")],
    "head_route": [get(b"/online", method=b"HEAD")],
    "options": [get(b"/online", method=b"OPTIONS")],
    "not_found": [get(b"/nothing")],
    "not_found_gzip": [get(b"/nothing", b"Accept-Encoding: gzip\r\n")],
    "unknown_method": [get(b"/online", method=b"FOO")],
    "unknown_method_keepalive": [get(b"/online", method=b"PROPFIND", close=False)],
    "throw": [get(b"/throw")],
    "throw_gzip": [get(b"/throw", b"Accept-Encoding: gzip\r\n")],
    "delete_route": [get(b"/creator/s1", method=b"DELETE")],
    "put_stage_no_length": [get(b"/stage/env_check", method=b"PUT")],
    "post_json": [post(b"/creator", CREATE)],
    "post_json_keepalive": [post(b"/creator", CREATE, close=False)],
    "post_json_bad": [post(b"/creator", b"{nope")],
    "post_json_gzip": [post(b"/creator", gzip.compress(CREATE, mtime=0), b"Content-Encoding: gzip\r\n")],
    "post_json_bad_gzip": [post(b"/creator", b"not gzip", b"Content-Encoding: gzip\r\n")],
    "post_chunked": [b"POST /creator HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                     chunked(CREATE)],
    "post_expect_continue": [b"POST /creator HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                             str(len(CREATE)).encode() + b"\r\nConnection: close\r\n\r\n", 0.3, CREATE],
    "post_declared_too_large": [b"POST /creator HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n{"],
    "post_too_large_expect": [b"POST /creator HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              b"Content-Length: 20000000\r\n\r\n"],
    "post_unrouted_body": [post(b"/nowhere", b"abc")],
    "get_with_body": [get(b"/online", b"Content-Length: 3\r\n") + b"abc"],
    "upload": [post(b"/offline/upload-pkg", UPLOAD_BODY, UPLOAD_TYPE)],
    "upload_chunked": [b"POST /offline/upload-pkg HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" +
                       UPLOAD_TYPE + b"Connection: close\r\n\r\n" + chunked(UPLOAD_BODY, 50)],
    "upload_not_multipart": [post(b"/offline/upload-pkg", b"plain", b"Content-Type: text/plain\r\n")],
    "upload_expect_continue": [b"POST /offline/upload-pkg HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" +
                               UPLOAD_TYPE + b"Content-Length: " + str(len(UPLOAD_BODY)).encode() +
                               b"\r\nConnection: close\r\n\r\n", 0.3, UPLOAD_BODY],
    "pipelined": [get(b"/online", close=False) + post(b"/creator", CREATE, close=False) + get(b"/api/v2/statuses")],
    "bad_request_line": [b"GARBAGE\r\n\r\n"],
    "bad_version": [b"GET /online HTTP/9\r\nHost: x\r\n\r\n"],
    "two_question_marks": [get(b"/online?a?b")],
    "extra_spaces": [b"GET  /online  HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"],
    "lf_only_head": [b"GET /online HTTP/1.1\nHost: x\nConnection: close\n\n"],
    "lf_header_line": [b"GET /online HTTP/1.1\r\nHost: x\nX-Odd: 1\r\nConnection: close\r\n\r\n"],
    "header_without_colon": [b"GET /online HTTP/1.1\r\nHost: x\r\nNoColon\r\nConnection: close\r\n\r\n"],
    "space_before_colon": [b"GET /online HTTP/1.1\r\nHost : x\r\nConnection: close\r\n\r\n"],
    "header_empty_value": [b"GET /online HTTP/1.1\r\nHost: x\r\nX-Empty:\r\nConnection: close\r\n\r\n"],
    "header_percent": [b"GET /online HTTP/1.1\r\nHost: x\r\nConnection: clos%65\r\n\r\n"],
    "too_many_headers": [get(b"/online", b"".join(b"X-%d: v\r\n" % i for i in range(120)))],
    "long_target_10k": [get(b"/online?" + b"a" * 10000)],
    "long_header_10k": [get(b"/online", b"X-Long: " + b"a" * 10000 + b"\r\n")],
    "unfinished_head": [b"GET /online HTTP/1.1\r\nHost: x\r\n", 2.5],
    "unfinished_request_line": [b"GET /online HTT", 2.5],
    "both_lengths": [b"POST /creator HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" +
                     chunked(CREATE) + get(b"/online")],
    "two_lengths": [b"POST /creator HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n"
                    b"Connection: close\r\n\r\n{}x"],
    "bad_chunk": [b"POST /creator HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  b"zz\r\n"],
    "chunk_trailer": [b"POST /creator HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                      b"%x\r\n" % len(CREATE) + CREATE + b"\r\n0\r\nX-Trailer: 1\r\n\r\n"],
    # How one head is read: the forms HTTP/1.1 allows, and their faulty neighbours.
    "header_ows_and_obs_text": [get(b"/online", b"X-A: \t v \t\r\nX-B: caf\xc3\xa9\r\nX-C: %41\r\n")],
    "header_token_name": [get(b"/online", b"!#$%&'*+-.^_`|~09AZaz: v\r\n")],
    "header_leading_space": [get(b"/online", b" X-A: v\r\n")],
    "header_folded": [get(b"/online", b"X-A: v\r\n w\r\n")],
    "header_bad_name": [get(b"/online", b"Fo@: v\r\n")],
    "header_control_byte": [get(b"/online", b"X-A: a\x01b\r\n")],
    "header_bare_cr": [get(b"/online", b"X-A: a\rb\r\n")],
    "empty_content_length": [post(b"/creator", b"", close=True).replace(b"Content-Length: 0", b"Content-Length:")],
    "connection_close_upper": [get(b"/online", b"Connection: Close\r\n", close=False)],
    "connection_list_close": [get(b"/online", b"Connection: keep-alive, close\r\n", close=False)],
    "connection_keepalive_http11": [get(b"/online", b"Connection: keep-alive\r\n", close=False)],
    "get_json_http10_keepalive_lower": [get(b"/online", b"Connection: keep-alive\r\n", close=False,
                                            version=b"HTTP/1.0")],
    "post_http10_expect_continue": [b"POST /creator HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: " +
                                    str(len(CREATE)).encode() + b"\r\n\r\n", 0.3, CREATE],
    "post_http10_chunked": [b"POST /creator HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(CREATE)],
    "no_host": [b"GET /online HTTP/1.1\r\nConnection: close\r\n\r\n"],
    "two_hosts": [get(b"/online", b"Host: y\r\n")],
    "http10_no_host": [b"GET /online HTTP/1.0\r\n\r\n"],
    "crlf_before_request_line": [b"\r\n" + get(b"/online")],
    "crlf_after_body": [post(b"/creator", CREATE, close=False) + b"\r\n" + get(b"/online")],
    "absolute_form": [get(b"http://x/api/v2/statuses")],
    "chunk_extensions": [b"POST /creator HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                         b"%x ; a = b ;c=\"q\"\r\n" % len(CREATE) + CREATE + b"\r\n0\r\n\r\n"],
    "chunk_space_after_size": [b"POST /creator HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                               b"Connection: close\r\n\r\n" + b"%x \r\n" % len(CREATE) + CREATE + b"\r\n0\r\n\r\n"],
    "post_json_deflate": [post(b"/creator", zlib.compress(CREATE), b"Content-Encoding: deflate\r\n")],
    "post_json_gzip_upper": [post(b"/creator", gzip.compress(CREATE, mtime=0), b"Content-Encoding: GZIP\r\n")],
    "post_json_gzip_trailing": [post(b"/creator", gzip.compress(CREATE, mtime=0) + b"junk",
                                     b"Content-Encoding: gzip\r\n")],
    "post_json_gzip_cut": [post(b"/creator", gzip.compress(CREATE, mtime=0)[:-4], b"Content-Encoding: gzip\r\n")],
    "post_json_coding_list": [post(b"/creator", gzip.compress(CREATE, mtime=0), b"Content-Encoding: gzip, br\r\n")],
    "post_json_unknown_coding": [post(b"/creator", CREATE, b"Content-Encoding: x-foo\r\n")],
    "post_range": [post(b"/creator", CREATE, b"Range: bytes=0-3\r\n")],
}


def run_case(port, steps):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    got = b""
    s.settimeout(QUIET)
    for step in steps:
        if isinstance(step, float):
            end = time.time() + step
            while time.time() < end:
                s.settimeout(max(0.01, end - time.time()))
                try:
                    data = s.recv(65536)
                except socket.timeout:
                    break
                if not data:
                    break
                got += data
            continue
        try:
            s.sendall(step)
        except OSError:
            break
    s.settimeout(QUIET)
    closed = "open"
    while True:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = "reset"
            break
        if not data:
            closed = "closed"
            break
        got += data
    s.close()
    return got, closed


def escape(data):
    out = []
    for b in data:
        c = chr(b)
        if c == "\n":
            out.append("\\n\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\\":
            out.append("\\\\")
        elif 32 <= b < 127:
            out.append(c)
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="merix-capture-")
    server = subprocess.Popen([os.path.join(build, "tools/http_capture/http_capture_server"), work, "2000"],
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        only = os.environ.get("ONLY")
        for name, steps in CASES.items():
            if only and only not in name:
                continue
            data, closed = run_case(port, steps)
            with open(os.path.join(out, name + ".txt"), "w") as f:
                f.write(escape(data) + "\n[" + closed + "]\n")
            print(name, closed, len(data))
    finally:
        server.kill()
        server.wait()
        # The logs too, for a diff that ignores times and IDs.
        for log in ("access.log", "app.log"):
            if os.path.exists(os.path.join(work, log)):
                subprocess.run(["cp", os.path.join(work, log), os.path.join(out, "_" + log)])
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
