// What a new user meets on the built pages, in a real browser against a
// demo engine: list tables that fit the page at 1024 px in both languages,
// errors readable over dialogs and shown beside the field at fault, the
// keyboard (first field focused, searchable selects, the skip link), no
// request errors on a fresh visit, the engine being down, and the states
// that used to mislead. One engine and one browser for the whole suite.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { ABSENT_ROUTES, SHOTS, openPage, settled, startBrowser, startEngine, waitFor } from './harness.mjs'

let engine
let browser
let loads = 0

before(async () => {
  engine = await startEngine()
  browser = await startBrowser({ width: 1024, height: 680 })
  mkdirSync(SHOTS, { recursive: true })
  const r = await engine.api('POST', '/api/login', { mode: 'app', apple_id: 'newcomer@example.com', display_name: 'New Comer' })
  assert.equal(r.status, 200, JSON.stringify(r.body))
})

after(async () => {
  await browser?.close()
  await engine?.stop()
})

const json = (data) => ({ status: 200, contentType: 'application/json', body: JSON.stringify({ data }) })
const load = (page, route) => page.goto(`${engine.url}/?load=${++loads}#${route}`)

// A new page in the language and theme asked for, at the size asked for.
async function open(route, { lang = 'zh-CN', theme = 'light', size = { width: 1024, height: 680 }, init } = {}) {
  const page = await openPage(browser.context)
  page.consoleErrors = []
  page.on('console', (m) => m.type() === 'error' && page.consoleErrors.push(m.text()))
  await page.setViewportSize(size)
  if (init) await init(page)
  await load(page, '/login')
  await page.evaluate(([l, t]) => {
    localStorage.clear()
    localStorage.setItem('bc-locale', l)
    localStorage.setItem('color-scheme', t)
  }, [lang, theme])
  await load(page, route)
  return page
}

const shot = async (page, name) => {
  await settled(page) // the page fade and the toasts' entrance
  await page.screenshot({ path: join(SHOTS, `ux-${name}.png`) })
}

// Long values as real teams have them: 32-digit serials, long names and
// identifiers, UUIDs, 40-digit UDIDs; 2,000 certificates and devices.
const day = 86400000
const hex = (i, n) => ((i + 1) * 2654435761 >>> 0).toString(16).toUpperCase().padStart(8, '0').repeat(8).slice(0, n)
const LONG = {
  certs: Array.from({ length: 2000 }, (_, i) => ({
    id: `cert_${i}`, name: `ios_distribution_${i}`, display_name: `Apple Distribution: Example Studio International Holdings Limited (${hex(i, 10)})`,
    serial_no: hex(i, 32), type: i % 3 ? 'IOS_DISTRIBUTION' : 'IOS_PUSH_PRODUCTION', platform: i % 4 ? 'IOS' : 'MAC_OS', status: 'ISSUED',
    bundle_id: i % 3 ? '' : `com.example.studio.international.application.extension${i}`,
    expires_at: new Date(Date.now() + ((i % 400) - 20) * day).toISOString(), created_at: '2026-01-02T03:04:05Z',
    has_p12: i % 2 === 0, cloud_backed_up: i % 5 === 0,
  })),
  profiles: Array.from({ length: 40 }, (_, i) => ({
    id: `profile_${i}`, name: `Example Studio International Application Ad Hoc Distribution ${i}`,
    uuid: `${hex(i, 8)}-${hex(i + 1, 4)}-${hex(i + 2, 4)}-${hex(i + 3, 4)}-${hex(i + 4, 12)}`.toLowerCase(),
    bundle_id: `com.example.studio.international.application.extension${i}`, type: i % 2 ? 'IOS_APP_ADHOC' : 'IOS_APP_DEVELOPMENT',
    device_ids: ['a', 'b'], expires_at: new Date(Date.now() + (i * 20 - 30) * day).toISOString(), status: 'ACTIVE',
  })),
  devices: Array.from({ length: 2000 }, (_, i) => ({
    id: `device_${i}`, name: `Example Studio QA iPhone 15 Pro Max number ${i}`, udid: hex(i, 40), platform: i % 9 ? 'IOS' : 'MAC_OS',
    enabled: i % 6 !== 0, model: 'iPhone 15 Pro Max (A3106, Natural Titanium)', created_at: '2026-01-02T03:04:05Z',
  })),
  bundles: Array.from({ length: 30 }, (_, i) => ({
    id: `bundle_${i}`, identifier: `com.example.studio.international.application.extension.widget${i}`,
    name: `Example Studio International Application Widget Extension ${i}`,
    capabilities: ['PUSH_NOTIFICATIONS', 'ICLOUD', 'APP_GROUPS', 'ASSOCIATED_DOMAINS', 'SIGN_IN_WITH_APPLE', 'HEALTHKIT'].slice(0, i % 7),
    created_at: '2026-01-02T03:04:05Z',
  })),
}

