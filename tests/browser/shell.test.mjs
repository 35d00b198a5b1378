// The console in a real browser against a real engine in demo mode: the
// sign-in guard, the shell, language, theme, sidebar, refresh and the way
// bad replies surface.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { SHOTS, openPage, startBrowser, startEngine, waitFor } from './harness.mjs'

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
    const cleared = page.waitForResponse((r) => r.url().endsWith('/api/account/cache/clear'))
    const identity = page.waitForRequest((r) => r.url().endsWith('/api/identity'))
    await page.click('[data-testid=refresh]')
    assert.equal((await cleared).status(), 200)
    await identity
    await waitFor(async () => {
      const m = await mount()
      return m && m !== before
    }, 'the page to mount again')
    assert.match(page.url(), /#\/versions\/v-none$/)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('an engine that fails, answers HTML or nothing gives a toast, never a blank page', async () => {
    const page = await fresh('/login')
    await page.waitForSelector('[data-testid=login-page]')
    const cases = [
      [(r) => r.fulfill({ status: 502, contentType: 'text/html', body: '<html><body>Bad Gateway</body></html>' }), '请求失败（502）'],
      [(r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"INTERNAL","error":"e","message":"engine exploded"}' }), 'engine exploded'],
      [(r) => r.abort('connectionrefused'), 'Failed to fetch'],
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
    assert.match(await toastText(page), /Certs-[^/]+\.js/)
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
      await page.waitForTimeout(300) // the page fade
      await page.screenshot({ path: join(SHOTS, `shell-${theme}.png`) })
    }
    await page.close()
  })
})
