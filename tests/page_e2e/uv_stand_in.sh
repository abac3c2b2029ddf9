#!/bin/sh
# Stands in for uv in the page's end-to-end test: the two steps the installation runs, each a
# second long so that the page shows its label, leaving behind what the program looks for.
#   uv venv ... FOLDER                        makes FOLDER/bin/python (sleeps, never answers)
#   uv pip install --python PYTHON -r FILE    makes the ffmpeg stand-in beside PYTHON's venv
set -eu
sleep 1
case "${1:-}" in
venv)
    for folder in "$@"; do :; done
    mkdir -p "$folder/bin"
    printf '#!/bin/sh\nexec sleep 100000\n' > "$folder/bin/python"
    chmod 755 "$folder/bin/python"
    ;;
pip)
    venv=$(dirname "$(dirname "$4")")
    binaries="$venv/lib/python3.12/site-packages/imageio_ffmpeg/binaries"
    mkdir -p "$binaries"
    printf '#!/bin/sh\nexit 0\n' > "$binaries/ffmpeg-stand-in"
    chmod 755 "$binaries/ffmpeg-stand-in"
    ;;
*)
    echo "uv stand-in: unexpected step: $*" >&2
    exit 2
    ;;
esac
