// What a new user of the console must be able to reach and read, in a real
// browser against a real demo engine: every tab of an app at the usual
// window widths in both languages, the column that tells rows apart, the
// engine-down view when the engine goes away under an open console, focus
// and messages of the file and UDID dialogs, and axe-core's checks of
// heading order, contrast, table headers and landmarks on every page in
// both themes. The engine's scripts reach the browser compressed.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { createRequire } from 'node:module'
import { loaded, openPage, settled, shotPage, startEngine, waitFor } from './harness.mjs'
import { signingSuite, toastWith } from './signing_suite.mjs'
import { P12_PASSWORD, makeFixtures, storeFile } from './delivery_fixtures.mjs'

const require = createRequire(import.meta.url)
const frontend = process.env.VELLUMAR_FRONTEND || join(import.meta.dirname, '../../frontend')
const AXE = readFileSync(require.resolve(join(frontend, 'node_modules/axe-core/axe.min.js')), 'utf8')

const suite = signingSuite()
const APP = 'app_demo'

// A new page at a route, in the language and theme asked for, at a width.
const open = (route, { locale = 'zh-CN', theme = 'light', width = 1280 } = {}) => suite.open(route, { locale, theme, width })

// Waits until the strip has stopped moving (the arrows scroll smoothly).
async function stripStopped(page, selector) {
  await page.waitForFunction(
    (sel) =>
      new Promise((done) => {
        const el = document.querySelector(sel)
        const a = el.scrollLeft
        requestAnimationFrame(() => requestAnimationFrame(() => done(el.scrollLeft === a)))
      }),
    selector,
  )
}

// Clicks a tab the way a mouse user can: only where it shows whole and
// nothing covers it, using the strip's own arrows to bring it there. False
// when the tab cannot be reached so.
async function clickTabByMouse(page, value) {
  const strip = '[data-testid=app-tabs] [role=tablist]'
  const selected = async () => (await page.getAttribute(`${strip} [data-value="${value}"]`, 'aria-selected')) === 'true'
  for (let i = 0; i < 20; i++) {
    // Selecting a tab scrolls it into view smoothly: measure only once the
    // strip has stopped, or the click lands where the tab was.
    await stripStopped(page, strip)
    const at = await page.evaluate(
      ([sel, v]) => {
        const s = document.querySelector(sel)
        const tab = s.querySelector(`[data-value="${v}"]`)
        const box = s.getBoundingClientRect()
        const r = tab.getBoundingClientRect()
        const centre = (b) => ({ x: b.left + b.width / 2, y: b.top + b.height / 2 })
        const hits = (el) => {
          const c = centre(el.getBoundingClientRect())
          const hit = document.elementFromPoint(c.x, c.y)
          return hit && el.contains(hit) ? c : null
        }
        const arrow = (id) => {
          const a = s.parentElement.querySelector(`[data-testid=${id}]`)
          return a ? hits(a) : null
        }
        const whole = r.left >= box.left - 0.5 && r.right <= box.right + 0.5
        return { tab: whole ? hits(tab) : null, before: r.left < box.left, back: arrow('tabs-scroll-back'), on: arrow('tabs-scroll-on') }
      },
      [strip, value],
    )
    if (at.tab) {
      await page.mouse.click(at.tab.x, at.tab.y)
      const until = Date.now() + 3000
      while (Date.now() < until) {
        if (await selected()) return true
        await new Promise((r) => setTimeout(r, 50))
      }
      continue // the strip moved under the pointer after all: measure again
    }
    const arrow = at.before ? at.back : at.on
    if (!arrow) return false
    await page.mouse.click(arrow.x, arrow.y)
    await stripStopped(page, strip)
  }
  return false
}

