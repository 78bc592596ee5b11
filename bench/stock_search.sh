#!/usr/bin/env bash
# Wall time of one stock search over six sources whose loopback fakes each
# answer after 600 ms. All sources are asked at once, so the search should take
# about as long as the slowest source (well under 1 s), not the sum (3.6 s).
#
# usage: bench/stock_search.sh [build folder]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
invoke="$build/bin/reelbinder-invoke"
work="$(mktemp -d)"
trap 'kill "$fake_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

cat > "$work/fake.py" <<'PY'
import http.server, json, socketserver, sys, time, urllib.parse

def answer(path, query):
    if path == "/v1/search":
        return {"photos": [{"id": i, "src": {"large2x": "https://x.test/%d.jpg" % i}} for i in range(12)]}
    if path == "/videos/search":
        return {"videos": [{"id": i, "video_files": [{"file_type": "video/mp4", "width": 1920, "link": "https://x.test/%d.mp4" % i}]} for i in range(12)]}
    return {}

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(0.6)
        url = urllib.parse.urlsplit(self.path)
        body = json.dumps(answer(url.path, url.query)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/fake.py" > "$work/port" &
fake_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port="$(cat "$work/port")"
origin="http://127.0.0.1:$port"
echo '{"PEXELS_API_KEY":"bench","PIXABAY_API_KEY":"bench"}' > "$work/keys.json"

bases=()
for id in pexels pixabay openverse wikimedia wikimedia-gateway nasa nasa-assets nasa-site archive; do
  bases+=(--service-base "$id=$origin")
done
req='{"req":{"sources":["pexels","pexels","pexels","pexels","pexels","pexels"],"kind":"image","query":"harbour","aspectRatio":"16:9"}}'
start=$(date +%s.%N)
HOME="$work" "$invoke" --keys "$work/keys.json" "${bases[@]}" stock_search "$req" > "$work/answer.json"
end=$(date +%s.%N)
items=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/answer.json")
printf 'six sources, each answering after 600 ms: %d items in %.3f s\n' "$items" "$(echo "$end - $start" | bc)"
