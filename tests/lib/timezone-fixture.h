// Test helper: switches the process's time zone for one scope.
// The previous TZ (or its absence) is restored when the scope ends.
#ifndef TIMEZONE_FIXTURE_H
#define TIMEZONE_FIXTURE_H

#include <cstdlib>
#include <ctime>
#include <string>

class scoped_timezone {
public:
	explicit scoped_timezone(const char *tz)
	{
		const char *old = getenv("TZ");
		had_tz = old != NULL;
		if (had_tz)
			old_tz = old;
		set(tz);
	}
	~scoped_timezone()
	{
		if (had_tz)
			setenv("TZ", old_tz.c_str(), 1);
		else
			unsetenv("TZ");
		tzset();
	}
	scoped_timezone(const scoped_timezone &) = delete;
	scoped_timezone &operator=(const scoped_timezone &) = delete;

	void set(const char *tz)
	{
		setenv("TZ", tz, 1);
		tzset();
	}

private:
	bool had_tz;
	std::string old_tz;
};

#endif
