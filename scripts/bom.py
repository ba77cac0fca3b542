#!/usr/bin/env python3
"""Writes the third-party notices and the SPDX 2.3 bill of materials of one
release asset, beside it:

  python3 scripts/bom.py TARGET ASSET VERSION PREFIX|system

  <ASSET>.THIRD-PARTY-NOTICES.txt  the program's licence (LICENSE), then each
                                   bundled component: name, version, licence,
                                   the Debian source package and its texts
  <ASSET>.spdx.json                the program and each component
  <ASSET>.copyright                for a Linux asset, the same in Debian's
                                   machine-readable copyright format, for a
                                   package made of it (scripts/deb.sh takes it)

What the asset bundles is what `scripts/deps.sh --about TARGET` says: the
libraries it builds and the toolchain's runtimes. With a PREFIX (the folder
deps.sh printed) each library's version, its .dsc's SHA-256 and its licence
files come from the prefix (share/quorvel-deps). With `system` (a build
against this machine's shared libraries, for trying things here) they come
from the installed Debian packages of the same sources, and a library that
is not installed is left out. The runtimes' versions and copyright files
always come from the installed toolchain packages (dpkg-query).

The output depends only on its inputs: the time in the document is
SOURCE_DATE_EPOCH (else the time of the last commit), and its namespace is
made from the asset's digest.
"""

import datetime
import hashlib
import json
import os
import re
import subprocess
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LICENCE_REF = "LicenseRef-quorvel"
NAMESPACE_BASE = "https://orvandel.example/spdx/quorvel"
ORGANISATION = "Orvandel"
CONTACT = "Orvandel bridge team <bridge@orvandel.example>"


def die(msg):
    print(f"bom: {msg}", file=sys.stderr)
    sys.exit(1)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def read_text(path):
    # Debian's copyright files are UTF-8, a few upstream files Latin-1: the
    # text is kept, never refused.
    with open(path, "rb") as f:
        data = f.read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def upstream_version(debian_version):
    """3.0.20-1~deb12u2 -> 3.0.20, 1:1.2.13.dfsg-1 -> 1.2.13,
    1.5.4+dfsg2-5 -> 1.5.4, 12.2.0-14+deb12u1+25.2+b1 -> 12.2.0."""
    v = debian_version.split(":", 1)[-1]
    v = v.rsplit("-", 1)[0]
    return re.sub(r"[.+~](dfsg|ds)[0-9]*$", "", v)


def purl(name, version, arch):
    quoted = version.replace("%", "%25").replace(":", "%3A").replace("+", "%2B")
    return f"pkg:deb/debian/{name}@{quoted}?arch={arch}&distro=debian-12"


def spdx_id(kind, name):
    return "SPDXRef-" + kind + "-" + re.sub(r"[^A-Za-z0-9.]+", "-", name).strip("-")


def about(target):
    out = subprocess.run(
        ["bash", os.path.join(ROOT, "scripts", "deps.sh"), "--about", target],
        check=True, capture_output=True, text=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def installed_packages():
    """Installed binary packages: name -> (version, arch, source, source version)."""
    fmt = "${db:Status-Abbrev}|${Package}|${Version}|${Architecture}|${source:Package}|${source:Version}\n"
    out = subprocess.run(["dpkg-query", "-W", "-f", fmt], check=True, capture_output=True,
                         text=True).stdout
    pkgs = {}
    for line in out.splitlines():
        status, name, version, arch, src, srcver = line.split("|")
        if status.startswith("ii"):
            pkgs[name] = (version, arch, src, srcver)
    return pkgs


def copyright_of(binary):
    path = f"/usr/share/doc/{binary}/copyright"
    if not os.path.isfile(path):
        die(f"{binary} is installed without {path}")
    return path


def library_from_prefix(prefix, pkg, name, lic):
    table = os.path.join(prefix, "share", "quorvel-deps", "components.tsv")
    if not os.path.isfile(table):
        die(f"{table} is missing: the prefix was built by a deps.sh that kept no licence files")
    for line in open(table, encoding="utf-8"):
        src, version, dsc_sha, _, recorded_lic, files = line.rstrip("\n").split("\t")
        if src != pkg:
            continue
        if recorded_lic != lic:
            die(f"{pkg}: the prefix records the licence {recorded_lic}, deps.sh now says {lic}")
        folder = os.path.join(prefix, "share", "quorvel-deps", pkg)
        texts = []
        for f in files.split():
            label = "debian/copyright" if f == "copyright" else f"{f} (upstream)"
            texts.append((label, os.path.join(folder, f)))
        return {
            "kind": "library", "name": name, "version": upstream_version(version),
            "license": lic, "source": pkg, "source_version": version,
            "purl": purl(pkg, version, "source"),
            "file": f"{pkg}_{version.split(':', 1)[-1]}.dsc", "sha256": dsc_sha,
            "texts": texts,
        }
    die(f"{table} has no line for {pkg}")


def library_from_system(installed, pkg, name, lic):
    binaries = sorted(b for b, (_, _, src, _) in installed.items() if src == pkg)
    if not binaries:
        print(f"bom: {pkg} is not installed here; left out of the system build's list",
              file=sys.stderr)
        return None
    # A -dev package is what the build linked against.
    binary = next((b for b in binaries if b.endswith("-dev")), binaries[0])
    version, arch, _, srcver = installed[binary]
    return {
        "kind": "library", "name": name, "version": upstream_version(srcver), "license": lic,
        "source": pkg, "source_version": srcver, "purl": purl(binary, version, arch),
        "file": None, "sha256": None,
        "texts": [(f"/usr/share/doc/{binary}/copyright", copyright_of(binary))],
    }


def runtime(installed, binary, name, lic, text_file):
    if binary not in installed:
        die(f"{binary} (the {name} the toolchain links in) is not installed")
    version, arch, src, srcver = installed[binary]
    texts = [(f"/usr/share/doc/{binary}/copyright", copyright_of(binary))]
    if text_file:
        texts.append((text_file, text_file))
    return {
        "kind": "runtime", "name": name, "version": upstream_version(version), "license": lic,
        "source": src, "source_version": srcver, "binary": binary, "binary_version": version,
        "purl": purl(binary, version, arch), "file": None, "sha256": None, "texts": texts,
    }


def components(target, deps):
    installed = installed_packages()
    found = []
    for kind, pkg, _pin, name, lic, files in about(target):
        if kind == "library":
            c = (library_from_system(installed, pkg, name, lic) if deps == "system" else
                 library_from_prefix(deps, pkg, name, lic))
        else:
            c = runtime(installed, pkg, name, lic, files)
        if c:
            found.append(c)
    return found


def created_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        epoch = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%ct"],
                               capture_output=True, text=True).stdout.strip() or "0"
    t = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def origin(c):
    if c["kind"] == "library":
        return f"Debian source package {c['source']} {c['source_version']}"
    return (f"Debian package {c['binary']} {c['binary_version']}"
            f" (source package {c['source']} {c['source_version']})")


