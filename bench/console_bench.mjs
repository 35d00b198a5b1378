// The console's first load in headless chromium against a local engine in
// demo mode: the gzip size of the script and style it fetches for the
// dashboard, and the time from navigation to the shell painted (median and
// p90 over cold loads). Goals: under 200 KiB of script and style, shell
// painted under 300 ms.
// Then the same shell against itself saved as static HTML (the rendered
// document with its scripts taken out, on its style sheet), loaded in turns
// in one run: how much later than a plain page of the same markup the
// console paints. Goal: at most 1.5 times.
// Then the certificates and devices pages over 2,000 records each: the
// longest main-thread task while the page renders its list, while a search
// filters it and while it scrolls to the end. Goal: none over 50 ms, the
// length of one frame budget the browser counts as a long task.
// Then the files page over 2,000 stored files, with the same goal, and a
// 1 GiB upload from the upload page: the tab's script heap while it runs
// (the file is streamed by the browser, never read into script, so it stays
// flat) and how often the progress bar moved.
import { gzipSync } from 'node:zlib'
import { createServer } from 'node:http'
import { closeSync, mkdtempSync, openSync, rmSync, ftruncateSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { startEngine } from '../tests/browser/harness.mjs'

const require = createRequire(import.meta.url)
const frontend = process.env.VELLUMAR_FRONTEND || join(import.meta.dirname, '../frontend')
const { chromium } = require(join(frontend, 'node_modules/playwright-core'))
// The smoke run (VELLUMAR_BENCH_SMOKE=1, from bench/run_all.sh --smoke): every
// step once, small, to show that it completes.
const smoke = !!process.env.VELLUMAR_BENCH_SMOKE && process.env.VELLUMAR_BENCH_SMOKE !== '0'
const runs = Number(process.env.RUNS || (smoke ? 2 : 15))
const pagesToo = process.env.PAGES !== '0'

// The upload limit above 1 GiB, so the big upload fits with its multipart frame.
const engine = await startEngine({ env: { VELLUMAR_UPLOAD_MAX_MB: '2048' } })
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

// Reports, in ms from the start of navigation, when the browser painted
// the sidebar's text (the element-timing render time the browser itself
// records for the frame that showed it), and, as a coarser second figure,
// when two animation frames had begun after the sidebar entered the page.
// It reports through the console so that nothing polls the page while it
// loads.
const probe = () => {
  new PerformanceObserver((list) => {
    const e = list.getEntries().find((x) => x.identifier === 'shell')
    if (e) console.debug('shell-painted', e.renderTime || e.startTime)
  }).observe({ type: 'element', buffered: true })
  const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => console.debug('shell-frames', performance.now())))
  new MutationObserver((_, obs) => {
    const bar = document.querySelector('[data-testid=sidebar]')
    if (!bar) return
    obs.disconnect()
    // Element timing counts an element's own text: every element of the
    // sidebar that holds text is marked before the frame that paints it.
    const walk = document.createTreeWalker(bar, NodeFilter.SHOW_TEXT)
    for (let n = walk.nextNode(); n; n = walk.nextNode()) if (n.textContent.trim()) n.parentElement.setAttribute('elementtiming', 'shell')
    frames()
  }).observe(document, { childList: true, subtree: true })
}

const times = []
const frameTimes = []
let firstLoad = null
let pageFigures = []
let shellVsStatic = null
let filesFigures = null
let uploadFigures = null
try {
  for (let i = 0; i < runs + 1; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    await page.addInitScript(probe)
    await prepare(page)
    const bodies = []
    // Only the untimed first load collects the bodies: fetching them from the
    // browser while a page loads slows the load that is being timed.
    if (i === 0) page.on('response', async (r) => {
      const type = r.headers()['content-type'] || ''
      // `wire`: the body's bytes as the engine sent them (compressed or not).
      if (/javascript|css/.test(type))
        bodies.push(
          Promise.all([r.body(), r.request().sizes()])
            .then(([b, sz]) => ({ url: r.url(), type, raw: b.length, gz: gzipSync(b).length, wire: sz.responseBodySize }))
            .catch(() => null),
        )
    })
    const painted = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('shell-painted'), timeout: 30000 })
    const framed = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('shell-frames'), timeout: 30000 })
    await page.goto(engine.url + '/#/')
    const t = Number((await painted).text().split(' ')[1])
    const f = Number((await framed).text().split(' ')[1])
    // The first run warms the engine and the disk cache; it is not timed.
    if (i > 0) {
      times.push(t)
      frameTimes.push(f)
    }
    if (i === 0) {
      // The page fetches its modules once the frame is on screen: what the
      // first page loads is counted once the app's own shell has taken over.
      await page.waitForFunction(() => document.querySelector('[data-testid=sidebar]') && !document.getElementById('boot-frame'))
      await page.waitForLoadState('networkidle')
      firstLoad = (await Promise.all(bodies)).filter(Boolean)
    }
    await context.close()
  }
  shellVsStatic = await benchStaticShell()
  if (pagesToo) pageFigures = await benchPages()
  if (process.env.FILES_PAGE !== '0') filesFigures = await benchFilesPage()
  if (process.env.BIG_UPLOAD !== '0') uploadFigures = await benchBigUpload()
} finally {
  await browser.close()
  await engine.stop()
}

