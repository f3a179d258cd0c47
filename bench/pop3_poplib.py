#!/usr/bin/python3
# The yardstick for the POP3 benchmark: Python's poplib logs on, RETRs every
# message on one plain connection and quits. Prints the seconds that took,
# then the CPU seconds this process spent on it.
#   pop3_poplib.py PORT USER PASSWORD
import poplib
import sys
import time

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
start = time.perf_counter()
cpu_start = time.process_time()
client = poplib.POP3("127.0.0.1", port)
client.user(user)
client.pass_(password)
count, _ = client.stat()
for i in range(1, count + 1):
    client.retr(i)
client.quit()
print(time.perf_counter() - start, time.process_time() - cpu_start)
