// The host name and the decimal process id as texts, for lock files and unique names.
// Both are set once by hostpid_init at start-up and never change afterwards.
#include "lib.h"
#include "hostpid.h"

#include <unistd.h>

const char *my_hostname = NULL;
const char *my_pid = NULL;

static char hostname[256];
static char pid[MAX_INT_STRLEN];

void hostpid_init(void)
{
	// gethostname() need not terminate a name that fills the buffer
	hostname[sizeof(hostname) - 1] = '\0';
	if (gethostname(hostname, sizeof(hostname) - 1) < 0)
		i_strocpy(hostname, "unknown", sizeof(hostname));
	my_hostname = hostname;

	i_strocpy(pid, dec2str((uint64_t)getpid()), sizeof(pid));
	my_pid = pid;
}
