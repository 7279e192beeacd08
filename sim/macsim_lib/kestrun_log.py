"""Reading Kestrun.log back: its records and its header blocks.

A record line has eleven fields joined by " | " (time, [LEVEL], product, family, component, module,
code, source, thread, euid, message). A message with newlines continues on the following lines, which
are joined back to it. A header block is a run of "key: value" lines between two lines of 78 "*".
"""

import collections
import re

Record = collections.namedtuple(
    "Record",
    "time level product family component module code source thread euid message",
)

STARS = "*" * 78
LEVEL = re.compile(r"\[([A-Z]+)\]\Z")


class LogFile:
    def __init__(self, text):
        self.records = []
        self.headers = []
        header = None
        for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
            if line == STARS:
                if header is None:
                    header = {}
                else:
                    self.headers.append(header)
                    header = None
                continue
            if header is not None:
                key, sep, value = line.partition(": ")
                header[key + sep] = value
                continue
            fields = line.split(" | ", 10)
            if len(fields) == 11 and LEVEL.match(fields[1]):
                fields[1] = LEVEL.match(fields[1]).group(1)
                self.records.append(Record(*fields))
            elif self.records:
                last = self.records[-1]
                self.records[-1] = last._replace(message=last.message + "\n" + line)
            else:
                raise ValueError(f"Kestrun.log: line before any record: {line!r}")

    def messages(self, level=None):
        return [r.message for r in self.records if level is None or r.level == level]
