// The cloud destination dialog's model, its rules, its command payloads and the wording of a
// bucket test. The rules are here so that a half-filled bucket destination is refused in the
// dialog: in the job's panel it would look exactly like a working one until an upload failed.
// The secret access key is write-only: it is sent as typed, blank included, and never read back.

import { el, clear } from "./dom.js";
import { isBlank } from "./wholenumber.js";
import { nameInText, textFromOutside } from "./names.js";

export const PROVIDERS = [
  { value: "google_drive", label: "Google Drive", bucket: false },
  { value: "s3", label: "Amazon S3 (or S3-compatible)", bucket: true },
  { value: "b2", label: "Backblaze B2", bucket: true },
];

const DEFAULT_FOLDER = "/TuckVault";

export function usesABucket(provider) {
  return PROVIDERS.some((p) => p.value === provider && p.bucket);
}

export function newDestination(provider) {
  return {
    id: null,
    provider: PROVIDERS.some((p) => p.value === provider) ? provider : "google_drive",
    name: "",
    folderPath: DEFAULT_FOLDER,
    endpoint: "",
    region: "",
    bucket: "",
    accessKeyId: "",
    secretAccessKey: "",
    appendOnly: false,
  };
}

const STORED_PROVIDERS = { S3: "s3", B2: "b2" };

// The secret is never filled from storage: blank means keep the one already stored.
export function destinationToModel(row) {
  const bucket = row.bucket ?? {};
  return {
    id: row.id,
    provider: STORED_PROVIDERS[row.provider] ?? "google_drive",
    name: row.name ?? "",
    folderPath: row.folder_path ?? DEFAULT_FOLDER,
    endpoint: bucket.endpoint ?? "",
    region: bucket.region ?? "",
    bucket: bucket.bucket ?? "",
    accessKeyId: bucket.access_key_id ?? "",
    secretAccessKey: "",
    appendOnly: bucket.append_only === true,
  };
}

// The providers' published regional S3 endpoints.
const REGIONAL_ENDPOINTS = {
  s3: (region) => `https://s3.${region}.amazonaws.com`,
  b2: (region) => `https://s3.${region}.backblazeb2.com`,
};

export function defaultEndpoint(provider, region) {
  const r = String(region ?? "").trim();
  return r !== "" && Object.hasOwn(REGIONAL_ENDPOINTS, provider) ? REGIONAL_ENDPOINTS[provider](r) : "";
}

// Everything wrong, in the order the fields appear.
export function validateDestination(model) {
  const bucketed = usesABucket(model.provider);
  const problems = [
    isBlank(model.name) && "Give this destination a name.",
    isBlank(model.folderPath) &&
      (bucketed ? "Give a prefix for the files inside the bucket." : "Give a folder path."),
  ];
  if (bucketed) {
    problems.push(
      isBlank(model.bucket) && "Name the bucket.",
      // The request signature covers the region, so a wrong one comes back as a signature mismatch.
      isBlank(model.region) && "Give the region. It is part of the signature, not just the address.",
      isBlank(model.accessKeyId) && "Give the access key ID.",
      !model.id && isBlank(model.secretAccessKey) &&
        "Give the secret access key. It is stored in this computer’s credential store, not in TuckVault’s settings file.",
    );
  }
  return problems.filter(Boolean);
}

function bucketSettings(model) {
  const endpoint = String(model.endpoint ?? "").trim();
  return {
    endpoint: endpoint !== "" ? endpoint : defaultEndpoint(model.provider, model.region),
    region: String(model.region ?? "").trim(),
    bucket: String(model.bucket ?? "").trim(),
    access_key_id: String(model.accessKeyId ?? "").trim(),
    append_only: Boolean(model.appendOnly),
  };
}

export function probePayload(jobId, model) {
  return {
    jobId,
    destinationId: model.id ?? null,
    provider: model.provider,
    folderPath: String(model.folderPath ?? "").trim(),
    settings: bucketSettings(model),
    secretAccessKey: model.secretAccessKey ?? "",
  };
}

export function bucketPayload(jobId, model) {
  return { ...probePayload(jobId, model), name: String(model.name ?? "").trim() };
}

// A note, not a refusal: retention still thins the local backup.
export function appendOnlyBucketNote(model) {
  if (!usesABucket(model.provider) || !model.appendOnly) return null;
  return "This key cannot delete, so TuckVault will never remove anything from this bucket — including old versions. The history settings do not reach it. Use the bucket’s own lifecycle rules if you want it thinned.";
}

