#!/usr/bin/env python3
# Times the real filtrun program on large messages: a 200 MB message delivered into a maildir
# from a file and from a pipe, each against a floor program that copies the same bytes into the
# maildir the same way (write, fsync, rename) from the same kind of input, run in turn in one
# run; then a body test on a 100 MB message against keeping it. Prints medians and the peak
# resident memory of each program.
# Usage: bench-large-message.py <path to filtrun> [repetitions]
import importlib.util, os, shutil, statistics, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("bench_filtrun",
					      os.path.join(HERE, "bench-filtrun.py"))
bench = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench)

# The floor: what any delivery of these bytes must do, in 64 KiB blocks; "-" reads stdin.
FLOOR_C = bench.FLOOR_C.replace('int in = open(argv[1], O_RDONLY);',
				'int in = argv[1][0] == \'-\' ? 0 : open(argv[1], O_RDONLY);')


def run_piped(argv, path):
	# The message reaches the program through a pipe fed by cat, for the floor alike.
	feeder = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
	proc = subprocess.run([bench.LAUNCH] + argv, stdin=feeder.stdout,
			      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
	feeder.stdout.close()
	feeder.wait()
	fields = bench.launch_fields(proc, argv)
	return float(fields[0]), int(fields[-1])


def alternate(reps, runs, cleanup):
	times, rss = [[] for _ in runs], [0 for _ in runs]
	for _ in range(reps):
		for i, run in enumerate(runs):
			t, r = run()
			cleanup()
			times[i].append(t)
			rss[i] = max(rss[i], r)
	return [(statistics.median(t), r) for t, r in zip(times, rss)]


def main():
	filtrun = os.path.abspath(sys.argv[1])
	reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
	work = tempfile.mkdtemp(prefix="bench-large-message-")
	try:
		floor = os.path.join(work, "floor")
		bench.build_c(floor, FLOOR_C)
		bench.LAUNCH = os.path.join(work, "launch")
		bench.build_c(bench.LAUNCH, bench.LAUNCH_C)
		md = os.path.join(work, "Maildir")
		bench.make_maildir(md)

		def cleanup():
			# Each run starts from an empty maildir, so that the disk holds one copy.
			for sub in ("cur", "new", "tmp"):
				d = os.path.join(md, sub)
				for name in os.listdir(d):
					os.unlink(os.path.join(d, name))

		def write(name, text):
			path = os.path.join(work, name)
			with open(path, "w") as f:
				f.write(text)
			past = time.time() - 100
			os.utime(path, (past, past))
			return path

		big = os.path.join(work, "m200.eml")
		with open(big, "wb") as f:
			f.write(bench.message(200 * 1024 * 1024))
		keep = write("keep.sieve", "keep;\n")
		body = write("body.sieve", 'require "body";\n'
			     'if body :text :contains "no such words" { discard; }\n')
		deliver = lambda s, m: [filtrun, "-l", "maildir:" + md, s, m]
		bench.run(deliver(keep, big))
		bench.run(deliver(body, big))
		cleanup()

		print("%-48s %10s %10s" % ("case", "median ms", "max RSS kB"))

		def row(name, res):
			print("%-48s %10.2f %10d" % (name, res[0] * 1000, res[1]))
			return res

		fl, ft, pfl, pft = alternate(reps, [
			lambda: bench.run([floor, big, md]),
			lambda: bench.run(deliver(keep, big)),
			lambda: run_piped([floor, "-", md], big),
			lambda: run_piped(deliver(keep, "-"), big),
		], cleanup)
		row("floor: 200 MB from a file", fl)
		row("filtrun keep: 200 MB from a file", ft)
		print("%-48s %10.2f" % ("ratio file / floor", ft[0] / fl[0]))
		row("floor: 200 MB from a pipe", pfl)
		row("filtrun keep: 200 MB from a pipe", pft)
		print("%-48s %10.2f" % ("ratio pipe / floor", pft[0] / pfl[0]))

		hundred = os.path.join(work, "m100.eml")
		with open(hundred, "wb") as f:
			f.write(bench.message(100 * 1024 * 1024))
		os.unlink(big)
		kept, bodied = alternate(reps, [
			lambda: bench.run(deliver(keep, hundred)),
			lambda: bench.run(deliver(body, hundred)),
		], cleanup)
		row("filtrun keep: 100 MB from a file", kept)
		row("filtrun body :text test: 100 MB from a file", bodied)
	finally:
		shutil.rmtree(work)


if __name__ == "__main__":
	main()
