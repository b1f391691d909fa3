// The inbox page: shares received directly and through a group, opened in full screen.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { env, launch, open, assertNoForeign, signIn, until, viewerOpened } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

test("an asset shared directly and via a group shows twice; the viewer goes full screen",
  async () => {
    const ctx = await open(browser);
    const { page } = ctx;
    if (env.mock) {
      // The sharing routes' replies: one sender (user 2) and one group (7), each sharing the
      // same asset; previews and files are one picture.
      const json = (body) => ({ status: 200, contentType: "application/json",
        body: JSON.stringify(body) });
      await page.route(/\/receive(\/|\?|$)/, (route) => {
        const u = new URL(route.request().url());
        if (u.pathname === "/receive") return route.fulfill(json({ Users: [2], Groups: [7] }));
        if (u.pathname === "/receive/user/2") {
          return route.fulfill(json({ Records: [{ ID: 11, Type: 0, AssetID: env.asset }] }));
        }
        if (u.pathname === "/receive/group/7") {
          return route.fulfill(json({ Records: [{ ID: 12, Type: 1, AssetID: env.asset }] }));
        }
        return route.fulfill({ status: 200, contentType: "image/jpeg", path: env.mock });
      });
    }
    await signIn(page, env.user, env.password);
    await page.goto(env.base + "/inbox");
    await until(async () => (await page.$$("#links > a")).length === 2, "two thumbnails");
    const links = await page.$$eval("#links > a", (as) => as.map((a) => ({
      title: a.title, href: a.href, type: a.getAttribute("data-type"),
      img: a.firstElementChild.tagName,
      src: a.firstElementChild.getAttribute("data-src") || a.firstElementChild.getAttribute("src"),
    })));
    assert.deepEqual(links.map((l) => l.title), [env.asset, env.asset]);
    for (const l of links) {
      assert.equal(l.img, "IMG");
      assert.match(l.href, /\/receive\/asset\/\d+\?token=.*&orig=1$/);
      assert.match(l.src, /\/receive\/preview\/\d+\?width=320&height=-1&token=/);
    }
    assert.notEqual(links[0].href, links[1].href);
    await until(() => page.$$eval("img.lazy", (imgs) =>
      imgs.every((i) => i.complete && i.naturalWidth > 0)), "every preview");

    await page.click("#links > a >> nth=0");
    await until(() => page.evaluate(() => document.fullscreenElement !== null), "full screen");
    await viewerOpened(page);
    // The first Escape may be taken by the browser to leave full screen before the viewer sees
    // it (a loaded machine); a user presses it again, and so does the test.
    await until(async () => {
      if (await page.evaluate(() => !document.querySelector("#blueimp-gallery .slide"))) return true;
      await page.keyboard.press("Escape");
      return false;
    }, "the viewer to close");
    assertNoForeign(ctx);
    await ctx.context.close();
  });
