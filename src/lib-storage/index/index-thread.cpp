// Threading algorithm names. ORDEREDSUBJECT has a type but is not offered by name:
// only the reference-based algorithms are built.
#include "lib.h"
#include "index-thread.h"

#include <strings.h>

bool mail_thread_type_parse(const char *str, enum mail_thread_type *type_r)
{
	if (strcasecmp(str, "REFERENCES") == 0)
		*type_r = MAIL_THREAD_REFERENCES;
	else if (strcasecmp(str, "X-REFERENCES2") == 0)
		*type_r = MAIL_THREAD_REFERENCES2;
	else
		return false;
	return true;
}
