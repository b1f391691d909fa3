// The import page: files are hashed in the browser in 10 MiB slices and posted raw to
// /asset/<sha1>?ext=…&modifiedtime=…; the table shows results, errors and deletions.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { env, launch, open, assertNoForeign, signIn, until } from "./lib.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const MiB = 1024 * 1024;

test("uploads, duplicates, odd names and deleting selected rows", async (t) => {
  const ctx = await open(browser);
  const { page } = ctx;
  // Every slice the page cuts from a picked file, as [file size, slice length].
  await page.addInitScript(() => {
    window.slices = [];
    const slice = Blob.prototype.slice;
    Blob.prototype.slice = function (start, end) {
      if (this instanceof File) window.slices.push([this.size, (end ?? this.size) - (start ?? 0)]);
      return slice.apply(this, arguments);
    };
  });
  await signIn(page, env.user, env.password);
  await page.goto(env.base + "/import");
  const posts = [];
  page.on("request", (r) => {
    if (r.method() === "POST") posts.push(r);
  });
  const when = new Date(env.mtime * 1000).toISOString();
  const pick = async (name) => {
    await page.setInputFiles('input[name="files[]"]', path.join(env.folder, name));
  };
  const rows = () => page.$$eval("tbody.files tr", (trs) => trs.map((tr) => ({
    cls: tr.className, text: tr.innerText,
    name: tr.querySelector(".name a") ? tr.querySelector(".name a").textContent : null,
  })));
  const settled = (n) => until(async () => {
    const r = await rows();
    return r.length === n && r.every((x) => x.cls.includes("template-download")) && r;
  }, `${n} finished rows`, 30000);

  await t.test("a 25 MiB file goes in slices of 10, 10 and 5 MiB, raw, under its SHA-1", async () => {
    await pick("big.jpg");
    const r = await settled(1);
    const slices = await page.evaluate(() => window.slices.filter((s) => s[0] === 25 * 1024 * 1024));
    // Beside the hashing, the widget reads the picture's first 256 KiB for its metadata.
    assert.deepEqual(slices.map((s) => s[1]).filter((n) => n !== 256 * 1024),
      [10 * MiB, 10 * MiB, 5 * MiB]);
    assert.equal(posts.length, 1);
    const url = new URL(posts[0].url());
    assert.equal(url.pathname, "/asset/" + env.sha1["big.jpg"]);
    assert.deepEqual([...url.searchParams.keys()], ["ext", "modifiedtime"]);
    assert.equal(url.searchParams.get("ext"), "jpg");
    assert.equal(url.searchParams.get("modifiedtime"), when);
    assert.ok(posts[0].headers()["authorization"].startsWith("token="));
    assert.equal(posts[0].headers()["content-type"], "image/jpeg");
    assert.match(r[0].name, /^\d+\.jpg$/);
  });

  await t.test("the same file again: File already exists", async () => {
    await pick("big.jpg");
    const r = await settled(2);
    assert.match(r[1].text, /File already exists/);
  });

  await t.test("IMG_0001.JPG is sent with ext=jpg", async () => {
    await pick("IMG_0001.JPG");
    await settled(3);
    const url = new URL(posts[posts.length - 1].url());
    assert.equal(url.searchParams.get("ext"), "jpg");
    assert.equal(url.pathname, "/asset/" + env.sha1["IMG_0001.JPG"]);
  });

  await t.test("a name with & adds no query key", async () => {
    await pick("x.jpg&createtime=2001-01-01T00:00:00Z");
    const r = await settled(4);
    const url = new URL(posts[posts.length - 1].url());
    assert.deepEqual([...url.searchParams.keys()], ["ext", "modifiedtime"]);
    assert.equal(url.searchParams.get("ext"), "jpg&createtime=2001-01-01t00:00:00z");
    assert.match(r[3].text, /Bad Request/);
  });

  await t.test("Delete selected deletes the checked rows only", async () => {
    if (!env.deleteWorks) {
      // Until the daemon's DELETE /asset/{assetID} is built, its success reply is played here.
      await page.route("**/asset/**", (route) => route.request().method() === "DELETE"
        ? route.fulfill({ status: 200, body: "" }) : route.continue());
    }
    await page.evaluate(() => $("tbody.files tr").remove());
    for (const f of ["one.jpg", "two.jpg", "three.jpg"]) {
      await pick(f);
    }
    const r = await settled(3);
    const deletes = [];
    page.on("request", (q) => {
      if (q.method() === "DELETE") deletes.push(new URL(q.url()).pathname);
    });
    const boxes = await page.$$("tbody.files tr input.toggle");
    await boxes[0].check();
    await boxes[2].check();
    await page.click(".fileupload-buttonbar button.delete");
    const left = await until(async () => {
      const now = await rows();
      return now.length === 1 && now;
    }, "one row left");
    assert.equal(left[0].name, r[1].name);
    assert.deepEqual(deletes.sort(), ["/asset/" + r[0].name, "/asset/" + r[2].name].sort());
  });
  assertNoForeign(ctx);
  await ctx.context.close();
});
