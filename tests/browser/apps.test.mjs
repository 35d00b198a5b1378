// The apps page in a real browser against a real demo engine: the card grid,
// the create dialog and its failures, and screenshots in both themes.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { SHOTS, waitFor } from './harness.mjs'
import { signingSuite, toastWith } from './signing_suite.mjs'

const suite = signingSuite()
const { open, data } = suite

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true })
  await page.waitForTimeout(350) // the page and dialog fades
  const dialog = await page.locator('dialog[open]').count()
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: dialog === 0 })
}

const card = (page, name) => page.locator('[data-testid=app-card]', { hasText: name })

describe('apps page', () => {
  test('an app created in the dialog with a typed bundle ID shows as a card that opens its detail page', async () => {
    const page = await open('/apps')
    await page.waitForSelector('[data-testid=app-card]')
    await page.click('[data-testid=apps-create]')
    await page.fill('[data-testid=app-form-name] input', 'Harbor Notes')
    // A bundle ID nobody registered yet goes out as typed.
    await page.click('[data-testid=app-form-bundle]')
    await page.keyboard.type('com.harbor.notes')
    await page.keyboard.press('Enter')
    await page.fill('[data-testid=app-form-sku] input', 'HARBOR01')
    await page.locator('[data-testid=app-form-platform] label', { hasText: 'macOS' }).click()
    // Demo mode asks for no company name.
    assert.equal(await page.locator('[data-testid=app-form-company]').count(), 0)
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/account/apps'))
    const reread = page.waitForRequest((r) => r.method() === 'GET' && /\/api\/account\/apps\?.*refresh=1/.test(r.url()))
    await page.click('[data-testid=app-form-create]')
    assert.deepEqual(JSON.parse((await sent).postData()), {
      name: 'Harbor Notes', bundle_id: 'com.harbor.notes', sku: 'HARBOR01', primary_locale: 'zh-Hans', platform: 'MAC_OS', company_name: '',
    })
    await reread
    await toastWith(page, '成功')
    const c = card(page, 'Harbor Notes')
    await c.waitFor()
    assert.equal(await page.locator('dialog[open]').count(), 0)
    assert.equal(await c.locator('[data-testid=app-card-platform]').innerText(), 'macOS')
    assert.match(await c.locator('[data-testid=app-card-versions]').innerText(), /^0\s/)
    assert.match(await c.innerText(), /SKU · HARBOR01/)
    const stored = (await data('/api/account/apps')).find((a) => a.name === 'Harbor Notes')
    assert.equal(stored.bundle_id, 'com.harbor.notes')
    // The tile after the cards opens the same dialog, holding the last form.
    await page.click('[data-testid=apps-create-tile]')
    assert.equal(await page.inputValue('[data-testid=app-form-name] input'), 'Harbor Notes')
    await page.keyboard.press('Escape')
    await c.click()
    await waitFor(async () => page.url().endsWith(`#/apps/${stored.id}`), 'the detail route')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a refused create keeps the dialog and the typed form and says why; demo mode shows no live alert', async () => {
    const page = await open('/apps')
    await page.waitForSelector('[data-testid=app-card]')
    const before = (await data('/api/account/apps')).length
    await page.click('[data-testid=apps-create]')
    await page.fill('[data-testid=app-form-name] input', 'Nameless')
    // Enter in a field submits like the button does.
    await page.press('[data-testid=app-form-name] input', 'Enter')
    assert.match(await toastWith(page, 'required'), /name, bundle_id and sku are required/)
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.inputValue('[data-testid=app-form-name] input'), 'Nameless')
    assert.equal(await page.locator('[data-testid=app-form-alert]').count(), 0)
    assert.equal((await data('/api/account/apps')).length, before)
    await page.close()
  })

  test('a refused create outside demo mode shows the engine message with the ways out', async () => {
    const page = await open('/apps')
    await page.waitForSelector('[data-testid=app-card]')
    // The console reads the mode from the identity; a live answer there is
    // all the page needs to word its failure for live mode.
    await page.route('**/api/identity', async (r) => {
      const res = await r.fetch()
      const body = await res.json()
      body.data.mode = 'live'
      await r.fulfill({ response: res, body: JSON.stringify(body) })
    })
    await page.route('**/api/account/apps', (r) =>
      r.request().method() === 'POST'
        ? r.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ code: 'FORBIDDEN', error: 'free teams cannot create apps', message: 'free teams cannot create apps' }) })
        : r.fallback(),
    )
    const alert = page.locator('[data-testid=app-form-alert]')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      await suite.reload(page, '/apps')
      await page.waitForSelector('[data-testid=app-card]')
      await page.click('[data-testid=apps-create]')
      await page.waitForSelector('[data-testid=app-form-company]')
      await page.fill('[data-testid=app-form-name] input', 'Live App')
      await page.click('[data-testid=app-form-create]')
      await alert.waitFor()
      assert.match(await alert.innerText(), /free teams cannot create apps/)
      await shot(page, `apps-create-live-error-${theme}`)
    }
    // Reopening clears the failure; "accounts" leaves for the accounts page.
    await page.keyboard.press('Escape')
    await page.click('[data-testid=apps-create]')
    assert.equal(await alert.count(), 0)
    await page.click('[data-testid=app-form-create]')
    await alert.waitFor()
    await page.click('[data-testid=app-form-accounts]')
    await waitFor(async () => page.url().endsWith('#/accounts'), 'the accounts page')
    assert.equal(await page.locator('dialog[open]').count(), 0)
    await page.close()
  })

  test('cards word odd platforms and states as they stand', async () => {
    const page = await open('/login')
    const apps = [
      { id: 'a1', name: 'Unknown Platform', bundle_id: 'com.x.a', sku: 'A', primary_locale: '', platform: 'WATCH_OS', status: 'SOMETHING_NEW' },
      { id: 'a2', name: 'No Platform', bundle_id: 'com.x.b', sku: 'B', primary_locale: 'ja', platform: '', status: 'LIVE', versions: [{ id: 'v' }, { id: 'w' }] },
      { id: 'a3', name: 'Rejected', bundle_id: 'com.x.c', sku: 'C', primary_locale: 'en-US', platform: 'TVOS', status: 'METADATA_REJECTED', versions: null },
    ]
    await page.route('**/api/account/apps*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: apps }) }))
    await suite.reload(page, '/apps')
    await page.waitForSelector('[data-testid=app-card]')
    const rows = []
    for (const a of apps) {
      const c = card(page, a.name)
      rows.push([
        await c.locator('[data-testid=app-card-platform]').innerText(),
        (await c.locator('[data-testid=app-card-status]').innerText()).trim(),
        await c.locator('[data-testid=app-card-status]').getAttribute('data-variant'),
        (await c.locator('[data-testid=app-card-versions]').innerText()).split(/\s/)[0],
      ])
    }
    assert.deepEqual(rows, [
      ['WATCH_OS', 'SOMETHING_NEW', 'secondary', '0'],
      ['iOS', rows[1][1], 'success', '2'],
      ['tvOS', rows[2][1], 'destructive', '0'],
    ])
    // Where the locale is empty the platform stands in for it.
    assert.match(await card(page, 'Unknown Platform').innerText(), /SKU · A\s+WATCH_OS/)
    await page.close()
  })

  test('a failed list read says why and the page stays', async () => {
    const page = await open('/login')
    await page.route('**/api/account/apps*', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"INTERNAL","error":"e","message":"apps store unreadable"}' }))
    await suite.reload(page, '/apps')
    await toastWith(page, 'apps store unreadable')
    assert.equal(await page.locator('[data-testid=app-card]').count(), 0)
    await page.waitForSelector('[data-testid=apps-create-tile]')
    await page.close()
  })

  test('screenshots of the apps page and the create dialog in light and dark', async () => {
    const page = await open('/apps')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      await suite.reload(page, '/apps')
      await page.waitForSelector('[data-testid=app-card]')
      await shot(page, `apps-${theme}`)
      await page.click('[data-testid=apps-create]')
      await shot(page, `apps-create-${theme}`)
      await page.keyboard.press('Escape')
    }
    await page.close()
  })
})
