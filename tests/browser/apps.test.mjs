// The apps page in a real browser against a real demo engine: the card grid,
// the create dialog and its failures, and screenshots in both themes.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { shotPage, waitFor } from './harness.mjs'
import { confirm, signingSuite, toastWith } from './signing_suite.mjs'

const suite = signingSuite()
const { open, data } = suite

const shot = shotPage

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

  test('a create missing its fields is refused at the field, keeps the dialog and the typed form; demo mode shows no live alert', async () => {
    const page = await open('/apps')
    await page.waitForSelector('[data-testid=app-card]')
    const before = (await data('/api/account/apps')).length
    await page.click('[data-testid=apps-create]')
    await page.fill('[data-testid=app-form-name] input', 'Nameless')
    const posts = []
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/account/apps') && posts.push(r.url()))
    // Enter in a field submits like the button does.
    await page.press('[data-testid=app-form-name] input', 'Enter')
    await page.locator('[data-testid=app-form] [data-testid=field-error]', { hasText: '此项必填' }).waitFor()
    assert.deepEqual(posts, [])
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.inputValue('[data-testid=app-form-name] input'), 'Nameless')
    assert.equal(await page.locator('[data-testid=app-form-alert]').count(), 0)
    assert.equal((await data('/api/account/apps')).length, before)
    await page.close()
  })

  test("a refused create outside demo mode says why in the console's words, with the ways out", async () => {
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
        ? r.fulfill({ status: 403, contentType: 'application/json', body: JSON.stringify({ code: 'FORBIDDEN', reason: 'free_team_unsupported', error: 'free teams cannot create apps', message: 'free teams cannot create apps' }) })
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
      await page.click('[data-testid=app-form-bundle]')
      await page.keyboard.type('com.harbor.live')
      await page.keyboard.press('Enter')
      await page.fill('[data-testid=app-form-sku] input', 'LIVE01')
      await page.click('[data-testid=app-form-create]')
      await alert.waitFor()
      // The console's sentence for the reason, not the engine's English.
      assert.match(await alert.innerText(), /免费个人账号不支持此功能/)
      assert.doesNotMatch(await alert.innerText(), /free teams cannot create apps/)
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
    // The failure stands where the cards would, in the console's words.
    await page.locator('[data-testid=panel-read-error]', { hasText: '请求失败（HTTP 500）' }).waitFor()
    assert.equal(await page.locator('[data-testid=app-card]').count(), 0)
    // Nothing is created on top of a list that was never read.
    assert.equal(await page.locator('[data-testid=apps-create]').isDisabled(), true)
    await page.unroute('**/api/account/apps*')
    await page.click('[data-testid=panel-read-retry]')
    await page.waitForSelector('[data-testid=app-card]')
    await page.waitForSelector('[data-testid=apps-create-tile]')
    assert.equal(await page.locator('[data-testid=apps-create]').isDisabled(), false)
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

const row = (page, id) => page.locator(`[data-testid=version-row][data-id="${id}"]`)

// Every POST the page sends to a version's review routes.
function watchActions(page) {
  const seen = []
  page.on('request', (r) => {
    if (r.method() === 'POST' && /\/api\/account\/versions\/[^/]+\/(submit|publish|cancel-review)$/.test(new URL(r.url()).pathname)) seen.push(new URL(r.url()).pathname)
  })
  return seen
}

describe('app detail page', () => {
  test('the head, versions and readiness show what the engine holds', async () => {
    const stored = await data('/api/account/apps/app_demo')
    const ready = await data('/api/account/readiness?app_id=app_demo')
    const page = await open('/apps/app_demo')
    await page.waitForSelector('[data-testid=version-row]')
    assert.equal(await page.locator('[data-testid=app-name]').innerText(), stored.name)
    assert.equal(await page.locator('[data-testid=app-head-ids]').innerText(), [stored.bundle_id, stored.sku, stored.platform].map((v) => v || '—').join(' · '))
    assert.deepEqual(await page.locator('[data-testid=version-row]').evaluateAll((rs) => rs.map((r) => r.dataset.id)), stored.versions.map((v) => v.id))
    assert.equal(await page.locator('[data-testid=readiness-score]').innerText(), `${ready.score}%`)
    assert.deepEqual(
      await page.locator('[data-testid=readiness-check]').evaluateAll((rs) => rs.map((r) => r.dataset.ok)),
      ready.checks.map((c) => String(c.ok)),
    )
    await page.click('[data-testid=readiness-upload]')
    await waitFor(async () => page.url().endsWith('#/upload'), 'the upload page')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('submit waits for every check; it asks first, declining sends nothing; withdrawing goes back to preparing', async () => {
    const ready = await data('/api/account/readiness?app_id=app_demo')
    assert.ok(ready.checks.some((c) => !c.ok), 'the demo app misses a check')
    const page = await open('/apps/app_demo')
    const sent = watchActions(page)
    const v = (await data('/api/account/apps/app_demo')).versions.find((x) => x.state === 'PREPARE_FOR_SUBMISSION')
    assert.ok(v, 'a version being prepared')
    // While a check fails the row offers no submit.
    await page.waitForSelector('[data-testid=readiness-check][data-ok=false]')
    assert.equal(await row(page, v.id).locator('[data-testid=version-submit]').isDisabled(), true)
    // With every check passed (as the engine would report it), the engine
    // still judges the submit itself.
    const passed = { ...ready, score: 100, checks: ready.checks.map((c) => ({ ...c, ok: true })) }
    await page.route('**/api/account/readiness*', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: passed }) }))
    await suite.reload(page, '/apps/app_demo')
    await page.waitForSelector('[data-testid=readiness-score]:text("100%")')
    await row(page, v.id).locator('[data-testid=version-submit]').click()
    await page.locator('[data-testid=confirm-dialog]').waitFor()
    await page.keyboard.press('Escape')
    await waitFor(async () => (await page.locator('[data-testid=confirm-dialog]').isVisible()) === false, 'the confirmation to close')
    assert.deepEqual(sent, [])
    // The engine refuses a version without a localization: the row stays.
    await row(page, v.id).locator('[data-testid=version-submit]').click()
    await confirm(page)
    await toastWith(page, '提交前至少需要一个本地化语言')
    assert.equal(await row(page, v.id).getAttribute('data-state'), 'PREPARE_FOR_SUBMISSION')
    const r = await suite.engine.api('POST', `/api/account/versions/${v.id}/localizations`, { locale: 'en-US', description: 'Notes that sync.', support_url: 'https://example.com/support' })
    assert.equal(r.status, 200, JSON.stringify(r.body))
    await row(page, v.id).locator('[data-testid=version-submit]').click()
    await confirm(page)
    await toastWith(page, '已提交')
    await waitFor(async () => (await row(page, v.id).getAttribute('data-state')) === 'WAITING_FOR_REVIEW', 'the row to show the review state')
    assert.equal((await data('/api/account/apps/app_demo')).versions.find((x) => x.id === v.id).state, 'WAITING_FOR_REVIEW')
    assert.equal(await row(page, v.id).locator('[data-testid=version-submit]').count(), 0)
    await row(page, v.id).locator('[data-testid=version-cancel-review]').click()
    await confirm(page)
    await waitFor(async () => (await row(page, v.id).getAttribute('data-state')) === 'PREPARE_FOR_SUBMISSION', 'the row to go back')
    assert.equal(sent.length, 3)
    await page.close()
  })

  test('a new version made in the dialog opens its editor', async () => {
    const page = await open('/apps/app_demo')
    await page.waitForSelector('[data-testid=version-row]')
    await page.click('[data-testid=app-add-version]')
    await page.fill('[data-testid=version-form-version] input', '3.1.0')
    await page.fill('[data-testid=version-form-build] input', '310')
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/api/account/apps/app_demo/versions'))
    await page.click('[data-testid=version-form-create]')
    const body = JSON.parse((await sent).postData())
    assert.deepEqual(body, { version_string: '3.1.0', build_number: '310', release_type: 'MANUAL', platform: 'IOS', copy_from: '' })
    await waitFor(async () => /#\/versions\/[^/]+$/.test(page.url()), 'the version editor route')
    const id = decodeURIComponent(page.url().split('#/versions/')[1])
    const made = (await data('/api/account/apps/app_demo')).versions.find((x) => x.id === id)
    assert.equal(made?.version_string, '3.1.0')
    await page.close()
  })

  test('a refused new version keeps the dialog and says why', async () => {
    const page = await open('/apps/app_demo')
    await page.waitForSelector('[data-testid=version-row]')
    await page.click('[data-testid=app-add-version]')
    await page.fill('[data-testid=version-form-build] input', '999')
    const posts = []
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/versions') && posts.push(r.url()))
    // A version without its number is refused at the field before sending.
    await page.click('[data-testid=version-form-create]')
    await page.locator('[data-testid=version-form] [data-testid=field-error]', { hasText: '此项必填' }).waitFor()
    assert.deepEqual(posts, [])
    // The engine's refusal of a version it already holds lands at the same
    // field, in the console's words.
    await page.fill('[data-testid=version-form-version] input', '1.0.0')
    await page.route('**/api/account/apps/app_demo/versions', (r) =>
      r.request().method() === 'POST'
        ? r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ code: 'CONFLICT', reason: 'version_taken', field: 'version_string', error: 'version 1.0.0 already exists', message: 'version 1.0.0 already exists' }) })
        : r.fallback(),
    )
    await page.click('[data-testid=version-form-create]')
    const err = page.locator('[data-testid=version-form] [data-testid=field-error]')
    await err.filter({ hasText: '该版本号已存在' }).waitFor()
    assert.deepEqual(posts.length, 1)
    assert.doesNotMatch(await page.locator('[data-testid=version-form]').innerText(), /already exists/)
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.inputValue('[data-testid=version-form-build] input'), '999')
    await page.close()
  })

  test('row actions follow the state; unknown states show as they stand', async () => {
    const page = await open('/login')
    const app = await data('/api/account/apps/app_demo')
    const versions = [
      { id: 'p1', version_string: '1.1', state: 'PENDING_DEVELOPER_RELEASE' },
      { id: 'u1', version_string: '1.2', state: 'BRAND_NEW_STATE' },
      { id: 'r1', version_string: '1.3', state: 'METADATA_REJECTED' },
    ]
    await page.route('**/api/account/apps/app_demo', (r) =>
      r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: { ...app, versions } }) }),
    )
    await suite.reload(page, '/apps/app_demo')
    await page.waitForSelector('[data-testid=version-row]')
    const got = []
    for (const v of versions) {
      const r = row(page, v.id)
      got.push([
        v.id,
        await r.locator('[data-testid=version-state]').getAttribute('data-variant'),
        ...(await Promise.all(['submit', 'publish', 'cancel-review'].map(async (a) => r.locator(`[data-testid=version-${a}]`).count()))),
      ])
    }
    assert.deepEqual(got, [['p1', 'warning', 0, 1, 1], ['u1', 'info', 0, 0, 0], ['r1', 'destructive', 1, 0, 0]])
    assert.equal((await row(page, 'u1').locator('[data-testid=version-state]').innerText()).trim(), 'BRAND_NEW_STATE')
    await page.close()
  })

  test('a panel is made on its first visit and kept while the page stays', async () => {
    const page = await open('/apps/app_demo')
    await page.waitForSelector('[data-testid=version-row]')
    assert.equal(await page.locator('[data-testid^=app-panel-]').count(), 0)
    await page.locator('[data-testid=app-tabs] [data-value=builds]').click()
    await page.waitForSelector('[data-testid=app-panel-builds]')
    assert.equal(await page.locator('[data-testid=app-pane-versions]').isVisible(), false)
    await page.locator('[data-testid=app-tabs] [data-value=versions]').click()
    assert.equal(await page.locator('[data-testid=app-panel-builds]').count(), 1)
    assert.equal(await page.locator('[data-testid=app-panel-builds]').isVisible(), false)
    assert.equal(await page.locator('[data-testid=app-panel-reviews]').count(), 0)
    // Leaving the page drops its panels.
    await page.click('[data-testid=app-back]')
    await page.waitForSelector('[data-testid=apps-page]')
    await page.locator('[data-testid=app-card][data-id=app_demo]').click()
    await page.waitForSelector('[data-testid=version-row]')
    assert.equal(await page.locator('[data-testid^=app-panel-]').count(), 0)
    await page.close()
  })

  test('screenshots of the app detail page and the new-version dialog in light and dark', async () => {
    const page = await open('/apps/app_demo')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      await suite.reload(page, '/apps/app_demo')
      await page.waitForSelector('[data-testid=version-row]')
      await shot(page, `app-detail-${theme}`)
      await page.click('[data-testid=app-add-version]')
      await shot(page, `app-detail-new-version-${theme}`)
      await page.keyboard.press('Escape')
      await page.locator('[data-testid=app-tabs] [data-value=builds]').click()
      await shot(page, `app-detail-tab-frame-${theme}`)
    }
    await page.close()
  })
})