// Stored files with the long names build jobs give them.
LONG.files = Array.from({ length: 2000 }, (_, i) => {
  const kind = ['ipa', 'mobileprovision', 'p12', 'pkg', 'plist', 'cer'][i % 6]
  return { id: `file_${hex(i, 8).toLowerCase()}`, name: `ExampleStudio-Enterprise-Distribution-2026.12.${i}-build${1000 + i}.${kind}`, kind, size: 1048576 * (i % 900) + i, created_at: '2026-01-02T03:04:05Z' }
})

async function serveLong(page) {
  await page.route(/\/api\/account\/(certs|profiles|devices|bundles)(\?|$)/, (r) => {
    if (r.request().method() !== 'GET') return r.continue()
    return r.fulfill(json(LONG[new URL(r.request().url()).pathname.split('/').pop()]))
  })
  await page.route(/\/api\/files$/, (r) => (r.request().method() === 'GET' ? r.fulfill(json(LONG.files)) : r.continue()))
}

// Every list table of the page: whether it is wider than its box, whether
// any row's action lies outside the table's visible box, and the height of
// each date cell against one line.
const measureTables = (page) =>
  page.evaluate(() => {
    const out = []
    for (const wrap of document.querySelectorAll('.bc-table-wrap')) {
      const box = wrap.getBoundingClientRect()
      const hidden = []
      for (const b of wrap.querySelectorAll('tbody tr[data-row] td:last-child button')) {
        const r = b.getBoundingClientRect()
        if (r.width && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) hidden.push(b.textContent.trim() || b.getAttribute('aria-label'))
      }
      const wrapped = []
      for (const td of wrap.querySelectorAll('tbody td.bc-nowrap')) {
        const first = td.firstElementChild || td
        const lh = parseFloat(getComputedStyle(first).lineHeight) || 18
        if (first.getBoundingClientRect().height > lh * 1.5) wrapped.push(first.textContent.trim())
      }
      out.push({ scrollWidth: wrap.scrollWidth, clientWidth: wrap.clientWidth, hidden: hidden.slice(0, 3), wrapped: wrapped.slice(0, 3), page: document.documentElement.scrollWidth - document.documentElement.clientWidth })
    }
    return out
  })