describe('engine down', () => {
  // First in the suite: the browser's cache holds no page but the first, so
  // the next page's module has to come from the engine.
  test('a page opened while the engine is stopped shows the engine-down view; Retry recovers once it is back', async () => {
    const page = await open('/')
    const dark = await open('/', { theme: 'dark' })
    for (const p of [page, dark]) await p.waitForSelector('[data-testid=page-title]')
    const { port, data } = suite.engine
    await suite.engine.halt()
    for (const [p, theme] of [[page, 'light'], [dark, 'dark']]) {
      // The view may be up already (the page's own reads found the engine
      // gone) and then holds the page under it inert; the address still
      // moves.
      await p.evaluate(() => (location.hash = '#/udid'))
      await p.waitForSelector('[data-testid=engine-down]')
      // The page under the view stays mounted, with what it held.
      assert.equal(await p.locator('main [data-testid=page-title], [data-testid=page-title]').count() > 0, true)
      assert.equal(await p.locator('[data-sonner-toast]', { hasText: 'dynamically imported module' }).count(), 0)
      await shotPage(p, `engine-down-${theme}`)
    }
    await dark.close()
    // Still down: Retry leaves the view where it is.
    await page.click('[data-testid=engine-retry]')
    await waitFor(async () => (await page.locator('[data-testid=engine-retry][disabled]').count()) === 0, 'the retry to end')
    assert.equal(await page.locator('[data-testid=engine-down]').count(), 1)
    suite.engine = await startEngine({ port, data })
    await page.click('[data-testid=engine-retry]')
    await page.waitForSelector('[data-testid=engine-down]', { state: 'detached' })
    await waitFor(async () => (await page.innerText('[data-testid=page-title]')).includes('UDID'), 'the page that was asked for')
    assert.match(page.url(), /#\/udid$/)
    await page.waitForSelector('[data-testid=udid-page]')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('app tabs', () => {
  for (const locale of ['zh-CN', 'en']) {
    for (const width of [1024, 1280]) {
      test(`every tab is reachable by mouse at ${width} px in ${locale}, and the versions card has a title`, async () => {
        const page = await open(`/apps/${APP}`, { locale, width })
        await page.waitForSelector('[data-testid=versions-card]')
        const title = (await page.locator('[data-testid=versions-card] h2').first().innerText()).trim()
        assert.equal(title, locale === 'en' ? 'Versions' : '版本')
        const values = await page.locator('[data-testid=app-tabs] [role=tab]').evaluateAll((ts) => ts.map((t) => t.dataset.value))
        assert.equal(values.length, 11)
        if (width === 1024) await shotPage(page, `app-tabs-${locale}-1024-light`)
        for (const v of [...values.slice(1), values[0]]) {
          assert.ok(await clickTabByMouse(page, v), `tab ${v} reachable`)
          await waitFor(async () => (await page.getAttribute(`[data-testid=app-tabs] [data-value=${v}]`, 'aria-selected')) === 'true', `tab ${v} selected`)
        }
        // Coming back from the far end, the strip shows its arrow back.
        assert.deepEqual(page.errors, [])
        await page.close()
      })
    }
  }
})

// Whether a truncating cell shows its whole text, and what its hover says.
const cellText = (loc) => loc.evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth + 1, title: el.getAttribute('title'), text: el.textContent.trim() }))

describe('identifying columns', () => {
  test('purchase product ids read whole, with the full value on hover, and the price heading names no currency', async () => {
    const ids = []
    for (let i = 1; i <= 3; i++) {
      const id = `com.example.scaletest.iap.000${i}`
      ids.push(id)
      const r = await suite.engine.api('POST', `/api/account/apps/${APP}/iaps`, { product_id: id, reference_name: `Scale ${i}`, type: 'CONSUMABLE', price_point: '1.99' })
      assert.equal(r.status < 300, true, JSON.stringify(r.body))
    }
    for (const width of [1280, 1024]) {
      const page = await open(`/apps/${APP}`, { width })
      await page.click('[data-testid=app-tabs] [data-value=iap]')
      const row = page.locator('[data-testid=iap-row]', { hasText: ids[0] })
      await row.waitFor()
      const cell = row.locator('td').nth(1).locator('span').first()
      const seen = await cellText(cell)
      assert.equal(seen.text, ids[0])
      assert.equal(seen.title, ids[0])
      assert.equal(seen.cut, false, `product id cut at ${width} px`)
      const heads = await page.locator('[data-testid=iap-panel] thead th').allInnerTexts()
      assert.ok(!heads.some((h) => h.includes('USD')), heads.join(' | '))
      if (width === 1280) await shotPage(page, 'iap-ids-light')
      await page.close()
    }
  })

  test('asset names read whole at 1024 px, with the full value on hover', async () => {
    const name = 'HeaderArtwork-iPhone-6.7-en.png'
    const records = [1, 2].map((i) => ({
      id: `asset_${i}`, app_id: APP, name: i === 1 ? name : `SearchArtwork-${i}.png`, kind: 'SCREENSHOT', asset_type: 'screenshot', group: 'IPHONE_6_7',
      locale: 'en-US', size: 183422, width: 1290, height: 2796, dimensions: '1290x2796', mime_type: 'image/png', sha256: 'ab'.repeat(32), reuse_count: 0,
      placements: [{ target: 'version', locale: 'en-US', slot_type: 'APP_IPHONE_67' }],
    }))
    const page = await openPage(suite.browser.context)
    await page.route(`**/api/account/apps/${APP}/assets/library`, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: records }) }))
    await page.setViewportSize({ width: 1024, height: 800 })
    await suite.reload(page, '/login')
    await page.evaluate(() => localStorage.setItem('bc-locale', 'zh-CN'))
    await suite.reload(page, `/apps/${APP}`)
    await page.click('[data-testid=app-tabs] [data-value=assets]')
    const cell = page.locator('[data-testid=asset-row]').first().locator('[data-testid=asset-name]')
    await cell.waitFor()
    const seen = await cellText(cell)
    assert.equal(seen.text, name)
    assert.equal(seen.title, name)
    assert.equal(seen.cut, false, 'asset name cut at 1024 px')
    // The checkbox column has a heading for those who hear the table.
    const head = page.locator('[data-testid=assets-panel] thead th').first()
    assert.equal((await head.textContent()).trim(), '选择')
    assert.equal(await head.locator('.sr-only').count(), 1, 'read out, not drawn')
    await shotPage(page, 'assets-names-1024-light')
    await page.close()
  })
})

