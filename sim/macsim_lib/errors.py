"""The one error type of macsim: a scenario or a machine that cannot be used, with a clear text."""


class MacsimError(Exception):
    pass


# macsim's own failures (a bad command line, a scenario or machine that cannot be used, a command
# that cannot be started) end with this status, which is none of Kestrun's (0, 1, 2) and none of
# the shell's for a command that could not run (126, 127); `macsim run` otherwise ends with the
# command's own status.
EXIT_MACSIM = 125
