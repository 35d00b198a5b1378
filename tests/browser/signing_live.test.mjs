// The certificates page in live mode against a fake App Store Connect on
// 127.0.0.1: the list is fetched from Apple once (X-Cache MISS), answered
// from the fresh copy on the next visit (HIT), fetched again by Refresh
// (BYPASS), and an Apple failure reaches the page as an error toast in the
// console's words, the engine's text behind its details.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { openPage, startBrowser, startEngine, waitFor } from './harness.mjs'
import { importLiveKey, serveASC } from './live_asc.mjs'

// A JSON:API service that accepts any bearer token: empty lists everywhere
// but the certificate list, which it answers or fails on demand.
function fakeASC() {
  const state = { certHits: 0, fail: false }
  const cert = (id, name, serial) => ({
    type: 'certificates',
    id,
    attributes: { certificateType: 'IOS_DISTRIBUTION', displayName: name, name, serialNumber: serial, platform: 'IOS', expirationDate: new Date(Date.now() + 200 * 86400000).toISOString() },
  })
  return serveASC((req, url, send) => {
    if (url.pathname === '/v1/certificates' && req.method === 'GET') {
      state.certHits++
      if (state.fail) return send(500, { errors: [{ status: '500', code: 'UNEXPECTED_ERROR', title: 'An unexpected error occurred.', detail: 'certificate service down' }] })
      return send(200, { data: [cert('REMOTE1', 'Apple Distribution: Remote One', 'AA11'), cert('REMOTE2', 'Apple Distribution: Remote Two', 'BB22')], links: { self: req.url } })
    }
    if (req.method === 'GET') return send(200, { data: [], links: { self: req.url }, meta: { paging: { total: 0, limit: 200 } } })
    return send(404, { errors: [{ status: '404', code: 'NOT_FOUND', title: 'not here' }] })
  }).then((s) => ({ ...s, state }))
}

let asc
let engine
let browser

before(async () => {
  asc = await fakeASC()
  engine = await startEngine({ demo: false, env: { VELLUMAR_ASC_BASE_URL: asc.url } })
  browser = await startBrowser()
  await importLiveKey(engine)
})

after(async () => {
  await browser?.close()
  await engine?.stop()
  asc?.server.close()
})

let loads = 0
const listReply = (page, forced) =>
  page.waitForResponse((r) => {
    const u = new URL(r.url())
    return u.pathname === '/api/account/certs' && u.searchParams.has('refresh') === forced && r.request().method() === 'GET'
  })

describe('certificates page in live mode', () => {
  test('fetches from Apple once, answers the next visit from the cache, and Refresh fetches again', async () => {
    const page = await openPage(browser.context)
    // The key's sign-in check read the list already; count from here.
    const base = asc.state.certHits
    const first = listReply(page, false)
    await page.goto(`${engine.url}/?load=${++loads}#/certs`)
    assert.equal((await first).headers()['x-cache'], 'MISS')
    await page.waitForSelector('[data-testid=cert-row][data-id=REMOTE1]')
    assert.equal(await page.locator('[data-testid=cert-row]').count(), 2)
    // Known only from Apple: no private key here, so only the CER download.
    assert.equal(await page.locator('[data-testid=cert-row][data-id=REMOTE1] [data-testid=cert-download-p12]').count(), 0)
    assert.equal(asc.state.certHits, base + 1)

    const second = listReply(page, false)
    await page.goto(`${engine.url}/?load=${++loads}#/certs`)
    assert.equal((await second).headers()['x-cache'], 'HIT')
    await page.waitForSelector('[data-testid=cert-row][data-id=REMOTE2]')
    assert.equal(asc.state.certHits, base + 1)

    const forced = listReply(page, true)
    await page.click('[data-testid=certs-refresh]')
    assert.equal((await forced).headers()['x-cache'], 'BYPASS')
    assert.equal(asc.state.certHits, base + 2)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test("an Apple failure says so in the console's words, keeps the engine's text in the details and keeps the rows", async () => {
    const page = await openPage(browser.context)
    await page.goto(`${engine.url}/?load=${++loads}#/certs`)
    await page.waitForSelector('[data-testid=cert-row][data-id=REMOTE1]')
    asc.state.fail = true
    const failed = listReply(page, true)
    await page.click('[data-testid=certs-refresh]')
    const reply = await failed
    assert.equal(reply.status(), 502)
    const message = (await reply.json()).message
    assert.match(message, /^Apple 证书列表同步失败：/)
    // The toast says it in the console's words; the details keep what App
    // Store Connect answered and the engine's text.
    const toast = page.locator('[data-sonner-toast]', { hasText: /App Store Connect/ }).last()
    await toast.waitFor()
    assert.doesNotMatch(await toast.innerText(), /\/v1\/|HTTP/)
    await toast.locator('button', { hasText: '详情' }).click()
    const details = await page.locator('[data-testid=error-details]').innerText()
    assert.ok(details.includes(message), details)
    assert.match(details, /App Store Connect\s+5\d\d/)
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-testid=cert-row]').count(), 2)
    asc.state.fail = false
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
