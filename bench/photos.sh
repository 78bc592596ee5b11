#!/usr/bin/env bash
# Makes COUNT photo-like 4000x3000 JPEGs (detail and noise, 4:2:0, a hue of
# their own each) named pic0.jpg, pic1.jpg, ... in FOLDER, for the render
# benchmarks: bench/photos.sh FOLDER [COUNT]  (COUNT defaults to 10).
set -euo pipefail
folder="$1"
count="${2:-10}"
mkdir -p "$folder"
for i in $(seq 0 $((count - 1))); do
  ffmpeg -v error -y -f lavfi \
    -i "testsrc2=s=1000x750:d=1,scale=4000:3000:flags=bicubic,hue=h=$((i * 36)),noise=alls=30:allf=t+u:all_seed=$((i + 1))" \
    -frames:v 1 -q:v 3 -pix_fmt yuvj420p "$folder/pic$i.jpg"
done
