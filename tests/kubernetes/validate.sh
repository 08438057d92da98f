#!/usr/bin/env bash
# Validates the manifests in contrib/kubernetes offline against the Kubernetes API schemas,
# with kubernetes-models (from the npm registry, installed once into the build tree) and the
# checks of validate.mjs. Needs node and npm.
#
#   tests/kubernetes/validate.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

tools=build/kubernetes-validator
if [ ! -d "$tools/node_modules/kubernetes-models" ] || [ ! -d "$tools/node_modules/yaml" ]; then
    mkdir -p "$tools"
    npm install --prefix "$tools" --no-audit --no-fund --silent kubernetes-models@5.1.0 yaml@2
fi
cp tests/kubernetes/validate.mjs "$tools/validate.mjs"
node "$tools/validate.mjs" contrib/kubernetes/*.yaml
echo "kubernetes manifests: valid"