describe('file and UDID dialogs', () => {
  let fx
  const fixtures = () => {
    if (fx) return fx
    const base = join(suite.scratch, 'reach-fixtures')
    mkdirSync(base, { recursive: true })
    fx = makeFixtures(base, { profileDays: -360 })
    // A certificate whose name holds characters no file name may: the
    // export's file is saved under another name than the engine suggests.
    const run = (args) => execFileSync('openssl', args, { cwd: base, stdio: ['ignore', 'pipe', 'pipe'] })
    run(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'odd.key', '-out', 'odd.pem', '-days', '30', '-subj', '/CN=QA "Night" <Build>?*|/O=Example Team'])
    run(['pkcs12', '-export', '-inkey', 'odd.key', '-in', 'odd.pem', '-out', 'odd.p12', '-passout', `pass:${P12_PASSWORD}`])
    fx.oddP12 = join(base, 'odd.p12')
    return fx
  }

  async function inspect(path, name, theme = 'light') {
    const rec = await storeFile(suite.engine, path, name)
    const page = await open('/files', { theme })
    await page.locator(`[data-testid=file-row]:has([data-id="${rec.id}"]) [data-testid=file-inspect]`).click()
    return page
  }

  test('unlocking a P12 starts in its password field, a wrong password toast goes once it opens, and the export names the file saved', async () => {
    const page = await inspect(fixtures().oddP12, 'odd.p12')
    await page.waitForSelector('[data-testid=inspect-locked]')
    await waitFor(() => page.evaluate(() => !!document.activeElement?.closest('[data-testid=inspect-password]')), 'the password field focused')
    await page.keyboard.type('wrong')
    await page.keyboard.press('Enter')
    const refused = page.locator('[data-sonner-toast][data-type=error]')
    await refused.last().waitFor()
    await page.fill('[data-testid=inspect-password] input', P12_PASSWORD)
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-testid=inspect-filing]')
    await waitFor(async () => (await refused.count()) === 0, 'the refusal toast gone')

    const download = page.waitForEvent('download')
    await page.click('[data-testid=inspect-export-pub]')
    const saved = (await download).suggestedFilename()
    const said = await toastWith(page, '.pem')
    assert.ok(said.includes(saved), `toast "${said}" names ${saved}`)
    assert.match(saved, /\.public\.pem$/)
    assert.doesNotMatch(saved, /["<>?*|]/)
    await page.close()
  })

  test('a profile past its expiry says expired rather than counting negative days', async () => {
    const page = await inspect(fixtures().profile, 'Expired.mobileprovision')
    await page.waitForSelector('[data-testid=inspect-summary]')
    const summary = await page.innerText('[data-testid=inspect-summary]')
    assert.match(summary, /剩余天数\s*已过期/)
    assert.doesNotMatch(summary, /-\d+\s*天/)
    await page.close()
    // The profile's dialog with its device list open, in both themes.
    const found = []
    for (const theme of ['light', 'dark']) {
      const p = await inspect(fixtures().profile, 'Expired.mobileprovision', theme)
      await p.waitForSelector('[data-testid=inspect-profile]')
      await p.click('[data-testid=inspect-udids-toggle]')
      await p.waitForSelector('[data-testid=inspect-udid]')
      found.push(...(await axeCheck(p, `profile inspection (${theme})`)))
      await shotPage(p, `inspect-profile-expired-${theme}`)
      await p.close()
    }
    assert.deepEqual(found, [])
  })

  test('the UDID link dialog starts on Copy, not Close', async () => {
    await suite.engine.api('DELETE', '/api/local/udid-sessions?scope=unfinished')
    const page = await open('/udid')
    await page.click('[data-testid=udid-create]')
    await page.waitForSelector('[data-testid=udid-qr]')
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'udid-link-copy')
    await page.keyboard.press('Escape')
    await page.close()
  })

  test('a search field shows one clear button, the kit\'s', async () => {
    const page = await open('/certs')
    const search = page.locator('input[type=search]').first()
    await search.fill('dev')
    await search.focus()
    // The browser draws its own clear button inside a focused search field
    // that holds text: the field must look as it does with that button
    // forced away (the caret hidden, so it cannot blink between the shots).
    await page.addStyleTag({ content: 'input { caret-color: transparent !important }' })
    const now = await search.screenshot()
    await page.addStyleTag({ content: 'input[type=search]::-webkit-search-cancel-button { display: none !important }' })
    const without = await search.screenshot()
    assert.equal(Buffer.compare(now, without), 0, 'the browser draws a second clear button')
    assert.equal(await page.locator('[data-testid$=-clear]').count() >= 1, true)
    await page.close()
  })
})