describe('list tables', () => {
  const pages = [
    ['/certs', 'cert-row'],
    ['/profiles', 'profile-row'],
    ['/devices', 'device-row'],
    ['/bundles', 'bundle-row'],
    ['/files', 'file-row'],
  ]
  for (const lang of ['zh-CN', 'en']) {
    for (const width of [1024, 1280]) {
      test(`no table overflows, hides an action or wraps a date at ${width} px in ${lang}`, async () => {
        const page = await open('/certs', { lang, size: { width, height: width === 1024 ? 680 : 860 }, init: serveLong })
        for (const [route, row] of pages) {
          await load(page, route)
          await page.waitForSelector(`[data-testid=${row}]`)
          await settled(page)
          const tables = await measureTables(page)
          assert.ok(tables.length >= 1, route)
          for (const m of tables) {
            assert.ok(m.scrollWidth <= m.clientWidth + 1, `${route} ${lang} ${width}: table ${m.scrollWidth} px in a ${m.clientWidth} px box`)
            assert.deepEqual(m.hidden, [], `${route} ${lang} ${width}: actions out of view`)
            assert.deepEqual(m.wrapped, [], `${route} ${lang} ${width}: dates on two lines`)
            assert.ok(m.page <= 0, `${route} ${lang} ${width}: the page scrolls sideways by ${m.page} px`)
          }
          if (width === 1024) await shot(page, `table-${route.slice(1)}-${lang}-${width}`)
        }
        // The teams dialog: its actions stay inside it.
        await load(page, '/accounts')
        await page.click('[data-testid=teams-detail]')
        await page.waitForSelector('[data-testid=teams-dialog-row]')
        for (const m of await measureTables(page)) {
          assert.ok(m.scrollWidth <= m.clientWidth + 1, `teams ${lang} ${width}: table ${m.scrollWidth} px in a ${m.clientWidth} px box`)
          assert.deepEqual(m.hidden, [], `teams ${lang} ${width}: actions out of view`)
        }
        if (width === 1024) await shot(page, `teams-dialog-${lang}-${width}`)
        assert.deepEqual(page.errors, [])
        await page.close()
      })
    }
  }

  test('long text truncates with the whole value on hover; secondary actions sit in the row menu', async () => {
    const page = await open('/certs', { lang: 'en', init: serveLong })
    const row = page.locator('[data-testid=cert-row]').first()
    await row.waitFor()
    const serial = row.locator('span.mono').first()
    assert.equal(await serial.getAttribute('title'), LONG.certs[0].serial_no)
    assert.ok(await serial.evaluate((e) => e.scrollWidth > e.clientWidth || e.textContent.length === 32))
    await row.locator('[data-testid=cert-menu]').click()
    const items = await page.getByRole('menuitem').allInnerTexts()
    assert.deepEqual(items.map((s) => s.trim()), ['Details', 'Download CER', 'Revoke'])
    await shot(page, 'row-menu-en')
    await page.keyboard.press('Escape')
    await page.close()
  })

  test('the head stays in view while the rows scroll; about twenty rows show at 1280×860', async () => {
    const page = await open('/certs', { lang: 'en', size: { width: 1280, height: 860 }, init: serveLong })
    await page.waitForSelector('[data-testid=cert-row]')
    const wrap = page.locator('.bc-table-wrap')
    await wrap.evaluate((e) => (e.scrollTop = 3000))
    await settled(page) // the scroll's frame and the rows it brings
    const { head, box } = await wrap.evaluate((e) => ({ head: e.querySelector('thead th').getBoundingClientRect().top, box: e.getBoundingClientRect().top }))
    assert.ok(Math.abs(head - box) <= 1.5, `head at ${head}, region at ${box}`)
    // Rows the region shows once the page is scrolled to it.
    const shown = await wrap.evaluate((e) => {
      const head = e.querySelector('thead').getBoundingClientRect().height
      const row = e.querySelector('tbody tr[data-row]').getBoundingClientRect().height
      return Math.floor((Math.min(e.clientHeight, innerHeight) - head) / row)
    })
    assert.ok(shown >= 17, `${shown} rows in view`)
    await shot(page, 'table-sticky-head-en-1280')
    await wrap.evaluate((e) => (e.scrollTop = e.scrollHeight))
    await page.waitForSelector('[data-testid=cert-row][data-id=cert_1999]')
    assert.ok((await page.locator('[data-testid=cert-row]').count()) < 120, 'the rows are windowed')
    await page.close()
  })
})

