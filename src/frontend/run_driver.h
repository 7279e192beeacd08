#pragma once

// The whole life of one Kestrun process: banner, command line, validation, root check, the update
// run, and the closing lines. Returns the process return code: 0 help shown or nothing failed,
// 1 the run did not start or an essential step failed, 2 some updates failed.
//
// argv is modified: the parser cuts options at '=' and reorders the words, and the characters of
// the proxy password are overwritten once read so that the process list never shows them.
int RunDriver(int argc, char** argv);
