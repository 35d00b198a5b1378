// How the console behaves when something fails, in a real browser: against
// a live engine whose stand-in for App Store Connect fails the reads it is
// told to, every app panel shows a failed read as an error with a Retry and
// offers no Save or Create, nothing reaches the stand-in but reads, and a
// Save after the read recovers sends only what the user changed; failures
// read as one sentence in the console's language with their details behind
// a button, a repeat shows once, and no notification covers a control.
// Against a demo engine that is stopped and started again, what was typed
// stays, and the console's own checks and the engine's refusals show at
// their fields in either language.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { freshPage, loaded, seenSoFar, shotPage, startBrowser, startEngine, waitFor } from './harness.mjs'
import { failingASC, importLiveKey } from './live_asc.mjs'

const APP_ID = '6400000007'
const DEMO_APP = 'app_demo'

// Each panel, the reads of it that fail, and the buttons that must not be
// offered while it has read nothing.
// The engine keeps a list it read a moment ago (TestFlight reads the builds
// too), so the builds go first.
const PANELS = [
  ['builds', /\/v1\/builds/, []],
  ['gamecenter', /gameCenterDetail/, ['gc-save', 'gc-add-leaderboard', 'gc-add-achievement']],
  ['iap', /inAppPurchasesV2|subscriptionGroups/, ['iap-add', 'iap-group-add']],
  ['testflight', /\/v1\/betaGroups/, ['tf-create-group']],
  ['marketing', /appCustomProductPages|appStoreVersionExperiments/, ['cpp-add', 'exp-add']],
  ['reviews', /customerReviews/, []],
]

// What App Store Connect holds: one app with Game Center on (challenges on,
// one leaderboard), empty lists elsewhere. Writes answer as created.
function fakeASC() {
  const app = { type: 'apps', id: APP_ID, attributes: { name: 'Quay Lights', bundleId: 'com.example.quay', sku: 'QUAY1', primaryLocale: 'en-US' } }
  const detail = {
    data: { type: 'gameCenterDetails', id: 'GCD1', attributes: { challengeEnabled: true } },
    included: [{ type: 'gameCenterLeaderboards', id: 'LB1', attributes: { referenceName: 'Top Score', vendorIdentifier: 'top_score', scoreSortType: 'DESC' } }],
  }
  let made = 0
  return failingASC((req, url, send, body) => {
    const list = (data) => send(200, { data, links: { self: req.url }, meta: { paging: { total: data.length, limit: 200 } } })
    if (req.method !== 'GET') {
      if (req.method === 'POST' && body?.data) return send(201, { data: { type: body.data.type, id: `NEW${++made}`, attributes: body.data.attributes || {} } })
      return send(200, { data: body?.data || null })
    }
    if (url.pathname === '/v1/apps') return list([app])
    if (url.pathname === `/v1/apps/${APP_ID}`) return send(200, { data: app, links: { self: req.url } })
    if (url.pathname === `/v1/apps/${APP_ID}/gameCenterDetail`) return send(200, { ...detail, links: { self: req.url } })
    return list([])
  })
}

let asc
let live
let demo
let browser
let loads = 0

before(async () => {
  asc = await fakeASC()
  ;[live, demo, browser] = await Promise.all([
    startEngine({ demo: false, env: { VELLUMAR_ASC_BASE_URL: asc.url } }),
    startEngine(),
    startBrowser(),
  ])
  await importLiveKey(live)
  const apps = await live.api('GET', '/api/account/apps?refresh=1')
  assert.equal(apps.status, 200, JSON.stringify(apps.body))
  assert.ok(apps.body.data.some((a) => a.id === APP_ID), JSON.stringify(apps.body))
  const login = await demo.api('POST', '/api/login', { mode: 'app', apple_id: 'failures@example.com', display_name: 'Failure Tester' })
  assert.equal(login.status, 200, JSON.stringify(login.body))
})

after(async () => {
  await browser?.close()
  await Promise.all([live?.stop(), demo?.stop()])
  asc?.server.close()
})

// A new page of an engine at a route, in a language and theme.
const open = (engine, route, { locale = 'zh-CN', theme = 'light', width = 1280 } = {}) =>
  freshPage(browser.context, (page, at) => page.goto(`${engine.url}/?load=${++loads}#${at}`), route, { locale, theme, width, height: 860 })

async function openTab(page, tab) {
  await page.locator(`[data-testid=app-tabs] [data-value=${tab}]`).evaluate((el) => el.click())
  await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
}

