// Validates every document of the given YAML files against the Kubernetes API schemas of
// kubernetes-models (types, required fields, enumerations and formats of each kind), then
// checks what the launcher's pods rely on: a grace period above the launcher's 10 s, the
// working directory on an emptyDir, a read-only root file system, a non-root user, the
// configuration mounted read-only, and a ConfigMap whose config.json is JSON.
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";

const kinds = {
  "v1/ConfigMap": "kubernetes-models/v1/ConfigMap",
  "apps/v1/Deployment": "kubernetes-models/apps/v1/Deployment",
  "apps/v1/DaemonSet": "kubernetes-models/apps/v1/DaemonSet",
};
const launcherStopLimitSeconds = 10;

const problems = [];
const check = (ok, where, what) => ok || problems.push(`${where}: ${what}`);

function checkPod(where, pod) {
  const podSpec = pod.spec ?? {};
  check((podSpec.terminationGracePeriodSeconds ?? 30) > launcherStopLimitSeconds, where,
        `terminationGracePeriodSeconds must exceed ${launcherStopLimitSeconds}`);
  check(podSpec.securityContext?.runAsNonRoot === true, where, "runAsNonRoot is not true");
  check((podSpec.securityContext?.runAsUser ?? 0) !== 0, where, "runAsUser is root");
  const volumes = Object.fromEntries((podSpec.volumes ?? []).map((v) => [v.name, v]));
  for (const c of podSpec.containers ?? []) {
    const at = `${where} container ${c.name}`;
    check(c.securityContext?.readOnlyRootFilesystem === true, at, "root file system writable");
    check(c.securityContext?.allowPrivilegeEscalation === false, at, "privilege escalation");
    const mounts = c.volumeMounts ?? [];
    const work = mounts.find((m) => m.mountPath === c.workingDir);
    check(work && volumes[work.name]?.emptyDir, at, "workingDir is not on an emptyDir");
    const config = mounts.find((m) => volumes[m.name]?.configMap);
    check(config?.readOnly === true, at, "configuration not mounted read-only");
  }
}

for (const file of process.argv.slice(2)) {
  for (const doc of parseAllDocuments(readFileSync(file, "utf8"))) {
    if (doc.errors.length > 0) {
      problems.push(`${file}: ${doc.errors[0].message}`);
      continue;
    }
    const obj = doc.toJS();
    const key = `${obj.apiVersion}/${obj.kind}`;
    const where = `${file} ${key} ${obj.metadata?.name}`;
    if (!(key in kinds)) {
      problems.push(`${where}: no schema for this kind here`);
      continue;
    }
    const { [obj.kind]: Model } = await import(kinds[key]);
    try {
      new Model(obj).validate();
    } catch (e) {
      problems.push(`${where}: ${e.message}`);
      continue;
    }
    if (obj.kind === "ConfigMap") {
      try {
        JSON.parse(obj.data["config.json"]);
      } catch (e) {
        problems.push(`${where}: config.json: ${e.message}`);
      }
    } else {
      checkPod(where, obj.spec.template);
    }
    console.log(`valid: ${where}`);
  }
}
if (problems.length > 0) {
  console.error(problems.join("\n"));
  process.exit(1);
}
