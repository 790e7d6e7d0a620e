#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Engine benchmarks, measured side by side with the stock ffmpeg command in one run; prints ratios.

  throughput  the broadcast vector (lavfi camera and tone, libx264 + aac in FLV to a file), 20 s of media:
              CPU and wall time of castora-engine over the stock command (goal <= 1.00)
  transcode   a general transcode of a file: H.264/AAC in MP4 decoded, scaled, the audio resampled, encoded to
              MPEG-4 and MP3 in Matroska; CPU and wall time over the stock command (goal <= 1.00)
  overhead    200 short runs in one castora-engine --repeat process over 200 spawns of the stock command
              (goal <= 0.1)
  memory      peak RSS of 1000 repeated runs minus that of 10 (goal < 2 MB)
  leaks       valgrind's definitely/indirectly lost bytes after 20 runs in one process (goal 0)
  instructions  the throughput and transcode jobs on 3 s of media under valgrind's callgrind: instructions
              executed by castora-engine over the stock command, every thread counted (goal <= 1.00). The
              count does not move with the machine's load, unlike the CPU times above. Not in the default
              set (it takes minutes); run it with --only instructions.

usage: engine_bench.py CASTORA_ENGINE [--quick]
                       [--only throughput|transcode|overhead|memory|leaks|instructions]
"""
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

STOCK = "ffmpeg"


def run_measured(argv):
    """Runs argv to completion; returns (wall s, cpu s, peak rss kB of this child)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = proc.communicate()
    wall = time.monotonic() - start
    status = proc.returncode
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(argv)}\n{err.decode(errors='replace')[-2000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_maxrss


def peak_rss_kb(argv):
    """Peak RSS of one child, read from GNU time."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True).stderr.decode()
    return int(out.strip().splitlines()[-1])


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def stock(args):
    return [STOCK, "-hide_banner", "-nostdin", "-loglevel", "error"] + args


def engine(binary, args, repeat=None):
    pre = [binary] + (["--repeat", str(repeat)] if repeat else [])
    return pre + ["-loglevel", "error"] + args


def side_by_side(binary, name, args, tmp, out_name, rounds):
    """Runs args with the engine and the stock command, alternating so that machine load hits both alike;
    which of the two goes first changes every round, so that neither always runs on the other's leftovers."""
    e_wall, e_cpu, s_wall, s_cpu = [], [], [], []
    for n in range(rounds):
        sides = [(engine(binary, args + [os.path.join(tmp, "engine-" + out_name)]), e_wall, e_cpu),
                 (stock(args + [os.path.join(tmp, "stock-" + out_name)]), s_wall, s_cpu)]
        for argv, walls, cpus in (sides if n % 2 == 0 else reversed(sides)):
            w, c, _ = run_measured(argv)
            walls.append(w)
            cpus.append(c)
    print(f"{name}: engine wall {median(e_wall):.2f}s cpu {median(e_cpu):.2f}s; "
          f"stock wall {median(s_wall):.2f}s cpu {median(s_cpu):.2f}s")
    print(f"{name} ratio (cpu)  = {median(e_cpu) / median(s_cpu):.3f}  (goal <= 1.00)")
    print(f"{name} ratio (wall) = {median(e_wall) / median(s_wall):.3f}  (goal <= 1.00)")


def throughput_args(seconds):
    return ["-f", "lavfi", "-i", f"testsrc=size=800x450:rate=30:d={seconds}", "-f", "lavfi",
            "-i", f"sine=d={seconds}",
            "-pix_fmt", "yuv420p", "-vcodec", "libx264", "-b:v", "1000k", "-minrate", "500k", "-maxrate", "1500k",
            "-bufsize", "1000k", "-force_key_frames", "expr:gte(t,n_forced*2)", "-preset", "veryfast",
            "-acodec", "aac", "-b:a", "128k", "-sample_rate", "44100", "-f", "flv", "-y"]


def throughput(binary, tmp, rounds):
    side_by_side(binary, "throughput", throughput_args(20), tmp, "out.flv", rounds)


def transcode_args(tmp, seconds):
    """Makes the H.264/AAC source of `seconds` and returns the transcode's arguments up to the output name."""
    source = os.path.join(tmp, f"source-{seconds}s.mp4")
    subprocess.run(stock(["-f", "lavfi", "-i", f"testsrc2=size=1280x720:rate=30:d={seconds}", "-f", "lavfi",
                          "-i", f"sine=f=440:d={seconds}:sample_rate=44100", "-c:v", "libx264", "-preset", "veryfast",
                          "-pix_fmt", "yuv420p", "-c:a", "aac", "-y", source]), check=True)
    return ["-i", source, "-vf", "scale=640:360", "-c:v", "mpeg4", "-q:v", "4", "-af", "aresample=48000",
            "-c:a", "libmp3lame", "-b:a", "128k", "-f", "matroska", "-y"]


def transcode(binary, tmp, rounds):
    side_by_side(binary, "transcode", transcode_args(tmp, 10), tmp, "out.mkv", rounds)


def instructions_of(argv, tmp):
    """Instructions callgrind counted over all threads of one run of argv."""
    log = os.path.join(tmp, "callgrind.log")
    proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           f"--log-file={log}"] + argv,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}) under callgrind: {' '.join(argv)}\n"
                 f"{proc.stderr.decode(errors='replace')[-2000:]}")
    with open(log) as f:
        m = re.search(r"Collected : (\d+)", f.read())
    if not m:
        sys.exit(f"callgrind printed no instruction count for: {' '.join(argv)}")
    return int(m.group(1))


