#!/usr/bin/env python3
# Times the real filtrun program: one delivery into maildir with a cached binary against a
# floor program that writes, fsyncs and renames the same bytes into new/ and syncs new/, as
# the program does (the two run in turn); one delivery into a nyrel mailbox beside those two;
# compile against load; growth with message size and rule count; peak resident memory of
# each run.
# Usage: bench-filtrun.py <path to filtrun> [repetitions]
import os, shutil, statistics, subprocess, sys, tempfile, time

FLOOR_C = r'''
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char **argv)
{
	char buf[65536], tmp[4096], dst[4096], dir[4096];
	ssize_t n;
	int in = open(argv[1], O_RDONLY);
	snprintf(tmp, sizeof(tmp), "%s/tmp/%d", argv[2], getpid());
	snprintf(dst, sizeof(dst), "%s/new/%d", argv[2], getpid());
	snprintf(dir, sizeof(dir), "%s/new", argv[2]);
	int out = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (in < 0 || out < 0)
		return 1;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		if (write(out, buf, n) != n)
			return 1;
	if (fsync(out) < 0 || close(out) < 0 || rename(tmp, dst) < 0)
		return 1;
	int d = open(dir, O_RDONLY);
	if (d < 0 || fdatasync(d) < 0 || close(d) < 0)
		return 1;
	return 0;
}
'''

# Runs its arguments as a child of a small process and prints the child's wall time in
# seconds, from the fork to its end, then its peak resident size in kB: neither the
# interpreter's fork nor the launcher's own start is counted, and the size is the child's own.
LAUNCH_C = r'''
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char **argv)
{
	struct rusage ru;
	struct timespec start, end;
	int status;
	clock_gettime(CLOCK_MONOTONIC, &start);
	pid_t pid = fork();
	if (pid == 0) {
		execv(argv[1], argv + 1);
		_exit(127);
	}
	if (argc < 2 || pid < 0 || wait4(pid, &status, 0, &ru) != pid)
		return 126;
	clock_gettime(CLOCK_MONOTONIC, &end);
	double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
	fprintf(stderr, "%.9f %ld\n", wall, ru.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
'''


