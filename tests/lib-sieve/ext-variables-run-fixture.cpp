// Test helpers for the variables extension: runs that compare a variable's final value.
#include "ext-variables-run-fixture.h"
#include "ext-relational-fixture.h"

std::string sieve_quoted(const std::string &text)
{
	std::string out = "\"";

	for (char c : text) {
		if (c == '"' || c == '\\')
			out += '\\';
		out += c;
	}
	return out + "\"";
}

int variable_equals(const std::string &message, const std::string &script,
		    const std::string &variable, const std::string &expected,
		    const std::string &extra_caps)
{
	std::string caps = "\"variables\"";

	if (!extra_caps.empty())
		caps += ", " + extra_caps;
	// The key is substituted like any string: expected must hold no "${".
	return run_sieve_test(message, caps,
			      "true { }\n" + script + "\nif string :is \"${" + variable + "}\" " +
			      sieve_quoted(expected));
}
