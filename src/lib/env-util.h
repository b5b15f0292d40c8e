// Additions to the process environment that stay valid for the life of the process.
// Every string handed to the environment is a copy kept in a pool that is never freed.
#ifndef ENV_UTIL_H
#define ENV_UTIL_H

// env is "NAME=value"; a failure is fatal.
void env_put(const char *env);
// Empties the process environment; a failure is fatal.
void env_clean(void);

#endif