describe('errors and dialogs', () => {
  test('an invalid UDID shows under its field inside the dialog, and the toast reads and clicks above the dialog', async () => {
    const page = await open('/devices', { lang: 'en' })
    await page.click('[data-testid=devices-add]')
    await page.waitForSelector('[data-testid=device-form]')
    // The dialog opens on its first field, not on Close.
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-testid]')?.dataset.testid), 'device-form-name')
    await page.keyboard.type('Broken phone')
    await page.fill('[data-testid=device-form-udid] input', 'not-a-udid')
    await page.keyboard.press('Enter')
    const error = page.locator('[data-testid=device-form] [data-testid=field-error]')
    await error.waitFor()
    assert.match(await error.innerText(), /UDID/i)
    // Beside the field at fault: the UDID field holds it.
    assert.equal(await error.evaluate((e) => !!e.parentElement.querySelector('[data-testid=device-form-udid]')), true)
    const toast = page.locator('[data-sonner-toast]').first()
    await toast.waitFor()
    // Once it has slid in, the point at its middle is the toast's own.
    await waitFor(() => toast.evaluate((t) => {
      const r = t.getBoundingClientRect()
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
      return r.top >= 0 && t.contains(at)
    }), 'the toast above the dialog')
    await shot(page, 'toast-over-dialog-en')
    // Its Details action is clickable: the details show above the dialog,
    // and closing them leaves the dialog open with what was typed.
    await toast.locator('button', { hasText: 'Details' }).click()
    const details = page.locator('[data-testid=error-details]')
    await details.waitFor()
    assert.match(await details.innerText(), /invalid UDID/)
    await page.keyboard.press('Escape')
    await details.waitFor({ state: 'hidden' })
    assert.ok(await page.locator('[data-testid=device-form]').isVisible())
    assert.equal(await page.inputValue('[data-testid=device-form-udid] input'), 'not-a-udid')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('an invalid bundle identifier shows under the identifier field', async () => {
    const page = await open('/bundles', { lang: 'zh-CN' })
    await page.click('[data-testid=bundles-create]')
    await page.keyboard.type('no dots here')
    await page.keyboard.press('Enter')
    const error = page.locator('[data-testid=bundle-form] [data-testid=field-error]')
    await error.waitFor()
    assert.equal(await error.evaluate((e) => !!e.parentElement.querySelector('[data-testid=bundle-form-identifier]')), true)
    await shot(page, 'bundle-error-zh')
    await page.close()
  })

  test('"123 456" pasted sends 123456; Enter confirms; a wrong code shows in the dialog', async () => {
    const submitted = []
    const page = await open('/login', {
      lang: 'en',
      init: async (p) => {
        await p.route('**/api/login', (r) => r.fulfill(json({ requires_2fa: true, session_id: 'sess-1' })))
        await p.route('**/api/2fa/submit', (r) => {
          submitted.push(JSON.parse(r.request().postData()))
          return r.fulfill({ status: 400, contentType: 'application/json', body: '{"message":"Incorrect verification code"}' })
        })
      },
    })
    await page.waitForSelector('[data-testid=login-page]')
    await page.fill('[data-testid=login-password] input', 'pw')
    await page.click('[data-testid=login-submit]')
    await page.waitForSelector('[data-testid=twofa-code]')
    await waitFor(() => page.evaluate(() => !!document.activeElement?.closest('[data-testid=twofa-code]')), 'the focus in the code field')
    await page.keyboard.insertText('123 456')
    assert.equal(await page.inputValue('[data-testid=twofa-code] input'), '123456')
    await page.keyboard.press('Enter')
    await waitFor(() => submitted.length === 1, 'the code sent')
    assert.equal(submitted[0].code, '123456')
    const error = page.locator('[data-testid=field-error]')
    await error.waitFor()
    assert.equal(await error.innerText(), 'Incorrect verification code')
    assert.ok(await page.locator('[data-testid=twofa-code]').isVisible(), 'the dialog stays open')
    await page.locator('[data-sonner-toast]').first().waitFor()
    await shot(page, 'twofa-error-en')
    await page.close()
  })
})

describe('keyboard', () => {
  test('a searchable select takes the focus and typing filters it', async () => {
    const page = await open('/certs', { lang: 'en' })
    await page.waitForSelector('[data-testid=cert-row]')
    await page.click('[data-testid=certs-type-filter]')
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label') === 'Search…'), 'the search field focused')
    const before = await page.getByRole('option').count()
    await page.keyboard.type('push')
    await waitFor(async () => (await page.getByRole('option').count()) < before, 'the filter')
    for (const o of await page.getByRole('option').allInnerTexts()) assert.match(o, /push/i)
    await shot(page, 'select-filter-en')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await waitFor(async () => !(await page.getByRole('listbox').count()), 'the panel to close')
    await page.close()
  })

  test('the skip link is the first stop and leads to the page in a few Tab presses', async () => {
    const page = await open('/certs', { lang: 'en' })
    await page.waitForSelector('[data-testid=cert-row]')
    await page.keyboard.press('Tab')
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'skip-link')
    assert.ok(await page.locator('[data-testid=skip-link]').isVisible())
    await shot(page, 'skip-link-en')
    await page.keyboard.press('Enter')
    let presses = 0
    while (presses < 10 && (await page.evaluate(() => document.activeElement?.dataset.testid)) !== 'certs-create') {
      await page.keyboard.press('Tab')
      presses++
    }
    assert.ok(presses <= 3, `${presses} Tab presses to the main button`)
    await page.close()
  })

  test('a text field shows one focus ring, on its frame', async () => {
    const page = await open('/bundles', { lang: 'en' })
    await page.waitForSelector('[data-testid=bundle-row]')
    await page.focus('[data-testid=bundles-search] input')
    await page.keyboard.press('a')
    const { input, frame } = await page.evaluate(() => {
      const i = document.activeElement
      return { input: getComputedStyle(i).outlineStyle, frame: getComputedStyle(i.parentElement).boxShadow }
    })
    assert.equal(input, 'none')
    assert.notEqual(frame, 'none')
    await page.close()
  })
})

