// The console in a real browser against a real engine in demo mode: the
// sign-in guard, the shell, language, theme, sidebar, refresh and the way
// bad replies surface.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { SHOTS, openPage, settled, startBrowser, startEngine, waitFor } from './harness.mjs'

let engine
let browser

before(async () => {
  engine = await startEngine()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await engine?.stop()
})

const demoLogin = { mode: 'app', apple_id: 'browser@example.com', display_name: 'Browser Tester' }

// Signs the demo account in through the engine.
async function signIn() {
  const r = await engine.api('POST', '/api/login', demoLogin)
  assert.equal(r.status, 200, JSON.stringify(r.body))
}

// A new document for the given fragment route (a query makes the load a
// real one rather than a fragment change of the page already there).
let loads = 0
const load = (page, route) => page.goto(`${engine.url}/?load=${++loads}#${route}`)

async function fresh(route = '/') {
  const page = await openPage(browser.context)
  await load(page, '/login')
  await page.evaluate(() => localStorage.clear())
  await load(page, route)
  return page
}

async function shellPage(route = '/certs') {
  const page = await fresh(route)
  await page.waitForSelector('[data-testid=sidebar]')
  return page
}

async function toastText(page) {
  const t = page.locator('[data-sonner-toast]').first()
  await t.waitFor()
  return t.innerText()
}

