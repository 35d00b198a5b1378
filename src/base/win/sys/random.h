// getrandom() over the system's preferred random source.
#pragma once
#include <sys/types.h>
#include <stddef.h>
ssize_t getrandom(void* buf, size_t n, unsigned flags);
