// The console's first load in headless chromium against a local engine in
// demo mode: the gzip size of the script and style it fetches for the
// dashboard, and the time from navigation to the shell painted (median and
// p90 over cold loads). Goals: under 200 KiB of script and style, shell
// painted under 300 ms.
import { gzipSync } from 'node:zlib'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { startEngine } from '../tests/browser/harness.mjs'

const require = createRequire(import.meta.url)
const frontend = process.env.VELLUMAR_FRONTEND || join(import.meta.dirname, '../frontend')
const { chromium } = require(join(frontend, 'node_modules/playwright-core'))
const runs = Number(process.env.RUNS || 15)

const engine = await startEngine()
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
})

// The shell needs a signed-in account; an engine without the sign-in routes
// gets a stand-in identity, answered by the browser itself.
const live = (await engine.api('POST', '/api/login', { mode: 'app', apple_id: 'bench@example.com' })).status === 200
async function prepare(page) {
  if (live) return
  const identity = { account: { id: 'acct_demo', display_name: 'Bench' }, teams: [], mode: 'demo' }
  await page.route('**/api/identity', (r) => r.fulfill({ json: { data: identity } }))
}

// Reports, in ms from the start of navigation, when the sidebar first exists
// and two frames have passed. It reports through the console so that
// nothing polls the page while it loads.
const probe = () => {
  const done = () => requestAnimationFrame(() => requestAnimationFrame(() => console.debug('shell-painted', performance.now())))
  new MutationObserver((_, obs) => {
    if (document.querySelector('[data-testid=sidebar]')) {
      obs.disconnect()
      done()
    }
  }).observe(document, { childList: true, subtree: true })
}

const times = []
let firstLoad = null
try {
  for (let i = 0; i < runs + 1; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    await page.addInitScript(probe)
    await prepare(page)
    const bodies = []
    page.on('response', async (r) => {
      const type = r.headers()['content-type'] || ''
      if (/javascript|css/.test(type)) bodies.push(r.body().then((b) => ({ url: r.url(), type, raw: b.length, gz: gzipSync(b).length })).catch(() => null))
    })
    const painted = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('shell-painted'), timeout: 30000 })
    await page.goto(engine.url + '/#/')
    const t = Number((await painted).text().split(' ')[1])
    // The first run warms the engine and the disk cache; it is not timed.
    if (i > 0) times.push(t)
    if (i === 0) firstLoad = (await Promise.all(bodies)).filter(Boolean)
    await context.close()
  }
} finally {
  await browser.close()
  await engine.stop()
}

times.sort((a, b) => a - b)
const pct = (p) => times[Math.min(times.length - 1, Math.floor((p / 100) * times.length))]
const sum = (k, f = () => true) => firstLoad.filter(f).reduce((s, x) => s + x[k], 0)
const kib = (n) => (n / 1024).toFixed(1) + ' KiB'
console.log(`console first load (dashboard, ${firstLoad.length} script and style files${live ? '' : ', stand-in identity'})`)
console.log(`  script  ${kib(sum('gz', (x) => x.type.includes('javascript')))} gzip (${kib(sum('raw', (x) => x.type.includes('javascript')))} raw)`)
console.log(`  style   ${kib(sum('gz', (x) => x.type.includes('css')))} gzip (${kib(sum('raw', (x) => x.type.includes('css')))} raw)`)
console.log(`  total   ${kib(sum('gz'))} gzip   goal < 200 KiB   ${sum('gz') < 200 * 1024 ? 'met' : 'MISSED'}`)
console.log(`shell painted after navigation, ${times.length} cold loads`)
console.log(`  median  ${pct(50).toFixed(1)} ms   p90 ${pct(90).toFixed(1)} ms   goal < 300 ms   ${pct(50) < 300 ? 'met' : 'MISSED'}`)
