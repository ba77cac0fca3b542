#!/usr/bin/env bash
# The notices, the SPDX bill of materials and the Debian copyright file that
# scripts/bom.py writes beside an asset, made here for a build against this
# machine's libraries (as QUORVEL_RELEASE_DEPS=system does), in a folder
# whose name has spaces and non-Latin characters:
#   - the SPDX document passes scripts/sbom_check.js, names the program with
#     the asset's digest and every component that the notices list, each
#     with the same version and licence, and the program's licence quotes
#     LICENSE;
#   - the notices quote LICENSE and each component's texts;
#   - the copyright file parses as Debian's machine-readable format and
#     names the program's licence and each component's;
#   - the same inputs give the same bytes;
#   - sbom_check.js refuses each document in a table of broken ones.
# Usage: tests/release/bom_test.sh [path/to/quorvel]
# Exit: 0 passed, 1 a check failed, 77 skipped (the reason is printed).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=$(realpath "${1:-$ROOT/build/quorvel}")
export NODE_PATH=/usr/share/nodejs
# Debian's own Python, which has python3-debian.
PY=/usr/bin/python3

skip() {
  echo "skipped: $*"
  exit 77
}
FAILED=0
fail() {
  echo "FAIL: $*" >&2
  FAILED=1
}
command -v dpkg-query >/dev/null || skip "dpkg-query is missing: not a Debian system"
command -v node >/dev/null || skip "node is missing (scripts/setup.sh --release installs it)"
[ -d /usr/share/nodejs/ajv ] && [ -d /usr/share/nodejs/spdx-expression-parse ] ||
  skip "node-ajv and node-spdx-expression-parse are missing (scripts/setup.sh --release)"
"$PY" -c 'import debian.copyright' 2>/dev/null || skip "python3-debian is missing (scripts/setup.sh --release)"
[ -x "$BIN" ] || {
  echo "FAIL: no program at $BIN" >&2
  exit 1
}
case "$(uname -m)" in
  x86_64) TARGET=linux-amd64 ;;
  aarch64) TARGET=linux-arm64 ;;
  *) skip "no release target for $(uname -m)" ;;
esac

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
DIST="$TMP/dist €/Выпуск 发布 ✓"
mkdir -p "$DIST"
ASSET=$DIST/quorvel-$TARGET
cp "$BIN" "$ASSET"
VERSION=2027.01.04-abcdef0
export SOURCE_DATE_EPOCH=1798934400

make_bom() {
  "$PY" "$ROOT/scripts/bom.py" "$TARGET" "$ASSET" "$VERSION" system 2>"$TMP/bom.err" || {
    cat "$TMP/bom.err" >&2
    return 1
  }
}
make_bom || {
  echo "FAIL: bom.py failed" >&2
  exit 1
}
SPDX=$ASSET.spdx.json NOTICES=$ASSET.THIRD-PARTY-NOTICES.txt COPYRIGHT=$ASSET.copyright
for f in "$SPDX" "$NOTICES" "$COPYRIGHT"; do
  [ -s "$f" ] || fail "$(basename "$f") was not written"
done

node "$ROOT/scripts/sbom_check.js" "$SPDX" >"$TMP/check.out" || fail "sbom_check refused the document: $(cat "$TMP/check.out")"

# The document against the asset, LICENSE, the notices and deps.sh's list.
"$PY" - "$SPDX" "$NOTICES" "$ASSET" "$ROOT" "$TARGET" <<'EOF' || FAILED=1
import hashlib, json, subprocess, sys
spdx, notices, asset, root, target = sys.argv[1:]
doc = json.load(open(spdx, encoding="utf-8"))
text = open(notices, encoding="utf-8").read()
licence = open(f"{root}/LICENSE", encoding="utf-8").read()
bad = []
program = doc["packages"][0]
if program["checksums"][0]["checksumValue"] != hashlib.sha256(open(asset, "rb").read()).hexdigest():
    bad.append("the program's SHA-256 is not the asset's")
if program["licenseDeclared"] != "LicenseRef-quorvel":
    bad.append(f"the program's licence is {program['licenseDeclared']}")
if doc["hasExtractedLicensingInfos"][0]["extractedText"] != licence:
    bad.append("LicenseRef-quorvel does not quote LICENSE")
if licence.strip() not in text:
    bad.append("the notices do not quote LICENSE")
about = subprocess.run(["bash", f"{root}/scripts/deps.sh", "--about", target], check=True,
                       capture_output=True, text=True).stdout.splitlines()
wanted = {line.split("|")[3]: line.split("|")[4] for line in about}
listed = {p["name"]: p for p in doc["packages"][1:]}
for name in listed:
    if name not in wanted:
        bad.append(f"{name} is in the document but not in deps.sh --about")
