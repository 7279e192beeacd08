#!/usr/bin/python3 -B
"""How often a local user's poller reads the proxy password in /proc/<pid>/cmdline.

Inside one simulated Mac, a uid-501 process reads every /proc/<pid>/cmdline in a tight loop
while root starts a program RUNS times (default 200) with --proxyPassword=<secret>. Printed per
program: the sightings per run and how many of the runs were seen at all, for
  - kestrun --action=list (it wipes the password in the loader's first call into it),
  - the floor: a static program whose very first instruction wipes its arguments (what is left is
    the kernel's own end of exec, which no program can shorten),
  - /usr/bin/true, which never wipes them.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "sim"))

from macsim_lib import Machine  # noqa: E402

RUNS = int(os.environ.get("ARGV_RUNS", "200"))
SECRET = "Zq9-argv-window-Xy7"

# _start clears every argument byte before anything else runs, then sleeps 2 ms and exits.
FIRST_INSTRUCTION = r"""
#include <sys/syscall.h>
__attribute__((naked, noreturn)) void _start(void) {
  __asm__ volatile(
      "mov (%rsp), %rcx\n" "lea 8(%rsp), %rsi\n" "mov $1, %rdx\n"
      "1: cmp %rcx, %rdx\n" "jge 3f\n" "mov (%rsi,%rdx,8), %rdi\n"
      "2: movb (%rdi), %al\n" "test %al, %al\n" "jz 4f\n" "movb $0, (%rdi)\n" "inc %rdi\n"
      "jmp 2b\n" "4: inc %rdx\n" "jmp 1b\n" "3: and $-16, %rsp\n" "call after_wipe\n");
}
static long sys2(long n, long a, long b) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return r;
}
__attribute__((noreturn, used)) void after_wipe(void) {
  long t[2] = {0, 2000000};
  sys2(SYS_nanosleep, (long)t, 0);
  sys2(SYS_exit_group, 0, 0);
  __builtin_unreachable();
}
"""

POLLER = r"""
import os, sys
secret = open(sys.argv[1], "rb").read().strip()
sightings, seen = 0, set()
while not os.path.exists(sys.argv[2]):
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if secret in data:
                sightings += 1
                seen.add(name)
print(sightings, len(seen))
"""

# Root's side: the runs come from a script file, so that no shell's own arguments hold the secret.
# With a third argument "stdin", the password goes in through --proxyPasswordFile=-.
RUNNER = r"""#!/bin/sh
secret=$(cat /private/var/root/secret)
i=0
while [ $i -lt "$2" ]; do
  if [ "$3" = stdin ]; then
    "$1" --action=list --proxyUserName=u --proxyPasswordFile=- </private/var/root/secret \
      >/dev/null 2>&1
  else
    "$1" --action=list --proxyUserName=u "--proxyPassword=$secret" >/dev/null 2>&1
  fi
  i=$((i + 1))
done
"""

EXPERIMENT = r"""#!/bin/sh
rm -f /tmp/stop
setpriv --reuid 501 --regid 20 --clear-groups /usr/bin/python3 /Users/alice/poll.py \
  /Users/alice/secret /tmp/stop &
sleep 0.5
sh /private/var/root/runs.sh "$1" "$2" "$3"
touch /tmp/stop
wait
"""


def main():
    with tempfile.TemporaryDirectory(prefix="argv-window-", dir=os.path.join(REPO, "build")) as work:
        first = os.path.join(work, "first_instruction")
        source = first + ".c"
        with open(source, "w") as f:
            f.write(FIRST_INSTRUCTION)
        subprocess.run(["gcc", "-O2", "-static", "-nostdlib", "-fno-stack-protector", "-o", first,
                        source], check=True)
        mac = Machine.build("console_user", os.path.join(work, "mac"))
        root = mac.host_path("/private/var/root")
        for name, text, mode in (("runs.sh", RUNNER, 0o700), ("experiment.sh", EXPERIMENT, 0o700),
                                 ("secret", SECRET + "\n", 0o600)):
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(root, name), mode)
        with open(first, "rb") as f, open(os.path.join(root, "first_instruction"), "wb") as out:
            out.write(f.read())
        os.chmod(os.path.join(root, "first_instruction"), 0o755)
        alice = mac.host_path("/Users/alice")
        for name, text in (("poll.py", POLLER), ("secret", SECRET + "\n")):
            with open(os.path.join(alice, name), "w") as f:
                f.write(text)
            os.chown(os.path.join(alice, name), 501, 20)
        print(f"{RUNS} runs each, a uid-501 poller reading every /proc/<pid>/cmdline")
        kestrun = mac.scenario["kestrun_path"]
        for label, program, form in (
                ("kestrun --proxyPasswordFile=-", kestrun, "stdin"),
                ("kestrun --proxyPassword=", kestrun, "argument"),
                ("floor: first instruction wipes", "/private/var/root/first_instruction", "argument"),
                ("/usr/bin/true (never wipes)", "/usr/bin/true", "argument")):
            done = mac.run(["sh", "/private/var/root/experiment.sh", program, str(RUNS), form],
                           timeout=3600)
            try:
                sightings, runs_seen = map(int, done.stdout.split())
            except ValueError:
                print(f"{label}: the experiment failed: {done.stderr.strip()[-300:]}")
                continue
            target = " (target: at most 0)" if form == "stdin" else ""
            print(f"{label}: {sightings / RUNS:.2f} sightings per run{target}, "
                  f"{runs_seen} of {RUNS} runs seen")


if __name__ == "__main__":
    main()
