// What the console does with the user's typing against a real demo engine:
// unsaved edits ask before the page goes (a route change or the window's
// unload), typed basics survive an attach, every delete of store data asks
// first and a "no" sends nothing, and values App Store Connect would refuse
// (or store as something else) are refused at their field with nothing sent.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { shotPage, waitFor } from './harness.mjs'
import { choose, signingSuite } from './signing_suite.mjs'

const suite = signingSuite()
const { open, data } = suite
const APP = 'app_demo'
const VERSION = 'ver_100'
const LOC = 'loc_en'
const api = (method, path, body) => suite.engine.api(method, path, body)
const fx = {}

// A solid PNG written by Python's zlib and struct, nothing of ours.
const PY_PNG = `
import struct, sys, zlib
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
raw = (b'\\x00' + bytes((90, 120, 200)) * w) * h
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
open(out, 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
`

before(() => {
  const base = process.env.VELLUMAR_TEST_TMP || tmpdir()
  mkdirSync(base, { recursive: true })
  const dir = mkdtempSync(join(base, 'edits-'))
  const py = (name, w, h) => {
    const out = join(dir, name)
    execFileSync('python3', ['-c', PY_PNG, String(w), String(h), out])
    return out
  }
  fx.shot = py('keep-6.7.png', 1290, 2796)
  fx.square = py('square.png', 1000, 1000)
})

// Every request the page sends that changes something, from now on.
function watchWrites(page) {
  const writes = []
  page.on('request', (r) => {
    if (r.method() !== 'GET' && new URL(r.url()).pathname.startsWith('/api/')) writes.push(`${r.method()} ${new URL(r.url()).pathname}`)
  })
  return writes
}

const confirmDialog = (page) => page.locator('[data-testid=confirm-dialog]')
async function answer(page, yes) {
  const dialog = confirmDialog(page)
  await dialog.waitFor()
  const text = await dialog.innerText()
  // Cancel is the footer's first button, the confirming one its last.
  await dialog.locator('footer button').nth(yes ? 1 : 0).click()
  await waitFor(async () => !(await dialog.isVisible()), 'the confirmation to close')
  return text
}

// The browser's own question before the window goes: the test declines it,
// and the page stays open.
async function staysOnUnload(page) {
  const unload = new Promise((resolve) => page.once('dialog', async (d) => {
    resolve(d.type())
    await d.dismiss()
  }))
  await page.close({ runBeforeUnload: true })
  assert.equal(await unload, 'beforeunload')
  assert.equal(page.isClosed(), false)
}

async function openTab(tab) {
  const page = await open(`/apps/${APP}`)
  await page.click(`[data-testid=app-tabs] [data-value=${tab}]`)
  await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
  return page
}