for name, lic in wanted.items():
    p = listed.get(name)
    # A library not installed here is left out of a system build's list;
    # the runtimes and the libraries the client links are always here.
    if p is None:
        if name in ("glibc", "libstdc++ and libgcc", "curl", "OpenSSL", "libarchive", "zstd"):
            bad.append(f"{name} is missing from the document")
        continue
    if p["licenseDeclared"] != lic:
        bad.append(f"{name}: licence {p['licenseDeclared']}, deps.sh says {lic}")
    line = f"  - {name} {p['versionInfo']}: {lic}\n"
    if line not in text:
        bad.append(f"the notices lack the line {line.strip()!r}")
    if f"\n{name} {p['versionInfo']}\nLicence: {lic}\n" not in text:
        bad.append(f"the notices have no section for {name}")
rels = {(r["relatedSpdxElement"], r["relationshipType"]) for r in doc["relationships"]}
for p in listed.values():
    if (p["SPDXID"], "DYNAMIC_LINK") not in rels:
        bad.append(f"no DYNAMIC_LINK from the program to {p['SPDXID']}")
for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF

# Debian's parser of the machine-readable format, strictly.
"$PY" - "$COPYRIGHT" "$SPDX" <<'EOF' || FAILED=1
import json, sys
import debian.copyright as dc
path, spdx = sys.argv[1:]
c = dc.Copyright(open(path, encoding="utf-8"), strict=True)
names = c.header.upstream_name
para = c.find_files_paragraph("usr/bin/quorvel")
lic = para.license.synopsis
bad = []
if names != "quorvel":
    bad.append(f"Upstream-Name is {names}")
if "LicenseRef-quorvel" not in lic:
    bad.append(f"usr/bin/quorvel's licence {lic} does not name LicenseRef-quorvel")
doc = json.load(open(spdx, encoding="utf-8"))
for p in doc["packages"][1:]:
    dep5 = p["licenseDeclared"].replace(" OR ", " or ").replace(" AND ", " and ")
    dep5 = dep5.replace(" WITH GCC-exception-3.1", " with GCC-exception-3.1 exception")
    if dep5 not in lic:
        bad.append(f"usr/bin/quorvel's licence does not name {p['name']}'s {dep5}")
    if f" {p['name']} {p['versionInfo']} (" not in para.comment:
        bad.append(f"the comment of usr/bin/quorvel does not name {p['name']} {p['versionInfo']}")
defined = {p.license.synopsis for p in c.all_license_paragraphs()}
for part in lic.replace(" or ", ", and ").split(", and "):
    if part not in defined:
        bad.append(f"no License paragraph for {part}")
for b in bad:
    print("FAIL:", b, file=sys.stderr)
sys.exit(1 if bad else 0)
EOF

# The same inputs, the same bytes.
for f in "$SPDX" "$NOTICES" "$COPYRIGHT"; do cp "$f" "$f.first"; done
make_bom || fail "bom.py failed the second time"
for f in "$SPDX" "$NOTICES" "$COPYRIGHT"; do
  cmp -s "$f" "$f.first" || fail "$(basename "$f") differs when made again from the same inputs"
done

# Broken documents the checker must refuse: name|what a jq-like Python edit does.
cases=(
  "asset changed after the document|ASSET"
  "a licence that does not exist|d['packages'][1]['licenseDeclared']='Bogus-1.0'"
  "a LicenseRef without its text|del d['hasExtractedLicensingInfos']"
  "a relationship to no element|d['relationships'][1]['relatedSpdxElement']='SPDXRef-nothing'"
  "another SPDX version|d['spdxVersion']='SPDX-2.2'"
  "a misspelt field|d['packages'][1]['licenceDeclared']=d['packages'][1].pop('licenseDeclared')"
  "an SPDXID used twice|d['packages'][2]['SPDXID']=d['packages'][1]['SPDXID']"
  "a short SHA-256|d['packages'][0]['checksums'][0]['checksumValue']='ab'*31+'a'"
  "no package described|d['relationships']=[r for r in d['relationships'] if r['relationshipType']!='DESCRIBES']"
  "an identifier with a space|d['packages'][1]['SPDXID']='SPDXRef-two words'"
  "an unknown relationship|d['relationships'][0]['relationshipType']='LINKS'"
)
for c in "${cases[@]}"; do
  name=${c%%|*} edit=${c#*|}
  bad=$TMP/broken/$(basename "$ASSET")
  rm -rf "$TMP/broken"
  mkdir -p "$TMP/broken"
  cp "$ASSET" "$bad"
  if [ "$edit" = ASSET ]; then
    cp "$SPDX" "$bad.spdx.json"
    printf 'x' >>"$bad"
  else
    "$PY" -c "import json,sys; d=json.load(open(sys.argv[1])); $edit; json.dump(d, open(sys.argv[2], 'w'))" \
      "$SPDX" "$bad.spdx.json" || {
      fail "$name: the edit failed"
      continue
    }
  fi
  if node "$ROOT/scripts/sbom_check.js" "$bad.spdx.json" >"$TMP/broken.out" 2>&1; then
    fail "sbom_check accepted $name"
  else
    echo "refused as it should: $name: $(head -n 1 "$TMP/broken.out" | sed 's/^.*json: //')"
  fi
done

if [ "$FAILED" -ne 0 ]; then
  echo "FAILED"
  exit 1
fi
echo "passed: notices, SPDX document and copyright file of $(basename "$ASSET")"
