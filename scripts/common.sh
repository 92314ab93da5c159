# Shared by the scripts: where things live.
ORVIK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ORVIK_CACHE_DIR=${ORVIK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/orvik-local}
ORVIK_NPM_DIR=$ORVIK_CACHE_DIR/npm
ORVIK_JOBS=${ORVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}
export ORVIK_ROOT ORVIK_CACHE_DIR ORVIK_NPM_DIR ORVIK_JOBS
