#!/usr/bin/env python3
# Times the real filtrun program on mbox files of growing size: the first delivery into an
# mbox written by another program (no X-UID headers, no index: the first sync gives every
# message its UID) against a cp of the file; a cached delivery into an mbox of 0, 10,000
# and 100,000 messages after its first sync; a small delivery against a floor program that
# appends the same bytes with a From_ line and fdatasyncs. The cases compared run in turn
# in one loop, so that a change of the machine's load reaches both alike. Peak resident
# memory and CPU time (user + system) of each run: on a loaded machine the CPU time tells
# more than the wall time.
# Usage: bench-mbox-growth.py <path to filtrun> [repetitions]
import importlib.util, os, shutil, statistics, subprocess, sys, tempfile, time

spec = importlib.util.spec_from_file_location(
	"bench_filtrun", os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-filtrun.py"))
bf = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bf)

APPEND_FLOOR_C = r'''
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char **argv)
{
	static const char from[] = "From MAILER-DAEMON  Mon Jan  1 00:00:00 2024\n";
	char buf[65536];
	ssize_t n;
	int in = open(argv[1], O_RDONLY);
	int out = open(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0600);
	if (in < 0 || out < 0 || write(out, from, strlen(from)) < 0)
		return 1;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, n) != n)
			return 1;
	if (write(out, "\n", 1) != 1 || fdatasync(out) < 0 || close(out) < 0)
		return 1;
	return 0;
}
'''


# The launcher of bench-filtrun.py, printing the child's CPU seconds between its wall time
# and its peak size.
LAUNCH_CPU_C = bf.LAUNCH_C.replace(
	'fprintf(stderr, "%.9f %ld\\n", wall, ru.ru_maxrss);',
	'fprintf(stderr, "%.9f %.6f %ld\\n", wall, ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + '
	'(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6, ru.ru_maxrss);')
assert LAUNCH_CPU_C != bf.LAUNCH_C

# CPU seconds of every run, by its command line.
CPU = {}


def run(argv, stdin=None):
	proc = subprocess.run([bf.LAUNCH] + argv, stdin=stdin, stdout=subprocess.DEVNULL,
			      stderr=subprocess.PIPE)
	wall, cpu, rss = bf.launch_fields(proc, argv)
	CPU.setdefault(tuple(argv), []).append(float(cpu))
	return float(wall), int(rss)


bf.run = run


# An mbox as another mail program writes it: From_ lines, no driver headers.
def foreign_mbox(path, count, size):
	msg = bf.message(size).decode()
	with open(path, "w") as f:
		for i in range(count):
			f.write("From sender@example.org  Mon Jan  1 00:00:00 2024\n")
			f.write(msg.replace("<1@example.org>", "<%d@example.org>" % i, 1))
			f.write("\n")


def main():
	filtrun = os.path.abspath(sys.argv[1])
	reps = int(sys.argv[2]) if len(sys.argv) > 2 else 10
	work = tempfile.mkdtemp(prefix="bench-mbox-growth-")
	try:
		bf.LAUNCH = os.path.join(work, "launch")
		floor = os.path.join(work, "append-floor")
		bf.build_c(bf.LAUNCH, LAUNCH_CPU_C)
		bf.build_c(floor, APPEND_FLOOR_C)
		script = os.path.join(work, "keep.sieve")
		with open(script, "w") as f:
			f.write(bf.script(20))
		past = time.time() - 100
		os.utime(script, (past, past))
		msg = os.path.join(work, "m.eml")
		with open(msg, "wb") as f:
			f.write(bf.message(4000))
		small = os.path.join(work, "small.eml")
		with open(small, "wb") as f:
			f.write(bf.message(1000))

		def mbox_root(name):
			root = os.path.join(work, name)
			os.makedirs(root, exist_ok=True)
			return root

		def deliver(root, mail=msg):
			return lambda: [filtrun, "-l", "mbox:" + root, script, mail]

		def fresh(root, source):
			def setup():
				shutil.rmtree(os.path.join(root, ".imap"), ignore_errors=True)
				shutil.copyfile(source, os.path.join(root, "inbox"))
			return setup

		print("%-52s %10s %10s %10s" % ("case", "median ms", "CPU ms", "max RSS kB"))

		def row(name, res, argv):
			cpu = statistics.median(CPU[tuple(argv)]) * 1000
			print("%-52s %10.2f %10.2f %10d" % (name, res[0] * 1000, cpu, res[1]))
			return cpu

		bf.run(deliver(mbox_root("warm"))())
		foreign = os.path.join(work, "foreign-100000")
		foreign_mbox(foreign, 100000, 1000)
		first_root = mbox_root("first")
		copy_dest = os.path.join(work, "copy")
		cp, first = [], []
		for _ in range(max(reps // 3, 3)):
			# into a new file, as the floor of the whole pass over the bytes
			cp.append(bf.measure(1, lambda: ["/bin/cp", foreign, copy_dest],
					     lambda: os.path.exists(copy_dest) and os.unlink(copy_dest)))
			first.append(bf.measure(1, deliver(first_root), fresh(first_root, foreign)))
		cp = (sorted(t for t, _ in cp)[len(cp) // 2], max(r for _, r in cp))
		first = (sorted(t for t, _ in first)[len(first) // 2], max(r for _, r in first))
		cp_cpu = row("cp of a 100,000-message mbox (%d MB)" % (os.path.getsize(foreign) >> 20),
			     cp, ["/bin/cp", foreign, copy_dest])
		first_cpu = row("first delivery into it (first sync), no index", first,
				deliver(first_root)())
		print("%-52s %10.2f %10.2f" % ("ratio first sync / cp", first[0] / cp[0],
					       first_cpu / cp_cpu))

		grown = []
		for count in (0, 10000, 100000):
			root = mbox_root("grown-%d" % count)
			source = os.path.join(work, "foreign-%d" % count)
			if not os.path.exists(source):
				foreign_mbox(source, count, 1000)
			fresh(root, source)()
			bf.run(deliver(root)())
			grown.append(deliver(root))
		# the writeback of the copies above must not land in the timed runs
		os.sync()
		res = bf.measure_alternating(reps, grown)
		cpus = [row("cached delivery into mbox of %d messages" % count, r, fn())
			for count, r, fn in zip((0, 10000, 100000), res, grown)]
		print("%-52s %10.2f %10.2f" % ("ratio 100,000 / 0 messages", res[2][0] / res[0][0],
					       cpus[2] / cpus[0]))

		small_root = mbox_root("small")
		bf.run(deliver(small_root, small)())
		floor_mbox = os.path.join(work, "floor-mbox")
		os.sync()
		fl, cached = bf.measure_alternating(
			reps * 2, [lambda: [floor, small, floor_mbox], deliver(small_root, small)])
		fl_cpu = row("floor: append+fdatasync, 1 kB", fl, [floor, small, floor_mbox])
		cached_cpu = row("filtrun 1 kB, 20 rules, cached binary, mbox", cached,
				 deliver(small_root, small)())
		print("%-52s %10.2f %10.2f" % ("ratio small mbox delivery / floor",
					       cached[0] / fl[0], cached_cpu / fl_cpu))
	finally:
		shutil.rmtree(work)


if __name__ == "__main__":
	main()
