#!/usr/bin/env python3
"""A stand-in for the ZALVEK application: serves one generated design pool.

Lets a user without the application try the design-pool proxy and the
designpool_import node. Standard library only.

    examples/standin_design_app.py --port 12344 --designs 200
    ZALVEK_BASE_URL=http://127.0.0.1:12344 scripts/run

Run 1 is a pool with design variables x1, x2, evaluations f (an objective) and
g, and the constraint c (also listed among the evaluations). --variables and
--evaluations make it wider (x3, ... in [0, 1]; h1, ... before c). Any other
run id answers 404.
"""
import argparse
import json
import math
import random
import ssl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def make_pool(n, seed, n_variables=2, n_evaluations=3):
    rnd = random.Random(seed)
    extra = n_evaluations - 3  # h1, h2, ... between g and c
    designs = []
    for i in range(n):
        x1, x2 = rnd.uniform(-5, 10), rnd.uniform(0, 15)
        xs = [x1, x2] + [rnd.random() for _ in range(n_variables - 2)]
        f = (x2 - 5.1 / (4 * math.pi ** 2) * x1 ** 2 + 5 / math.pi * x1 - 6) ** 2 + 10 * (1 - 1 / (8 * math.pi)) * math.cos(x1) + 10
        g = x1 * x2
        hs = [math.sin(k * x1) + sum(xs[2:]) / k for k in range(1, extra + 1)]
        c = (x1 + x2) / 12.0
        designs.append({
            "dbid": 1000 + i, "name": f"Design_{1000 + i}", "runid": 1, "state": "completed",
            "design_variables": xs, "evaluations": [f, g] + hs + [c],
            "constraints": [{"limit": 1.0, "monitor": c, "state": "satisfied" if c <= 1.0 else "violated"}],
        })
    variables = [
        {"active": True, "dbid": 1, "lower_bound": -5.0, "name": "x1", "upper_bound": 10.0},
        {"active": True, "dbid": 2, "lower_bound": 0.0, "name": "x2", "upper_bound": 15.0}]
    variables += [{"active": True, "dbid": 100 + k, "lower_bound": 0.0, "name": f"x{k}", "upper_bound": 1.0}
                  for k in range(3, n_variables + 1)]
    evaluations = [{"dbid": 3, "name": "f", "objective": 1}, {"dbid": 4, "name": "g", "objective": 0}]
    evaluations += [{"dbid": 200 + k, "name": f"h{k}", "objective": 0} for k in range(1, extra + 1)]
    evaluations += [{"dbid": 5, "name": "c", "objective": 0}]
    return {
        "design_variables": variables,
        "evaluations": evaluations,
        "constraints": [{"comperator": "<=", "considered": True, "dbid": 5, "name": "c"}],
        "designs": designs,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=12344)
    ap.add_argument("--designs", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--variables", type=int, default=2, help="design variables (at least 2)")
    ap.add_argument("--evaluations", type=int, default=3, help="evaluations, the constraint c included (at least 3)")
    ap.add_argument("--api-key", default=None, help="when set, requests must carry 'Bearer <key>'")
    ap.add_argument("--tls-cert", default=None, help="serve https with this PEM certificate (chain)")
    ap.add_argument("--tls-key", default=None, help="the private key of --tls-cert (PEM)")
    args = ap.parse_args()
    if args.variables < 2 or args.evaluations < 3:
        ap.error("--variables must be at least 2 and --evaluations at least 3")
    pool = json.dumps(make_pool(args.designs, args.seed, args.variables, args.evaluations)).encode()
    runs = json.dumps({"runs": [{"name": "Stand-in study", "runid": 1}]}).encode()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if args.api_key and self.headers.get("Authorization") != f"Bearer {args.api_key}":
                return self.answer(401, b'{"detail": "invalid API key"}')
            if self.path == "/experimental/designpool/":
                return self.answer(200, runs)
            if self.path == "/experimental/designpool/1":
                return self.answer(200, pool)
            return self.answer(404, b'{"detail": "no such design pool"}')

    server = ThreadingHTTPServer((args.host, args.port), Handler)
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