def write_notices(path, asset, version, licence_text, comps, linked, static):
    rule = "=" * 76
    out = [
        f"Third-party notices of {asset}, quorvel {version}",
        "",
        "quorvel itself is under the licence in its LICENSE file, which the",
        "organisation that builds it sets (quoted below).",
        "It " + linked + ":",
        "",
    ]
    for c in comps:
        out.append(f"  - {c['name']} {c['version']}: {c['license']}")
        out.append(f"    from the {origin(c)}")
    # A library under the LGPL linked in statically: the user may relink
    # the program with a modified one, and is owed its source.
    for c in comps:
        if static and "LGPL" in c["license"]:
            out += ["", *textwrap.wrap(
                f"{c['name']} {c['version']} is under the GNU Lesser General Public License "
                f"2.1 ({c['license']}) and is linked into {asset} statically. You may link the "
                f"program again with a modified {c['name']}: the object files and libraries it "
                f"was linked from, with a script that links them again, are published beside "
                f"it as {asset}.relink.tar.xz. The complete source of {c['name']} as built is "
                f"the {origin(c)}. {ORGANISATION} offers, for at least three years after it "
                f"released this build, to give anyone who has it that source and the relink "
                f"files, for no more than the cost of doing so: write to {CONTACT}.", 76,
                break_on_hyphens=False)]
    out += ["", rule, "quorvel: LICENSE", rule, "", licence_text.rstrip("\n"), ""]
    for c in comps:
        out += [rule, f"{c['name']} {c['version']}", f"Licence: {c['license']}",
                f"From: the {origin(c)}", rule]
        for label, file in c["texts"]:
            out += ["", f"--- {label} ---", "", read_text(file).rstrip("\n"), ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def write_spdx(path, asset, asset_sha, version, licence_text, comps, relation):
    program = {
        "SPDXID": "SPDXRef-quorvel",
        "name": "quorvel",
        "versionInfo": version,
        "packageFileName": asset,
        "supplier": "Organization: Orvandel",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": asset_sha}],
        "licenseConcluded": LICENCE_REF,
        "licenseDeclared": LICENCE_REF,
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
        "comment": f"The program {asset}; its licence is the LICENSE file of its source.",
    }
    packages = [program]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": program["SPDXID"]}]
    for c in comps:
        p = {
            "SPDXID": spdx_id(c["kind"], c["name"]),
            "name": c["name"],
            "versionInfo": c["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": c["license"],
            "licenseDeclared": c["license"],
            "copyrightText": "NOASSERTION",
            "sourceInfo": f"built from the {origin(c)}",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": c["purl"]}],
            "primaryPackagePurpose": "LIBRARY",
        }
        if c["sha256"]:
            p["packageFileName"] = c["file"]
            p["checksums"] = [{"algorithm": "SHA256", "checksumValue": c["sha256"]}]
        packages.append(p)
        relationships.append({"spdxElementId": program["SPDXID"], "relationshipType": relation,
                              "relatedSpdxElement": p["SPDXID"]})
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{asset} {version}",
        "documentNamespace": f"{NAMESPACE_BASE}/{version}/{asset}-{asset_sha}",
        "creationInfo": {"created": created_time(),
                         "creators": ["Organization: Orvandel", "Tool: quorvel-bom"]},
        "packages": packages,
        "relationships": relationships,
        "hasExtractedLicensingInfos": [{
            "licenseId": LICENCE_REF,
            "name": "quorvel licence (set by the organisation)",
            "extractedText": licence_text,
            "comment": "The LICENSE file at the root of quorvel's source.",
        }],
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.write("\n")


# Licences whose whole text every Debian system has.
COMMON_LICENCES = {"Apache-2.0": "Apache-2.0", "GPL-2.0-only": "GPL-2",
                   "GPL-3.0-or-later": "GPL-3", "LGPL-2.1-or-later": "LGPL-2.1"}


def dep5_text(text):
    """A text as the indented continuation lines of a copyright field."""
    lines = text.rstrip("\n").split("\n")
    return "\n".join(" " + line if line.strip() else " ." for line in lines)


def dep5_licence(expr):
    """An SPDX expression in the copyright format's words: "A WITH B" is
    "A with B exception", OR and AND are lower case."""
    expr = re.sub(r"\bWITH (\S+)", r"with \1 exception", expr)
    return expr.replace(" OR ", " or ").replace(" AND ", " and ")


def licence_ids(expr):
    """The parts of an expression that need a License paragraph each."""
    return [p for p in re.split(r" (?:AND|OR) ", expr)]


def gcc_exception(comps):
    for c in comps:
        for _, file in c["texts"]:
            m = re.search(r"GCC RUNTIME LIBRARY EXCEPTION\n.*?requirements of the license of GCC\.\n",
                          read_text(file), re.S)
            if m:
                return m.group(0)
    die("no text of the GCC Runtime Library Exception in the runtimes' copyright files")


def licence_paragraph(lid, comps):
    base, _, exception = lid.partition(" WITH ")
    parts = []
    if base in COMMON_LICENCES:
        parts.append(f"On Debian systems, the complete text of this licence is in\n"
                     f"/usr/share/common-licenses/{COMMON_LICENCES[base]}.")
    else:
        # The upstream text of the first component under it; a system
        # build has none, and points to the copyright file of the library's
        # package, which the package's dependencies install.
        under = [c for c in comps if base in licence_ids(c["license"])]
        upstream = [f for c in under for label, f in c["texts"] if label.endswith("(upstream)")]
        if upstream:
            parts.append(read_text(upstream[0]))
        elif under:
            parts.append("The text is in " + under[0]["texts"][0][0] + ".")
        else:
            die(f"no text for the licence {base}")
    if exception == "GCC-exception-3.1":
        parts.append(gcc_exception(comps))
    elif exception:
        die(f"no text for the exception {exception}")
    return f"License: {dep5_licence(lid)}\n{dep5_text(chr(10).join(parts))}\n"


def write_copyright(path, asset, version, licence_text, comps):
    built_in = "".join(f"\n {c['name']} {c['version']} ({c['license']}), from the {origin(c)}."
                       for c in comps)
    combined = ", and ".join(dict.fromkeys([LICENCE_REF] + [dep5_licence(c["license"])
                                                         for c in comps]))
    out = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        "Upstream-Name: quorvel",
        f"Upstream-Contact: {CONTACT}",
        f"Comment: /usr/bin/quorvel is {asset} of quorvel {version}. The components",
        " built into it and their texts are also listed in its third-party notices.",
        "",
        "Files: *",
        "Copyright: Orvandel",
        f"License: {LICENCE_REF}",
        "",
        "Files: usr/bin/quorvel",
        "Copyright: Orvandel, and the holders named in each component's notices",
        f"License: {combined}",
        "Comment: Built in:" + built_in,
        "",
        f"License: {LICENCE_REF}",
        dep5_text(licence_text),
        "",
    ]
    seen = []
    for c in comps:
        for lid in licence_ids(c["license"]):
            if lid not in seen:
                seen.append(lid)
                out.append(licence_paragraph(lid, comps))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


def main(argv):
    if len(argv) != 5:
        die("usage: bom.py TARGET ASSET VERSION PREFIX|system")
    target, asset_path, version, deps = argv[1:]
    if not os.path.isfile(asset_path):
        die(f"no asset at {asset_path}")
    if deps != "system" and not os.path.isfile(os.path.join(deps, ".complete")):
        die(f"{deps} is not a prefix that scripts/deps.sh completed")
    asset = os.path.basename(asset_path)
    licence_text = read_text(os.path.join(ROOT, "LICENSE"))
    comps = components(target, deps)
    if deps == "system":
        linked = "uses these shared libraries of the machine it was built on"
        relation = "DYNAMIC_LINK"
    else:
        linked = "has these components built in"
        relation = "STATIC_LINK"
    write_notices(asset_path + ".THIRD-PARTY-NOTICES.txt", asset, version, licence_text, comps,
                  linked, deps != "system")
    if target.startswith("linux-"):
        write_copyright(asset_path + ".copyright", asset, version, licence_text, comps)
    write_spdx(asset_path + ".spdx.json", asset, sha256_file(asset_path), version, licence_text,
               comps, relation)


if __name__ == "__main__":
    main(sys.argv)
