#!/usr/bin/env python3
"""The Debian package as a user gets it, unpacked into a scratch root with
`dpkg-deb -x` (nothing is installed on the machine):

- its Depends names the Debian package of every shared library that its
  executables, service library and plug-ins need from outside it, and they
  find the library it carries through their own location;
- its systemd user unit is valid and starts the packaged executable;
- the service, started from outside the checkout the way the unit starts it
  (the unit's Environment, %h a scratch home), with the checkout and the
  package's build tree hidden from it where the machine allows, registers
  every packaged node type, serves the packaged front end, the documentation
  pages and every asset they load (the package carrying those assets and no
  other file of the npm packages), runs a first study and keeps it in the
  data directory the unit names;
- tarnova-db finds the packaged migration files beside itself: head, check
  and upgrade on the database the service made.

The unpacked front end, page assets and plan carry a marker, so that a file
read from the checkout instead of from beside the executable shows even on a
machine that allows no private mount namespace.

    check_package.py <directory holding the .deb> <checkout>
"""
import json
import math
import os
import platform
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def fatal(what):
    print("FAIL: " + what, flush=True)
    sys.exit(1)


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


# ---------------------------------------------------------------- the package

def package_file(directory):
    debs = sorted(Path(directory).glob("*.deb"))
    if len(debs) != 1:
        fatal(f"expected one .deb in {directory}, found {[d.name for d in debs]}")
    return debs[0]


def depends_names(deb):
    text = run(["dpkg-deb", "-f", str(deb), "Depends"], check=True).stdout.strip()
    names = set()
    for group in filter(None, (g.strip() for g in text.split(","))):
        for alternative in group.split("|"):
            names.add(alternative.split()[0].split(":")[0])
    return text, names


def elf_files(root):
    for p in sorted(root.rglob("*")):
        if p.is_file() and not p.is_symlink():
            with open(p, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield p


def dynamic_section(path):
    out = run(["readelf", "-d", str(path)], check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    paths = []
    for entry in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.+?)\]", out):
        paths += entry.split(":")
    return needed, paths


def system_libraries():
    """soname -> path of the loader's cache, for this machine's word size."""
    want = "x86-64" if platform.machine() == "x86_64" else ""
    found = {}
    for line in run(["ldconfig", "-p"], check=True).stdout.splitlines():
        m = re.match(r"\s+(\S+) \(([^)]*)\) => (\S+)", line)
        if m and want in m.group(2):
            found.setdefault(m.group(1), m.group(3))
    return found


def owning_package(path):
    candidates = [path, os.path.realpath(path)]
    for c in list(candidates):
        if c.startswith("/usr/"):
            candidates.append(c[len("/usr"):])
        else:
            candidates.append("/usr" + c)
    for c in candidates:
        r = run(["dpkg-query", "-S", c])
        if r.returncode == 0:
            return r.stdout.split(":")[0].split(",")[0].strip()
    return None


def check_dependencies(root, depends):
    elves = list(elf_files(root))
    expect(len(elves) > 3, f"the package holds executables, the service library and plug-ins: {elves}")
    carried = {p.name: p for p in elves}
    system = system_libraries()
    owners = {}
    undeclared = {}  # package -> the packaged files that need it
    for elf in elves:
        rel = elf.relative_to(root)
        needed, search = dynamic_section(elf)
        for entry in search:
            expect(entry.startswith("$ORIGIN"),
                   f"/{rel} searches {entry}: a path outside the package (its RUNPATH must start at $ORIGIN)")
        for soname in needed:
            if soname in carried:
                dirs = [Path(e.replace("$ORIGIN", str(elf.parent))) for e in search if e.startswith("$ORIGIN")]
                expect(any((d / soname).resolve() == carried[soname].resolve() for d in dirs),
                       f"/{rel} needs {soname}, which the package carries, but its RUNPATH {search} does not lead there")
                continue
            if soname not in owners:
                path = system.get(soname)
                owners[soname] = owning_package(path) if path else None
            owner = owners[soname]
            expect(owner is not None, f"/{rel} needs {soname}, which no installed Debian package provides")
            if owner and owner not in depends:
                undeclared.setdefault(owner, []).append(f"/{rel} ({soname})")
    for owner, users in sorted(undeclared.items()):
        expect(False, f"Depends does not name {owner}, needed by {len(users)} file(s): {', '.join(users[:3])}"
                      + (", ..." if len(users) > 3 else ""))
    return owners