describe('console shell', () => {
  test('a protected page without an account lands on the sign-in page with the way back', async () => {
    const out = await engine.api('POST', '/api/logout', {})
    assert.equal(out.status, 200, JSON.stringify(out.body))
    const page = await fresh('/certs')
    await waitFor(() => page.url().includes('#/login'), 'the sign-in page')
    assert.match(page.url(), /#\/login\?redirect=\/certs$/)
    await page.waitForSelector('[data-testid=login-page]')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the shell renders after a demo sign-in', async () => {
    await signIn()
    const page = await shellPage('/certs')
    assert.equal(await page.locator('[data-testid=page-title]').innerText(), '证书管理')
    assert.equal(await page.locator('[data-testid=mode-badge]').innerText(), 'DEMO')
    assert.match(await page.locator('[data-testid=engine-version]').innerText(), /^v\d+/)
    assert.equal(await page.locator('nav a[aria-current=page]').innerText(), '证书管理')
    assert.equal(await page.locator('[data-testid=avatar]').innerText(), 'BR')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('switching the language changes the title, the lang and every text', async () => {
    await signIn()
    const bundles = []
    const page = await openPage(browser.context)
    page.on('request', (r) => {
      if (/\/assets\/(en|zh-CN)-[^/]+\.js$/.test(r.url())) bundles.push(r.url().match(/assets\/(en|zh-CN)-/)[1])
    })
    await load(page, '/login')
    await page.evaluate(() => localStorage.clear())
    await load(page, '/certs')
    await page.waitForSelector('[data-testid=sidebar]')
    assert.equal(await page.title(), 'Vellumar 韦拉姆 · 控制台')
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN')
    // Only the bundle in use is loaded.
    assert.ok(!bundles.includes('en'), `bundles loaded at start: ${bundles}`)

    await page.click('[data-testid=language-select]')
    await page.getByRole('option', { name: 'English' }).click()
    await waitFor(async () => (await page.title()) === 'Vellumar · Console', 'the English title')
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en')
    assert.equal(await page.locator('[data-testid=page-title]').innerText(), 'Certificates')
    assert.equal(await page.evaluate(() => localStorage.getItem('bc-locale')), 'en')
    assert.ok(bundles.includes('en'))
    // It lasts across a reload.
    await load(page, '/certs')
    await page.waitForSelector('[data-testid=sidebar]')
    assert.equal(await page.locator('[data-testid=page-title]').innerText(), 'Certificates')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the theme follows a change made in another tab and lasts', async () => {
    const a = await fresh('/login')
    const b = await openPage(browser.context)
    await load(b, '/login')
    await a.waitForSelector('[data-testid=login-page]')
    await b.waitForSelector('[data-testid=login-page]')
    const state = (p) =>
      p.evaluate(() => ({
        dark: document.documentElement.classList.contains('dark'),
        meta: document.querySelector('meta[name="color-scheme"]').getAttribute('content'),
        bg: getComputedStyle(document.body).backgroundColor,
      }))
    assert.deepEqual((await state(a)).meta, 'light dark')

    await b.evaluate(() => localStorage.setItem('color-scheme', 'dark'))
    await waitFor(async () => (await state(a)).dark, 'the first tab to turn dark')
    assert.equal((await state(a)).meta, 'dark')
    assert.equal((await state(a)).bg, 'rgb(9, 9, 11)')

    await load(a, '/login')
    await a.waitForSelector('[data-testid=login-page]')
    assert.equal((await state(a)).dark, true)

    // A value that is neither light nor dark is the system's choice.
    await b.evaluate(() => localStorage.setItem('color-scheme', 'sepia'))
    await waitFor(async () => (await state(a)).meta === 'light dark', 'the first tab to follow the system')
    assert.equal((await state(a)).dark, false)
    assert.deepEqual([...a.errors, ...b.errors], [])
    await a.close()
    await b.close()
  })

  test('the sidebar collapses below 1100 px and keeps an explicit choice from 1100 px', async () => {
    await signIn()
    const page = await shellPage('/')
    const collapsed = async () => (await page.getAttribute('[data-testid=sidebar]', 'data-collapsed')) === 'true'
    const at = async (width, want) => {
      await page.setViewportSize({ width, height: 800 })
      await waitFor(async () => (await collapsed()) === want, `collapsed=${want} at ${width} px`)
    }
    await at(1280, false)
    await at(1099, true)
    await at(1100, false)
    await page.click('[data-testid=collapse-toggle]')
    assert.equal(await collapsed(), true)
    assert.equal(await page.evaluate(() => localStorage.getItem('bc-collapsed')), '1')
    await at(1300, true)
    await page.click('[data-testid=collapse-toggle]')
    assert.equal(await collapsed(), false)
    // A narrow window collapses it even after the user expanded it.
    await at(1099, true)
    assert.equal(await page.evaluate(() => localStorage.getItem('bc-collapsed')), '0')
    await page.setViewportSize({ width: 1280, height: 800 })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('refresh clears the engine caches and mounts the page anew', async () => {
    await signIn()
    const page = await shellPage('/versions/v-none')
    const mount = () => page.getAttribute('[data-testid=version-page]', 'data-mount')
    const before = await mount()
    // The unknown version's read has failed in place (with a Retry) before
    // the click, however slow the machine: the refresh then meets the same
    // page every time.
    await page.locator('[data-testid=version-read-failed] [data-testid=panel-read-retry]').waitFor()
    assert.equal(await page.locator('[data-testid=basics-save]').count(), 0, 'no Save of a version never read')
    // Both waits stand before the click, and the three are awaited together
    // so that none is left pending once one fails.
    const [cleared] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/account/cache/clear')),
      page.waitForRequest((r) => r.url().endsWith('/api/identity')),
      page.click('[data-testid=refresh]'),
    ])
    assert.equal(cleared.status(), 200)
    await waitFor(async () => {
      const m = await mount()
      return m && m !== before
    }, 'the page to mount again')
    await page.locator('[data-testid=version-read-failed]').waitFor()
    assert.match(page.url(), /#\/versions\/v-none$/)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('an engine that fails, answers HTML or nothing gives a toast, never a blank page', async () => {
    const page = await fresh('/login')
    await page.waitForSelector('[data-testid=login-page]')
    const cases = [
      [(r) => r.fulfill({ status: 502, contentType: 'text/html', body: '<html><body>Bad Gateway</body></html>' }), '请求失败（502）'],
      // English engine text in the Chinese console gives the console's own
      // sentence; the browser's words for a lost connection too.
      [(r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"INTERNAL","error":"e","message":"engine exploded"}' }), '请求失败（HTTP 500）'],
      [(r) => r.abort('connectionrefused'), '无法连接到引擎'],
    ]
    await page.fill('[data-testid=login-password] input', 'demo-password')
    for (const [answer, want] of cases) {
      await page.unroute('**/api/login')
      await page.route('**/api/login', answer)
      await page.click('[data-testid=login-submit]')
      await waitFor(async () => (await page.locator('[data-sonner-toast]', { hasText: want }).count()) > 0, `a toast with ${want}`)
      assert.ok(await page.locator('[data-testid=login-page]').isVisible())
    }
    // The first load itself getting nothing still shows the sign-in page.
    await page.route('**/api/identity', (r) => r.abort('connectionrefused'))
    await page.route('**/api/health', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<html></html>' }))
    await load(page, '/apps')
    await page.waitForSelector('[data-testid=login-page]')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a page module that fails to load leaves the shell standing and says why; a later visit loads it', async () => {
    await signIn()
    const page = await openPage(browser.context)
    await page.route('**/assets/Certs-*.js', (r) => r.abort('connectionrefused'))
    await load(page, '/certs')
    await page.waitForSelector('[data-testid=sidebar]')
    // The console's sentence; the module's address is in the details.
    assert.match(await toastText(page), /控制台的这一部分未能加载/)
    await page.locator('[data-sonner-toast]').first().locator('button', { hasText: '详情' }).click()
    assert.match(await page.locator('[data-testid=error-details]').innerText(), /Certs-[^/]+\.js/)
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('[data-testid=certs-page]').count(), 0)
    assert.equal(await page.locator('[data-testid=page-title]').innerText(), '证书管理')
    // Once the module can be fetched, going there again shows the page.
    await page.unroute('**/assets/Certs-*.js')
    await page.click('nav a[href="#/devices"]')
    await page.waitForSelector('[data-testid=devices-page]')
    await page.click('nav a[href="#/certs"]')
    await page.waitForSelector('[data-testid=certs-page]')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('screenshots of the shell in light and dark', async () => {
    mkdirSync(SHOTS, { recursive: true })
    const page = await openPage(browser.context)
    await signIn()
    await load(page, '/login')
    await page.evaluate(() => localStorage.clear())
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      await load(page, '/versions/v-none')
      await page.waitForSelector('[data-testid=version-page]').catch(async (e) => {
        throw new Error(`${e.message}\nat ${page.url()}: ${await page.evaluate(() => document.body.innerText.slice(0, 300))}`)
      })
      await page.locator('[data-testid=version-read-failed]').waitFor()
      await settled(page)
      await page.screenshot({ path: join(SHOTS, `shell-${theme}.png`) })
    }
    await page.close()
  })
})

// The frame of the shell in the page's own markup, shown before the modules
// have run. With every module refused, the frame is all the page can show.
describe('the static frame of the shell', () => {
  // The sidebar and the top bar as the user gets them: every element's own
  // text, its labels and state, its box and its colours.
  const shape = () => {
    const bar = document.querySelector('[data-testid=sidebar]')
    const parts = [bar, bar.parentElement.querySelector('header')]
    const out = []
    for (const part of parts) {
      for (const el of [part, ...part.querySelectorAll('*')]) {
        if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue
        const r = el.getBoundingClientRect()
        const css = getComputedStyle(el)
        const text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim()
        const attrs = ['aria-label', 'title', 'aria-pressed', 'aria-current', 'href'].map((a) => el.getAttribute(a) ?? '')
        attrs.push([...el.classList].sort().join(' '))
        out.push([el.tagName.toLowerCase(), Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height), text, ...attrs, css.color, css.backgroundColor].join(' | '))
      }
    }
    return { lang: document.documentElement.lang, title: document.title, out }
  }
  const refuseModules = (page) => page.route(/\/assets\/[^/]+\.js$/, (r) => r.abort())

  async function withStore(page, stored) {
    await load(page, '/login')
    await page.evaluate((s) => {
      localStorage.clear()
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
    }, stored)
  }

  // The frame as it paints with every module refused, then the shell that
  // takes its place in a normal load: the two are the same to the user.
  async function sameAsShell(route, stored) {
    const framePage = await openPage(browser.context)
    await withStore(framePage, stored)
    await refuseModules(framePage)
    await load(framePage, route)
    await framePage.waitForSelector('#boot-frame [data-testid=sidebar]')
    const frame = await framePage.evaluate(shape)
    mkdirSync(SHOTS, { recursive: true })
    await framePage.screenshot({ path: join(SHOTS, `shell-frame-${route.replace(/[^a-z0-9]+/gi, '_')}-${stored['bc-locale'] || 'zh-CN'}.png`) })
    await framePage.close()

    const page = await openPage(browser.context)
    await withStore(page, stored)
    await load(page, route)
    await page.waitForSelector('#main > *')
    await waitFor(async () => (await page.locator('#boot-frame, #boot-frame-template').count()) === 0, 'the frame to leave')
    await settled(page) // the page fade, which moves nothing in the frame
    const app = await page.evaluate(shape)
    const differs = frame.out.findIndex((line, i) => line !== app.out[i])
    assert.ok(differs < 0 && frame.out.length === app.out.length, `the frame of ${route} with ${JSON.stringify(stored)}, first difference:\n  frame ${frame.out[differs]}\n  shell ${app.out[differs]}`)
    assert.deepEqual({ lang: frame.lang, title: frame.title }, { lang: app.lang, title: app.title })
    assert.deepEqual(page.errors, [])
    await page.close()
    return frame
  }

  test('a signed-in load paints the frame in the stored language, theme and route, as the shell that takes it over', async () => {
    await signIn()
    const cases = [
      { route: '/', stored: {}, lang: 'zh-CN' },
      { route: '/certs', stored: { 'bc-locale': 'en', 'color-scheme': 'dark' }, lang: 'en' },
      { route: '/apps/app_demo', stored: { 'bc-locale': 'en', 'color-scheme': 'light' }, lang: 'en' },
      { route: '/settings?tab=x', stored: { 'bc-locale': 'zh-CN', 'color-scheme': 'dark' }, lang: 'zh-CN' },
      { route: '/no-such-page', stored: { 'bc-locale': 'fr' }, lang: 'zh-CN' },
    ]
    for (const c of cases) assert.equal((await sameAsShell(c.route, c.stored)).lang, c.lang)
  })

  test('the live mode and its badge show in the frame as in the shell', async () => {
    const live = await engine.api('POST', '/api/settings/mode', { mode: 'live' })
    if (live.status !== 200) return // an engine that cannot switch modes here
    try {
      const identity = await engine.api('GET', '/api/identity')
      if (!identity.body?.data?.account) return // live mode with nobody signed in: the sign-in page, tested below
      const frame = await sameAsShell('/certs', {})
      assert.ok(frame.out.some((l) => l.includes('LIVE')), 'the LIVE badge')
    } finally {
      await engine.api('POST', '/api/settings/mode', { mode: 'demo' })
    }
  })

  test('no frame for a signed-out user, on the sign-in page, in a narrow window or with the sidebar collapsed', async () => {
    // Whether any sidebar at all entered the page, and when the sign-in page did.
    const watch = () => {
      window.__sidebarSeen = false
      new MutationObserver(() => {
        if (document.querySelector('[data-testid=sidebar]')) window.__sidebarSeen = true
      }).observe(document, { childList: true, subtree: true })
    }
    await engine.api('POST', '/api/logout', {})
    const out = await openPage(browser.context)
    await withStore(out, {})
    await out.addInitScript(watch)
    await load(out, '/certs')
    await out.waitForSelector('[data-testid=login-page]')
    // The frame's script has settled (shown or left out) and a frame has been drawn since.
    await out.evaluate(() => window.__frameShown)
    await settled(out)
    assert.equal(await out.evaluate(() => window.__sidebarSeen), false, 'a signed-out user saw the shell before the sign-in page')
    assert.equal(await out.locator('#boot-frame, #boot-frame-template').count(), 0)
    assert.deepEqual(out.errors, [])
    await out.close()

    await signIn()
    for (const c of [
      { route: '/login', stored: {} },
      { route: '/', stored: { 'bc-collapsed': '1' } },
      { route: '/', stored: {}, width: 1024 },
    ]) {
      const page = await openPage(browser.context)
      if (c.width) await page.setViewportSize({ width: c.width, height: 800 })
      await withStore(page, c.stored)
      await refuseModules(page)
      await load(page, c.route)
      await page.waitForLoadState('load')
      // Once the frame's script has decided (it shows the frame or leaves it out).
      await page.evaluate(() => window.__frameShown)
      await settled(page)
      assert.equal(await page.locator('[data-testid=sidebar]').count(), 0, `a frame for ${JSON.stringify(c)}`)
      await page.close()
    }
  })

  test('the modules are fetched once the frame is in the page, not beside the style sheet and the identity it waits for', async () => {
    await signIn()
    const page = await openPage(browser.context)
    await withStore(page, {})
    await page.addInitScript(() => {
      new MutationObserver((_, obs) => {
        if (!document.getElementById('boot-frame')) return
        window.__frameIn = performance.now()
        obs.disconnect()
      }).observe(document, { childList: true, subtree: true })
    })
    await load(page, '/')
    await page.waitForSelector('[data-testid=dashboard]')
    const t = await page.evaluate(() => ({
      frameIn: window.__frameIn,
      modules: performance.getEntriesByType('resource').filter((e) => /\/assets\/[^/]+\.js$/.test(e.name)).map((e) => e.startTime),
      preloads: [...document.querySelectorAll('link[rel=modulepreload]')].map((l) => l.getAttribute('href')),
    }))
    assert.ok(t.frameIn > 0, 'the frame entered the page')
    assert.ok(t.modules.length >= 3, `modules fetched: ${t.modules.length}`)
    assert.ok(t.modules.every((at) => at >= t.frameIn), `a module was fetched before the frame was in the page: ${JSON.stringify(t)}`)
    // The entry and the library module among them, preloaded together.
    assert.ok(t.preloads.some((h) => /\/assets\/index-/.test(h)) && t.preloads.some((h) => /\/assets\/vendor-/.test(h)), JSON.stringify(t.preloads))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the shell takes the frame over: never two sidebars, the frame seen before the shell', async () => {
    await signIn()
    const page = await openPage(browser.context)
    await withStore(page, { 'bc-locale': 'en' })
    await page.addInitScript(() => {
      window.__most = 0
      window.__order = []
      new MutationObserver(() => {
        const bars = document.querySelectorAll('[data-testid=sidebar]')
        window.__most = Math.max(window.__most, bars.length)
        for (const b of bars) {
          const who = b.closest('#boot-frame') ? 'frame' : 'shell'
          if (!window.__order.includes(who)) window.__order.push(who)
        }
      }).observe(document, { childList: true, subtree: true })
    })
    await load(page, '/devices')
    await page.waitForSelector('[data-testid=devices-page]')
    const seen = await page.evaluate(() => ({ most: window.__most, order: window.__order }))
    assert.deepEqual(seen, { most: 1, order: ['frame', 'shell'] })
    assert.equal(await page.locator('#boot-frame, #boot-frame-template').count(), 0)
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
