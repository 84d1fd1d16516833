#!/usr/bin/env python3
"""Runs the README's walk-throughs as written, top to bottom, against the real
executable of this tree: the shell blocks of "A first study", "Optimising on
a surrogate" and "Workflow documents and history" one after the other in one
shell, the infill loop (Python) of "Exploring the design space on a
surrogate", then examples/first_study.sh.
The only change to the text is the address: the blocks name
http://127.0.0.1:8000, the test's service listens on a free port of its own.
A walk-through passes when its shell ends with status 0, no answer was an
error and what it prints is what the README promises.

Usage: walkthroughs.py RUN_TARNOVA SOURCE_DIR WORK_DIR"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

exe, source, work = sys.argv[1], sys.argv[2], sys.argv[3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def blocks_of(readme, section):
    """The ```sh blocks of one section of the README, in order."""
    body = re.split(r"(?m)^## ", readme)
    text = next(b for b in body if b.startswith(section + "\n"))
    return re.findall(r"```sh\n(.*?)```", text, re.S)


readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
port = free_port()
base = f"http://127.0.0.1:{port}"
env = {k: v for k, v in os.environ.items() if not k.startswith(("TARNOVA_", "DATABASE_URL", "ZALVEK_"))}
env["TARNOVA_DATA_DIR"] = os.path.join(work, "data")
log = open(os.path.join(work, "service.log"), "w")
service = subprocess.Popen([exe, "--port", str(port)], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT)
failures = []
try:
    for _ in range(300):
        try:
            urllib.request.urlopen(base + "/health", timeout=2)
            break
        except OSError:
            if service.poll() is not None:
                sys.exit(f"the service ended while starting (status {service.returncode}); see {log.name}")
            time.sleep(0.1)

    script = "set -eu\n" + "\n".join(blocks_of(readme, "A first study") + blocks_of(readme, "Optimising on a surrogate")
                                     + blocks_of(readme, "Workflow documents and history"))
    script = script.replace("http://127.0.0.1:8000", base).replace("/tmp/candidates.csv", os.path.join(work, "candidates.csv"))
    run = subprocess.run(["bash", "-c", script], cwd=work, env=env, capture_output=True, text=True, timeout=600)
    out = run.stdout
    print(out[-4000:])
    if run.returncode != 0:
        failures.append(f"the README's blocks ended with status {run.returncode}: {run.stderr[-2000:]}")
    # Every JSON answer the blocks print is a success, not a {"detail": ...}.
    for line in out.splitlines():
        if line.startswith("{") and '"detail"' in line:
            failures.append("an answer was an error: " + line[:300])
    if not re.search(r"^\d+ test designs$", out, re.M):
        failures.append('the first study did not print "N test designs"')
    if '"n_designs"' not in out:
        failures.append("the first study did not print the training summary")
    if "'algorithm': 'nsga2'" not in out:
        failures.append("the surrogate study did not print the optimiser's metadata")
    shown = re.search(r"^(\d+) of (\d+) nodes show results without running$", out, re.M)
    if not shown or shown.group(1) != shown.group(2):
        failures.append("the imported study did not show every node's results")
    candidates = os.path.join(work, "candidates.csv")
    if not os.path.exists(candidates) or not open(candidates).readline().strip():
        failures.append("the surrogate study wrote no candidates.csv")

    # The infill loop of "Exploring the design space on a surrogate", a Python script.
    loop = re.findall(r"```python\n(.*?)```", next(b for b in re.split(r"(?m)^## ", readme)
                                                     if b.startswith("Exploring the design space on a surrogate\n")), re.S)
    infill = subprocess.run([sys.executable, "-c", loop[0].replace("http://127.0.0.1:8000", base)], cwd=work,
                            capture_output=True, text=True, timeout=600, env=env)
    print(infill.stdout[-2000:])
    if infill.returncode != 0:
        failures.append(f"the infill loop ended with status {infill.returncode}: {infill.stderr[-1000:]}")
    best = re.search(r"^best after 10 iterations: ([0-9.]+)", infill.stdout, re.M)
    if not best or float(best.group(1)) > 1.0:
        failures.append("the infill loop did not come near the minimum: " + infill.stdout[-300:])

    example = subprocess.run([os.path.join(source, "examples", "first_study.sh")], cwd=work, capture_output=True,
                             text=True, timeout=600, env=dict(env, TARNOVA_URL=base))
    print(example.stdout[-2000:])
    if example.returncode != 0:
        failures.append(f"examples/first_study.sh ended with status {example.returncode}: {example.stderr[-1000:]}")
finally:
    service.terminate()
    try:
        service.wait(timeout=30)
    except subprocess.TimeoutExpired:
        service.kill()
    log.close()

errors = [l for l in open(os.path.join(work, "service.log"), encoding="utf-8", errors="replace")
          if " - ERROR - " in l and "Request completed" not in l]
if errors:
    failures.append("the service logged errors: " + "".join(errors[:5]))
for f in failures:
    print("FAILED: " + f, file=sys.stderr)
sys.exit(1 if failures else 0)