times.sort((a, b) => a - b)
frameTimes.sort((a, b) => a - b)
const pctOf = (v, p) => v[Math.min(v.length - 1, Math.floor((p / 100) * v.length))]
const pct = (p) => pctOf(times, p)
const sum = (k, f = () => true) => firstLoad.filter(f).reduce((s, x) => s + x[k], 0)
const kib = (n) => (n / 1024).toFixed(1) + ' KiB'
console.log(`console first load (dashboard, ${firstLoad.length} script and style files${live ? '' : ', stand-in identity'})`)
console.log(`  script  ${kib(sum('gz', (x) => x.type.includes('javascript')))} gzip (${kib(sum('raw', (x) => x.type.includes('javascript')))} raw)`)
console.log(`  style   ${kib(sum('gz', (x) => x.type.includes('css')))} gzip (${kib(sum('raw', (x) => x.type.includes('css')))} raw)`)
console.log(`  total   ${kib(sum('gz'))} gzip   goal < 200 KiB   ${sum('gz') < 200 * 1024 ? 'met' : 'MISSED'}`)
console.log(`  on the wire ${kib(sum('wire'))} as the engine sent it (${kib(sum('raw'))} decoded)`)
// Each file, largest first, with its content hash left out, so that two runs
// on different builds line up.
for (const x of [...firstLoad].sort((a, b) => b.gz - a.gz))
  console.log(`    ${new URL(x.url).pathname.replace(/-[\w-]{8}(\.\w+)$/, '$1').padEnd(36)} ${kib(x.gz).padStart(10)} gzip`)
console.log(`shell painted after navigation, ${times.length} cold loads`)
console.log(`  median  ${pct(50).toFixed(1)} ms   p90 ${pct(90).toFixed(1)} ms   goal < 300 ms   ${pct(50) < 300 ? 'met' : 'MISSED'}`)
console.log(`  two frames after the sidebar entered the page: median ${pctOf(frameTimes, 50).toFixed(1)} ms   p90 ${pctOf(frameTimes, 90).toFixed(1)} ms`)

if (shellVsStatic) {
  const { app, plain, runs: n } = shellVsStatic
  const ratio = pctOf(app, 50) / pctOf(plain, 50)
  console.log(`shell painted against the same shell as static HTML, ${n} interleaved cold loads each`)
  console.log(`  console median ${pctOf(app, 50).toFixed(1)} ms   static median ${pctOf(plain, 50).toFixed(1)} ms   ratio ${ratio.toFixed(2)}x   goal <= 1.5x   ${ratio <= 1.5 ? 'met' : 'MISSED'}`)
}

// The same steps over 20 records are the reference: what the machine costs
// the page without a long list.
for (const f of pageFigures) {
  const worst = Math.max(f.render, f.filter, f.scroll)
  const ref = f.reference
  console.log(`${f.page} page, ${f.rows} records, worst of ${f.runs} runs: longest task (20 records in brackets)`)
  console.log(`  render ${f.render.toFixed(1)} ms (${ref.render.toFixed(1)})   filter ${f.filter.toFixed(1)} ms (${ref.filter.toFixed(1)})   scroll ${f.scroll.toFixed(1)} ms (${ref.scroll.toFixed(1)}), ${f.scrollTasks} long tasks in the scroll   goal < 50 ms   ${worst < 50 ? 'met' : 'MISSED'}`)
}

