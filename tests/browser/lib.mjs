// Shared helpers of the browser tests: Debian's chromium driven by playwright-core, and a page
// context in which a request to any host but the daemon under test is aborted and recorded.
//
// The pytest fixture (tests/e2e/test_web_browser.py) starts the daemon and passes, in
// DIROD_BROWSER_ENV, a JSON object with at least "base" (the daemon's URL).
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const env = JSON.parse(process.env.DIROD_BROWSER_ENV || "{}");

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
      "--no-first-run",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

// A new context (own session storage) whose requests may go to the daemon only. `foreign`
// collects what was aborted; check it with assertNoForeign.
export async function open(browser, { locale = "en-US" } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 800 } });
  const origin = new URL(env.base).origin;
  const foreign = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith("blob:") || url.startsWith("data:") || new URL(url).origin === origin) {
      return route.continue();
    }
    foreign.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  const dialogs = [];
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "warning" || m.type() === "error") errors.push(m.text());
  });
  return { context, page, foreign, dialogs, errors };
}

export function assertNoForeign(ctx) {
  assert.deepEqual(ctx.foreign, [], "requests to other hosts");
}

export async function sessionKeys(page) {
  return page.evaluate(() => ({
    token: sessionStorage.getItem("token"),
    userid: sessionStorage.getItem("userid"),
    username: sessionStorage.getItem("username"),
  }));
}

// Signs in through the login page and waits for the gallery.
export async function signIn(page, user, password) {
  await page.goto(env.base + "/");
  await page.fill("#username", user);
  await page.fill("#password", password);
  await Promise.all([page.waitForURL("**/gallery"), page.click("#submit")]);
}

// Waits until the media viewer has finished fading in. A close that comes within the first
// frames of the fade-in can cancel it without starting the fade-out, and the viewer then waits
// for ever for the end of a transition: no person closes it that fast, a test can.
export async function viewerOpened(page) {
  await page.waitForFunction(() => {
    const g = document.getElementById("blueimp-gallery");
    return g !== null && getComputedStyle(g).opacity === "1";
  });
}

export async function until(fn, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}
