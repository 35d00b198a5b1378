// flock() over LockFileEx on the descriptor's handle: the same
// whole-file, per-descriptor exclusive lock, dropped when it is closed.
#pragma once
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
int flock(int fd, int op);
