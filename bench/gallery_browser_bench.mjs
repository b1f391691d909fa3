// The Chromium side of bench/gallery_browser_bench.py: signs in, then opens /gallery RUNS times
// and prints, as JSON, how long each took from its first date-tree request to the page's "all
// done!" (every month request answered). Preview pictures are not fetched (aborted), so that only the
// date-tree requests are timed. Settings in DIROD_BENCH_ENV: base, user, password, runs.
import { chromium } from "playwright-core";

const env = JSON.parse(process.env.DIROD_BENCH_ENV);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-quic", "--no-first-run"],
});
const context = await browser.newContext();
const page = await context.newPage();
// Previews are blocked in the network layer (a Playwright route would pass every request
// through the driver and time that instead). Nothing else leaves for another host: the pages
// load only the daemon's files.
// The moment the page logs "all done!", taken in the page itself.
await page.addInitScript(() => {
  const log = console.log;
  console.log = function (...args) {
    if (args[0] === "all done!") window.allDoneAt = performance.now();
    return log.apply(this, args);
  };
});
const cdp = await context.newCDPSession(page);
await cdp.send("Network.enable");
await cdp.send("Network.setBlockedURLs", { urls: ["*/preview/*"] });
await page.goto(env.base + "/");
await page.fill("#username", env.user);
await page.fill("#password", env.password);
await Promise.all([page.waitForURL("**/gallery"), page.click("#submit")]);
await page.waitForFunction(() => window.allDoneAt, null, { timeout: 120000 });
const times = [];
for (let i = 0; i < env.runs; i++) {
  let requests = 0;
  const onRequest = (r) => {
    if (new URL(r.url()).pathname.startsWith("/category")) requests++;
  };
  page.on("request", onRequest);
  const done = page.waitForEvent("console", { predicate: (m) => m.text() === "all done!",
    timeout: 120000 });
  await page.goto(env.base + "/gallery");
  await done;
  // From the page's first date-tree request, so that loading the page's own scripts (which
  // the plain client has no need of) is left out; the whole time is kept beside it.
  const t = await page.evaluate(() => {
    const first = performance.getEntriesByType("resource")
      .find((r) => new URL(r.name).pathname === "/category");
    const months = performance.getEntriesByType("resource")
      .filter((r) => /^\/category\/\d+\/\d+$/.test(new URL(r.name).pathname));
    const med = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return { now: window.allDoneAt, first: first ? first.startTime : 0,
      firstEnd: first ? first.responseEnd : 0,
      lastEnd: Math.max(...months.map((r) => r.responseEnd)),
      server: med(months.map((r) => r.responseStart - r.requestStart)),
      queued: med(months.map((r) => r.requestStart - r.startTime)) };
  });
  page.off("request", onRequest);
  times.push({ ms: t.now - t.first, whole: t.now, requests, detail: t });
}
console.log(JSON.stringify(times));
await browser.close();
