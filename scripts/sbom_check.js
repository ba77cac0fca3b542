#!/usr/bin/env node
// Checks SPDX 2.3 JSON documents as scripts/bom.py writes them:
//
//   NODE_PATH=/usr/share/nodejs node scripts/sbom_check.js FILE.spdx.json...
//
// Three layers, each of which stops a document that a consumer would
// refuse or misread:
//   - a JSON Schema of the SPDX 2.3 document, package and relationship
//     fields (required fields, fixed values, the closed vocabularies, the
//     identifier and checksum forms; no field outside the 2.3 model),
//     checked with Ajv;
//   - every licence expression parsed by spdx-expression-parse (known
//     licence and exception identifiers only), and every LicenseRef-
//     defined in hasExtractedLicensingInfos;
//   - the references: unique SPDXIDs, relationships between elements of
//     the document, one DESCRIBES from the document, and the SHA-256 of a
//     package whose file lies beside the document equal to that file's.
// Ajv and spdx-expression-parse are Debian's (node-ajv,
// node-spdx-expression-parse). Prints one line per problem and exits 1 when
// there is one.
"use strict";
const fs = require("fs");
const path = require("path");
const crypto = require("crypto");
const Ajv = require("ajv");
const parseLicence = require("spdx-expression-parse");

const idPattern = "^SPDXRef-[A-Za-z0-9.-]+$";
const relationshipTypes = [
  "AMENDS", "ANCESTOR_OF", "BUILD_DEPENDENCY_OF", "BUILD_TOOL_OF", "CONTAINED_BY", "CONTAINS",
  "COPY_OF", "DATA_FILE_OF", "DEPENDENCY_MANIFEST_OF", "DEPENDENCY_OF", "DEPENDS_ON",
  "DESCENDANT_OF", "DESCRIBED_BY", "DESCRIBES", "DEV_DEPENDENCY_OF", "DEV_TOOL_OF",
  "DISTRIBUTION_ARTIFACT", "DOCUMENTATION_OF", "DYNAMIC_LINK", "EXAMPLE_OF", "EXPANDED_FROM_ARCHIVE",
  "FILE_ADDED", "FILE_DELETED", "FILE_MODIFIED", "GENERATED_FROM", "GENERATES", "HAS_PREREQUISITE",
  "METAFILE_OF", "OPTIONAL_COMPONENT_OF", "OPTIONAL_DEPENDENCY_OF", "OTHER", "PACKAGE_OF",
  "PATCH_APPLIED", "PATCH_FOR", "PREREQUISITE_FOR", "PROVIDED_DEPENDENCY_OF",
  "REQUIREMENT_DESCRIPTION_FOR", "RUNTIME_DEPENDENCY_OF", "SPECIFICATION_FOR", "STATIC_LINK",
  "TEST_CASE_OF", "TEST_DEPENDENCY_OF", "TEST_OF", "TEST_TOOL_OF", "VARIANT_OF",
];
const checksum = {
  type: "object",
  additionalProperties: false,
  required: ["algorithm", "checksumValue"],
  properties: {
    algorithm: {
      enum: ["SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "SHA3-256", "SHA3-384", "SHA3-512",
        "BLAKE2b-256", "BLAKE2b-384", "BLAKE2b-512", "BLAKE3", "MD2", "MD4", "MD5", "MD6",
        "ADLER32"],
    },
    checksumValue: { type: "string", pattern: "^[0-9a-f]+$" },
  },
  if: { properties: { algorithm: { const: "SHA256" } } },
  then: { properties: { checksumValue: { pattern: "^[0-9a-f]{64}$" } } },
};
const agent = "^(NOASSERTION|(Person|Organization): .+)$";
const where = "^(NONE|NOASSERTION|[a-z][a-z0-9+.-]*(\\+[a-z]+)?://\\S+)$";
const text = { type: "string", minLength: 1 };
const pkg = {
  type: "object",
  additionalProperties: false,
  required: ["SPDXID", "name", "downloadLocation"],
  properties: {
    SPDXID: { type: "string", pattern: idPattern },
    name: text,
    versionInfo: text,
    packageFileName: text,
    supplier: { type: "string", pattern: agent },
    originator: { type: "string", pattern: agent },
    downloadLocation: { type: "string", pattern: where },
    filesAnalyzed: { type: "boolean" },
    packageVerificationCode: { type: "object" },
    checksums: { type: "array", items: checksum },
    homepage: { type: "string", pattern: where },
    sourceInfo: text,
    licenseConcluded: text,
    licenseDeclared: text,
    licenseInfoFromFiles: { type: "array", items: text },
    licenseComments: text,
    copyrightText: text,
    summary: text,
    description: text,
    comment: text,
    externalRefs: {
      type: "array",
      items: {
        type: "object",
        additionalProperties: false,
        required: ["referenceCategory", "referenceType", "referenceLocator"],
        properties: {
          referenceCategory: { enum: ["SECURITY", "PACKAGE-MANAGER", "PERSISTENT-ID", "OTHER"] },
          referenceType: text,
          referenceLocator: { type: "string", pattern: "^\\S+$" },
          comment: text,
        },
      },
    },
    attributionTexts: { type: "array", items: text },
    primaryPackagePurpose: {
      enum: ["APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE",
        "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"],
    },
    releaseDate: { type: "string" },
    builtDate: { type: "string" },
    validUntilDate: { type: "string" },
    hasFiles: { type: "array", items: { type: "string", pattern: idPattern } },
    annotations: { type: "array" },
  },
  // A package whose files were analysed must say how they were verified.
  if: { properties: { filesAnalyzed: { const: true } }, required: ["filesAnalyzed"] },
  then: { required: ["packageVerificationCode"] },
};
const schema = {
  $schema: "http://json-schema.org/draft-07/schema#",
  type: "object",
  additionalProperties: false,
  required: ["spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo",
    "packages", "relationships"],
  properties: {
    spdxVersion: { const: "SPDX-2.3" },
    dataLicense: { const: "CC0-1.0" },
    SPDXID: { const: "SPDXRef-DOCUMENT" },
    name: text,
    documentNamespace: { type: "string", pattern: "^[a-z][a-z0-9+.-]*://[^#\\s]+$" },
    comment: text,
    creationInfo: {
      type: "object",
      additionalProperties: false,
      required: ["created", "creators"],
      properties: {
        created: { type: "string", pattern: "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$" },
        creators: {
          type: "array",
          minItems: 1,
          items: { type: "string", pattern: "^(Person|Organization|Tool): .+$" },
        },
        licenseListVersion: { type: "string", pattern: "^\\d+\\.\\d+$" },
        comment: text,
      },
    },
    packages: { type: "array", minItems: 1, items: pkg },
    relationships: {
      type: "array",
      items: {
        type: "object",
        additionalProperties: false,
        required: ["spdxElementId", "relationshipType", "relatedSpdxElement"],
        properties: {
          spdxElementId: { type: "string", pattern: idPattern },
          relationshipType: { enum: relationshipTypes },
          relatedSpdxElement: { type: "string", pattern: "^(NONE|NOASSERTION|SPDXRef-[A-Za-z0-9.-]+)$" },
          comment: text,
        },
      },
    },
    hasExtractedLicensingInfos: {
      type: "array",
      items: {
        type: "object",
        additionalProperties: false,
        required: ["licenseId", "extractedText"],
        properties: {
          licenseId: { type: "string", pattern: "^LicenseRef-[A-Za-z0-9.-]+$" },
          extractedText: text,
          name: text,
          comment: text,
          seeAlsos: { type: "array", items: text },
        },
      },
    },
    documentDescribes: { type: "array", items: { type: "string", pattern: idPattern } },
    externalDocumentRefs: { type: "array" },
    files: { type: "array" },
    snippets: { type: "array" },
    annotations: { type: "array" },
  },
};

