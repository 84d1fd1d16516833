#!/bin/sh
# A first study against a running service: 200 Latin-hypercube designs over the
# Branin function's box, the function computed as an objective, the designs
# below 50 kept, split into train/val/test, and statistics of the training part.
#
#   examples/first_study.sh                  # service on http://127.0.0.1:8000
#   TARNOVA_URL=http://127.0.0.1:9000 examples/first_study.sh
#   N_SAMPLES=100000 examples/first_study.sh  # a bigger design of experiments
#
# Needs curl and python3 (for reading the JSON answers).
set -eu
BASE=${TARNOVA_URL:-http://127.0.0.1:8000}
N_SAMPLES=${N_SAMPLES:-200}

# POST a JSON body, print the answer; fail on an HTTP error.
post() { curl -sS --fail-with-body -H 'Content-Type: application/json' -X POST "$BASE$1" -d "${2:-}"; }
# One member of a JSON answer read from standard input.
member() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

WF=$(post /workflows/ '{"name": "First study"}' | member '["workflow_id"]')
echo "workflow $WF"

add() { post "/workflows/$WF/nodes" "{\"node_type\": \"$1\", \"config\": $2}" | member '["node_id"]'; }
DOE=$(add doe_sampler '{"name": "DOE", "method": "latin_hypercube", "n_samples": '"$N_SAMPLES"', "seed": 1,
  "variables": [{"name": "x1", "lower_bound": -5, "upper_bound": 10},
                {"name": "x2", "lower_bound": 0, "upper_bound": 15}]}')
CALC=$(add calculator '{"name": "Branin", "column_name": "branin", "role": "objective",
  "expression": "(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10*(1 - 1/(8*pi))*cos(x1) + 10"}')
FILTER=$(add expression_filter '{"name": "Good designs", "expression": "branin < 50"}')
SPLIT=$(add dataset_split '{"name": "Split", "fractions": {"train": 0.7, "val": 0.15, "test": 0.15}, "seed": 2}')
SUMMARY=$(add dataset_summary '{"name": "Training summary"}')

connect() {
  post "/workflows/$WF/connections" "{\"source_node_id\": \"$1\", \"target_node_id\": \"$2\",
    \"source_output_key\": \"${3:-output}\", \"target_input_key\": \"dataset\"}" >/dev/null
}
connect "$DOE" "$CALC"
connect "$CALC" "$FILTER"
connect "$FILTER" "$SPLIT"
connect "$SPLIT" "$SUMMARY" train

post "/workflows/$WF/execute" | member '["status"]'

out() { curl -sS --fail-with-body "$BASE/workflows/$WF/nodes/$1/outputs?output_key=${2:-output}"; }
echo "designs kept by the filter: $(out "$FILTER" | member '["data"]["n_designs"]')"
for part in train val test; do
  echo "$part: $(out "$SPLIT" "$part" | member '["data"]["n_designs"]') designs"
done
echo "summary of the training part:"
out "$SUMMARY" | python3 -c '
import json, sys
s = json.load(sys.stdin)["data"]
print("%-8s %6s %5s %10s %10s %10s %10s" % ("column", "count", "NaN", "min", "max", "mean", "std"))
for name, c in s["columns"].items():
    print("%-8s %6d %5d %10.4f %10.4f %10.4f %10.4f" % (name, c["count"], c["nan_count"], c["min"], c["max"], c["mean"], c["std"]))
'
