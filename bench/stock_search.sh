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

def answer(path, query, origin):
    n = range(12)
    if path == "/v1/search":
        return {"photos": [{"id": i, "src": {"large2x": "https://x.test/%d.jpg" % i}} for i in n]}
    if path == "/videos/search":
        return {"videos": [{"id": i, "video_files": [{"file_type": "video/mp4", "width": 1920, "link": "https://x.test/%d.mp4" % i}]} for i in n]}
    if path in ("/api/", "/api/videos/"):
        return {"hits": [{"id": i, "largeImageURL": "https://x.test/%d.jpg" % i, "videos": {"large": {"url": "https://x.test/%d.mp4" % i}}} for i in n]}
    if path == "/v1/images/":
        return {"results": [{"id": str(i), "url": "https://x.test/%d.jpg" % i} for i in n]}
    if path == "/w/api.php":
        return {"query": {"pages": {str(i): {"pageid": i, "title": "File:%d.jpg" % i, "index": i, "imageinfo": [{"url": "https://x.test/%d.jpg" % i, "mime": "image/jpeg"}]} for i in n}}}
    if path == "/search":
        return {"collection": {"items": [{"href": origin + "/assets/%d.json" % i, "data": [{"nasa_id": "id%d" % i}]} for i in n]}}
    if path.startswith("/assets/"):
        return [origin + "/img/a~orig.jpg", origin + "/img/a~orig.mp4"]
    if path == "/advancedsearch.php":
        return {"response": {"docs": [{"identifier": "item%d" % i} for i in n]}}
    if path.startswith("/metadata/"):
        return {"files": [{"name": "a.mp4", "size": "1000"}]}
    return {}

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(0.6)
        url = urllib.parse.urlsplit(self.path)
        body = json.dumps(answer(url.path, url.query, "http://127.0.0.1:%d" % self.server.server_address[1])).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128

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
run() {
  local label="$1" req="$2"
  local start end items
  start=$(date +%s.%N)
  HOME="$work" "$invoke" --keys "$work/keys.json" "${bases[@]}" stock_search "$req" > "$work/answer.json"
  end=$(date +%s.%N)
  items=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/answer.json")
  printf '%s: %d items in %.3f s\n' "$label" "$items" "$(echo "$end - $start" | bc)"
}
run "six Pexels tasks, each answering after 600 ms" \
  '{"req":{"sources":["pexels","pexels","pexels","pexels","pexels","pexels"],"kind":"image","query":"harbour","aspectRatio":"16:9"}}'
run "pixabay, openverse, wikimedia, nasa (with its asset lists) for pictures" \
  '{"req":{"sources":["pixabay","openverse","wikimedia","nasa"],"kind":"image","query":"harbour","aspectRatio":"16:9"}}'
run "pixabay, wikimedia, nasa, archive (with its metadata) for clips" \
  '{"req":{"sources":["pixabay","wikimedia","nasa","archive"],"kind":"video","query":"harbour","aspectRatio":"16:9"}}'