const validate = new Ajv({ allErrors: true }).compile(schema);

// The licence identifiers an expression names (LicenseRef- ones included).
function licencesOf(tree, out) {
  if (tree.license) out.push(tree.license);
  if (tree.left) licencesOf(tree.left, out);
  if (tree.right) licencesOf(tree.right, out);
  return out;
}

function check(file) {
  const problems = [];
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (e) {
    return [`not JSON: ${e.message}`];
  }
  if (!validate(doc)) {
    for (const e of validate.errors) problems.push(`schema: ${e.dataPath || "(document)"} ${e.message}`);
    return problems;
  }
  const defined = new Set((doc.hasExtractedLicensingInfos || []).map((l) => l.licenseId));
  const ids = new Set(["SPDXRef-DOCUMENT"]);
  for (const p of doc.packages) {
    if (ids.has(p.SPDXID)) problems.push(`${p.SPDXID}: used twice`);
    ids.add(p.SPDXID);
    for (const field of ["licenseConcluded", "licenseDeclared"]) {
      const expr = p[field];
      if (expr === undefined || expr === "NONE" || expr === "NOASSERTION") continue;
      let tree;
      try {
        tree = parseLicence(expr);
      } catch (e) {
        problems.push(`${p.SPDXID}: ${field} "${expr}" is not a licence expression: ${e.message}`);
        continue;
      }
      for (const id of licencesOf(tree, [])) {
        if (id.startsWith("LicenseRef-") && !defined.has(id)) {
          problems.push(`${p.SPDXID}: ${field} names ${id}, which hasExtractedLicensingInfos does not define`);
        }
      }
    }
    const beside = p.packageFileName && path.join(path.dirname(file), p.packageFileName);
    const sha = (p.checksums || []).find((c) => c.algorithm === "SHA256");
    if (beside && sha && fs.existsSync(beside)) {
      const actual = crypto.createHash("sha256").update(fs.readFileSync(beside)).digest("hex");
      if (actual !== sha.checksumValue) {
        problems.push(`${p.SPDXID}: SHA-256 ${sha.checksumValue}, but ${p.packageFileName} has ${actual}`);
      }
    }
  }
  let describes = 0;
  for (const r of doc.relationships) {
    for (const end of [r.spdxElementId, r.relatedSpdxElement]) {
      if (end !== "NONE" && end !== "NOASSERTION" && !ids.has(end)) {
        problems.push(`relationship ${r.spdxElementId} ${r.relationshipType} ${r.relatedSpdxElement}: no element ${end}`);
      }
    }
    if (r.spdxElementId === "SPDXRef-DOCUMENT" && r.relationshipType === "DESCRIBES") describes++;
  }
  if (describes === 0 && !(doc.documentDescribes || []).length) {
    problems.push("the document DESCRIBES no package");
  }
  return problems;
}

const files = process.argv.slice(2);
if (!files.length) {
  console.error("usage: sbom_check.js FILE.spdx.json...");
  process.exit(2);
}
let failed = false;
for (const file of files) {
  const problems = check(file);
  for (const p of problems) console.log(`${file}: ${p}`);
  if (problems.length) failed = true;
  else console.log(`${file}: valid SPDX 2.3`);
}
process.exit(failed ? 1 : 0);
