#pragma once

// The whole life of one Kestrun process: banner, command line, validation, root check, the update
// run, and the closing lines. Returns the process return code: 0 help shown or nothing failed,
// 1 the run did not start or an essential step failed, 2 some updates failed.
//
// argv is modified: the parser cuts options at '=' and reorders the words, and the characters of
// the proxy password are overwritten once read so that the process list never shows them.
int RunDriver(int argc, char** argv);

// Copies every "--proxyPassword=" value of argv aside and overwrites its characters, so that the
// process list (/proc/<pid>/cmdline, ps) no longer shows it; RunDriver then finds the copies.
// Uses only the C library and storage that needs no construction, so the program can call it as
// its very first code, before the libraries initialize; calling it again takes nothing twice.
void TakeProxyPasswords(int argc, char** argv);
