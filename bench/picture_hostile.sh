#!/usr/bin/env bash
# Hostile picture files through visual_thumb, one reelbinder-invoke process
# each, with the wall time and the peak resident memory of that process
# (GNU time's "maximum resident set size"). Run by hand after a build:
#   bench/picture_hostile.sh [build folder]
# Needs ffmpeg, python3 and /usr/bin/time. Sparse files take no disk space.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
invoke="$build/bin/reelbinder-invoke"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp"
mkdir -p "$HOME" "$TMPDIR"
library="$("$invoke" library_info '{}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["root"])')"
files="$library/hostile"
mkdir -p "$files"

# Ordinary pictures to start from, and one large real one for comparison.
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:d=1 -frames:v 1 "$work/small.png"
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:d=1 -frames:v 1 "$work/small.jpg"
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:d=1 -frames:v 1 "$work/small.gif"
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:d=1 -frames:v 1 -c:v libwebp -lossless 1 "$work/small.webp"
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:d=1 -frames:v 1 -c:v libwebp "$work/lossy.webp"
ffmpeg -v error -y -f lavfi -i testsrc2=s=640x360:d=1 -frames:v 1 "$work/small.bmp"
ffmpeg -v error -y -f lavfi -i testsrc2=s=8000x6000:d=1 -frames:v 1 -q:v 3 "$files/real-8000x6000.jpg"

python3 - "$work" "$files" <<'PY'
import os, struct, sys, zlib
work, out = sys.argv[1], sys.argv[2]
def read(name): return open(os.path.join(work, name), 'rb').read()
def write(name, data): open(os.path.join(out, name), 'wb').write(data)
def sparse(name, head, size):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(head); f.truncate(size)
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
side = 16000
signatures = {
    'jpg': b'\xff\xd8\xff', 'png': b'\x89PNG\r\n\x1a\n', 'gif': b'GIF89a',
    'webp': b'RIFF' + struct.pack('<I', (1 << 32) - 2) + b'WEBP', 'bmp': b'BM'}
for ext, head in signatures.items():
    sparse(f'sparse-1GiB.{ext}', head, 1 << 30)
    sparse(f'sparse-3GiB.{ext}', head, 3 << 30)
# 16000 x 16000 declared in a few bytes.
ihdr = struct.pack('>IIBBBBB', side, side, 8, 6, 0, 0, 0)
write('declared.png', b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) +
      chunk(b'IDAT', zlib.compress(b'\0' * 64)) + chunk(b'IEND', b''))
write('declared-interlaced.png', b'\x89PNG\r\n\x1a\n' +
      chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 8, 6, 0, 0, 1)) +
      chunk(b'IDAT', zlib.compress(b'\0' * 4096)) + chunk(b'IEND', b''))
screen = b'GIF89a' + struct.pack('<HHBBB', side, side, 0x80, 0, 0) + b'\0\0\0\xff\xff\xff'
write('declared.gif', screen + b',' + struct.pack('<HHHHB', 0, 0, side, side, 0) +
      b'\x02\x02\x44\x01\x00;')
# A whole, valid frame of one pixel on a 16000 x 16000 canvas.
write('one-pixel-on-a-huge-canvas.gif',
      screen + b',' + struct.pack('<HHHHB', 0, 0, 1, 1, 0) + b'\x02\x02\x44\x01\x00;')
jpeg = bytearray(read('small.jpg'))
sof = jpeg.find(b'\xff\xc0')
jpeg[sof + 5:sof + 9] = struct.pack('>HH', side, side)
write('declared.jpg', bytes(jpeg))
webp = bytearray(read('small.webp'))
at = webp.find(b'VP8L') + 9
bits = struct.unpack('<I', webp[at:at + 4])[0]
bits = (bits & ~((1 << 28) - 1)) | (side - 1) | ((side - 1) << 14)
webp[at:at + 4] = struct.pack('<I', bits)
write('declared-lossless.webp', bytes(webp))
webp = bytearray(read('lossy.webp'))
at = webp.find(b'\x9d\x01\x2a') + 3
webp[at:at + 4] = struct.pack('<HH', side, side)
write('declared-lossy.webp', bytes(webp))
bmp = bytearray(read('small.bmp'))
bmp[18:26] = struct.pack('<ii', side, side)
write('declared.bmp', bytes(bmp))
# Truncated and bit-flipped ordinary files.
for name in ('small.png', 'small.jpg', 'small.gif', 'small.webp', 'lossy.webp', 'small.bmp'):
    data = read(name)
    stem, ext = name.split('.')
    write(f'truncated-{stem}.{ext}', data[:len(data) // 2])
    flipped = bytearray(data)
    for i in range(16, len(flipped), max(1, len(flipped) // 40)):
        flipped[i] ^= 0x10
    write(f'flipped-{stem}.{ext}', bytes(flipped))
PY
mkfifo "$files/pipe.jpg"
ln -s /dev/zero "$files/zero.png"

printf '%-36s %8s %9s  %s\n' file seconds "peak MB" answer
for path in "$files"/*; do
  name="$(basename "$path")"
  answer="$( { /usr/bin/time -f '%e %M' -o "$work/time" timeout 60 "$invoke" visual_thumb \
      "$(python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1]}))' "$path")" || true; } 2>/dev/null)"
  read -r seconds kib < <(tail -n 1 "$work/time")
  case "$answer" in "\"$library"*) answer="a thumbnail" ;; esac
  printf '%-36s %8s %9.1f  %s\n' "$name" "$seconds" "$(echo "$kib / 1024" | bc -l)" "${answer:0:110}"
done