// The controls the page offers (not the notifications themselves), as
// boxes on the screen.
const controlBoxes = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('button, a[href], input, select, textarea, [role=tab], [role=switch]')]
      .filter((el) => !el.closest('[data-sonner-toaster]') && el.getClientRects().length && getComputedStyle(el).visibility !== 'hidden')
      .map((el) => {
        const r = el.getBoundingClientRect()
        return { what: el.dataset.testid || el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30), left: r.left, top: r.top, right: r.right, bottom: r.bottom }
      })
      .filter((b) => b.right > b.left && b.bottom > b.top),
  )

async function toastsCoverNothing(page) {
  // Once one has slid in (a toast enters transparent).
  await waitFor(
    () => page.locator('[data-sonner-toast]').evaluateAll((ts) => ts.some((t) => getComputedStyle(t).opacity === '1')),
    'a toast in full view',
  )
  const toasts = await page.locator('[data-sonner-toast]').evaluateAll((ts) =>
    ts.filter((t) => getComputedStyle(t).opacity !== '0').map((t) => {
      const r = t.getBoundingClientRect()
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }
    }),
  )
  assert.ok(toasts.length > 0, 'a toast shows')
  const covered = []
  for (const b of await controlBoxes(page))
    for (const t of toasts) if (b.left < t.right && t.left < b.right && b.top < t.bottom && t.top < b.bottom) covered.push(b.what)
  assert.deepEqual(covered, [], 'controls under a toast')
}

