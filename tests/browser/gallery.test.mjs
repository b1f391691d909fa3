// The gallery page and the media viewer over a user's generated media.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { env, launch, open, assertNoForeign, sessionKeys, signIn, until, viewerOpened } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const TYPES = { jpg: "image/jpeg", png: "image/png", tif: "image/tiff", heic: "image/heic",
  mp4: "video/mp4", zip: "livephoto/zip" };

async function wall(page, count) {
  await until(async () => (await page.$$("#links > a")).length === count, `${count} thumbnails`);
  return page.$$eval("#links > a", (as) => as.map((a) => ({
    title: a.title, type: a.getAttribute("data-type"), href: a.href,
    box: a.firstElementChild.className,
  })));
}

// Opens the viewer on the thumbnail titled `title` and waits for its slide to settle.
async function openItem(page, title) {
  await page.click(`#links > a[title="${title}"]`);
  await page.waitForSelector("#blueimp-gallery .slide");
  await viewerOpened(page);
  return page.evaluate((t) => $("#links > a").toArray().findIndex((a) => a.title === t), title);
}

// Presses `key` until the viewer shows the item titled `title`. On a loaded machine the slide
// may still be settling and take no key: pressed again after 2 s on the same slide (never once
// it has moved on, so that it cannot go one too far).
async function pressUntil(page, key, title) {
  const from = await page.textContent("#blueimp-gallery .title");
  await page.keyboard.press(key);
  let pressed = Date.now();
  await until(async () => {
    const shown = await page.textContent("#blueimp-gallery .title");
    if (shown === from && Date.now() - pressed > 2000) {
      await page.keyboard.press(key);
      pressed = Date.now();
    }
    return shown === title;
  }, `the item titled ${title}`);
}

async function closeViewer(page) {
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.querySelector("#blueimp-gallery .slide"));
}

test("a fresh tab without a token goes to / before any data request", async () => {
  const ctx = await open(browser);
  const paths = [];
  ctx.page.on("request", (r) => paths.push(new URL(r.url()).pathname));
  await ctx.page.goto(env.base + "/gallery");
  await ctx.page.waitForURL((u) => u.pathname === "/");
  assert.ok(!paths.some((p) => p.startsWith("/category")), paths.join(" "));
  await ctx.context.close();
});