describe('unsaved edits', () => {
  test('leaving the version editor with typed basics asks; staying keeps them, and the unload asks too', async () => {
    const page = await open(`/versions/${VERSION}`)
    await page.waitForSelector('[data-testid=basics-form]')
    const notes = 'Sign in with review@example.com / hunter2. '.repeat(60)
    await page.fill('[data-testid=basics-notes]', notes)
    await page.click('[data-testid=sidebar] a[href="#/apps"]')
    const asked = await answer(page, false)
    assert.match(asked, /离开而不保存/)
    assert.match(page.url(), new RegExp(`#/versions/${VERSION}$`))
    assert.equal(await page.inputValue('[data-testid=basics-notes]'), notes)

    // The browser's own question before the window goes.
    await staysOnUnload(page)

    // Discarding leaves; nothing was saved on the way.
    const writes = watchWrites(page)
    await page.click('[data-testid=sidebar] a[href="#/apps"]')
    await answer(page, true)
    await waitFor(async () => page.url().endsWith('#/apps'), 'the apps page')
    assert.deepEqual(writes, [])
    assert.notEqual((await data(`/api/account/versions/${VERSION}`)).review_detail, notes)
    await page.close()
  })

  test('an edited localization asks before the back button leaves, a saved one does not', async () => {
    const page = await open(`/apps/${APP}`)
    await page.locator(`[data-testid=version-row][data-id=${VERSION}] [data-testid=version-edit]`).click()
    await page.waitForSelector('[data-testid=basics-form]')
    await page.click('[data-testid=version-tabs] [data-value=locs]')
    await page.fill('[data-testid=loc-whatsnew]', 'Faster sync.')
    await page.locator('[data-testid=locs-dirty]').first().waitFor()
    await page.click('[data-testid=version-back]')
    await answer(page, false)
    assert.match(page.url(), /#\/versions\//)
    await page.click('[data-testid=loc-save]')
    await waitFor(async () => (await page.locator('[data-testid=locs-dirty]').count()) === 0, 'the saved locale')
    await page.click('[data-testid=version-back]')
    await waitFor(async () => page.url().endsWith(`#/apps/${APP}`), 'back on the app')
    assert.equal(await confirmDialog(page).isVisible(), false)
    await page.close()
  })

  // Goes back from the apps page: true when the shared confirmation asks,
  // false when the page simply goes.
  async function asksOnBack(page) {
    await page.goBack()
    const asked = () => confirmDialog(page).isVisible()
    await waitFor(async () => (await asked()) || (await page.locator('[data-testid=apps-create]').count()) === 0, 'a question or the leave')
    return asked()
  }

  test('a dialog with typed fields asks before the back button and the unload; untouched or typed back, it lets go', async () => {
    const page = await open('/')
    await page.click('[data-testid=sidebar] a[href="#/apps"]')
    await page.waitForSelector('[data-testid=apps-create]')
    const form = page.locator('[data-testid=app-form]')
    const writes = watchWrites(page)

    // Typed, then typed back to what it showed: nothing is held.
    await page.click('[data-testid=apps-create]')
    await page.fill('[data-testid=app-form-name] input', 'Harbor')
    await page.fill('[data-testid=app-form-name] input', '')
    assert.equal(await asksOnBack(page), false)
    await waitFor(async () => page.url().endsWith('#/'), 'back on the overview')

    // A name typed into the dialog asks; staying keeps the dialog and the name.
    await page.click('[data-testid=sidebar] a[href="#/apps"]')
    await page.click('[data-testid=apps-create]')
    await page.fill('[data-testid=app-form-name] input', 'Harbor')
    await page.goBack()
    assert.match(await answer(page, false), /离开而不保存/)
    assert.ok(page.url().endsWith('#/apps'), page.url())
    assert.equal(await page.inputValue('[data-testid=app-form-name] input'), 'Harbor')
    assert.ok(await form.isVisible())
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `edits-dialog-kept-${theme}`)
    }
    await page.evaluate(() => document.documentElement.classList.remove('dark'))

    // The window's unload asks too.
    await staysOnUnload(page)

    // Cancelled, the dialog holds nothing any more: the back button just goes.
    await page.keyboard.press('Escape')
    await form.waitFor({ state: 'hidden' })
    assert.equal(await asksOnBack(page), false)
    await waitFor(async () => page.url().endsWith('#/'), 'back on the overview')

    // A choice made in one of the dialog's pickers counts as an edit, and a
    // link that changes the address asks like the back button; discarding goes.
    await page.click('[data-testid=sidebar] a[href="#/apps"]')
    await page.click('[data-testid=apps-create]')
    await choose(page, 'app-form-bundle', /com\./)
    await page.evaluate(() => (location.hash = '#/certs'))
    await answer(page, true)
    await waitFor(async () => page.url().endsWith('#/certs'), 'the certificates page')
    assert.deepEqual(writes, [])
    assert.equal((await data('/api/account/apps')).filter((a) => a.name === 'Harbor').length, 0)
    await page.close()
  })

  test('the top bar\'s refresh, a mode switch and a team switch ask before they drop typed edits; "no" keeps them and sends nothing', async () => {
    const page = await open(`/versions/${VERSION}`)
    await page.waitForSelector('[data-testid=basics-form]')
    const stored = (await data(`/api/account/versions/${VERSION}`)).review_detail || ''
    await page.fill('[data-testid=basics-notes]', 'Demo account: review@example.com')
    const writes = watchWrites(page)

    await page.click('[data-testid=refresh]')
    assert.match(await answer(page, false), /离开而不保存/)
    await page.click('[data-testid=mode-badge]')
    await page.getByRole('menuitem', { name: '正式模式' }).click()
    await answer(page, false)
    await page.click('[data-testid=team-menu]')
    await page.getByRole('menuitem', { name: 'Demo Free Team' }).click()
    await answer(page, false)
    assert.deepEqual(writes, [])
    assert.equal(await page.inputValue('[data-testid=basics-notes]'), 'Demo account: review@example.com')
    const identity = await data('/api/identity')
    assert.equal(identity.mode, 'demo')
    assert.equal(identity.account.team_id, 'A1B2C3D4E5')

    // "Discard" goes on with the refresh: the page reads the stored notes anew.
    await page.click('[data-testid=refresh]')
    await answer(page, true)
    await waitFor(async () => writes.includes('POST /api/account/cache/clear'), 'the cache cleared')
    await waitFor(async () => (await page.inputValue('[data-testid=basics-notes]').catch(() => null)) === stored, 'the stored notes shown again')
    await page.close()
  })

  test('an attach keeps the copyright and review notes typed before it', async () => {
    const page = await open(`/versions/${VERSION}`)
    await page.waitForSelector('[data-testid=basics-form]')
    await page.fill('[data-testid=basics-copyright] input', '© 2026 Harbor Apps')
    await page.fill('[data-testid=basics-notes]', 'Demo account: demo / demo')
    await page.click('[data-testid=basics-build-choice]')
    const option = page.locator('[role=option]:not([aria-disabled=true])').first()
    await option.click()
    const attached = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/versions/${VERSION}/build`))
    // The reload after the attach asks for the readiness only once it has
    // stored the version it read again: from then on the form shows it.
    const reloaded = page.waitForRequest((r) => r.url().includes('/api/account/readiness'))
    await page.click('[data-testid=basics-attach]')
    assert.ok((await attached).ok())
    await reloaded
    assert.equal(await page.inputValue('[data-testid=basics-copyright] input'), '© 2026 Harbor Apps')
    assert.equal(await page.inputValue('[data-testid=basics-notes]'), 'Demo account: demo / demo')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `edits-basics-after-attach-${theme}`)
    }
    // Still unsaved, so leaving asks.
    await page.click('[data-testid=sidebar] a[href="#/apps"]')
    await answer(page, true)
    await page.close()
  })
})

// Each delete of store data: how to make the item, where it is shown, and
// what the engine holds afterwards.
const deletes = [
  {
    what: 'a custom product page',
    async make() {
      const r = await api('POST', `/api/account/apps/${APP}/custom-pages`, { name: 'Spring Sale', locale: 'en-US', visible: true })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    },
    open: () => openTab('marketing'),
    button: (page) => page.locator('[data-testid=cpp-row]', { hasText: 'Spring Sale' }).locator('[data-testid=cpp-delete]'),
    name: 'Spring Sale',
    held: async () => (await data(`/api/account/apps/${APP}/custom-pages`)).some((p) => p.name === 'Spring Sale'),
  },
  {
    what: 'a product page test',
    async make() {
      const r = await api('POST', `/api/account/apps/${APP}/experiments`, { name: 'Icon Test', traffic_proportion: 50, treatments_count: 2, state: 'PREPARE_FOR_SUBMISSION' })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    },
    open: () => openTab('marketing'),
    button: (page) => page.locator('[data-testid=exp-row]', { hasText: 'Icon Test' }).locator('[data-testid=exp-delete]'),
    name: 'Icon Test',
    held: async () => (await data(`/api/account/apps/${APP}/experiments`)).some((e) => e.name === 'Icon Test'),
  },
  {
    what: 'an asset',
    async make() {
      const r = await api('POST', `/api/account/apps/${APP}/assets`, { name: 'Harbor-Icon.png', kind: 'ICON', locale: 'en-US', dimensions: '1024x1024', size: 1200, url: '' })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    },
    open: () => openTab('assets'),
    button: (page) => page.locator('[data-testid=asset-row]', { hasText: 'Harbor-Icon.png' }).locator('[data-testid=asset-delete]'),
    name: 'Harbor-Icon.png',
    held: async () => (await data(`/api/account/apps/${APP}/assets`)).some((a) => a.name === 'Harbor-Icon.png'),
  },
  {
    what: 'a Game Center leaderboard',
    async make() {
      const r = await api('PUT', `/api/account/apps/${APP}/game-center`, {
        enabled: true, challenges: false, achievements: [],
        leaderboards: [{ id: 'lb_keep', name: 'Harbor Best', reference: 'harbor_best', sort_order: 'HIGH_TO_LOW' }],
      })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    },
    open: () => openTab('gamecenter'),
    button: (page) => page.locator('[data-testid=gc-leaderboard-row][data-unsaved=false]').first().locator('[data-testid=gc-row-delete]'),
    name: 'Harbor Best',
    held: async () => (await data(`/api/account/apps/${APP}/game-center`)).leaderboards.some((l) => l.name === 'Harbor Best'),
  },
  {
    what: 'a tester',
    async make() {
      const g = await api('POST', `/api/account/apps/${APP}/beta-groups`, { name: 'Dock Crew', type: 'INTERNAL', public_link_enabled: false, feedback_enabled: true })
      assert.equal(g.status, 200, JSON.stringify(g.body))
      const id = (await data(`/api/account/apps/${APP}/beta-groups`)).find((x) => x.name === 'Dock Crew').id
      const r = await api('POST', `/api/account/apps/${APP}/beta-groups/${id}/testers`, { email: 'pier@example.com', first_name: 'Pier', last_name: '' })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    },
    async open() {
      const page = await openTab('testflight')
      await page.locator('[data-testid=tf-group-row]', { hasText: 'Dock Crew' }).click()
      return page
    },
    button: (page) => page.locator('[data-testid=tf-tester-row]', { hasText: 'pier@example.com' }).locator('[data-testid=tf-remove-tester]'),
    name: 'pier@example.com',
    held: async () => (await data(`/api/account/apps/${APP}/beta-groups`)).find((x) => x.name === 'Dock Crew').testers?.length === 1,
  },
  {
    what: 'a push device',
    async make() {
      const ch = (await data('/api/account/push/channels'))[0]
      assert.ok(ch, 'a push channel in the demo state')
      const r = await api('POST', `/api/account/push/channels/${ch.id}/devices`, { name: 'Harbor Pad', token: 'ab'.repeat(32), tags: [] })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    },
    async open() {
      const page = await open('/push')
      await page.locator('[data-testid=push-device-row]', { hasText: 'Harbor Pad' }).waitFor()
      return page
    },
    button: (page) => page.locator('[data-testid=push-device-row]', { hasText: 'Harbor Pad' }).locator('[data-testid=push-device-delete]'),
    name: 'Harbor Pad',
    held: async () => {
      const ch = (await data('/api/account/push/channels'))[0]
      return (await data(`/api/account/push/channels/${ch.id}/devices`)).some((d) => d.name === 'Harbor Pad')
    },
  },
  {
    what: 'a UDID session',
    async make() {
      const r = await api('POST', '/api/local/udid-sessions', { reuse: true })
      assert.equal(r.status, 200, JSON.stringify(r.body))
      this.code = r.body.data.session.code
    },
    async open() {
      const page = await open('/udid')
      const row = page.locator('[data-testid=udid-row]', { hasText: this.code })
      await row.locator('[data-testid=udid-menu]').click()
      return page
    },
    button: (page) => page.locator('[data-testid=udid-menu-delete]'),
    get name() {
      return this.code
    },
    held: async function () {
      return (await data('/api/local/udid-sessions')).some((s) => s.code === this.code)
    },
  },
  {
    what: 'a screenshot',
    async make() {
      const form = new FormData()
      form.append('file', new Blob([readFileSync(fx.shot)], { type: 'image/png' }), 'keep-6.7.png')
      form.append('display_type', 'auto')
      const r = await fetch(`${suite.engine.url}/api/account/version-localizations/${LOC}/screenshots`, { method: 'POST', body: form })
      assert.equal(r.status, 200, await r.text())
    },
    async open() {
      const page = await open(`/versions/${VERSION}`)
      await page.click('[data-testid=version-tabs] [data-value=shots]')
      await page.waitForSelector('[data-testid=media-locale]')
      return page
    },
    button: (page) => page.locator('[data-testid=shot-item]', { hasText: 'keep-6.7.png' }).first().locator('[data-testid=shot-delete]'),
    name: 'keep-6.7.png',
    held: async () => {
      const reply = await data(`/api/account/versions/${VERSION}/localizations`)
      const loc = reply.localizations.find((l) => l.id === LOC)
      return (loc.screenshot_sets || []).some((s) => (s.screenshots || []).some((x) => x.file_name === 'keep-6.7.png'))
    },
  },
]

describe('deletes of store data', () => {
  for (const c of deletes) {
    test(`${c.what}: the delete names it and asks; "no" sends nothing, "yes" removes it`, async () => {
      await c.make()
      assert.equal(await c.held(), true)
      const page = await c.open()
      const writes = watchWrites(page)
      await c.button(page).click()
      const asked = await answer(page, false)
      assert.ok(asked.includes(c.name), `the confirmation names ${c.name}: ${asked}`)
      assert.deepEqual(writes, [])
      assert.equal(await c.held(), true)
      // The row menu closes with its choice; open it again for the second try.
      if (c.what === 'a UDID session') await page.locator('[data-testid=udid-row]', { hasText: c.code }).locator('[data-testid=udid-menu]').click()
      const gone = page.waitForResponse((r) => r.request().method() === 'DELETE')
      await c.button(page).click()
      await answer(page, true)
      assert.ok((await gone).ok())
      await waitFor(async () => !(await c.held()), `${c.what} removed`)
      assert.deepEqual(page.errors, [])
      await page.close()
    })
  }
})

describe('values refused at their field', () => {
  test('a purchase price "abc" is refused at the price field and nothing is sent', async () => {
    const page = await openTab('iap')
    await page.click('[data-testid=iap-add]')
    await page.fill('[data-testid=iap-form-product] input', 'com.example.harbor.coins')
    await page.fill('[data-testid=iap-form-reference] input', 'Harbor Coins')
    await page.fill('[data-testid=iap-form-price] input', 'abc')
    const writes = watchWrites(page)
    await page.click('[data-testid=iap-form-save]')
    await page.locator('dialog[open] [data-testid=field-error]', { hasText: '请输入价格数字' }).waitFor()
    assert.deepEqual(writes, [])
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `edits-iap-price-refused-${theme}`)
    }
    await page.close()
  })

  test('a pre-order date 2026-13-45 is refused at the date field and nothing is sent', async () => {
    const page = await openTab('pricing')
    await page.check('[data-testid=avail-preorder] input')
    await page.fill('[data-testid=avail-release] input', '2026-13-45')
    const writes = watchWrites(page)
    await page.click('[data-testid=avail-save]')
    await page.locator('[data-testid=availability-form] [data-testid=field-error]', { hasText: 'YYYY-MM-DD' }).waitFor()
    assert.deepEqual(writes, [])
    assert.notEqual((await data(`/api/account/apps/${APP}/availability`)).release_date, '2026-13-45')
    await page.close()
  })

  test('names over 30 and keywords over 100 characters show their count and are refused at the field', async () => {
    const page = await open(`/versions/${VERSION}`)
    await page.waitForSelector('[data-testid=basics-form]')
    await page.click('[data-testid=version-tabs] [data-value=locs]')
    const name = 'Harbor Tide Tables and Marine Forecasts'
    await page.fill('[data-testid=loc-name] input', name)
    const writes = watchWrites(page)
    await page.click('[data-testid=loc-save]')
    const field = page.locator('[data-testid=loc-form] [data-testid=field-error]')
    await field.filter({ hasText: '最多 30 个字符' }).waitFor()
    assert.match(await page.locator('[data-testid=loc-form] [data-testid=counter]').first().innerText(), new RegExp(`^${[...name].length}/30$`))
    await page.fill('[data-testid=loc-name] input', 'Harbor Tides')
    await page.fill('[data-testid=loc-keywords] input', 'tide,'.repeat(21))
    await page.click('[data-testid=loc-save]')
    await field.filter({ hasText: '最多 100 个字符' }).waitFor()
    assert.deepEqual(writes, [])
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `edits-localization-limits-${theme}`)
    }
    // Leaves without the edits.
    await page.click('[data-testid=sidebar] a[href="#/apps"]')
    await answer(page, true)

    const info = await openTab('info')
    await info.fill('[data-testid=info-form-name] input', name)
    const infoWrites = watchWrites(info)
    await info.click('[data-testid=info-save]')
    await info.locator('[data-testid=info-panel] [data-testid=field-error]', { hasText: '最多 30 个字符' }).waitFor()
    assert.deepEqual(infoWrites, [])
    await info.close()
  })

  test('a 1000×1000 PNG never goes up as a screenshot, and the asset upload stays off beside "尺寸不符"', async () => {
    const page = await open(`/versions/${VERSION}`)
    await page.click('[data-testid=version-tabs] [data-value=shots]')
    await page.waitForSelector('[data-testid=media-locale]')
    const writes = watchWrites(page)
    await page.setInputFiles('[data-testid=media-shot-drop] input[type=file]', fx.square)
    await page.locator('[data-testid=media-shot-refused]', { hasText: '1000×1000' }).waitFor()
    assert.deepEqual(writes, [])
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `edits-screenshot-refused-${theme}`)
    }
    await page.close()

    const assets = await openTab('assets')
    await assets.click('[data-testid=assets-upload]')
    await assets.setInputFiles('[data-testid=asset-upload-input]', fx.square)
    await assets.locator('[data-testid=asset-upload-verdict]', { hasText: '尺寸不符' }).waitFor()
    assert.equal(await assets.locator('[data-testid=asset-upload-send]').isDisabled(), true)
    const assetWrites = watchWrites(assets)
    await assets.locator('[data-testid=asset-upload-send]').click({ force: true })
    assert.deepEqual(assetWrites, [])
    for (const theme of ['light', 'dark']) {
      await assets.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(assets, `edits-asset-out-of-spec-${theme}`)
    }
    await assets.close()
  })

  test('achievement points 250 are refused at the row, not sent as 100', async () => {
    const page = await openTab('gamecenter')
    await page.click('[data-testid=gc-add-achievement]')
    const row = page.locator('[data-testid=gc-achievement-row]').last()
    await row.locator('[data-testid=gc-row-points] input').fill('250')
    const writes = watchWrites(page)
    await page.click('[data-testid=gc-save]')
    await row.locator('[data-testid=gc-points-error]').waitFor()
    assert.equal(await row.locator('[data-testid=gc-row-points] input').inputValue(), '250')
    assert.deepEqual(writes, [])
    await page.close()
  })
})

describe('dialog errors at the field', () => {
  test('a UDID of the wrong length, a token that is no hex and an app without its fields are refused at the field', async () => {
    const s = await api('POST', '/api/local/udid-sessions', { replace: true })
    const code = s.body.data.session.code
    const page = await open('/udid')
    await page.locator('[data-testid=udid-row]', { hasText: code }).locator('[data-testid=udid-menu]').click()
    await page.click('[data-testid=udid-menu-demo]')
    await page.fill('[data-testid=udid-manual-udid] input', '00008120-00112233445566')
    let writes = watchWrites(page)
    await page.click('[data-testid=udid-manual-submit]')
    await page.locator('[data-testid=udid-manual] [data-testid=field-error]', { hasText: '24 或 40 位' }).waitFor()
    assert.deepEqual(writes, [])
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `edits-udid-refused-${theme}`)
    }
    await page.close()

    const push = await open('/push')
    await push.click('[data-testid=push-add-device]')
    await push.fill('[data-testid=push-device-token] input', 'not-a-token!')
    writes = watchWrites(push)
    await push.click('[data-testid=push-device-submit]')
    await push.locator('[data-testid=push-device-form] [data-testid=field-error]', { hasText: '十六进制' }).waitFor()
    assert.deepEqual(writes, [])
    await push.close()

    const apps = await open('/apps')
    await apps.click('[data-testid=apps-create]')
    await apps.fill('[data-testid=app-form-name] input', 'Harbor')
    writes = watchWrites(apps)
    await apps.click('[data-testid=app-form-create]')
    await apps.locator('[data-testid=app-form] [data-testid=field-error]', { hasText: '此项必填' }).waitFor()
    assert.deepEqual(writes, [])
    // An engine refusal lands at the field it names, in the dialog.
    await choose(apps, 'app-form-bundle', /com\./)
    await apps.fill('[data-testid=app-form-sku] input', 'HARBOR1')
    await apps.route('**/api/account/apps', (r) =>
      r.request().method() === 'POST'
        ? r.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ code: 'CONFLICT', reason: 'sku_taken', field: 'sku', error: 'sku already used', message: 'sku already used' }) })
        : r.fallback(),
    )
    await apps.click('[data-testid=app-form-create]')
    await apps.locator('[data-testid=app-form] [data-testid=field-error]', { hasText: '该 SKU 已被使用' }).waitFor()
    await apps.close()
  })
})
