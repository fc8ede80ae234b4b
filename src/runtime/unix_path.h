// Local socket paths that the daemon binds: a file left behind by a process
// that is gone is taken over, a path where a live socket answers is not.
#pragma once

// 1 when a live socket answers at path (a connect of a socket of that type,
// SOCK_DGRAM or SOCK_STREAM, succeeds or meets a socket of another type),
// 0 when nothing is there or only a stale file that nobody answers.
int unix_path_answers(const char *path, int type);