if (filesFigures) {
  const f = filesFigures
  const worst = Math.max(f.render, f.filter)
  console.log(`files page, ${f.rows} stored files, worst of ${f.runs} runs: longest task (20 files in brackets)`)
  console.log(`  render ${f.render.toFixed(1)} ms (${f.reference.render.toFixed(1)})   filter ${f.filter.toFixed(1)} ms (${f.reference.filter.toFixed(1)})   goal < 50 ms   ${worst < 50 ? 'met' : 'MISSED'}`)
}
if (uploadFigures) {
  const u = uploadFigures
  const mib = (n) => (n / 1048576).toFixed(1) + ' MiB'
  console.log(`upload page, one ${mib(u.size)} file in ${(u.ms / 1000).toFixed(1)} s (${(u.size / 1048576 / (u.ms / 1000)).toFixed(0)} MiB/s)`)
  console.log(`  script heap: before ${mib(u.heapBefore)}   peak while sending ${mib(u.heapPeak)}   growth ${mib(u.heapPeak - u.heapBefore)}   goal: flat (growth well under the file's size)   ${u.heapPeak - u.heapBefore < 64 * 1048576 ? 'met' : 'MISSED'}`)
  console.log(`  progress bar: ${u.steps} distinct values seen between 0 and 100 (${u.samples} samples)   ${u.steps >= 3 ? 'moves' : 'STUCK'}   result ${u.ok ? 'stored' : 'FAILED'}`)
}

// The files page over `rows` stored files: render, then a search typed.
async function benchFilesPage() {
  const runs = Number(process.env.PAGE_RUNS || (smoke ? 1 : 5))
  const run = async (rows) => {
    const day = 86400000
    const kinds = ['ipa', 'pkg', 'p12', 'cer', 'mobileprovision', 'plist']
    const files = Array.from({ length: rows }, (_, i) => ({
      id: `file_${(i * 2654435761 >>> 0).toString(16).padStart(8, '0')}`, name: `Build-${i}.${kinds[i % kinds.length]}`,
      kind: kinds[i % kinds.length], size: 1024 * (i + 1), created_at: new Date(Date.now() - i * day).toISOString(),
    }))
    const worst = { rows, runs, render: 0, filter: 0 }
    for (let i = 0; i < runs + 1; i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
      const page = await context.newPage()
      await page.addInitScript(longTasks)
      await prepare(page)
      await page.route('**/api/files', (r) => r.fulfill({ json: { data: files } }))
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
      await page.evaluate(() => (location.hash = '#/files'))
      await page.waitForFunction((n) => document.querySelector('[data-testid=files-count]')?.textContent === String(n), rows)
      await page.waitForSelector('[data-testid=file-row]')
      const render = await take()
      await page.type('[data-testid=files-search] input', `build-${rows - 1}.`, { delay: 40 })
      await page.waitForFunction(() => document.querySelector('[data-testid=files-count]')?.textContent === '1')
      const filter = await take()
      if (i > 0) {
        worst.render = Math.max(worst.render, render)
        worst.filter = Math.max(worst.filter, filter)
      }
      await context.close()
    }
    return worst
  }
  const f = await run(2000)
  f.reference = await run(20)
  return f
}

// A 1 GiB file (sparse on disk) chosen on the upload page and sent to the
// engine, with the tab's script heap sampled through the protocol.
async function benchBigUpload() {
  const size = Number(process.env.BIG_UPLOAD_MB || (smoke ? 16 : 1024)) * 1048576
  const dir = mkdtempSync(join(process.env.VELLUMAR_TEST_TMP || tmpdir(), 'bigupload-'))
  const path = join(dir, 'Big.ipa')
  const fd = openSync(path, 'w')
  ftruncateSync(fd, size)
  closeSync(fd)
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  try {
    const page = await context.newPage()
    await prepare(page)
    await page.goto(engine.url + '/#/upload')
    await page.waitForSelector('[data-testid=upload-page]')
    const cdp = await context.newCDPSession(page)
    await cdp.send('Performance.enable')
    await cdp.send('HeapProfiler.collectGarbage')
    const heap = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value
    const heapBefore = await heap()
    await page.evaluate(() => {
      window.__pct = []
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid=upload-percent]')
        if (el) window.__pct.push(parseInt(el.textContent, 10))
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    const start = Date.now()
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', path)
    let heapPeak = heapBefore
    let samples = 0
    for (;;) {
      heapPeak = Math.max(heapPeak, await heap())
      samples++
      if (await page.locator('[data-testid=upload-result], [data-testid=upload-error]').count()) break
      if (Date.now() - start > 15 * 60 * 1000) break
      await new Promise((r) => setTimeout(r, 200))
    }
    const ms = Date.now() - start
    const ok = (await page.locator('[data-testid=upload-result]').count()) > 0
    const pct = await page.evaluate(() => window.__pct)
    const steps = new Set(pct.filter((p) => p > 0 && p < 100)).size
    return { size, ms, heapBefore, heapPeak, steps, samples, ok }
  } finally {
    await context.close()
    rmSync(dir, { recursive: true, force: true })
  }
}

// The shell's paint time for one cold load of a URL, as the probe reports it.
async function paintedAt(url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  try {
    const page = await context.newPage()
    await page.addInitScript(probe)
    await prepare(page)
    const painted = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('shell-painted'), timeout: 30000 })
    await page.goto(url)
    return Number((await painted).text().split(' ')[1])
  } finally {
    await context.close()
  }
}