def instructions(binary, tmp):
    for name, args, out_name in (("throughput", throughput_args(3), "out.flv"),
                                 ("transcode", transcode_args(tmp, 3), "out.mkv")):
        e = instructions_of(engine(binary, args + [os.path.join(tmp, "engine-" + out_name)]), tmp)
        s = instructions_of(stock(args + [os.path.join(tmp, "stock-" + out_name)]), tmp)
        print(f"{name} instructions: engine {e:,} stock {s:,}")
        print(f"{name} ratio (instructions) = {e / s:.4f}  (goal <= 1.00)")


def overhead(binary, runs):
    args = ["-f", "lavfi", "-i", "testsrc=d=0.1", "-f", "null", "-"]
    e_wall, _, _ = run_measured(engine(binary, args, repeat=runs))
    start = time.monotonic()
    for _ in range(runs):
        subprocess.run(stock(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    s_wall = time.monotonic() - start
    print(f"overhead: {runs} runs in one engine process {e_wall:.2f}s; {runs} stock spawns {s_wall:.2f}s")
    print(f"overhead ratio = {e_wall / s_wall:.3f}  (goal <= 0.1)")


def memory(binary, few, many):
    args = ["-f", "lavfi", "-i", "testsrc=d=0.1:size=320x240", "-f", "lavfi", "-i", "sine=d=0.1",
            "-c:v", "libx264", "-c:a", "aac", "-f", "null", "-"]
    rss_few = peak_rss_kb(engine(binary, args, repeat=few))
    rss_many = peak_rss_kb(engine(binary, args, repeat=many))
    growth = (rss_many - rss_few) / 1024.0
    print(f"memory: peak RSS after {few} runs {rss_few} kB, after {many} runs {rss_many} kB")
    print(f"memory growth = {growth:.2f} MB  (goal < 2 MB)")


def leaks(binary, runs):
    args = ["-f", "lavfi", "-i", "testsrc=d=0.1:size=160x120", "-f", "lavfi", "-i", "sine=d=0.1",
            "-c:v", "libx264", "-c:a", "aac", "-f", "null", "-"]
    out = subprocess.run(["valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite",
                          "--error-exitcode=0"] + engine(binary, args, repeat=runs),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE).stderr.decode()
    def lost(kind):
        m = re.search(kind + r" lost: ([\d,]+) bytes", out)
        return int(m.group(1).replace(",", "")) if m else 0
    definite, indirect = lost("definitely"), lost("indirectly")
    print(f"leaks after {runs} runs (valgrind): definitely lost {definite} bytes, indirectly lost {indirect} bytes")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
    with tempfile.TemporaryDirectory() as tmp:
        if only in (None, "throughput"):
            throughput(binary, tmp, 1 if quick else 5)
        if only in (None, "transcode"):
            transcode(binary, tmp, 1 if quick else 5)
        if only in (None, "overhead"):
            overhead(binary, 20 if quick else 200)
        if only in (None, "memory"):
            memory(binary, 10, 100 if quick else 1000)
        if only in (None, "leaks"):
            leaks(binary, 3 if quick else 20)
        if only == "instructions":
            instructions(binary, tmp)


if __name__ == "__main__":
    main()