describe('panels whose read fails', () => {
  test('each shows the failure with a Retry, no made-up empty list, and no Save or Create; only reads reach App Store Connect', async () => {
    for (const [tab, pattern, offers] of PANELS) {
      asc.state.failing.set(tab, pattern)
      const failedBefore = asc.state.failed
      const page = await open(live, `/apps/${APP_ID}`, { locale: 'en' })
      await page.waitForSelector('[data-testid=versions-card]')
      await openTab(page, tab)
      const panel = page.locator(`[data-testid=app-panel-${tab}]`)
      await panel.locator('[data-testid=panel-read-error]').first().waitFor()
      assert.ok(asc.state.failed > failedBefore, `${tab}: the failing read reached the stand-in`)
      // One sentence in the console's language, no address or JSON.
      const said = await panel.locator('[data-testid=panel-read-message]').first().innerText()
      assert.doesNotMatch(said, /https?:|\/v1\/|[{}]|HTTP \d/, `${tab}: ${said}`)
      assert.doesNotMatch(said, /[\u4e00-\u9fff]/, `${tab}: ${said}`)
      assert.equal(await panel.locator('[data-testid=panel-read-retry]').first().isVisible(), true, tab)
      assert.equal(await panel.locator('[data-testid=table-empty]').count(), 0, `${tab}: an empty list that was never read`)
      for (const id of offers) {
        const b = panel.locator(`[data-testid=${id}]`)
        if (await b.count()) assert.equal(await b.first().isDisabled(), true, `${tab}: ${id} is offered`)
      }
      if (tab === 'gamecenter' || tab === 'iap') await shotPage(page, `failures-read-${tab}-light`)
      await page.close()
      asc.state.failing.delete(tab)
    }
    assert.deepEqual(asc.state.writes, [])
  })

  test('Game Center after a failed read: the retry fills the panel, and a Save sends only what was changed', async () => {
    asc.state.failing.set('gamecenter', /gameCenterDetail/)
    for (const theme of ['dark']) {
      const page = await open(live, `/apps/${APP_ID}`, { locale: 'zh-CN', theme })
      await page.waitForSelector('[data-testid=versions-card]')
      await openTab(page, 'gamecenter')
      await page.locator('[data-testid=gc-panel] [data-testid=panel-read-error]').waitFor()
      assert.equal(await page.locator('[data-testid=gc-enabled]').count(), 0, 'no switch stands for a state never read')
      await shotPage(page, `failures-read-gamecenter-zh-${theme}`)
      await page.close()
    }
    const page = await open(live, `/apps/${APP_ID}`, { locale: 'en' })
    await page.waitForSelector('[data-testid=versions-card]')
    await openTab(page, 'gamecenter')
    await page.locator('[data-testid=gc-panel] [data-testid=panel-read-error]').waitFor()
    await page.locator('[data-testid=gc-save]').click({ force: true })
    asc.state.failing.delete('gamecenter')
    await page.click('[data-testid=gc-panel] [data-testid=panel-read-retry]')
    await page.waitForSelector('[data-testid=gc-leaderboard-row]')
    assert.equal(await page.locator('[data-testid=gc-challenges] input').isChecked(), true, 'the stored switch, not a made-up one')
    assert.equal(await page.locator('[data-testid=gc-save]').isDisabled(), true, 'nothing changed yet')
    await page.click('[data-testid=gc-add-achievement]')
    const row = page.locator('[data-testid=gc-achievement-row]').last()
    await row.locator('[data-testid=gc-row-name] input').fill('First Light')
    await row.locator('[data-testid=gc-row-ref] input').fill('first_light')
    await row.locator('[data-testid=gc-row-points] input').fill('10')
    const sent = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/apps/${APP_ID}/game-center`))
    await page.click('[data-testid=gc-save]')
    const body = (await sent).postDataJSON()
    assert.deepEqual(Object.keys(body), ['achievements'])
    await waitFor(async () => asc.state.writes.length > 0, 'the write to reach the stand-in')
    await seenSoFar(page)
    assert.deepEqual(
      asc.state.writes.map((w) => `${w.method} ${w.path}`),
      ['POST /v1/gameCenterAchievements'],
      'no switch was sent back',
    )
    assert.deepEqual(page.errors, [])
    await page.close()
    asc.state.writes.length = 0
  })
})

describe('failure messages', () => {
  for (const locale of ['zh-CN', 'en']) {
    test(`a failed refresh says one sentence in ${locale}, its details behind a button, once however often it fails, over no control`, async () => {
      const page = await open(live, `/apps/${APP_ID}`, { locale })
      await page.waitForSelector('[data-testid=versions-card]')
      await openTab(page, 'iap')
      await page.locator('[data-testid=app-panel-iap] [data-testid=table-empty]').first().waitFor()
      asc.state.failing.set('iap', /inAppPurchasesV2/)
      for (let i = 0; i < 3; i++) {
        const reply = page.waitForResponse((r) => new URL(r.url()).pathname === `/api/account/apps/${APP_ID}/iaps`)
        await page.click('[data-testid=iap-refresh]')
        await reply
        await page.locator('[data-sonner-toast]').first().waitFor()
        await loaded(page)
      }
      asc.state.failing.delete('iap')
      const toasts = page.locator('[data-sonner-toast]')
      assert.equal(await toasts.count(), 1, 'the same failure shows once')
      const text = await toasts.first().locator('[data-title]').innerText()
      assert.doesNotMatch(text, /https?:|\/v1\/|[{}]|HTTP \d/, text)
      if (locale === 'en') assert.doesNotMatch(text, /[\u4e00-\u9fff]/, text)
      else assert.match(text, /[\u4e00-\u9fff]/, text)
      // Placed in the top bar's free stretch, off every control.
      await toastsCoverNothing(page)
      await shotPage(page, `failures-toast-${locale}`)
      await toasts.first().locator('[data-button]').click()
      const details = page.locator('[data-testid=error-details]')
      await details.waitFor()
      const all = await details.innerText()
      assert.match(all, /502|500/)
      assert.match(all, /GET \/api\/account\/apps\//)
      assert.match(all, /HTTP 500|UNEXPECTED_ERROR|unexpected error/i)
      await shotPage(page, `failures-toast-details-${locale}`)
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }

  test('at 1024 px, on a page and over a dialog, a toast still covers no control', async () => {
    const page = await open(demo, '/bundles', { locale: 'en', width: 1024 })
    await page.waitForSelector('[data-testid=bundle-row]')
    await page.route('**/api/account/bundles**', (r) =>
      r.request().method() === 'GET' ? r.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ code: 'UPSTREAM_ERROR', message: 'asc GET /v1/bundleIds?limit=200: HTTP 503: {"errors":[{"status":"503"}]}', logs: [] }) }) : r.fallback(),
    )
    await page.click('[data-testid=bundles-refresh]')
    await page.locator('[data-sonner-toast]').first().waitFor()
    await toastsCoverNothing(page)
    await shotPage(page, 'failures-toast-1024-en')
    await page.close()
  })
})

describe('what was typed stays', () => {
  test('App Information edits survive the engine going away, a tab whose code is not loaded, and its coming back', async () => {
    const page = await open(demo, `/apps/${DEMO_APP}`, { locale: 'en' })
    await page.waitForSelector('[data-testid=versions-card]')
    await openTab(page, 'info')
    const name = page.locator('[data-testid=info-form-name] input')
    await name.waitFor()
    await name.fill('Typed While Away')
    await page.locator('[data-testid=info-form-privacy-url] input').fill('https://example.com/typed')
    const { port, data } = demo
    await demo.halt()
    // Reviews was never opened: its code has to come from the engine.
    await page.locator('[data-testid=app-tabs] [data-value=reviews]').evaluate((el) => el.click())
    await page.waitForSelector('[data-testid=engine-down]')
    await shotPage(page, 'failures-engine-down-with-edits')
    assert.equal(await name.inputValue(), 'Typed While Away')
    demo = await startEngine({ port, data })
    await page.click('[data-testid=engine-retry]')
    await page.waitForSelector('[data-testid=engine-down]', { state: 'detached' })
    // The tab that could not load loads now; the edits are where they were.
    await page.locator('[data-testid=app-panel-reviews] [data-testid=reviews-panel]').waitFor()
    await openTab(page, 'info')
    assert.equal(await name.inputValue(), 'Typed While Away')
    assert.equal(await page.locator('[data-testid=info-form-privacy-url] input').inputValue(), 'https://example.com/typed')
    // The panel's Refresh asks first; keeping the edits keeps them.
    await page.click('[data-testid=info-refresh]')
    const ask = page.locator('[data-testid=confirm-dialog][open]')
    await ask.waitFor()
    await ask.locator('footer button').first().click()
    await ask.waitFor({ state: 'detached' }).catch(() => {})
    assert.equal(await name.inputValue(), 'Typed While Away')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('Settings asks before unsaved edits are left', async () => {
    const page = await open(demo, '/settings', { locale: 'en' })
    const proxy = page.locator('[data-testid=proxy-input] input, input[data-testid=proxy-input]').first()
    await proxy.waitFor()
    await proxy.fill('http://127.0.0.1:9')
    await page.click('a[href="#/certs"]')
    const ask = page.locator('[data-testid=confirm-dialog][open]')
    await ask.waitFor()
    await ask.locator('footer button').first().click()
    await waitFor(async () => (await page.locator('[data-testid=confirm-dialog][open]').count()) === 0, 'the question closed')
    assert.match(page.url(), /#\/settings$/)
    assert.equal(await proxy.inputValue(), 'http://127.0.0.1:9')
    await page.close()
  })
})

describe('field errors', () => {
  // The console's own checks of a new app, and the engine's refusal of a
  // taken bundle ID, each at its field and in the language shown.
  const words = {
    'zh-CN': { bundle: /反向域名/, sku: /SKU 只能包含/, taken: /该 Bundle ID 已注册/ },
    en: { bundle: /reverse-DNS/, sku: /A SKU holds/, taken: /already registered/ },
  }
  for (const locale of ['zh-CN', 'en']) {
    test(`a new app's bundle ID and SKU, and a taken bundle ID, are refused at their fields in ${locale}`, async () => {
      const w = words[locale]
      const page = await open(demo, '/apps', { locale })
      await page.waitForSelector('[data-testid=app-card]')
      await page.click('[data-testid=apps-create]')
      await page.locator('[data-testid=app-form-name] input').fill('Field Checks')
      const bundle = page.locator('[data-testid=app-form-bundle]')
      await bundle.click()
      await page.keyboard.type('not a bundle')
      await page.keyboard.press('Enter')
      await page.locator('[data-testid=app-form-sku] input').fill('bad sku with spaces!!')
      let posted = 0
      page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/account/apps') && posted++)
      await page.click('[data-testid=app-form-create]')
      const fieldErrors = page.locator('dialog[open] [data-testid=field-error]')
      await fieldErrors.first().waitFor()
      assert.match(await fieldErrors.allInnerTexts().then((t) => t.join(' ')), w.bundle)
      await bundle.click()
      await page.keyboard.type('com.example.fieldchecks')
      await page.keyboard.press('Enter')
      await page.click('[data-testid=app-form-create]')
      await waitFor(async () => w.sku.test((await fieldErrors.allInnerTexts()).join(' ')), 'the SKU refused')
      await shotPage(page, `failures-field-app-${locale}`)
      await seenSoFar(page)
      assert.equal(posted, 0, 'nothing was sent')
      await page.close()

      const bundles = await open(demo, '/bundles', { locale })
      await bundles.waitForSelector('[data-testid=bundle-row]')
      const taken = await demo.api('GET', '/api/account/bundles')
      const identifier = taken.body.data[0].identifier
      await bundles.click('[data-testid=bundles-create]')
      await bundles.locator('[data-testid=bundle-form-identifier] input').fill(identifier)
      await bundles.locator('[data-testid=bundle-form-name] input').fill('Taken')
      await bundles.click('[data-testid=bundle-form-save]')
      const at = bundles.locator('dialog[open] [data-testid=field-error]')
      await at.first().waitFor()
      const said = await at.first().innerText()
      assert.match(said, w.taken)
      if (locale === 'zh-CN') assert.doesNotMatch(said, /already exists|bundle identifier/i)
      await shotPage(bundles, `failures-field-bundle-${locale}`)
      await bundles.close()
    })
  }
})
