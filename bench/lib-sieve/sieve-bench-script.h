// The generated Sieve scripts of the lib-sieve benchmarks: rules chained four at a time as
// if/elsif/elsif/else, written to a temporary file that is removed at exit.
#ifndef SIEVE_BENCH_SCRIPT_H
#define SIEVE_BENCH_SCRIPT_H

#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

// A require line and four rule formats, each taking the rule number up to three times.
struct bench_rule_set {
	const char *require;
	const char *rules[4];
};

// If/elsif chains with header tests, string lists and multi-line strings.
inline const bench_rule_set bench_rules_full = {
	"require [\"fileinto\", \"reject\", \"vacation\"];\n# generated rules\n",
	{
		"if header :contains [\"subject\", \"x-spam-flag\"] "
		"[\"offer%u\", \"winner%u\", \"urgent\"] {\n"
		"  fileinto \"Junk/%u\";\n  stop;\n}\n",
		"elsif anyof (header :is \"from\" \"user%u@example.com\", "
		"address :domain :is \"to\" [\"example.org\", \"example.net\"]) {\n"
		"  reject text:\nYour message %u was refused.\n..signature\n.\n;\n}\n",
		"elsif allof (not exists \"x-list-%u\", size :over 100K) {\n"
		"  /* large mail */ vacation :days 7 :subject \"away %u\" "
		"\"I am away.\";\n}\n",
		"else {\n  fileinto [\"Archive/%u\", \"Inbox\"];\n  keep;\n}\n",
	}
};

// The same chains with the core control commands and tests only.
inline const bench_rule_set bench_rules_core = {
	"require [\"comparator-i;octet\", \"comparator-i;ascii-casemap\"];\n# generated rules\n",
	{
		"# rule %u\nif allof (true, not false, anyof (false, true)) {\n  keep;\n  stop;\n}\n",
		"elsif anyof (false, not true, allof (true, false)) {\n"
		"  /* rule %u */ discard;\n}\n",
		"elsif not allof (true, anyof (false, not true)) {\n  keep;\n  discard;\n}\n",
		"else {\n  # rule %u: keep it\n  keep;\n}\n",
	}
};

inline std::string generate_script(unsigned int rules, const bench_rule_set &set)
{
	std::string s = set.require;
	char buf[512];

	for (unsigned int i = 0; i < rules; i++) {
		snprintf(buf, sizeof(buf), set.rules[i % 4], i, i, i);
		s += buf;
	}
	return s;
}

// The script of 10,000 rules in a temporary file.
struct bench_script {
	std::string path;
	size_t size;
	unsigned int rules = 10000;

	explicit bench_script(const bench_rule_set &set)
	{
		char tmpl[] = "/tmp/bench-sieve-script.XXXXXX";
		int fd = mkstemp(tmpl);
		std::string text = generate_script(rules, set);

		if (fd == -1 || write(fd, text.data(), text.size()) != (ssize_t)text.size())
			abort();
		close(fd);
		path = tmpl;
		size = text.size();
	}
	~bench_script() { unlink(path.c_str()); }
	bench_script(const bench_script &) = delete;
	bench_script &operator=(const bench_script &) = delete;
};

#endif
