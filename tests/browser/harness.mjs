// Browser test support: one engine in demo mode on a fresh data folder and
// one headless chromium per suite, driven through playwright-core.
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createRequire } from 'node:module'

const require = createRequire(import.meta.url)
const frontend = process.env.VELLUMAR_FRONTEND || join(import.meta.dirname, '../../frontend')
const { chromium } = require(join(frontend, 'node_modules/playwright-core'))

export const SHOTS = process.env.VELLUMAR_SHOTS || join(import.meta.dirname, '../../build/screenshots')

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

async function waitFor(cond, what, ms = 20000) {
  const deadline = Date.now() + ms
  let last
  while (Date.now() < deadline) {
    try {
      if (await cond()) return
    } catch (e) {
      last = e
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`)
}

// Demo mode on a fresh data folder; `demo: false` and `env` (for example
// the base address of a fake Apple service) start a live engine instead.
// `port` and `data` start it again where an earlier one ran (see `halt`).
export async function startEngine({ demo = true, env: extra = {}, port: atPort, data: atData } = {}) {
  const bin = process.env.VELLUMAR_BIN
  if (!bin) throw new Error('VELLUMAR_BIN is not set')
  const base = process.env.VELLUMAR_TEST_TMP || tmpdir()
  mkdirSync(base, { recursive: true })
  const data = atData || mkdtempSync(join(base, 'browser-'))
  const port = atPort || (await freePort())
  const env = { ...process.env, VELLUMAR_HOME: data, VELLUMAR_DEMO: demo ? '1' : '0', NO_PROXY: '*', no_proxy: '*', ...extra }
  // The install server's ports are free ones too, so parallel suites never meet.
  env.VELLUMAR_INSTALL_PORT = String(await freePort())
  // VELLUMAR_UI serves a console folder (a fresh `vite build`) in place of
  // the one embedded in the binary, so console work needs no relink.
  const args = ['web', '--addr', `127.0.0.1:${port}`]
  if (process.env.VELLUMAR_UI) args.push('--ui', process.env.VELLUMAR_UI)
  const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  child.stdout.on('data', (d) => (output += d))
  child.stderr.on('data', (d) => (output += d))
  let exited = null
  child.on('exit', (code) => (exited = code))
  const url = `http://127.0.0.1:${port}`
  try {
    await waitFor(async () => {
      if (exited !== null) throw new Error(`engine exited with ${exited}: ${output}`)
      const r = await fetch(url + '/api/health')
      return r.ok
      // A sanitized build on a machine busy with other suites can take well
      // over 20 s to start listening; an engine that dies says so at once.
    }, 'the engine', 90000)
  } catch (e) {
    child.kill('SIGTERM')
    throw e
  }
  return {
    url,
    data,
    async api(method, path, body) {
      const r = await fetch(url + path, {
        method,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      const text = await r.text()
      let json = null
      try {
        json = text ? JSON.parse(text) : null
      } catch {
        json = { raw: text }
      }
      return { status: r.status, body: json, headers: r.headers }
    },
    // Whether the engine has a route: an unknown one answers 404 with the
    // router's plain text.
    async has(method, path, body) {
      const r = await this.api(method, path, body)
      return !(r.status === 404 && r.body && r.body.raw === '404 page not found\n')
    },
    port,
    // Ends the engine but keeps its data folder, for a start on the same
    // port and data (the console open in the browser sees it go and return).
    async halt() {
      if (exited === null) {
        const done = new Promise((r) => child.once('exit', r))
        child.kill('SIGTERM')
        await done
      }
    },
    async stop() {
      await this.halt()
      rmSync(data, { recursive: true, force: true })
    },
  }
}

// One chromium on a fresh profile folder; its one context is shared by
// every page of the suite, as the tabs of one browser window are.
export async function startBrowser(viewport = { width: 1280, height: 800 }) {
  const base = process.env.VELLUMAR_TEST_TMP || tmpdir()
  mkdirSync(base, { recursive: true })
  const profile = mkdtempSync(join(base, 'chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

// A page that records uncaught exceptions and console errors, so every case
// can assert there were none.
export async function openPage(context, url) {
  const page = await context.newPage()
  page.errors = []
  page.on('pageerror', (e) => page.errors.push(String(e)))
  if (url) await page.goto(url)
  return page
}

// A new page at a route with nothing kept from earlier pages: the stored
// settings cleared, then the language (and the theme) asked for. `load`
// opens a route afresh; `width` sets the window's size first.
export async function freshPage(context, load, route, { locale = 'zh-CN', theme, width, height = 800 } = {}) {
  const page = await openPage(context)
  if (width) await page.setViewportSize({ width, height })
  await load(page, '/login')
  await page.evaluate(
    ([l, t]) => {
      localStorage.clear()
      localStorage.setItem('bc-locale', l)
      if (t) localStorage.setItem('color-scheme', t)
    },
    [locale, theme],
  )
  await load(page, route)
  return page
}

// Tells the console that routes it takes for absent are served (by the
// test's stand-ins), so that it asks for them.
export async function servesAbsent(page, routes) {
  await page.addInitScript((r) => {
    window.VELLUMAR_PRESENT_ROUTES = r
  }, routes)
}

// The routes the console takes for absent from the engine.
export const ABSENT_ROUTES = JSON.parse(readFileSync(join(frontend, 'src/lib/absent-routes.json'), 'utf8')).routes

// Once the page has settled: two frames for a transition to start, then
// every finite animation and transition run to its end (the page fade, a
// toast's entrance), so a screenshot or a colour check sees the end state.
export async function settled(page) {
  await page.evaluate(async () => {
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))
    const running = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
    await Promise.all(running.map((a) => a.finished.catch(() => {})))
  })
}

// Once nothing on the page is loading: tables, editors and buttons mark
// their loads aria-busy until the reply is in. A tab switched inside the
// page starts its loads without a navigation, so the page's network-idle
// state (reached once, at its load) says nothing about them.
export async function loaded(page) {
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'))
}

// Returns once the test has seen every request the page started before the
// call: the page sends one of its own after them, and request events arrive
// in the order the page sent them. A check that something was not sent holds
// from here on without waiting a guessed time.
export async function seenSoFar(page) {
  const mark = `/api/health?seen=${Date.now()}-${Math.random().toString(36).slice(2)}`
  const seen = page.waitForRequest((r) => r.url().endsWith(mark))
  await page.evaluate((m) => fetch(m).then(() => {}, () => {}), mark)
  await seen
}

// A screenshot once the page has settled. Pages are taken whole; a dialog as
// the window shows it, since it stays in view.
export async function shotPage(page, name) {
  mkdirSync(SHOTS, { recursive: true })
  await settled(page)
  const dialog = await page.locator('dialog[open]').count()
  await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: dialog === 0 })
}

export { waitFor }
