"""Runs a program on a pseudo-terminal and answers its password prompt.

Usage: pty_run.py ANSWER PROGRAM ARG...
Prints everything the terminal showed and exits with the program's status.
"""
import os
import pty
import sys

answer, argv = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
shown = b""
while b"Password" not in shown:
    chunk = os.read(fd, 1024)
    if not chunk:
        break
    shown += chunk
os.write(fd, answer.encode() + b"\n")
while True:
    try:
        chunk = os.read(fd, 1024)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
sys.stdout.write(shown.decode("utf-8", "replace"))
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