// The rules a walk through the console found broken; every page in both
// themes must pass them.
const RULES = ['heading-order', 'color-contrast', 'empty-table-header', 'landmark-unique']

async function axeCheck(page, where) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE })
  // Loads answer and transitions end first, so colours are the settled ones
  // (a button is dimmed while its load runs, and fades back after).
  await loaded(page)
  await settled(page)
  const res = await page.evaluate((rules) => window.axe.run(document, { runOnly: { type: 'rule', values: rules } }), RULES)
  return res.violations.map((v) => `${where}: ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 4).join(', ')}`)
}

describe('accessibility', () => {
  test('no page or panel breaks heading order, contrast, table headers or landmarks, in either theme', async () => {
    const versions = (await suite.data(`/api/account/apps/${APP}`)).versions
    const group = await suite.engine.api('POST', `/api/account/apps/${APP}/beta-groups`, { name: 'Reach Crew', type: 'EXTERNAL' })
    assert.equal(group.status < 300, true, JSON.stringify(group.body))
    const found = []
    for (const theme of ['light', 'dark']) {
      const page = await open('/', { theme })
      const visit = async (route, ready) => {
        await suite.reload(page, route)
        await page.waitForSelector('[data-testid=page-title]')
        if (ready) await ready()
        else await page.waitForLoadState('networkidle')
        found.push(...(await axeCheck(page, `${route} (${theme})`)))
      }
      for (const route of ['/', '/accounts', '/certs', '/profiles', '/devices', '/bundles', '/apps', '/upload', '/push', '/files', '/udid', '/settings', `/versions/${versions[0].id}`]) await visit(route)
      await visit(`/apps/${APP}`)
      const tabs = await page.locator('[data-testid=app-tabs] [role=tab]').evaluateAll((ts) => ts.map((t) => t.dataset.value))
      for (const tab of tabs.slice(1)) {
        await page.locator(`[data-testid=app-tabs] [data-value=${tab}]`).evaluate((el) => el.click())
        await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
        await loaded(page)
        if (tab === 'testflight') {
          // A selected group's row, with its destructive action on the tint.
          const row = page.locator('[data-testid=tf-group-row]').first()
          await row.waitFor()
          await row.click()
          await waitFor(async () => (await row.getAttribute('data-selected')) === 'true', 'the group selected')
        }
        found.push(...(await axeCheck(page, `app ${tab} (${theme})`)))
      }
      // A dialog over a page: the profile dialog.
      await suite.reload(page, '/profiles')
      await page.waitForSelector('[data-testid=profile-row]')
      await page.click('[data-testid=profiles-create]')
      await page.waitForSelector('dialog[open] [data-testid=profile-form-name]')
      found.push(...(await axeCheck(page, `profile dialog (${theme})`)))
      // With the toast of a refused create over it (the toasts move into
      // the dialog), then with the question before its typed name is left.
      await page.route('**/api/account/profiles', (r) =>
        r.request().method() === 'POST' ? r.fulfill({ status: 502, contentType: 'application/json', body: '{"message":"upstream refused"}' }) : r.fallback(),
      )
      await page.fill('[data-testid=profile-form-name] input', 'Reach Ad Hoc')
      await page.click('[data-testid=profile-form-submit]')
      await page.locator('dialog[open] [data-sonner-toast]').first().waitFor()
      found.push(...(await axeCheck(page, `profile dialog with a toast (${theme})`)))
      await page.evaluate(() => (location.hash = '#/certs'))
      await page.locator('[data-testid=confirm-dialog][open]').waitFor()
      found.push(...(await axeCheck(page, `profile dialog asking before it is left (${theme})`)))
      await shotPage(page, `reach-profile-dialog-leave-${theme}`)
      await page.close()
    }
    assert.deepEqual(found, [])
  })
})

