// Additions to the process environment that stay valid for the life of the process.
// Every string handed to the environment is a copy kept in a pool that is never freed.
#include "lib.h"
#include "env-util.h"

#include <cstdlib>

// putenv() keeps the pointer it is given, so the copies must outlive every caller.
static pool_t env_pool = NULL;

void env_put(const char *env)
{
	if (env_pool == NULL)
		env_pool = pool_alloconly_create("GROWING-Environment", 2048);

	if (putenv(p_strdup(env_pool, env)) != 0)
		i_fatal("putenv(%s) failed: %m", env);
}

void env_clean(void)
{
	if (clearenv() < 0)
		i_fatal("clearenv() failed");
}
