#!/bin/sh
# Seed corpora of the card fuzz targets (CardData, Pkcs15Profile, PivCard)
# from the test data of the tree; make-card-corpus.py says how.
#   make-card-corpus.sh <folder>
set -eu
exec python3 "$(dirname "$0")/make-card-corpus.py" "${1:?usage: make-card-corpus.sh <folder>}"
