// Opens the backend's status page in Debian's headless Chromium, changes a
// frame from inside the page as the user interface would, and waits until the
// page shows the notifications that change caused. Exit code 0 on success.
//
// Run inside the test's network namespace, with the backend on 127.0.0.1:8080.
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const base = "http://127.0.0.1:8080";
const timeout = 20000;
const profile = mkdtempSync(join(tmpdir(), "tovo-chromium-"));

function fail(message) {
  console.error("FAIL: " + message);
  process.exitCode = 1;
}

let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    timeout,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(timeout);
  await page.goto(base + "/index.html");
  await page.waitForFunction(() => document.getElementById("socket-state").textContent === "connected");
  await page.waitForFunction(() => document.getElementById("events").textContent.includes("new front end connected"));
  await page.waitForFunction(() => document.getElementById("project-status").textContent !== "(asking…)");

  // The page's own requests, with the page's origin.
  const frameId = await page.evaluate(async () => {
    const frame = await (await fetch("/frames", { method: "POST", body: "{}" })).json();
    await fetch("/api/subscribe/", { method: "POST", body: JSON.stringify({ type: "frames", id: frame.id }) });
    const put = await fetch("/frames/" + frame.id, {
      method: "PUT", body: JSON.stringify({ id: frame.id, name: "Rack 1" }) });
    if (!put.ok) throw new Error("PUT answered " + put.status);
    return frame.id;
  });

  await page.waitForFunction(() => document.getElementById("events").textContent.includes("project_dirty"));
  await page.waitForFunction((id) => {
    const text = document.getElementById("events").textContent;
    return text.includes('application/json{"events":[{"path":{"type":"frames","id":"' + id + '"}') &&
           text.includes('"name":"Rack 1"');
  }, frameId);
  await page.waitForFunction(() => document.getElementById("project-status").textContent === "unsaved changes");
  await page.waitForFunction(() => Number(document.getElementById("frame-count").textContent) >= 1);
  if (process.env.TOVO_SCREENSHOT) await page.screenshot({ path: process.env.TOVO_SCREENSHOT, fullPage: true });
  console.log("status page showed the notifications of frame " + frameId);
} catch (error) {
  fail(error.stack || String(error));
} finally {
  if (context) await context.close();
  rmSync(profile, { recursive: true, force: true });
}
