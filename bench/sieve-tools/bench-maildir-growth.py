#!/usr/bin/env python3
# Times the real filtrun program delivering into maildirs that already hold 0, 10,000 and
# 100,000 messages: the first delivery (which synchronises the mailbox) once, then cached
# deliveries, all sizes and the floor of bench-filtrun.py run in turn so that the machine's
# load reaches them alike. Prints median time and peak resident memory of each, and ratios.
# Usage: bench-maildir-growth.py <path to filtrun> [repetitions] [sizes, comma separated]
import importlib.util, os, shutil, statistics, sys, tempfile, time

# The floor and the launcher of the delivery bench beside this one.
_spec = importlib.util.spec_from_file_location(
	"bench_filtrun", os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-filtrun.py"))
bench_filtrun = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench_filtrun)

MESSAGE = ("From: Alice <alice@example.org>\nTo: bob@example.com\n"
	   "Subject: Weekly report\nMessage-ID: <1@example.org>\n\n" +
	   "The weekly figures are attached and nothing else is in this line.\n" * 60).encode()

SCRIPT = "".join('if header :contains "subject" "nomatch%d" { discard; stop; }\n' % i
		 for i in range(19)) + 'if header :contains "subject" "report" { keep; stop; }\n'


# A maildir holding count messages (seen, in cur/) with their UID list, as years of
# deliveries leave it; its index is built by the first delivery.
def make_maildir(path, count):
	for sub in ("cur", "new", "tmp"):
		os.makedirs(os.path.join(path, sub))
	cur = os.path.join(path, "cur")
	base = int(time.time()) - 10 * 86400
	lines = ["3 V%d N%d\n" % (base, count + 1)]
	for i in range(count):
		name = "%d.M%dP1.bench,W=%d:2,S" % (base + i // 100, i % 100, len(MESSAGE))
		with open(os.path.join(cur, name), "wb") as f:
			f.write(MESSAGE)
		lines.append("%d :%s\n" % (i + 1, name))
	if count > 0:
		with open(os.path.join(path, "pelmora-uidlist"), "w") as f:
			f.write("".join(lines))


def main():
	filtrun = os.path.abspath(sys.argv[1])
	reps = int(sys.argv[2]) if len(sys.argv) > 2 else 15
	sizes = [int(s) for s in sys.argv[3].split(",")] if len(sys.argv) > 3 else \
		[0, 10000, 100000]
	work = tempfile.mkdtemp(prefix="bench-maildir-growth-")
	try:
		floor = os.path.join(work, "floor")
		bench_filtrun.build_c(floor, bench_filtrun.FLOOR_C)
		bench_filtrun.LAUNCH = os.path.join(work, "launch")
		bench_filtrun.build_c(bench_filtrun.LAUNCH, bench_filtrun.LAUNCH_C)
		msg = os.path.join(work, "msg.eml")
		with open(msg, "wb") as f:
			f.write(MESSAGE)
		sieve = os.path.join(work, "rules.sieve")
		with open(sieve, "w") as f:
			f.write(SCRIPT)
		floor_md = os.path.join(work, "floor-md")
		make_maildir(floor_md, 0)

		print("%-46s %10s %10s %10s" % ("case", "median ms", "mean ms", "max RSS kB"))
		mds = []
		for size in sizes:
			md = os.path.join(work, "md%d" % size)
			make_maildir(md, size)
			first = bench_filtrun.run([filtrun, "-l", "maildir:" + md, sieve, msg])
			print("%-46s %10.2f %10s %10d" % ("first delivery (sync) into %d" % size,
							    first[0] * 1000, "", first[1]))
			mds.append(md)

		argvs = [[floor, msg, floor_md]] + \
			[[filtrun, "-l", "maildir:" + md, sieve, msg] for md in mds]
		times, rss = [[] for _ in argvs], [0 for _ in argvs]
		# the writeback of the maildirs made above must not land in the timed runs
		os.sync()
		for _ in range(reps):
			for i, argv in enumerate(argvs):
				t, r = bench_filtrun.run(argv)
				times[i].append(t)
				rss[i] = max(rss[i], r)
		# the mean counts the deliveries that also rewrite the index file
		med = [statistics.median(t) for t in times]
		mean = [statistics.mean(t) for t in times]
		names = ["floor: write+fsync+rename+dir fsync"] + \
			["cached delivery into %d" % size for size in sizes]
		for i, name in enumerate(names):
			print("%-46s %10.2f %10.2f %10d" % (name, med[i] * 1000, mean[i] * 1000, rss[i]))
		for i, size in enumerate(sizes):
			print("%-46s %10.2f %10.2f" % ("ratio delivery into %d / floor" % size,
						       med[i + 1] / med[0], mean[i + 1] / mean[0]))
			if i > 0:
				print("%-46s %10.2f %10.2f" % ("ratio delivery into %d / into %d" %
							       (size, sizes[0]), med[i + 1] / med[1],
							       mean[i + 1] / mean[1]))
	finally:
		shutil.rmtree(work)


if __name__ == "__main__":
	main()