describe('compressed console', () => {
  test('the engine sends the console\'s scripts gzipped to a client that asks, and they decode to the same bytes', async () => {
    const index = await (await fetch(suite.engine.url + '/')).text()
    const scripts = [...index.matchAll(/"\/(assets\/[^"]+\.js)"/g)].map((m) => m[1])
    assert.ok(scripts.length > 0)
    let plainBytes = 0
    let wireBytes = 0
    for (const s of scripts) {
      const url = `${suite.engine.url}/${s}`
      const plain = execFileSync('curl', ['-sS', '--noproxy', '*', '-H', 'Accept-Encoding: gzip;q=0', url])
      const heads = execFileSync('curl', ['-sS', '--noproxy', '*', '--compressed', '-D', '-', '-o', '/dev/null', url]).toString().toLowerCase()
      const decoded = execFileSync('curl', ['-sS', '--noproxy', '*', '--compressed', url])
      assert.match(heads, /content-encoding: gzip/, s)
      assert.match(heads, /vary: .*accept-encoding/, s)
      assert.ok(Buffer.compare(plain, decoded) === 0, `${s} decodes to the file`)
      plainBytes += plain.length
      wireBytes += Number(/content-length: (\d+)/.exec(heads)[1])
    }
    assert.ok(wireBytes < plainBytes / 2, `${wireBytes} bytes on the wire for ${plainBytes}`)
  })
})

describe('screenshots', () => {
  test('the app page at 1024 px with its tab strip, and the purchase and asset panels, in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      const page = await open(`/apps/${APP}`, { theme, width: 1024 })
      await page.waitForSelector('[data-testid=versions-card]')
      await shotPage(page, `app-detail-1024-${theme}`)
      await page.locator('[data-testid=app-tabs] [data-value=iap]').evaluate((el) => el.click())
      await page.waitForSelector('[data-testid=iap-row]')
      await shotPage(page, `app-iap-1024-${theme}`)
      await page.locator('[data-testid=app-tabs] [data-value=testflight]').evaluate((el) => el.click())
      await page.waitForSelector('[data-testid=app-panel-testflight] > *')
      await loaded(page)
      await shotPage(page, `app-testflight-1024-${theme}`)
      await page.close()
    }
  })
})
