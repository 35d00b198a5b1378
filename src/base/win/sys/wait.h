// The exit-status macros of a child's status as _pclose and _cwait give it
// (the exit code itself; there are no signals to report).
#pragma once
#define WIFEXITED(s) ((s) != -1)
#define WEXITSTATUS(s) ((s) & 0xff)
#define WIFSIGNALED(s) 0
#define WTERMSIG(s) 0
