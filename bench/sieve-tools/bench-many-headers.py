#!/usr/bin/env python3
# Times the real filtrun program on scripts of 1,000, 4,000 and 16,000 header tests, each
# test naming a field of its own ("X-H<n>") against the same number of tests that all name
# one field ("Subject"), run in turn in one loop: a delivery from a file into maildir with
# a cached binary, where the message's fields cannot be cached and every test looks its
# field up in the message. The cost per test should stay flat as the tests grow; the tests
# of one field are the floor. Peak resident memory of each run.
# Usage: bench-many-headers.py <path to filtrun> [repetitions]
import importlib.util, os, shutil, sys, tempfile, time

spec = importlib.util.spec_from_file_location(
	"bench_filtrun", os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench-filtrun.py"))
bf = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bf)

COUNTS = (1000, 4000, 16000)


def script(count, distinct):
	lines = ['if header :contains "%s" "v" { discard; stop; }' %
		 ("X-H%d" % i if distinct else "Subject") for i in range(count)]
	lines.append("keep;")
	return "\n".join(lines) + "\n"


# A message with some of the fields the tests name, none of them matching.
def message():
	head = "".join("X-H%d: w%d\n" % (i, i) for i in range(0, 200, 4))
	return head.encode() + bf.message(4000)


def main():
	filtrun = os.path.abspath(sys.argv[1])
	reps = int(sys.argv[2]) if len(sys.argv) > 2 else 5
	work = tempfile.mkdtemp(prefix="bench-many-headers-")
	try:
		bf.LAUNCH = os.path.join(work, "launch")
		bf.build_c(bf.LAUNCH, bf.LAUNCH_C)
		md = os.path.join(work, "Maildir")
		bf.make_maildir(md)
		msg = os.path.join(work, "m.eml")
		with open(msg, "wb") as f:
			f.write(message())

		cases = []
		for count in COUNTS:
			for distinct in (True, False):
				path = os.path.join(work, "%s-%d.sieve" % ("x" if distinct else "s", count))
				with open(path, "w") as f:
					f.write(script(count, distinct))
				past = time.time() - 100
				os.utime(path, (past, past))
				argv = [filtrun, "-l", "maildir:" + md, path, msg]
				# compiles the binary once: the runs timed load it
				bf.run(argv)
				cases.append((count, distinct, argv))

		res = bf.measure_alternating(reps, [lambda a=argv: a for _, _, argv in cases])
		print("%-44s %10s %10s %10s" % ("case", "median ms", "us/test", "max RSS kB"))
		per_test = {}
		for (count, distinct, _), (t, rss) in zip(cases, res):
			per_test[(count, distinct)] = t * 1e6 / count
			print("%-44s %10.2f %10.2f %10d" % (
				"%d tests of %s" % (count, "distinct fields" if distinct else "one field"),
				t * 1000, per_test[(count, distinct)], rss))
		for distinct in (True, False):
			print("%-44s %10.2f" % (
				"growth of us/test %d -> %d, %s" % (
					COUNTS[0], COUNTS[-1], "distinct fields" if distinct else "one field"),
				per_test[(COUNTS[-1], distinct)] / per_test[(COUNTS[0], distinct)]))
		print("%-44s %10.2f" % ("ratio distinct / one field at %d" % COUNTS[-1],
					per_test[(COUNTS[-1], True)] / per_test[(COUNTS[-1], False)]))
	finally:
		shutil.rmtree(work)


if __name__ == "__main__":
	main()