test("the wall, the viewer, deletion and logout", async (t) => {
  const ctx = await open(browser);
  const { page } = ctx;
  await signIn(page, env.user, env.password);
  const names = env.names;
  const items = await wall(page, Object.keys(names).length);

  await t.test("one thumbnail per asset, typed, days newest first", async () => {
    assert.deepEqual(items.map((i) => i.title).sort(), Object.values(names).sort());
    for (const i of items) {
      const ext = i.title.split(".").pop();
      assert.equal(i.type, TYPES[ext], i.title);
      assert.equal(i.box, i.type.startsWith("image") ? "image-thumbnail" : "video-thumbnail");
      assert.match(i.href, ext === "tif" ? /&icodec=jpg$/ : /&orig=1$/);
    }
    const pos = (file) => items.findIndex((i) => i.title === names[file]);
    assert.ok(pos("b.png") < pos("a.jpg"), "January: the 12th before the 10th");
    assert.ok(pos("d.heic") < pos("c.tif"), "March: the 6th before the 5th");
    assert.ok(pos("live2.zip") < pos("live1.zip"), "August: the 3rd before the 2nd");
    await until(() => page.$$eval("img.lazy", (imgs) =>
      imgs.every((i) => i.complete && i.naturalWidth > 0)), "every preview");
  });

  await t.test("HEIC and TIFF show decoded pictures", async () => {
    for (const file of ["d.heic", "c.tif"]) {
      const index = await openItem(page, names[file]);
      const src = await until(() => page.evaluate((i) => {
        const img = document.querySelector(`#blueimp-gallery .slide[data-index="${i}"] img`);
        return img && img.complete && img.naturalWidth > 0 && img.src;
      }, index), `the picture of ${file}`);
      if (file.endsWith("heic")) assert.match(src, /^blob:/);
      else assert.match(src, /icodec=jpg/);
      await closeViewer(page);
    }
  });

  await t.test("a live photo plays on press", async () => {
    for (const file of ["live1.zip", "live2.zip"]) {
      const index = await openItem(page, names[file]);
      const sel = `#blueimp-gallery .slide[data-index="${index}"] .live-photo`;
      await page.waitForSelector(sel, { timeout: 20000 });
      const still = await page.$eval(sel + " img", (i) => i.naturalWidth);
      assert.ok(still > 0, file);
      assert.equal(await page.$$eval(sel + " video", (v) => v.length), 2);
      await page.evaluate(() => document.querySelectorAll("video").forEach((v) => v.pause()));
      const box = await (await page.$(sel)).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await until(() => page.$$eval(sel + " video", (vs) =>
        vs.some((v) => !v.paused && v.currentTime > 0)), `the motion of ${file}`);
      await page.mouse.up();
      // Shown again once it has loaded, it keeps its title (the player replaced the picture).
      await pressUntil(page, "ArrowRight", items[(index + 1) % items.length].title);
      await pressUntil(page, "ArrowLeft", names[file]);
      await closeViewer(page);
    }
  });

  await t.test("a refused deletion alerts and keeps the item", async () => {
    await page.route("**/asset/**", (route) => route.request().method() === "DELETE"
      ? route.fulfill({ status: 404, body: '{"id": "22", "text": "Asset is not exist"}\n' })
      : route.continue());
    await openItem(page, names["a.jpg"]);
    await page.click("#blueimp-gallery .del");
    await page.click(".jconfirm-buttons button.btn-primary");
    await until(() => ctx.dialogs.length > 0, "the alert");
    assert.deepEqual(ctx.dialogs.splice(0), ["Delete file failure"]);
    assert.equal((await page.$$("#links > a")).length, items.length);
    await closeViewer(page);
    await page.unroute("**/asset/**");
  });

  // Until the daemon's DELETE /asset/{assetID} is built, its success reply is played here.
  await t.test("delete and OK sends DELETE, drops the thumbnail, shows the next", async () => {
      if (!env.deleteWorks) {
        await page.route("**/asset/**", (route) => route.request().method() === "DELETE"
          ? route.fulfill({ status: 200, body: "" }) : route.continue());
      }
      const before = await wall(page, items.length);
      const deleted = before[1].title;
      const following = before[2].title;
      const seen = [];
      page.on("request", (r) => {
        if (r.method() === "DELETE") seen.push(r);
      });
      await openItem(page, deleted);
      await page.click("#blueimp-gallery .del");
      await page.click(".jconfirm-buttons button.btn-primary");
      await until(async () => (await page.$$("#links > a")).length === before.length - 1,
        "the thumbnail to go");
      assert.equal(seen.length, 1);
      assert.equal(new URL(seen[0].url()).pathname, new URL(before[1].href).pathname);
      assert.ok(seen[0].headers()["authorization"].startsWith("token="));
      const after = await wall(page, before.length - 1);
      assert.ok(!after.some((i) => i.title === deleted));
      await until(async () => (await page.textContent("#blueimp-gallery .title")) === following,
        "the next item");
      // The keyboard, as the controls hide while a shown video plays (the page starts it).
      await pressUntil(page, "ArrowRight", before[3].title);
      await closeViewer(page);
      if (!env.deleteWorks) await page.unroute("**/asset/**");
    });

  await t.test("logout clears the keys", async () => {
    await page.click("#logout");
    await page.waitForURL((u) => u.pathname === "/");
    assert.deepEqual(await sessionKeys(page), { token: null, userid: null, username: null });
  });
  assertNoForeign(ctx);
  await ctx.context.close();
});

test("a slide show waits for the end of a video", async () => {
  const ctx = await open(browser);
  const { page } = ctx;
  await signIn(page, env.showUser, env.showPassword);
  const items = await wall(page, 3);
  assert.deepEqual(items.map((i) => i.title), env.show);
  await until(() => page.$$eval("img.lazy", (imgs) =>
    imgs.every((i) => i.complete && i.naturalWidth > 0)), "every preview");
  await page.evaluate(() => {
    window.slides = [];
    $("#blueimp-gallery").on("slide", (e, index) => window.slides.push([index, performance.now()]));
  });
  await openItem(page, env.show[0]);
  await until(() => page.evaluate(() => window.slides.length === 1), "the first slide");
  await page.click("#blueimp-gallery .play-pause");
  const shown = await until(() => page.evaluate(() => window.slides.length >= 3 && window.slides),
    "the third slide", 25000);
  const toVideo = shown[1][1] - shown[0][1];
  const onVideo = shown[2][1] - shown[1][1];
  assert.deepEqual(shown.slice(0, 3).map((s) => s[0]), [0, 1, 2]);
  assert.ok(toVideo > 4500 && toVideo < 7000, `picture shown ${toVideo} ms`);
  // The video plays to its end (7.5 s) rather than the 5 s interval; loading it may add time.
  assert.ok(onVideo > 7300 && onVideo < 15000, `video shown ${onVideo} ms`);
  assertNoForeign(ctx);
  await ctx.context.close();
});