def message(size):
	head = ("From: Alice <alice@example.org>\nTo: bob@example.com\n"
		"Subject: Weekly report\nMessage-ID: <1@example.org>\n\n")
	line = "The weekly figures are attached and nothing else is in this line.\n"
	body = line * (max(size - len(head), 0) // len(line) + 1)
	return (head + body)[:size].encode()


def script(rules):
	lines = ['if header :contains "subject" "nomatch%d" { discard; stop; }' % i
		 for i in range(rules - 1)]
	lines.append('if header :contains "subject" "report" { keep; stop; }')
	return "\n".join(lines) + "\n"


LAUNCH = None


# Compiles the C program text into path.
def build_c(path, text):
	with open(path + ".c", "w") as f:
		f.write(text)
	subprocess.check_call(["cc", "-O2", "-o", path, path + ".c"])


def make_maildir(root):
	for sub in ("cur", "new", "tmp"):
		os.makedirs(os.path.join(root, sub))


# The fields of the launcher's last line, the child's wall seconds first and its peak size
# last; a failed run ends the bench.
def launch_fields(proc, argv):
	if proc.returncode != 0:
		sys.exit("failed: %s\n%s" % (" ".join(argv), proc.stderr.decode(errors="replace")[-2000:]))
	return proc.stderr.splitlines()[-1].split()


def run(argv, stdin=None):
	proc = subprocess.run([LAUNCH] + argv, stdin=stdin, stdout=subprocess.DEVNULL,
			      stderr=subprocess.PIPE)
	fields = launch_fields(proc, argv)
	return float(fields[0]), int(fields[-1])


def measure(reps, argv_fn, setup=None, stdin_path=None):
	times, rss = [], 0
	for _ in range(reps):
		if setup:
			setup()
		stdin = open(stdin_path, "rb") if stdin_path else None
		t, r = run(argv_fn(), stdin)
		if stdin:
			stdin.close()
		times.append(t)
		rss = max(rss, r)
	return statistics.median(times), rss


# The same for several programs run in turn, one of each per repetition, so that a change of
# the machine's load (disk syncs above all) reaches all of them alike and their ratio holds.
def measure_alternating(reps, argv_fns):
	times, rss = [[] for _ in argv_fns], [0 for _ in argv_fns]
	for _ in range(reps):
		for i, argv_fn in enumerate(argv_fns):
			t, r = run(argv_fn())
			times[i].append(t)
			rss[i] = max(rss[i], r)
	return [(statistics.median(t), r) for t, r in zip(times, rss)]


def main():
	filtrun = os.path.abspath(sys.argv[1])
	reps = int(sys.argv[2]) if len(sys.argv) > 2 else 20
	work = tempfile.mkdtemp(prefix="bench-filtrun-")
	try:
		floor = os.path.join(work, "floor")
		build_c(floor, FLOOR_C)
		global LAUNCH
		LAUNCH = os.path.join(work, "launch")
		build_c(LAUNCH, LAUNCH_C)
		md = os.path.join(work, "Maildir")
		make_maildir(md)
		nyrel = os.path.join(work, "nyrel")

		def msgfile(size):
			path = os.path.join(work, "m%d.eml" % size)
			if not os.path.exists(path):
				with open(path, "wb") as f:
					f.write(message(size))
			return path

		def scriptfile(rules):
			path = os.path.join(work, "r%d.sieve" % rules)
			if not os.path.exists(path):
				with open(path, "w") as f:
					f.write(script(rules))
				past = time.time() - 100
				os.utime(path, (past, past))
			return path

		def uncache(rules):
			return lambda: os.path.exists(scriptfile(rules)[:-6] + ".svbin") and \
				os.unlink(scriptfile(rules)[:-6] + ".svbin")

		def deliver(rules, size):
			return lambda: [filtrun, "-l", "maildir:" + md, scriptfile(rules), msgfile(size)]

		print("%-44s %10s %10s" % ("case", "median ms", "max RSS kB"))

		def row(name, res):
			print("%-44s %10.2f %10d" % (name, res[0] * 1000, res[1]))
			return res

		run(deliver(20, 5000)())
		fl, cached = measure_alternating(
			reps, [lambda: [floor, msgfile(5000), md], deliver(20, 5000)])
		row("floor: write+fsync+rename+dir fsync, 5 kB", fl)
		row("filtrun 5 kB, 20 rules, cached binary", cached)
		print("%-44s %10.2f" % ("ratio cached delivery / floor", cached[0] / fl[0]))
		fl, maildir, ny = measure_alternating(
			reps, [lambda: [floor, msgfile(5000), md], deliver(20, 5000),
			       lambda: [filtrun, "-l", "nyrel:" + nyrel, scriptfile(20),
					msgfile(5000)]])
		row("floor: write+fsync+rename, 5 kB", fl)
		row("filtrun 5 kB into maildir", maildir)
		row("filtrun 5 kB into nyrel", ny)
		print("%-44s %10.2f" % ("ratio nyrel delivery / maildir delivery", ny[0] / maildir[0]))
		print("%-44s %10.2f" % ("ratio nyrel delivery / floor", ny[0] / fl[0]))
		row("filtrun 5 kB, 20 rules, compiled first", measure(
			reps, deliver(20, 5000), uncache(20)))
		for rules in (10, 1000, 10000):
			row("filtrun 5 kB, %d rules, compiled" % rules, measure(
				max(reps // 4, 3), deliver(rules, 5000), uncache(rules)))
			row("filtrun 5 kB, %d rules, loaded" % rules, measure(
				max(reps // 4, 3), deliver(rules, 5000)))
		for size in (1000, 1000000, 50000000):
			row("filtrun %d B message, 20 rules" % size, measure(
				3 if size > 1000000 else reps, deliver(20, size)))
		row("filtrun 50 MB message from a pipe", measure(
			3, lambda: [filtrun, "-l", "maildir:" + md, scriptfile(20), "-"],
			stdin_path=msgfile(50000000)))
	finally:
		shutil.rmtree(work)


if __name__ == "__main__":
	main()
