#!/bin/sh
# The demo of `make demo`: what the bundled sample holds, then one filter
# run on it (one target, a wavelength window and an SNR window).
# Usage: scripts/demo.sh BUILD_DIR
set -eu
build=${1:?usage: demo.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
tools=$build/tools
sample=$root/examples/sample.fits
out=$build/demo/binary-H-snr10.fits
mkdir -p "$build/demo"

echo "== The sample: one night of a four-telescope array, two targets, two instruments"
echo "\$ quorvel-summary examples/sample.fits"
"$tools/quorvel-summary" "$sample"
echo
echo "== Keep target 1 (the binary), 1500-1800 nm (the H band), and flag the"
echo "== channels whose signal-to-noise ratio is below 10"
echo "\$ quorvel-filter --target-id=1 --wave-min=1500 --wave-max=1800 --snr-min=10 \\"
echo "      examples/sample.fits $out"
"$tools/quorvel-filter" --overwrite --target-id=1 --wave-min=1500 --wave-max=1800 \
  --snr-min=10 "$sample" "$out"
echo
echo "== Written: $out"

# The SNR window flags channels rather than removing them; count them.
py=/usr/bin/python3
if [ -x "$py" ] && "$py" -c "import astropy" 2>/dev/null; then
  "$py" - "$sample" "$out" <<'PY'
import sys
from astropy.io import fits
counts = []
for path, target_id in ((sys.argv[1], 1), (sys.argv[2], 1)):
    with fits.open(path) as f:
        for hdu in f[1:]:
            if hdu.name == "OI_VIS2" and hdu.header["INSNAME"] == "SYNTH_H6":
                flags = hdu.data["FLAG"][hdu.data["TARGET_ID"] == target_id]
                counts.append((flags.sum(), flags.size))
print("== Target 1, SYNTH_H6 OI_VIS2: %d of %d channels flagged in the input, "
      "%d of %d in the output" % (counts[0] + counts[1]))
PY
fi
