"""What the render benchmarks share: photo-like test pictures, one timed
render_video run through reelbinder-invoke (its progress events and peak
resident memory) and the plain encodes a render is measured against.
Imported by the bench/*.sh scripts; needs ffmpeg."""
import json
import os
import subprocess
import threading
import time

# The CPU encoder's own arguments for an output of at least 721 pixels wide.
CPU_ENCODE = ["-c:v", "libx264", "-preset", "fast", "-crf", "20", "-pix_fmt", "yuv420p",
              "-threads", "0", "-an", "-f", "mp4"]

CAPTION_OFF = {"enabled": False, "font": "DejaVu Sans", "size": 64, "color": "#ffffff",
               "outlineColor": "#000000", "outlineSize": 2, "position": "bottom",
               "wordsPerCaption": 3, "highlightCurrentWord": False, "highlightStyle": "color",
               "highlightColor": "#ffcc00", "highlightBgColor": "#000000"}


def make_photos(folder, count=10):
    """Photo-like 4000x3000 JPEGs (detail and noise, 4:2:0): pic0.jpg …"""
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"pic{i}.jpg")
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             f"testsrc2=s=1000x750:d=1,scale=4000:3000:flags=bicubic,hue=h={i * 36},"
             f"noise=alls=30:allf=t+u:all_seed={i + 1}",
             "-frames:v", "1", "-q:v", "3", "-pix_fmt", "yuvj420p", path], check=True)
        paths.append(path)
    return paths


def timed(args):
    """Wall seconds of one command, its output discarded."""
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


def plain_encode(source, out):
    """Decodes `source` and encodes its picture again as the CPU encoder does."""
    return timed(["ffmpeg", "-y", "-i", source, "-map", "0:v", *CPU_ENCODE, out])


def testsrc_encode(width, height, fps, seconds, out):
    """A testsrc2 encode of the same size, rate and length."""
    return timed(["ffmpeg", "-y", "-f", "lavfi", "-i", f"testsrc2=s={width}x{height}:r={fps}:d={seconds}",
                  *CPU_ENCODE, out])


def _proc_kib(pid, name, field):
    """A memory line of /proc/PID/NAME in KiB; 0 once the process has ended."""
    try:
        with open(f"/proc/{pid}/{name}") as lines:
            for line in lines:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _status_kib(pid, field):
    """A memory line of /proc/PID/status ("VmHWM", "VmRSS")."""
    return _proc_kib(pid, "status", field)


def _pss_kib(pid):
    """The proportional set size of a process (shared pages split between
    the processes that map them)."""
    return _proc_kib(pid, "smaps_rollup", "Pss")


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


class RenderRun:
    """One render_video run: `events` holds (seconds since start, event name,
    payload) in arrival order; peaks are in KiB, sampled every 0.2 s: the
    program's, its largest ffmpeg child's, and the program's and all its
    children's together (scenes render at the same time, the sound beside
    them), both as resident sizes summed (which counts the libraries every
    ffmpeg maps once per process) and as proportional sizes summed (which
    counts them once)."""

    def __init__(self, build, job, service_bases=()):
        self.events = []
        self.program_peak = 0
        self.child_peak = 0
        self.total_peak = 0
        self.pss_peak = 0
        args = [os.path.join(build, "bin", "reelbinder-invoke")]
        for base in service_bases:
            args += ["--service-base", base]
        args += ["render_video", json.dumps({"req": job})]
        start = time.monotonic()
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        done = threading.Event()

        def sample():
            while not done.wait(0.2):
                self.program_peak = max(self.program_peak, _status_kib(proc.pid, "VmHWM"))
                total = _status_kib(proc.pid, "VmRSS")
                pss = _pss_kib(proc.pid)
                for child in _children(proc.pid):
                    self.child_peak = max(self.child_peak, _status_kib(child, "VmHWM"))
                    total += _status_kib(child, "VmRSS")
                    pss += _pss_kib(child)
                self.total_peak = max(self.total_peak, total)
                self.pss_peak = max(self.pss_peak, pss)

        sampler = threading.Thread(target=sample)
        sampler.start()
        for line in proc.stderr:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict) and "event" in event:
                self.events.append((time.monotonic() - start, event["event"], event.get("payload") or {}))
        self.answer = proc.stdout.read()
        proc.wait()
        done.set()
        sampler.join()
        self.seconds = time.monotonic() - start
        if proc.returncode != 0:
            raise SystemExit(f"render_video failed: {self.answer.strip()}")

    def stage_seconds(self):
        """(phase, seconds) from the first progress event of each phase to the
        first of the next one, in the order the phases began."""
        starts = []
        for at, name, payload in self.events:
            phase = payload.get("phase") if name == "render://progress" else None
            if phase and (not starts or starts[-1][0] != phase) and phase not in dict(starts):
                starts.append((phase, at))
        stages = []
        for k, (phase, at) in enumerate(starts):
            end = starts[k + 1][1] if k + 1 < len(starts) else self.seconds
            stages.append((phase, end - at))
        return stages
