// Starts the browser harness (the real core behind the embedded interface files) on a free
// loopback port with a configuration folder of its own, and speaks to its control endpoints.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const harnessProgram =
  process.env.TUCKVAULT_UI_HARNESS ?? path.join(repo, "build", "tuckvault-ui-harness");

// → {origin, key, configDir, control(action, body), calls(), stop()}. The harness stops by itself
// after `maxSeconds`, and when this process ends (its standard input closes).
export async function startHarness({ configDir, maxSeconds = 240, env = {} } = {}) {
  const ownFolder = !configDir;
  configDir ??= await mkdtemp(path.join(tmpdir(), "tuckvault-e2e-"));
  const child = spawn(harnessProgram, ["--max-seconds", String(maxSeconds)], {
    env: { ...process.env, TUCKVAULT_CONFIG_DIR: configDir, ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const ended = new Promise((resolve) => child.on("exit", resolve));
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`harness ended (${code}) before it listened:\n${stderr}`)));
  });
  const { origin, key } = JSON.parse(first);

  async function control(action, body = {}) {
    const response = await fetch(`${origin}/control/${action}?key=${key}`, {
      method: action === "calls" ? "GET" : "POST",
      body: action === "calls" ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`control ${action}: ${response.status} ${await response.text()}`);
    return response.json();
  }

  return {
    origin,
    key,
    configDir,
    control,
    // Every call the page made, in order: [{cmd, args}, …].
    calls: () => control("calls"),
    // The commands the page sent of one name, their arguments in order.
    argsOf: async (cmd) => (await control("calls")).filter((c) => c.cmd === cmd).map((c) => c.args),
    stderr: () => stderr,
    async stop() {
      child.stdin.end();
      await ended;
      if (ownFolder) await rm(configDir, { recursive: true, force: true });
    },
  };
}
