// The built document already shows the page's initial state, styled, before its
// script runs; the script then takes that markup over (hydration) instead of
// building it anew.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, CONFIG, installIpcDouble, useWorld } from './harness.mjs';

const world = useWorld();

const subscribed = () => ['status-changed', 'log-line', 'vastai-progress'].every((e) => window.__test.listenerCount(e) === 1);

/** Opens the page with its script held back until `release` is called; collects warnings and errors. */
async function openHeld(colorScheme) {
  const page = await world.browser.context.newPage();
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(installIpcDouble, { get_config: { ok: CONFIG } });
  const problems = [];
  // Svelte reports a hydration mismatch as a warning; the default pipeline address,
  // refused by the test browser, shows as failed loads, which are not the script's.
  page.on('console', (m) => {
    const t = m.text();
    if (/hydrat/i.test(t) || (['warning', 'error'].includes(m.type()) && !t.startsWith('Failed to load resource'))) problems.push(t);
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  let release;
  const held = new Promise((ok) => (release = ok));
  await page.route(/\/assets\/[^/]+\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(world.site.url, { waitUntil: 'commit' });
  return { page, problems, release };
}

describe('the pre-rendered page', () => {
  for (const [scheme, ground, card] of [
    ['light', 'rgb(247, 247, 248)', 'rgb(255, 255, 255)'],
    ['dark', 'rgb(15, 23, 42)', 'rgb(30, 41, 59)'],
  ]) {
    it(`shows the stopped page styled before its script runs, then hydrates it without a warning (${scheme})`, async () => {
      const { page, problems, release } = await openHeld(scheme);
      await page.locator('.status-card').waitFor();
      // Before the script: the initial state, with the style sheet and colour scheme in place.
      assert.equal(await page.evaluate(() => document.readyState === 'complete'), false);
      assert.equal(await page.evaluate(() => window.__test.listenerCount('status-changed')), 0);
      assert.equal(await page.locator('.status-card .label').innerText(), 'Gestoppt');
      assert.equal(await page.locator('.log-box').innerText(), 'Noch keine Einträge.');
      const button = page.getByRole('button', { name: 'Bridge verbinden' });
      assert.equal(await button.isDisabled(), true);
      const colour = (selector, prop) => page.locator(selector).evaluate((el, p) => getComputedStyle(el)[p], prop);
      assert.equal(await colour('body', 'backgroundColor'), ground);
      assert.equal(await colour('.status-card', 'backgroundColor'), card);
      assert.equal(await colour('.status-card .mark', 'backgroundColor'), 'rgb(156, 163, 175)');
      // Mark every pre-rendered element: hydration keeps them, a fresh mount would replace them.
      const marked = await page.evaluate(() => {
        const all = document.querySelectorAll('#app *');
        all.forEach((el) => (el.__prerendered = true));
        return all.length;
      });
      assert.ok(marked > 20, `${marked} elements`);

      release();
      await page.waitForFunction(subscribed);
      const fresh = await page.evaluate(() => [...document.querySelectorAll('#app *')].filter((el) => !el.__prerendered).map((el) => el.outerHTML));
      assert.deepEqual(fresh, []);
      assert.deepEqual(problems, []);
      await page.waitForFunction((url) => document.querySelector('input')?.value === url, CONFIG.local_rtmp);

      // And it answers as before: the settings arrived, the button works.
      assert.equal(await button.isEnabled(), true);
      await button.click();
      await page.waitForFunction(() => window.__test.calls.length === 2);
      assert.deepEqual((await calls(page)).map((c) => c.cmd), ['get_config', 'start_bridge']);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
