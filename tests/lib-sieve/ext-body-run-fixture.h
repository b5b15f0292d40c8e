// Test helpers for the body extension: scripts run through the engine against a message whose
// MIME structure the in-memory store parses on request, counting how often it was asked.
#ifndef EXT_BODY_RUN_FIXTURE_H
#define EXT_BODY_RUN_FIXTURE_H

#include "lib.h"

#include <string>

struct body_run {
	// sieve_execute's code.
	int exec = -1;
	// Messages stored into INBOX (the implicit keep).
	unsigned int kept = 0;
	// Calls of mail_get_parts: one per walk over the message.
	unsigned int walks = 0;
	// The error handler's text and what the engine logged.
	std::string errors;
};

// Compiles script (which must compile) and runs it over message.
body_run run_body_script(const std::string &message, const std::string &script);

// "require [\"body\"<, extra>]; if <test> { discard; }" over message: 1 when the test was true,
// 0 when false, -1 when it did not compile or run (with a test failure).
int run_body_test(const std::string &message, const std::string &test,
		  const std::string &extra_caps = "");

#endif
