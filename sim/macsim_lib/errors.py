"""The one error type of macsim: a scenario or a machine that cannot be used, with a clear text."""


class MacsimError(Exception):
    pass