async function benchStaticShell() {
  // The rendered dashboard, scripts out, style sheets pointing at the engine.
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await context.newPage()
  await prepare(page)
  await page.goto(engine.url + '/#/')
  await page.waitForSelector('[data-testid=dashboard]')
  await page.waitForLoadState('networkidle')
  const html = await page.evaluate((base) => {
    // The sidebar's text is marked in the markup itself, so the browser times
    // it however early it paints.
    const bar = document.querySelector('[data-testid=sidebar]')
    const walk = document.createTreeWalker(bar, NodeFilter.SHOW_TEXT)
    for (let n = walk.nextNode(); n; n = walk.nextNode()) if (n.textContent.trim()) n.parentElement.setAttribute('elementtiming', 'shell')
    const doc = document.documentElement.cloneNode(true)
    for (const s of doc.querySelectorAll('script, link[rel=modulepreload]')) s.remove()
    for (const l of doc.querySelectorAll('link[rel=stylesheet]')) l.setAttribute('href', new URL(l.getAttribute('href'), base).href)
    return '<!doctype html>' + doc.outerHTML
  }, engine.url)
  await context.close()
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' })
    res.end(html)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const plainUrl = `http://127.0.0.1:${server.address().port}/static.html`
  const app = []
  const plain = []
  try {
    for (let i = 0; i < runs + 1; i++) {
      const a = await paintedAt(engine.url + '/#/')
      const b = await paintedAt(plainUrl)
      if (i > 0) {
        app.push(a)
        plain.push(b)
      }
    }
  } finally {
    server.close()
  }
  app.sort((x, y) => x - y)
  plain.sort((x, y) => x - y)
  return { app, plain, runs }
}

// 2,000 records of each kind, as the engine's list routes answer them.
function records(kind, n) {
  const day = 86400000
  const now = Date.now()
  const out = []
  for (let i = 0; i < n; i++) {
    const hex = (i * 2654435761 >>> 0).toString(16).toUpperCase().padStart(8, '0')
    if (kind === 'certs') {
      out.push({
        id: `cert_${i}`, name: `cert-${i}`, display_name: `Apple Distribution: Studio ${i}`, serial_no: `${hex}${hex}`,
        type: i % 5 ? 'IOS_DISTRIBUTION' : 'IOS_DEVELOPMENT', platform: i % 7 ? 'IOS' : 'MAC_OS', status: 'ISSUED',
        bundle_id: i % 3 ? '' : `com.example.app${i}`, expires_at: new Date(now + ((i % 400) - 20) * day).toISOString(),
        created_at: new Date(now - i * day).toISOString(), has_p12: i % 2 === 0, has_cer: true, cloud_backed_up: i % 4 === 0,
      })
    } else {
      out.push({
        id: `device_${i}`, name: `Device ${i}`, udid: `00008120-${hex}${hex}`, platform: i % 9 ? 'IOS' : 'MAC_OS',
        status: i % 6 ? 'ENABLED' : 'DISABLED', enabled: i % 6 !== 0, model: `iPhone ${12 + (i % 5)}`,
        created_at: new Date(now - i * day).toISOString(),
      })
    }
  }
  return out
}

// The certificate list filters on the engine, as the real route does.
function certReply(all, url) {
  const q = (url.searchParams.get('q') || '').trim().toLowerCase()
  const type = url.searchParams.get('type') || ''
  const platform = url.searchParams.get('platform') || ''
  return all.filter((c) => (!type || c.type === type) && (!platform || c.platform === platform) &&
    (!q || `${c.name} ${c.display_name} ${c.serial_no} ${c.bundle_id} ${c.type}`.toLowerCase().includes(q)))
}

// Records every long task (over 50 ms) from the start of the page.
function longTasks() {
  window.__long = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push(e.duration)
  }).observe({ type: 'longtask', buffered: true })
}

