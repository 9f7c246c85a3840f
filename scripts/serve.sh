#!/usr/bin/env bash
# Serves the .safetensors files of DIR as a local hub (or, with --s3, a local S3
# bucket) for the library to stream, until Ctrl-C; prints the variables a host
# needs and the model id (see scripts/serve.py). Installs nothing: that is
# scripts/setup.sh's job.
#   scripts/serve.sh [--s3] DIR
set -euo pipefail
exec python3 "$(dirname "$0")/serve.py" "$@"
