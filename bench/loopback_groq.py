"""A Groq transcription service on loopback for the alignment benches: every
upload is read to its end and answered with the body `answer()` gives then,
so one service can answer each case with its own transcript."""

import http.server
import socketserver
import threading


class Service(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(answer):
    """Starts the service on a free port; `answer` is called for each upload
    and returns the JSON bytes to send. Stop it with shutdown() and
    server_close()."""
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            while length > 0:
                length -= len(self.rfile.read(min(length, 1 << 20)))
            body = answer()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    service = Service(("127.0.0.1", 0), Handler)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    return service