describe('requests', () => {
  test('the routes the console leaves alone are the ones the engine lacks', async () => {
    for (const r of ABSENT_ROUTES) {
      const [method, path] = r.split(' ')
      assert.equal(await engine.has(method, path), false, `${r} is served now: take it off the list`)
    }
  })

  test('a fresh visit to every built page makes no failed request, logs no error and shows no error toast', async () => {
    for (const route of ['/', '/accounts', '/settings', '/certs', '/profiles', '/devices', '/bundles']) {
      const page = await open(route, { lang: 'en' })
      const failed = []
      page.on('response', (r) => r.status() >= 400 && failed.push(`${r.status()} ${r.url()}`))
      await load(page, route)
      await page.waitForSelector('main .page')
      await page.waitForLoadState('networkidle')
      assert.deepEqual(failed, [], route)
      assert.deepEqual(page.consoleErrors, [], route)
      assert.equal(await page.locator('[data-sonner-toast][data-type=error]').count(), 0, route)
      assert.deepEqual(page.errors, [], route)
      await page.close()
    }
  })

  test('with the engine unreachable the console says so and retries, instead of signing out', async () => {
    let down = true
    const page = await open('/certs', {
      lang: 'en',
      init: (p) => p.route('**/api/**', (r) => (down ? r.abort('connectionrefused') : r.continue())),
    })
    await page.waitForSelector('[data-testid=engine-down]')
    assert.ok(!page.url().includes('#/login'), page.url())
    assert.match(await page.locator('dialog[open]', { has: page.locator('[data-testid=engine-down]') }).innerText(), /Cannot reach the engine/)
    await shot(page, 'engine-down-en')
    down = false
    await page.click('[data-testid=engine-retry]')
    await page.waitForSelector('[data-testid=certs-page]')
    assert.ok(page.url().endsWith('#/certs'))
    await page.close()
  })
})