// A bucket whose test object did not come back intact is never called working: every run
// compares checksums with what the bucket returns, so it would re-upload everything each night.
export function describeProbe(found) {
  if (typeof found !== "object" || found === null) return { ok: false, text: "TuckVault did not say what it found." };
  if (!isBlank(found.problem)) {
    const left = isBlank(found.leftBehind)
      ? ""
      : ` A test object was left at “${nameInText(found.leftBehind)}”; this key could not remove it.`;
    // The problem may carry the server's own error body, words from outside like any name.
    return { ok: false, text: `${textFromOutside(found.problem)}${left}` };
  }
  if (found.wrote === false) return { ok: false, text: "Nothing could be uploaded to this bucket." };
  if (found.readBack === false) {
    return {
      ok: false,
      text: "The test object uploaded, but what came back was not what went up. TuckVault compares checksums on every run, so this destination would re-upload everything every time.",
    };
  }
  if (found.deleteRefused === true) {
    const where = isBlank(found.leftBehind) ? "the test key" : nameInText(found.leftBehind);
    return {
      ok: true,
      text: `Uploaded and read back, and the delete was refused — so this key cannot remove anything, which is what an append-only key is for. A 43-byte test object stays in the bucket at “${where}”; this key cannot remove it.`,
    };
  }
  return { ok: true, text: "Uploaded, read back and removed again. This destination works." };
}

const BUCKET_PLACEHOLDER_REGION = { b2: "us-west-004" };

function field(label, control, note) {
  return el("div", { class: "form-group" }, [
    el("label", { text: label }),
    control,
    note && el("div", { class: "set-hint", text: note }),
  ]);
}

// Typing stores into the model and never redraws, so the caret and what was typed stay put.
function textInput(model, key, placeholder, extra = {}) {
  const input = el("input", { type: "text", value: model[key] ?? "", placeholder, dataset: { field: key }, ...extra });
  input.addEventListener("input", () => {
    model[key] = input.value;
  });
  return input;
}

function bucketFields(host, model, handlers) {
  const endpointHint = defaultEndpoint(model.provider, model.region) || "https://\u2026";
  const appendOnly = el("input", { type: "checkbox", checked: model.appendOnly, dataset: { field: "appendOnly" } });
  // The one control that redraws the body: its note shows and hides with it.
  appendOnly.addEventListener("change", () => {
    model.appendOnly = appendOnly.checked;
    renderCloudDest(host, model, handlers);
  });
  const note = appendOnlyBucketNote(model);
  return [
    field("Bucket", textInput(model, "bucket", "my-backups")),
    field("Region", textInput(model, "region", BUCKET_PLACEHOLDER_REGION[model.provider] ?? "eu-west-2")),
    field(
      "Endpoint",
      textInput(model, "endpoint", endpointHint),
      "Leave blank for the usual address for that region. Fill it in for MinIO, Wasabi or anything else that speaks S3.",
    ),
    field("Access key ID", textInput(model, "accessKeyId", "AKIA\u2026")),
    field(
      "Secret access key",
      textInput(model, "secretAccessKey", "", { type: "password", autocomplete: "off" }),
      model.id
        ? "Stored in this computer\u2019s credential store. Leave blank to keep the one that is already saved."
        : "Kept in this computer\u2019s credential store, not in TuckVault\u2019s settings file.",
    ),
    el("div", { class: "form-group" }, [
      el("label", { style: "display: flex; gap: 8px; align-items: center" }, [
        appendOnly,
        el("span", { text: "This key cannot delete (append-only)" }),
      ]),
      note && el("div", { class: "set-hint", dataset: { role: "append-only-note" }, text: note }),
    ]),
  ];
}

// Draws the dialog body from the model, which it reads and writes in place; it decides nothing.
// The secret field is never filled: the secret is write-only.
export function renderCloudDest(host, model, handlers) {
  clear(host);
  const bucketed = usesABucket(model.provider);
  const provider = el(
    "select",
    { dataset: { field: "provider" } },
    PROVIDERS.map((p) => el("option", { value: p.value, text: p.label, selected: p.value === model.provider })),
  );
  provider.addEventListener("change", () => {
    model.provider = provider.value;
    handlers.onProviderChange?.(model.provider);
  });
  host.append(
    field("Provider", provider),
    field("Display name", textInput(model, "name", bucketed ? "Off-site bucket" : "My Google Drive")),
    field(bucketed ? "Prefix inside the bucket" : "Folder path", textInput(model, "folderPath", "/TuckVault")),
    ...(bucketed ? bucketFields(host, model, handlers) : []),
  );
}
