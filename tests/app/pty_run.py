"""Runs a program on a pseudo-terminal and answers its password prompt.

Usage: pty_run.py ANSWER PROGRAM ARG...
An empty ANSWER answers nothing: the terminal would echo the answer's line
break into the program's output wherever it stands.
Prints everything the terminal showed and exits with the program's status;
gives up (status 124) when the program is not done within 30 seconds.
"""
import os
import pty
import select
import signal
import sys
import time

answer, argv = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
deadline = time.monotonic() + 30
shown = b""
answered = False
while True:
    left = deadline - time.monotonic()
    if left <= 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.stdout.write(shown.decode("utf-8", "replace") + "\n[timed out]\n")
        sys.exit(124)
    ready, _, _ = select.select([fd], [], [], left)
    if not ready:
        continue
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
    if answer and not answered and b"Password" in shown:
        os.write(fd, answer.encode() + b"\n")
        answered = True
sys.stdout.write(shown.decode("utf-8", "replace"))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