describe('states', () => {
  test('a filter that matches nothing says so, not that there are no devices; platforms read as the filter names them', async () => {
    const page = await open('/devices', { lang: 'en' })
    await page.waitForSelector('[data-testid=device-row]')
    assert.doesNotMatch(await page.locator('[data-testid=device-row]').first().innerText(), /\bIOS\b/)
    await page.fill('[data-testid=devices-search] input', 'no-such-device-anywhere')
    await page.waitForSelector('[data-testid=table-no-match]')
    assert.doesNotMatch(await page.locator('[data-testid=devices-page]').innerText(), /No test devices yet/)
    await shot(page, 'no-match-en')
    await page.close()
  })

  test('counters read a dash until the list is in, and a loading button shows its spinner alone', async () => {
    let release
    const held = new Promise((r) => (release = r))
    const page = await open('/devices', {
      lang: 'en',
      init: (p) => p.route('**/api/account/devices', async (r) => {
        await held
        return r.continue()
      }),
    })
    await page.waitForSelector('[data-testid=devices-count-all]')
    assert.equal(await page.locator('[data-testid=devices-count-all]').innerText(), '—')
    const refresh = page.locator('[data-testid=devices-refresh]')
    assert.equal(await refresh.locator('svg').count(), 1, 'one icon while loading')
    release()
    await waitFor(async () => (await page.locator('[data-testid=devices-count-all]').innerText()) !== '—', 'the count')
    await page.close()
  })

  test('an import with a failed row is a warning that names the row', async () => {
    const page = await open('/devices', { lang: 'en' })
    await page.waitForSelector('[data-testid=device-row]')
    await page.click('[data-testid=devices-import]')
    await page.fill('textarea[data-testid=device-import-text]', 'Good phone,00008120-001A2B3C4D5E6F99\nBad phone,zzzz')
    await page.click('[data-testid=device-import-submit]')
    const toast = page.locator('[data-sonner-toast]', { hasText: 'Imported 1 devices, 1 failed' })
    await toast.waitFor()
    assert.equal(await toast.getAttribute('data-type'), 'warning')
    await shot(page, 'import-warning-en')
    // The failed rows are one click away.
    await toast.locator('button', { hasText: 'Details' }).click()
    const rows = await page.locator('[data-testid=error-details]').innerText()
    assert.match(rows, /ZZZZ|zzzz/)
    // Each row's refusal in the console's words.
    assert.match(rows, /A UDID is 24 or 40 hexadecimal characters/)
    assert.doesNotMatch(rows, /invalid UDID/)
    await page.close()
  })

  test('the revoke confirmation names the certificate', async () => {
    const page = await open('/certs', { lang: 'en' })
    const row = page.locator('[data-testid=cert-row]').first()
    await row.waitFor()
    const name = await row.locator('button').first().innerText()
    await row.locator('[data-testid=cert-menu]').click()
    await page.locator('[data-testid=cert-menu-revoke]').click()
    const dialog = page.locator('[data-testid=confirm-dialog]')
    await dialog.waitFor()
    assert.ok((await dialog.innerText()).includes(name), `"${name}" is not named`)
    await shot(page, 'revoke-confirm-en')
    await dialog.locator('button', { hasText: 'Cancel' }).click()
    await page.close()
  })

  test('the profile dialog renders a window of 2,003 devices, and scrolling reaches the last', async () => {
    const many = [...LONG.devices, ...LONG.devices.slice(0, 3).map((d, i) => ({ ...d, id: `extra_${i}`, udid: `EXTRA${i}`.padEnd(40, '0') }))]
    const page = await open('/profiles', {
      lang: 'en',
      init: (p) => p.route('**/api/account/devices', (r) => r.fulfill(json(many))),
    })
    await page.waitForSelector('[data-testid=profile-row]')
    await page.click('[data-testid=profiles-create]')
    await page.click('[data-testid=profile-form-type]')
    await page.getByRole('option', { name: 'iOS App Development' }).click()
    await page.waitForSelector('[data-testid=profile-form-device]')
    assert.equal(await page.locator('[data-testid=profile-form-devcount]').innerText(), '0 / 2003')
    assert.ok((await page.locator('[data-testid=profile-form-device]').count()) <= 80)
    await page.locator('[data-testid=profile-form-device-list]').evaluate((e) => (e.scrollTop = e.scrollHeight))
    await page.waitForSelector('[data-testid=profile-form-device][data-udid^=EXTRA2]')
    await page.locator('[data-testid=profile-form-device][data-udid^=EXTRA2] input').check()
    assert.equal(await page.locator('[data-testid=profile-form-devcount]').innerText(), '1 / 2003')
    await shot(page, 'profile-devices-window-en')
    await page.close()
  })
})

describe('accessibility', () => {
  const axePath = join(process.env.VELLUMAR_FRONTEND || join(import.meta.dirname, '../../frontend'), 'node_modules/axe-core/axe.min.js')
  const pages = ['/login', '/', '/accounts', '/settings', '/certs', '/profiles', '/devices', '/bundles', '/upload', '/files', '/push', '/udid']
  for (const theme of ['light', 'dark']) {
    test(`axe finds nothing on any built page in the ${theme} theme`, async () => {
      const found = []
      for (const route of pages) {
        const page = await open(route, { lang: 'en', theme, size: { width: 1280, height: 860 } })
        await page.waitForSelector(route === '/login' ? '[data-testid=login-page]' : 'main .page')
        await page.waitForLoadState('networkidle')
        await settled(page) // the page fade: half-faded text is no colour to judge
        await page.addScriptTag({ path: axePath })
        const violations = await page.evaluate(async () => {
          const r = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } })
          return r.violations.map((v) => `${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(' ') + (n.any[0]?.message ? ` (${n.any[0].message})` : '')).join(' | ')}`)
        })
        for (const v of violations) found.push(`${route} ${theme}: ${v}`)
        await page.close()
      }
      assert.deepEqual(found, [])
    })
  }
})