# ------------------------------------------------------------------- the unit

def read_unit(path):
    sections, current = {}, None
    for raw in path.read_text().splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def unit_environment(service):
    env = {}
    for value in service.get("Environment", []):
        for assignment in shlex.split(value):
            key, _, v = assignment.partition("=")
            env[key] = v
    return env


def verify_unit(unit_path, root, exec_start, scratch):
    """systemd's own reading of the unit, with ExecStart pointing into the
    scratch root (systemd-analyze checks that the command exists)."""
    if not shutil.which("systemd-analyze"):
        print("note: systemd-analyze is not installed; the unit was read but not verified by systemd")
        return
    runtime = scratch / "runtime"
    runtime.mkdir(mode=0o700)
    copy = runtime / unit_path.name
    text = unit_path.read_text().replace("ExecStart=" + exec_start, "ExecStart=" + str(root) + exec_start)
    copy.write_text(text)
    r = run(["systemd-analyze", "--user", "verify", str(copy)], env={**os.environ, "XDG_RUNTIME_DIR": str(runtime)})
    expect(r.returncode == 0 and not r.stderr.strip() and not r.stdout.strip(),
           f"systemd-analyze verify {unit_path.name}: status {r.returncode}: {r.stdout}{r.stderr}")


# ------------------------------------------------------ running what it holds

def hiding_wrapper(hidden):
    """A command prefix that runs its command in a mount namespace of its own,
    with `hidden` covered by empty file systems; [] where the machine does not
    allow it (no unshare, or not permitted)."""
    if not hidden or not shutil.which("unshare"):
        return []
    script = " && ".join(f"mount -t tmpfs -o size=1m tarnova-hidden {shlex.quote(str(d))}" for d in hidden)
    wrapper = ["unshare", "--mount", "sh", "-c", script + ' && exec "$@"', "sh"]
    probe = run(wrapper + ["sh", "-c", f"test -z \"$(ls -A {shlex.quote(str(hidden[0]))})\""])
    return wrapper if probe.returncode == 0 else []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Http:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()
        except (urllib.error.URLError, ConnectionError, socket.timeout) as e:
            return None, {}, str(e).encode()

    def json(self, method, path, body=None):
        status, _, data = self.request(method, path, body)
        if status not in (200, 201):
            fatal(f"{method} {path}: {status} {data[:500]!r}")
        return json.loads(data)


def start_service(argv, env, cwd, log_path, port):
    log = open(log_path, "wb")
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=log, stderr=subprocess.STDOUT)
    http = Http(port)
    for _ in range(600):
        if proc.poll() is not None:
            fatal(f"the packaged service ended with status {proc.returncode} while starting:\n" + log_path.read_text())
        if http.request("GET", "/ready")[0] == 200:
            return proc, http
        time.sleep(0.1)
    proc.kill()
    fatal("the packaged service did not answer /ready within a minute:\n" + log_path.read_text())