async function benchPages() {
  const runs = Number(process.env.PAGE_RUNS || (smoke ? 1 : 5))
  const figures = []
  for (const kind of ['certs', 'devices']) {
    const f = await benchPage(kind, 2000, runs)
    f.reference = await benchPage(kind, 20, runs)
    figures.push(f)
  }
  return figures
}

// The worst long task of each step of one page over `rows` records.
async function benchPage(kind, rows, runs) {
  const data = { certs: records('certs', rows), devices: records('devices', rows) }
  const last = rows - 1
  {
    const worst = { page: kind, rows, runs, render: 0, filter: 0, scroll: 0, scrollTasks: 0 }
    for (let i = 0; i < runs + 1; i++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
      const page = await context.newPage()
      await page.addInitScript(longTasks)
      await prepare(page)
      await page.route('**/api/account/certs?**', (r) => r.fulfill({ json: { data: certReply(data.certs, new URL(r.request().url())) } }))
      await page.route('**/api/account/certs', (r) => r.fulfill({ json: { data: data.certs } }))
      await page.route('**/api/account/devices', (r) => r.fulfill({ json: { data: data.devices } }))
      await page.route('**/api/account/cert-types', (r) => r.fulfill({ json: { data: [] } }))
      await page.route('**/api/account/bundles', (r) => r.fulfill({ json: { data: [] } }))
      await page.route('**/api/local/idevices', (r) => r.fulfill({ json: { data: { devices: [], usb_ready: false } } }))
      // The shell first, so the figures are the page's own, not the first load's.
      await page.goto(engine.url + '/#/')
      // The app's own shell, not the static frame the page paints before it.
      await page.waitForFunction(() => document.querySelector('[data-testid=sidebar]') && !document.getElementById('boot-frame'))
      await page.waitForTimeout(300)
      let tasks = 0
      const take = async () => {
        await page.waitForTimeout(250)
        const [m, count] = await page.evaluate(() => {
          const out = [Math.max(0, ...window.__long), window.__long.length]
          window.__long = []
          return out
        })
        tasks = count
        return m
      }
      await take()
      const counter = kind === 'certs' ? '[data-testid=certs-count]' : '[data-testid=devices-count-all]'
      await page.evaluate((k) => (location.hash = '#/' + k), kind)
      await page.waitForFunction(([sel, n]) => document.querySelector(sel)?.textContent?.includes(String(n)), [counter, rows])
      await page.waitForSelector(`[data-testid=${kind === 'certs' ? 'cert' : 'device'}-row]`)
      const render = await take()
      const search = `[data-testid=${kind}-search] input`
      const want = kind === 'certs' ? `Studio ${last}` : `Device ${last}`
      await page.type(search, want.toLowerCase(), { delay: 40 })
      const row = kind === 'certs' ? 'cert-row' : 'device-row'
      await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, `[data-testid=${row}]`)
      const filter = await take()
      await page.fill(search, '')
      if (kind === 'certs') await page.waitForFunction(([sel, n]) => document.querySelector(sel)?.textContent?.includes(String(n)), [counter, rows])
      await page.waitForFunction((sel) => document.querySelectorAll(sel).length > 1, `[data-testid=${row}]`)
      await take()
      // The rows scroll inside the table's own region, under its head.
      const region = await page.locator('.bc-table-scroll').boundingBox()
      await page.mouse.move(region.x + region.width / 2, region.y + Math.min(region.height / 2, 200))
      for (let y = 0; y < 12; y++) {
        await page.mouse.wheel(0, 4000)
        await page.waitForTimeout(30)
      }
      // The table's region, and whatever holds it when the page itself
      // scrolls, down to the end, so the last row comes into view.
      await page.evaluate(() => {
        for (let el = document.querySelector('.bc-table-scroll'); el; el = el.parentElement) el.scrollTop = el.scrollHeight
        window.scrollTo(0, document.documentElement.scrollHeight)
      })
      await page.waitForFunction((id) => !!document.querySelector(`[data-id="${id}"]`), kind === 'certs' ? `cert_${last}` : `device_${last}`)
      const scroll = await take()
      const scrollTasks = tasks
      if (i > 0) {
        worst.scrollTasks = Math.max(worst.scrollTasks, scrollTasks)
        worst.render = Math.max(worst.render, render)
        worst.filter = Math.max(worst.filter, filter)
        worst.scroll = Math.max(worst.scroll, scroll)
      }
      await context.close()
    }
    return worst
  }
}
