// The login page: the typed password never leaves the browser; the derived text does.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { env, launch, open, assertNoForeign, sessionKeys, until } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("a right password signs in with the derived text and a fresh device", async () => {
  const ctx = await open(browser);
  const { page } = ctx;
  const logins = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/login") logins.push(r);
  });
  await page.goto(env.base + "/");
  await page.fill("#username", env.user);
  await page.fill("#password", env.password);
  await Promise.all([page.waitForURL("**/gallery"), page.click("#submit")]);

  assert.equal(logins.length, 1);
  assert.equal(logins[0].method(), "GET");
  const auth = logins[0].headers()["authorization"];
  assert.match(auth, /^Basic /);
  const decoded = Buffer.from(auth.slice(6), "base64").toString();
  const m = decoded.match(/^([^:]*):([0-9a-f]*):web([0-9a-f-]*)$/);
  assert.ok(m, decoded);
  assert.equal(m[1], env.user);
  assert.equal(m[2], env.derived);
  assert.match(m[3], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.ok(!decoded.includes(env.password) || env.derived.includes(env.password));

  const keys = await sessionKeys(page);
  assert.ok(keys.token && keys.token.length > 0);
  assert.equal(keys.userid, String(env.userid));
  assert.equal(keys.username, env.user);
  assert.equal(new URL(page.url()).pathname, "/gallery");
  assertNoForeign(ctx);
  await ctx.context.close();
});

for (const [locale, text] of [
  ["en-US", "Login Failure!"],
  ["zh-CN", "登陆失败!"],
]) {
  test(`a wrong password alerts "${text}" (${locale}) and stores nothing`, async () => {
    const ctx = await open(browser, { locale });
    const { page } = ctx;
    const fetched = [];
    page.on("request", (r) => fetched.push(new URL(r.url()).pathname));
    await page.goto(env.base + "/");
    await page.fill("#username", env.user);
    await page.fill("#password", env.password + "x");
    await page.click("#submit");
    await until(() => ctx.dialogs.length > 0, "the alert");
    // A second try derives again without fetching the engine again.
    await page.click("#submit");
    await until(() => ctx.dialogs.length > 1, "the second alert");
    assert.deepEqual(ctx.dialogs, [text, text]);
    assert.equal(fetched.filter((p) => p === "/static/argon2/argon2.wasm").length, 1);
    assert.equal(fetched.filter((p) => p === "/login").length, 2);
    assert.deepEqual(await sessionKeys(page), { token: null, userid: null, username: null });
    assert.equal(new URL(page.url()).pathname, "/");
    assertNoForeign(ctx);
    await ctx.context.close();
  });
}