def stop_service(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        code = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        code = "none (killed after 30 s)"
    expect(code == 0, f"the service stopped by SIGTERM ends with status 0, not {code}")


def check_front_end(http, share):
    frontend = share / "frontend" / "tarnovafrontend"
    status, _, page = http.request("GET", "/frontend/")
    expect(status == 200, f"/frontend/ answers {status}")
    if not expect((frontend / "index.html").is_file(), f"the package carries the front end in /{frontend.relative_to(share.parents[2])}"):
        return
    expect(page == (frontend / "index.html").read_bytes(), "/frontend/ answers the packaged index.html")
    assets = re.findall(r'(?:src|href)="(/frontend/[^"]+)"', page.decode(errors="replace"))
    expect(any(a.endswith(".js") for a in assets), f"the front end's index page loads a script: {assets}")
    for asset in assets:
        status, _, body = http.request("GET", asset)
        packaged = frontend / asset[len("/frontend/"):]
        expect(status == 200 and packaged.is_file() and body == packaged.read_bytes(),
               f"{asset} answers {status} with the packaged file")


def check_docs(http, share):
    """Both pages and every asset they load; the package carries those
    assets and nothing else of the npm packages."""
    carried = {p.name: p for p in (share / "docs-assets").rglob("*") if p.is_file()}
    loaded = set()
    for page in ("/docs", "/redoc"):
        status, headers, html = http.request("GET", page)
        expect(status == 200 and "text/html" in headers.get("content-type", ""), f"{page} answers {status}")
        refs = re.findall(r'(?:src|href)="(/[^"]*)"', html.decode(errors="replace"))
        expect(any(r.endswith(".js") for r in refs), f"{page} loads a script: {refs}")
        for ref in refs:
            name = ref.rsplit("/", 1)[-1]
            loaded.add(name)
            status, _, body = http.request("GET", ref)
            expect(status == 200, f"{page} loads {ref}, which answers {status}")
            expect(name in carried and body == carried[name].read_bytes(),
                   f"{ref} answers the file the package carries in docs-assets")
    expect(set(carried) == loaded,
           f"docs-assets holds exactly the files the pages load: carried {sorted(carried)}, loaded {sorted(loaded)}")


BRANIN = "(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10*(1 - 1/(8*pi))*cos(x1) + 10"


def branin(x1, x2):
    return (x2 - 5.1 / (4 * math.pi ** 2) * x1 ** 2 + 5 / math.pi * x1 - 6) ** 2 + \
        10 * (1 - 1 / (8 * math.pi)) * math.cos(x1) + 10


def columns(dataset):
    """name -> values of a data set answer (design ids under None)."""
    names = {p["id"]: p["name"] for p in dataset["registry"]["parameters"]}
    out = {}
    for i, cid in enumerate(dataset["column_ids"]):
        out[names.get(cid)] = [row[i] for row in dataset["data"]]
    return out


def check_first_study(http):
    """Samples of the Branin box, the function computed, the designs below 50
    kept: each step's numbers checked against the same computation here."""
    n = 200
    wf = http.json("POST", "/workflows/", {"name": "Packaged first study"})["workflow_id"]

    def add(node_type, config):
        return http.json("POST", f"/workflows/{wf}/nodes", {"node_type": node_type, "config": config})["node_id"]

    doe = add("doe_sampler", {"name": "DOE", "n_samples": n, "seed": 1, "variables": [
        {"name": "x1", "lower_bound": -5, "upper_bound": 10}, {"name": "x2", "lower_bound": 0, "upper_bound": 15}]})
    calc = add("calculator", {"name": "Branin", "column_name": "branin", "role": "objective", "expression": BRANIN})
    keep = add("expression_filter", {"name": "Good designs", "expression": "branin < 50"})
    for source, target in ((doe, calc), (calc, keep)):
        http.json("POST", f"/workflows/{wf}/connections", {"source_node_id": source, "target_node_id": target,
                                                          "source_output_key": "output", "target_input_key": "dataset"})
    run_answer = http.json("POST", f"/workflows/{wf}/execute")
    expect(run_answer.get("status") == "completed", f"the study runs to completion: {run_answer}")

    def output(node):
        return http.json("GET", f"/workflows/{wf}/nodes/{node}/outputs?output_key=output")["data"]

    sampled = columns(output(doe))
    expect(len(sampled.get("x1", [])) == n and len(sampled.get("x2", [])) == n, f"the DOE gives {n} designs")
    expect(all(-5 <= v <= 10 for v in sampled.get("x1", [])) and all(0 <= v <= 15 for v in sampled.get("x2", [])),
           "every sampled design lies in its box")
    computed = columns(output(calc))
    wanted = [branin(a, b) for a, b in zip(computed.get("x1", []), computed.get("x2", []))]
    got = computed.get("branin", [])
    expect(len(got) == n and all(math.isclose(g, w, rel_tol=1e-9, abs_tol=1e-9) for g, w in zip(got, wanted)),
           "the calculator's column is the Branin function of each design")
    kept = columns(output(keep))
    below = sum(1 for w in wanted if w < 50)
    expect(0 < below < n and len(kept.get("branin", [])) == below and all(v < 50 for v in kept.get("branin", [])),
           f"the filter keeps the {below} designs below 50, not {len(kept.get('branin', []))}")
    return wf


def mark_unpacked_copies(share, marker):
    """Makes the unpacked copies of what the checkout also holds differ from
    the checkout's: the front end, the documentation pages' assets and the
    note of the plan's last change carry a marker. An answer or a plan read
    from the checkout instead of from beside the executable then shows."""
    for directory in (share / "frontend", share / "docs-assets"):
        for f in directory.rglob("*"):
            if f.is_file():
                note = f"<!-- {marker} -->" if f.suffix == ".html" else f"/* {marker} */"
                with open(f, "ab") as out:
                    out.write(("\n" + note + "\n").encode())
    plan = share / "schema" / "sqitch.plan"
    if plan.is_file():
        lines = plan.read_text().splitlines()
        last = max((i for i, l in enumerate(lines) if l and l[0] not in "%#@ \t"), default=None)
        if last is not None:
            lines[last] += f" [{marker}]" if " # " in lines[last] else f" # {marker}"
            plan.write_text("\n".join(lines) + "\n")


def plan_head(schema):
    if not expect((schema / "sqitch.conf").is_file() and (schema / "sqitch.plan").is_file(),
                  f"the package carries sqitch.conf and sqitch.plan in /{schema.relative_to(schema.parents[3])}"):
        return None
    names = [line.split()[0] for line in (schema / "sqitch.plan").read_text().splitlines()
             if line and line[0] not in "%#@ \t"]
    return names[-1] if names else None


def check_tarnova_db(tool, env, cwd, data_dir, schema, marker):
    head = plan_head(schema)
    expect(head is not None or not (schema / "sqitch.plan").is_file(), "the packaged plan names a change")

    def db(*args):
        r = run(tool + list(args), env=env, cwd=cwd)
        print(f"$ tarnova-db {' '.join(args)}: status {r.returncode}")
        r.said = " | ".join((r.stderr.strip().splitlines() + r.stdout.strip().splitlines())[-4:])
        return r

    r = db("head")
    lines = r.stdout.strip().splitlines()
    expect(r.returncode == 0 and lines and lines[-1] == head,
           f"tarnova-db head answers the packaged plan's last change {head}: {r.said}")
    if head is None:
        return
    r = db("history")
    expect(r.returncode == 0 and marker in r.stdout, f"tarnova-db history shows the unpacked plan, not the checkout's: {r.said}")
    r = db("check")
    expect(r.returncode == 0, f"tarnova-db check takes the service's database to be at the head: {r.said}")
    if not expect(shutil.which("sqitch") is not None, "sqitch is installed (scripts/setup installs it)"):
        return
    r = db("upgrade")
    expect(r.returncode == 0, f"tarnova-db upgrade runs the packaged migrations: {r.said}")
    expect((data_dir / "sqitch.db").is_file(), "the upgrade keeps sqitch's registry beside the database")
    r = db("current")
    expect(r.returncode == 0 and re.search(r"Name:\s+" + re.escape(head or "?"), r.stdout),
           f"tarnova-db current names {head} after the upgrade: {r.said}")
    r = db("check")
    expect(r.returncode == 0, f"tarnova-db check after the upgrade: {r.said}")


# ------------------------------------------------------------------------ main

def main():
    if len(sys.argv) != 3:
        fatal(__doc__)
    started = time.monotonic()
    package_dir = Path(sys.argv[1]).resolve()
    checkout = Path(sys.argv[2]).resolve()
    deb = package_file(package_dir)
    depends_text, depends = depends_names(deb)
    print(f"package: {deb} ({deb.stat().st_size / 1e6:.1f} MB)\nDepends: {depends_text}", flush=True)
    expect(bool(depends), "the package names its dependencies")

    scratch = Path(tempfile.mkdtemp(prefix="tarnova-package-"))
    try:
        for inside in (checkout, package_dir):
            if scratch.is_relative_to(inside):
                fatal(f"the scratch directory {scratch} lies inside {inside}")
        root, home, work = scratch / "root", scratch / "home", scratch / "work"
        home.mkdir()
        work.mkdir()
        run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        usr = root / "usr"
        share = usr / "share" / "zalvek_tarnova"
        marker = f"unpacked copy {scratch.name}"
        mark_unpacked_copies(share, marker)

        owners = check_dependencies(root, depends)
        print("libraries from other packages: " + ", ".join(f"{k} ({v})" for k, v in sorted(owners.items())))

        unit_path = usr / "lib" / "systemd" / "user" / "tarnova.service"
        if not unit_path.is_file():
            fatal("the package has no /usr/lib/systemd/user/tarnova.service")
        service = read_unit(unit_path).get("Service", {})
        exec_start = shlex.split(service.get("ExecStart", [""])[0])
        unit_env = unit_environment(service)
        expect(exec_start[:1] == ["/usr/bin/run_tarnova"], f"the unit starts /usr/bin/run_tarnova: {exec_start}")
        expect(unit_env.get("TARNOVA_DATA_DIR") == "%h/.local/share/tarnova",
               f"the unit keeps the data in the XDG data directory: {unit_env}")
        exe = root / exec_start[0].lstrip("/")
        if not os.access(exe, os.X_OK):
            fatal(f"the unit's executable {exec_start[0]} is not in the package")
        verify_unit(unit_path, root, exec_start[0], scratch)

        # The service's environment: none of this machine's Tarnova settings
        # and no library path; the unit's variables with %h the scratch home.
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TARNOVA_", "ZALVEK_", "LOG_", "SQITCH_"))
               and k not in ("DATABASE_URL", "CORS_ORIGINS", "LD_LIBRARY_PATH", "LD_PRELOAD")}
        env["HOME"] = str(home)
        env.update({k: v.replace("%h", str(home)) for k, v in unit_env.items()})
        data_dir = Path(env.get("TARNOVA_DATA_DIR", home / "missing"))

        hidden = [checkout] + ([package_dir] if not package_dir.is_relative_to(checkout) else [])
        wrapper = hiding_wrapper(hidden)
        print("checkout hidden from the packaged programs: " +
              ("yes" if wrapper else "no (this machine allows no private mount namespace)"), flush=True)

        port = free_port()
        log_path = scratch / "service.log"
        proc, http = start_service(wrapper + [str(exe)] + exec_start[1:] + ["--host", "127.0.0.1", "--port", str(port)],
                                   env, work, log_path, port)
        try:
            status, _, body = http.request("GET", "/health")
            health = json.loads(body) if status == 200 else {}
            packaged_nodes = len(list((usr / "lib" / "zalvek_tarnova" / "nodes").glob("*/*/metadata.json")))
            expect(status == 200 and health.get("status") == "healthy", f"/health answers {status} {body[:300]!r}")
            expect(packaged_nodes > 0 and health.get("nodes", {}).get("total") == packaged_nodes,
                   f"every one of the {packaged_nodes} packaged node types is registered: {health.get('nodes')}")
            check_front_end(http, share)
            check_docs(http, share)
            wf = check_first_study(http)
            listed = [w.get("workflow_id") for w in http.json("GET", "/workflows/")]
            expect(wf in listed, "the study is listed among the workflows")
        finally:
            stop_service(proc)
        log = log_path.read_text(errors="replace")
        expect(str(checkout) not in log, f"the service's log never names the checkout {checkout}:\n{log}")
        expect((data_dir / "tarnova.db").is_file(),
               f"the service keeps its database in the unit's data directory {data_dir}")

        check_tarnova_db(wrapper + [str(usr / "bin" / "tarnova-db")], env, work, data_dir, share / "schema", marker)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print(f"checked in {time.monotonic() - started:.1f} s")
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
