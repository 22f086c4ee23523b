# The files the consumer checks run their example hosts on: pictures generated into WORK/pictures
# and, when there is one, every .tga file of the corpus. Sets the array `inputs`; LABEL starts
# the line that says the corpus is missing. Usage: consumer_inputs WORK LABEL (after scripts/lib.sh
# and a fail function).
consumer_inputs() {
  local work="$1" label="$2" corpus found
  /usr/bin/python3 tests/consumer/make_pictures.py "$work/pictures" || fail "generating pictures"
  inputs=("$work"/pictures/*.tga)
  corpus="${TGA_CORPUS_DIR:-../shared/corpus}"
  if [ -d "$corpus" ]; then
    corpus=$(cd "$corpus" && pwd)
    mapfile -t found < <(find "$corpus" -name '*.tga' | sort)
    inputs+=("${found[@]}")
  else
    echo "$label: no corpus at $corpus; generated pictures only"
  fi
}
