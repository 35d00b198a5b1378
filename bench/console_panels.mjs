// The console's app panels and version editor over many rows, in headless
// chromium against a local demo engine. Each case in bench/panels/ opens its
// page with its rows answered by the browser, then reports the longest
// main-thread task while the page renders them and while a filter or a
// switch runs. Goal: none over 50 ms, the length the browser counts as a
// long task. The same steps over 20 rows are shown beside as the reference.
import { readdirSync } from 'node:fs'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import { startEngine } from '../tests/browser/harness.mjs'

const require = createRequire(import.meta.url)
const frontend = process.env.VELLUMAR_FRONTEND || join(import.meta.dirname, '../frontend')
const { chromium } = require(join(frontend, 'node_modules/playwright-core'))
// The smoke run (VELLUMAR_BENCH_SMOKE=1) runs each case once.
const smoke = !!process.env.VELLUMAR_BENCH_SMOKE && process.env.VELLUMAR_BENCH_SMOKE !== '0'
const runs = Number(process.env.PAGE_RUNS || (smoke ? 1 : 5))
const only = process.env.PANELS ? process.env.PANELS.split(',') : null

const engine = await startEngine()
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
})
await engine.api('POST', '/api/login', { mode: 'app', apple_id: 'bench@example.com' })

// Records every long task (over 50 ms) from the start of the page.
function longTasks() {
  window.__long = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push(e.duration)
  }).observe({ type: 'longtask', buffered: true })
}

// Opens the shell in a fresh context with `routes` (URL glob → reply data, or
// a function of the request giving it) answered by the browser, then goes to
// `hash`. `take()` answers the longest task since the last take.
async function open(hash, routes = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  await page.addInitScript(longTasks)
  for (const [glob, reply] of Object.entries(routes)) {
    await page.route(glob, (r) => r.fulfill({ json: { data: typeof reply === 'function' ? reply(r.request()) : reply } }))
  }
  await page.goto(engine.url + '/#/')
  // The app's own shell, not the static frame the page paints before it.
      await page.waitForFunction(() => document.querySelector('[data-testid=sidebar]') && !document.getElementById('boot-frame'))
  await page.waitForTimeout(300)
  const take = async () => {
    await page.waitForTimeout(250)
    return page.evaluate(() => {
      const m = Math.max(0, ...window.__long)
      window.__long = []
      return m
    })
  }
  await take()
  await page.evaluate((h) => (location.hash = h), hash)
  return { page, context, take }
}

// Runs `measure(rows)` (answering figures by step name) `runs` times after an
// untimed warm-up and keeps the worst of each step.
async function worstOf(rows, measure) {
  const worst = {}
  // The smoke run measures once, without the warm-up.
  const warmUp = smoke ? 0 : 1
  for (let i = 0; i < runs + warmUp; i++) {
    const f = await measure(rows)
    if (i < warmUp) continue
    for (const [k, v] of Object.entries(f)) worst[k] = Math.max(worst[k] ?? 0, v)
  }
  return worst
}

// One line per case: the steps over `rows` rows, the 20-row reference in brackets.
async function report(name, rows, measure) {
  const big = await worstOf(rows, measure)
  const ref = await worstOf(20, measure)
  const steps = Object.keys(big).map((k) => `${k} ${big[k].toFixed(1)} ms (${(ref[k] ?? 0).toFixed(1)})`).join('   ')
  const ok = Math.max(...Object.values(big)) < 50
  console.log(`${name}, ${rows} rows, worst of ${runs} runs: longest task (20 rows in brackets)`)
  console.log(`  ${steps}   goal < 50 ms   ${ok ? 'met' : 'MISSED'}`)
}

const ctx = { engine, browser, open, report }
try {
  const dir = join(import.meta.dirname, 'panels')
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.mjs')).sort()) {
    if (only && !only.includes(file.replace(/\.mjs$/, ''))) continue
    const mod = await import(pathToFileURL(join(dir, file)).href)
    await mod.run(ctx)
  }
} finally {
  await browser.close()
  await engine.stop()
}
