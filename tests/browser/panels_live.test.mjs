// The app panels in live mode against a fake App Store Connect on 127.0.0.1
// whose price, availability and app information reads fail: a panel that
// could not read what the store holds shows the failure with a retry and
// keeps its Save off, so no click can send made-up values (free, USA, every
// territory, blank store texts). Nothing but reads reaches the fake, and once
// the reads answer, the retry fills the panel and Save comes on.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { openPage, shotPage, startBrowser, startEngine, waitFor } from './harness.mjs'
import { importLiveKey, serveASC } from './live_asc.mjs'

const APP_ID = '6400000001'
const READS = /appPriceSchedule|appAvailabilit|territoryAvailabilities|appInfos|appPricePoints/i

// A JSON:API service that takes any bearer token: one app, empty lists
// elsewhere, and the panel reads failing while `failing` is set.
function fakeASC() {
  const state = { failing: true, failedReads: 0, writes: [] }
  const app = { type: 'apps', id: APP_ID, attributes: { name: 'Harbor Tides', bundleId: 'com.example.harbor', sku: 'HARBOR1', primaryLocale: 'en-US' } }
  return serveASC((req, url, send) => {
    if (req.method !== 'GET') {
      state.writes.push(`${req.method} ${url.pathname}`)
      return send(409, { errors: [{ status: '409', code: 'STATE_ERROR', title: 'not in this test' }] })
    }
    if (READS.test(url.pathname) && state.failing) {
      state.failedReads++
      return send(500, { errors: [{ status: '500', code: 'UNEXPECTED_ERROR', title: 'An unexpected error occurred.', detail: 'pricing service down' }] })
    }
    if (url.pathname === '/v1/apps') return send(200, { data: [app], links: { self: req.url }, meta: { paging: { total: 1, limit: 200 } } })
    if (url.pathname === `/v1/apps/${APP_ID}`) return send(200, { data: app, links: { self: req.url } })
    return send(200, { data: [], links: { self: req.url }, meta: { paging: { total: 0, limit: 200 } } })
  }).then((s) => ({ ...s, state }))
}

let asc
let engine
let browser
let loads = 0

before(async () => {
  asc = await fakeASC()
  engine = await startEngine({ demo: false, env: { VELLUMAR_ASC_BASE_URL: asc.url } })
  browser = await startBrowser()
  await importLiveKey(engine)
  const apps = await engine.api('GET', '/api/account/apps?refresh=1')
  assert.equal(apps.status, 200, JSON.stringify(apps.body))
  assert.ok(apps.body.data.some((a) => a.id === APP_ID), JSON.stringify(apps.body))
})

after(async () => {
  await browser?.close()
  await engine?.stop()
  asc?.server.close()
})

async function openTab(tab, theme = 'light') {
  const page = await openPage(browser.context)
  await page.goto(`${engine.url}/?load=${++loads}#/login`)
  await page.evaluate((t) => {
    localStorage.clear()
    localStorage.setItem('bc-locale', 'en')
    localStorage.setItem('color-scheme', t)
  }, theme)
  await page.goto(`${engine.url}/?load=${++loads}#/apps/${APP_ID}`)
  await page.click(`[data-testid=app-tabs] [data-value=${tab}]`)
  await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
  return page
}

describe('panels whose read failed in live mode', () => {
  test('Pricing shows the failure with a retry, no made-up price, and both Saves stay off', async () => {
    asc.state.failing = true
    const before = asc.state.failedReads
    for (const theme of ['light', 'dark']) {
      const page = await openTab('pricing', theme)
      await page.locator('[data-testid=app-panel-pricing] [data-testid=panel-read-error]').first().waitFor()
      assert.ok(asc.state.failedReads > before, 'the reads reached the fake')
      assert.match(await page.locator('[data-testid=panel-read-error]').first().innerText(), /until a read succeeds/)
      assert.equal(await page.locator('[data-testid=price-point]').count(), 0)
      assert.equal(await page.locator('[data-testid=territory-chip]').count(), 0)
      assert.equal(await page.locator('[data-testid=price-save]').isDisabled(), true)
      assert.equal(await page.locator('[data-testid=avail-save]').isDisabled(), true)
      await page.locator('[data-testid=price-save]').click({ force: true })
      await page.locator('[data-testid=avail-save]').click({ force: true })
      await shotPage(page, `panels-live-pricing-read-failed-${theme}`)
      await page.close()
    }
    assert.deepEqual(asc.state.writes, [])
  })

  test('App Information shows the failure with a retry and its Save stays off; a retry that reads turns it on', async () => {
    asc.state.failing = true
    const page = await openTab('info')
    await page.locator('[data-testid=info-panel] [data-testid=panel-read-error]').waitFor()
    assert.equal(await page.locator('[data-testid=info-form-name]').count(), 0)
    assert.equal(await page.locator('[data-testid=info-save]').isDisabled(), true)
    await page.locator('[data-testid=info-save]').click({ force: true })
    await shotPage(page, 'panels-live-info-read-failed-light')
    assert.deepEqual(asc.state.writes, [])

    asc.state.failing = false
    const read = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/account/apps/${APP_ID}/info` && r.request().method() === 'GET')
    await page.click('[data-testid=info-panel] [data-testid=panel-read-retry]')
    assert.ok((await read).ok())
    await page.waitForSelector('[data-testid=info-form-name]')
    await waitFor(async () => !(await page.locator('[data-testid=info-save]').isDisabled()), 'Save on')
    assert.equal(await page.locator('[data-testid=panel-read-error]').count(), 0)
    assert.deepEqual(asc.state.writes, [])
    await page.close()
  })
})
