// A recording double of the caller's sending and duplicate-tracking callbacks for the actions
// that answer the sender (reject, vacation): every message handed out with its destination and
// return path, every duplicate check and mark with key, user and expiry.
#ifndef EXT_VACATION_FIXTURE_H
#define EXT_VACATION_FIXTURE_H

#include "lib.h"

#include <ctime>
#include <set>
#include <string>
#include <vector>

struct sieve_script_env;

struct response_sent {
	std::string to;
	// smtp_open was given no return path.
	bool null_return_path;
	std::string text;
};

struct response_mark {
	std::string key;
	std::string user;
	time_t expiry;
};

struct response_double {
	std::vector<response_sent> sent;
	std::vector<std::string> checked;
	std::vector<response_mark> marks;
	// Keys that duplicate_check reports as seen.
	std::set<std::string> seen;
	bool close_result = true;
	// smtp_open hands out no stream.
	bool no_stream = false;

	// Makes this the one recording double and sets all four callbacks in senv.
	void install(struct sieve_script_env &senv);
};

#endif
