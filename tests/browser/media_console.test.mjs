// The version editor's screenshots and previews and the app's asset library
// panel, in a real browser against a real demo engine: uploads of PNGs made
// by Python's zlib, drag reorder with its rollback, deletion, copy
// to other languages, and the library's upload and placement.
import { before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdirSync, mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { seenSoFar, shotPage, waitFor } from './harness.mjs'
import { choose, confirm, signingSuite, toastWith } from './signing_suite.mjs'

const suite = signingSuite()
const { open, data } = suite
const VERSION = 'ver_100'
const LOC = 'loc_en'
const fx = {}

// A solid PNG written by Python's zlib and struct, nothing of ours.
const PY_PNG = `
import struct, sys, zlib
w, h, r, g, b, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
row = b'\\x00' + bytes((r, g, b)) * w
raw = row * h
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
open(out, 'wb').write(png)
`

before(() => {
  const base = process.env.VELLUMAR_TEST_TMP || tmpdir()
  mkdirSync(base, { recursive: true })
  const dir = mkdtempSync(join(base, 'media-'))
  const py = (name, w, h, rgb) => {
    const out = join(dir, name)
    execFileSync('python3', ['-c', PY_PNG, String(w), String(h), ...rgb.map(String), out])
    return out
  }
  fx.first = py('first-6.7.png', 1290, 2796, [40, 90, 200])
  fx.small = py('small.png', 100, 100, [200, 40, 40])
  fx.second = py('second-6.7.png', 1290, 2796, [230, 140, 30])
})

const shotsOf = async (locId = LOC) => {
  const reply = await data(`/api/account/versions/${VERSION}/localizations`)
  const loc = (reply.localizations || []).find((l) => l.id === locId)
  return (loc?.screenshot_sets || []).flatMap((s) => (s.screenshots || []).map((x) => ({ ...x, set: s.display_type })))
}

async function openMedia(route = `/versions/${VERSION}`) {
  const page = await open(route)
  await page.click('[data-testid=version-tabs] [data-value=shots]')
  await page.waitForSelector('[data-testid=media-locale]')
  return page
}

const itemIds = (page) => page.locator('[data-testid=shot-set][data-type=IPHONE_6_7] [data-testid=shot-item]').evaluateAll((els) => els.map((e) => e.dataset.id))

describe('version screenshots and previews', () => {
  test('a 1290×2796 PNG from Python goes up with display type auto and lands in its set', async () => {
    const page = await openMedia()
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/version-localizations/${LOC}/screenshots`))
    await page.setInputFiles('[data-testid=media-shot-input]', fx.first)
    await sent
    await toastWith(page, 'first-6.7.png')
    const shots = await shotsOf()
    assert.equal(shots.length, 1)
    assert.equal(shots[0].file_name, 'first-6.7.png')
    assert.equal(shots[0].width, 1290)
    assert.equal(shots[0].height, 2796)
    const item = page.locator(`[data-testid=shot-set][data-type="${shots[0].set}"] [data-testid=shot-item]`)
    await item.first().waitFor()
    assert.match(await item.first().innerText(), /#1[\s\S]*first-6\.7\.png[\s\S]*1290×2796/)
    // The image is the engine's own file route, and it decodes.
    await waitFor(() => item.first().locator('img').evaluate((img) => img.complete && img.naturalWidth === 1290), 'the thumbnail')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test("the tab strip counts the upload, and the language chosen here is the one the localizations tab opens on", async () => {
    const page = await openMedia()
    const total = async () => {
      const reply = await data(`/api/account/versions/${VERSION}/localizations`)
      let n = 0
      for (const l of reply.localizations || []) {
        for (const s of l.screenshot_sets || []) n += (s.screenshots || []).length
        for (const s of l.preview_sets || []) n += (s.previews || []).length
      }
      return n
    }
    const badge = () => page.locator('[data-testid=version-tabs] [data-value=shots]').innerText()
    const sent = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(`/version-localizations/${LOC}/screenshots`))
    await page.setInputFiles('[data-testid=media-shot-input]', fx.second)
    await sent
    const want = String(await total())
    await waitFor(async () => (await badge()).includes(want), `the strip's count ${want}`)
    await choose(page, 'media-locale', 'zh-Hans')
    await page.click('[data-testid=version-tabs] [data-value=locs]')
    const chosen = page.locator('[data-testid=locs-item][aria-pressed=true]')
    await chosen.waitFor()
    assert.equal(await chosen.getAttribute('data-locale'), 'zh-Hans')
    // Leaves the set as the next cases expect it.
    const shots = await shotsOf()
    const last = shots.find((x) => x.file_name === 'second-6.7.png')
    if (last) assert.equal((await suite.engine.api('DELETE', `/api/account/version-localizations/${LOC}/screenshots/${last.id}`)).status, 200)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('of several files the refused ones say why and the rest go up, with one reload', async () => {
    const page = await openMedia()
    const posts = []
    page.on('request', (r) => r.method() === 'POST' && r.url().includes('/screenshots') && posts.push(r.url()))
    let reads = 0
    page.on('request', (r) => r.method() === 'GET' && r.url().endsWith(`/versions/${VERSION}/localizations`) && reads++)
    await page.setInputFiles('[data-testid=media-shot-drop] input[type=file]', [
      { name: 'anim.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') },
      { name: 'small.png', mimeType: 'image/png', buffer: readFileSync(fx.small) },
      { name: 'second-6.7.png', mimeType: 'image/png', buffer: readFileSync(fx.second) },
    ])
    await toastWith(page, 'anim.gif')
    assert.match(await toastWith(page, 'small.png'), /small\.png/)
    await toastWith(page, 'second-6.7.png')
    await waitFor(async () => (await shotsOf()).length === 2, 'the second screenshot')
    await waitFor(async () => (await itemIds(page)).length === 2, 'two thumbnails')
    // Neither the GIF nor the 100×100 image left the page: the drop zone
    // names both, and only the screenshot of a real size went up.
    const refused = await page.innerText('[data-testid=media-shot-refused]')
    assert.match(refused, /anim\.gif/)
    assert.match(refused, /small\.png.*100×100/)
    assert.equal(posts.length, 1)
    assert.equal(reads, 1)
    await page.close()
  })

  test('dragging a screenshot onto another saves the new order; a refused order is put back', async () => {
    const page = await openMedia()
    await waitFor(async () => (await itemIds(page)).length === 2, 'two thumbnails')
    const before = await itemIds(page)
    const items = page.locator('[data-testid=shot-set][data-type=IPHONE_6_7] [data-testid=shot-item]')
    // Until the engine has the order route, the browser answers it.
    const live = await suite.engine.has('PUT', `/api/account/version-localizations/${LOC}/screenshots/reorder`, {})
    if (!live) {
      console.log('# the engine lacks the screenshot order route: the browser answers it')
      await page.route('**/screenshots/reorder', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"data":{}}' }))
    }
    const put = page.waitForRequest((r) => r.method() === 'PUT' && r.url().endsWith(`/version-localizations/${LOC}/screenshots/reorder`))
    await items.nth(1).dragTo(items.nth(0))
    assert.deepEqual(JSON.parse((await put).postData()), { display_type: 'IPHONE_6_7', screenshot_ids: [before[1], before[0]] })
    await toastWith(page, '排序已保存')
    assert.deepEqual(await itemIds(page), [before[1], before[0]])
    const stored = live ? [before[1], before[0]] : before
    assert.deepEqual((await shotsOf()).map((s) => s.id), stored)
    await page.unroute('**/screenshots/reorder')

    // The engine refuses the next order: the old one comes back and is read again.
    await page.route('**/screenshots/reorder', (r) =>
      r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'BAD_REQUEST', error: 'order out of date', message: 'screenshot_ids do not match the set' }) }),
    )
    // The read after the failure waits, so the put-back order shows on its own first.
    let release
    const held = new Promise((r) => (release = r))
    await page.route(`**/versions/${VERSION}/localizations`, async (r) => {
      await held
      await r.continue()
    })
    const reread = page.waitForRequest((r) => r.method() === 'GET' && r.url().endsWith(`/versions/${VERSION}/localizations`))
    const shown = await itemIds(page)
    await items.nth(0).dragTo(items.nth(1))
    // English engine text in the Chinese console: the console's sentence.
    await toastWith(page, '请求被拒绝，请检查填写的内容')
    await reread
    assert.deepEqual(await itemIds(page), shown)
    release()
    // Back to the order before the drag, as the engine still holds it.
    await waitFor(async () => JSON.stringify(await itemIds(page)) === JSON.stringify(stored), 'the old order back')
    assert.deepEqual((await shotsOf()).map((s) => s.id), stored)
    // A drop on itself sends nothing.
    let sent = 0
    page.on('request', (r) => r.url().includes('/reorder') && sent++)
    await items.nth(0).dragTo(items.nth(0))
    await seenSoFar(page)
    assert.equal(sent, 0)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('copy needs a target; with one it copies and says how many', async () => {
    const page = await openMedia()
    await page.click('[data-testid=media-copy-shots]')
    let posts = 0
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/screenshots/copy') && posts++)
    await page.click('[data-testid=copy-shots-start]')
    await toastWith(page, '请选择')
    assert.equal(posts, 0)
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `version-media-copy-${theme}`)
    }
    await page.locator('[data-testid=copy-shots-targets] label', { hasText: 'zh-Hans' }).click()
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/screenshots/copy'))
    await page.click('[data-testid=copy-shots-start]')
    assert.deepEqual(JSON.parse((await sent).postData()), { target_locale_ids: ['loc_zh'], display_types: [] })
    await toastWith(page, '已复制 2 张截图')
    assert.equal((await shotsOf('loc_zh')).length, 2)
    await page.close()
  })

  test('deleting a screenshot asks first, then removes it', async () => {
    const page = await openMedia()
    await waitFor(async () => (await itemIds(page)).length === 2, 'two thumbnails')
    const [gone, kept] = await itemIds(page)
    await page.locator(`[data-testid=shot-item][data-id="${gone}"] [data-testid=shot-delete]`).click()
    await confirm(page)
    await waitFor(async () => JSON.stringify(await itemIds(page)) === JSON.stringify([kept]), 'one thumbnail')
    assert.deepEqual((await shotsOf()).map((s) => s.id), [kept])
    await page.close()
  })

  test('previews: a blank time code sends no field, a typed one is sent trimmed, a wrong file never leaves', async () => {
    const page = await openMedia()
    const bodies = []
    await page.route('**/version-localizations/*/previews', async (r) => {
      bodies.push(r.request().postDataBuffer().toString('latin1'))
      await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data: { preview: { id: 'p', file_name: 'clip.mp4' } } }) })
    })
    const clip = { name: 'clip.mp4', mimeType: 'video/mp4', buffer: Buffer.from('\0\0\0\x18ftypmp42') }
    await page.fill('[data-testid=media-time-code] input', '   ')
    await page.setInputFiles('[data-testid=media-preview-input]', clip)
    await waitFor(() => bodies.length === 1, 'the first preview')
    await page.fill('[data-testid=media-time-code] input', ' 00:00:05:00 ')
    await choose(page, 'media-preview-type', /iPad/)
    await page.setInputFiles('[data-testid=media-preview-input]', [{ name: 'clip.webm', mimeType: 'video/webm', buffer: Buffer.from('x') }, clip])
    await toastWith(page, 'clip.webm')
    await waitFor(() => bodies.length === 2, 'the second preview')
    assert.doesNotMatch(bodies[0], /preview_frame_time_code/)
    assert.match(bodies[0], /name="display_type"\r\n\r\nIPHONE_6_7\r\n/)
    assert.match(bodies[1], /name="preview_frame_time_code"\r\n\r\n00:00:05:00\r\n/)
    assert.match(bodies[1], /name="display_type"\r\n\r\nIPAD_PRO_3GEN_129\r\n/)
    // The watch's size is no preview size.
    await page.click('[data-testid=media-preview-type]')
    assert.equal(await page.getByRole('option', { name: /Watch/ }).count(), 0)
    await page.keyboard.press('Escape')
    await page.close()
  })

  test('the tab in light and dark', async () => {
    const page = await openMedia()
    await page.locator('[data-testid=shot-item]').first().waitFor()
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `version-media-${theme}`)
    }
    await page.close()
  })
})

const assetRows = (page) => page.locator('[data-testid=asset-row]')

// Until the engine serves the library's own routes (listing, specs, upload,
// placement), the browser answers them with this stand-in: the same reply
// shapes, de-duplication by SHA-256, name and size, and the spec check of a
// placement's slot. `live` tells whether the engine has them.
const lib = { live: true, records: [] }
const SPECS = [
  { group: 'IPHONE_DUO_PROFILE', asset_type: 'screenshot', display_name: 'iPhone Duo Profile Screenshots (Portrait & Landscape)', dimensions: [{ width: 1290, height: 2796 }, { width: 1320, height: 2868 }], allow_rotated: true, aspect_ratio: '9:19.5', mime_types: ['image/png', 'image/jpeg'], max_count: 10 },
  { group: 'HEADER_ARTWORK', asset_type: 'header', display_name: 'iOS 27 Header Creative Artwork', dimensions: [{ width: 1920, height: 1080 }, { width: 3840, height: 2160 }], allow_rotated: false, aspect_ratio: '16:9 / 3:1', mime_types: ['image/png', 'image/jpeg'], max_count: 1 },
  { group: 'SEARCH_RESULT_ARTWORK', asset_type: 'search', display_name: 'iOS 27 Search Result Creative Artwork', dimensions: [{ width: 1200, height: 675 }], allow_rotated: true, aspect_ratio: '16:9 / 4:5 / 1:1', mime_types: ['image/png', 'image/jpeg'], max_count: 3 },
  { group: 'IPHONE_6_7', asset_type: 'screenshot', display_name: 'iPhone 6.7" / 6.9" Display', dimensions: [{ width: 1290, height: 2796 }, { width: 1320, height: 2868 }, { width: 1260, height: 2736 }], allow_rotated: true, aspect_ratio: '9:19.5', mime_types: ['image/png', 'image/jpeg'], max_count: 10 },
]
const ok = (r, data) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ data }) })
const refuse = (r, message) => r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'BAD_REQUEST', error: message, message }) })
const field = (body, name) => body.match(new RegExp(`name="${name}"\\r\\n\\r\\n([^\\r]*)\\r\\n`))?.[1] ?? ''

async function libraryStandIn(page) {
  if (lib.live) return
  await page.route('**/api/account/apps/app_demo/assets/library', (r) => ok(r, lib.records))
  await page.route('**/api/account/apps/app_demo/assets/specs*', (r) => {
    const type = new URL(r.request().url()).searchParams.get('type') || ''
    ok(r, { source: 'catalog', specs: SPECS.filter((s) => !type || s.asset_type === type) })
  })
  await page.route('**/api/account/apps/app_demo/assets/upload', (r) => {
    // The browser hands a stand-in no multipart body: it answers for the fixture.
    const body = r.request().postDataBuffer()?.toString('latin1') || ''
    const name = 'first-6.7.png'
    const bytes = readFileSync(fx.first)
    const sha256 = createHash('sha256').update(bytes).digest('hex')
    const seen = lib.records.find((a) => a.sha256 === sha256 && a.name.toLowerCase() === name.toLowerCase() && a.size === bytes.length)
    if (seen) {
      seen.reuse_count++
      return ok(r, { asset: seen, reused: true, dedup: true, fingerprint: `${sha256}:${name}:${bytes.length}` })
    }
    const asset = {
      id: `asset_${lib.records.length + 1}`, app_id: 'app_demo', name, kind: 'SCREENSHOT', asset_type: field(body, 'asset_type') || 'screenshot', group: field(body, 'group') || 'IPHONE_6_7',
      locale: field(body, 'locale') || 'en-US', size: bytes.length, width: 1290, height: 2796, dimensions: '1290x2796', mime_type: 'image/png', sha256,
      url: `/api/account/apps/app_demo/assets/asset_${lib.records.length + 1}/file`, reuse_count: 0,
    }
    lib.records.push(asset)
    ok(r, { asset, reused: false, dedup: false, fingerprint: `${sha256}:${name}:${bytes.length}` })
  })
  await page.route('**/api/account/apps/app_demo/assets/place', (r) => {
    const b = JSON.parse(r.request().postData())
    const assets = b.asset_ids.map((id) => lib.records.find((a) => a.id === id))
    if (b.slot_type === 'preview' && assets.some((a) => a.mime_type.startsWith('image/'))) return refuse(r, `asset "${assets[0].name}" (image/png) does not fit ${b.group} (preview)`)
    for (const a of assets) a.placements = [...(a.placements || []), { id: `pl_${a.id}`, target_type: 'version', slot_type: b.slot_type, group: b.group, locale: b.locale }]
    ok(r, { placements: assets.map((a) => a.placements.at(-1)) })
  })
}

const libraryNow = async () => (lib.live ? data('/api/account/apps/app_demo/assets/library') : lib.records)

describe('asset library panel', () => {
  before(async () => {
    lib.live = await suite.engine.has('GET', '/api/account/apps/app_demo/assets/library')
    if (!lib.live) console.log('# the engine lacks the asset library routes: the browser answers them')
  })

  async function openAssets({ standIn = true } = {}) {
    const page = await open('/apps/app_demo')
    if (standIn) await libraryStandIn(page)
    await page.click('[data-testid=app-tabs] [data-value=assets]')
    await page.waitForSelector('[data-testid=assets-panel]')
    if (standIn) await page.waitForSelector('[data-testid=asset-spec-row]')
    return page
  }

  test('uploads a PNG checked against its spec, lists it with its fingerprint, and places it into a version', async () => {
    const page = await openAssets()
    const rowsBefore = await assetRows(page).count()
    await page.click('[data-testid=assets-upload]')
    await choose(page, 'asset-upload-group', 'IPHONE_6_7')
    await page.setInputFiles('[data-testid=asset-upload-input]', fx.first)
    await page.locator('[data-testid=asset-upload-detected]', { hasText: '1290x2796' }).waitFor()
    assert.match(await page.locator('[data-testid=asset-upload-verdict]').innerText(), /尺寸符合规格/)
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `assets-upload-${theme}`)
    }
    const sent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/apps/app_demo/assets/upload'))
    await page.click('[data-testid=asset-upload-send]')
    await sent
    await toastWith(page, '素材已校验并上传到资产库')
    const strip = page.locator('[data-testid=assets-last-upload]')
    await strip.waitFor()
    const asset = (await libraryNow()).find((a) => a.name === 'first-6.7.png')
    assert.ok(asset)
    assert.equal(asset.sha256, createHash('sha256').update(readFileSync(fx.first)).digest('hex'))
    assert.match(await strip.innerText(), new RegExp(`sha256:${asset.sha256.slice(0, 12)}`))
    const row = page.locator(`[data-testid=asset-row][data-id="${asset.id}"]`)
    await row.waitFor()
    assert.equal(await assetRows(page).count(), rowsBefore + 1)
    assert.match(await row.innerText(), new RegExp(asset.sha256.slice(0, 10)))

    // The same bytes again are the same asset, reused.
    await page.click('[data-testid=assets-upload]')
    await choose(page, 'asset-upload-group', 'IPHONE_6_7')
    await page.setInputFiles('[data-testid=asset-upload-input]', fx.first)
    await page.click('[data-testid=asset-upload-send]')
    await toastWith(page, '命中 SHA-256 去重')
    await row.locator('[data-testid=asset-reused]').waitFor()
    assert.equal(await assetRows(page).count(), rowsBefore + 1)

    await row.locator('[data-testid=asset-place]').click()
    const place = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/apps/app_demo/assets/place'))
    await page.click('[data-testid=asset-place-send]')
    const version = (await data('/api/account/apps/app_demo')).versions[0].id
    assert.deepEqual(JSON.parse((await place).postData()), { asset_ids: [asset.id], locale: 'en-US', slot_type: 'screenshot', group: 'IPHONE_6_7', version_id: version })
    await toastWith(page, '素材已成功投放至目标槽位')
    await row.locator('[data-testid=asset-placements]', { hasText: 'IPHONE_6_7 · en-US' }).waitFor()
    assert.equal((await libraryNow()).find((a) => a.id === asset.id).placements.length, 1)
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `assets-panel-${theme}`)
    }
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a refused placement keeps the dialog and says why', async () => {
    const page = await openAssets()
    await assetRows(page).first().waitFor()
    await assetRows(page).first().locator('[data-testid=asset-place]').click()
    await choose(page, 'asset-place-slot', 'preview')
    // The engine's refusal, answered here so the case does not hang on what
    // the demo library happens to accept.
    await page.route('**/api/account/apps/app_demo/assets/place', (r) => refuse(r, 'asset does not fit IPHONE_6_7 (preview)'))
    let posts = 0
    page.on('request', (r) => r.url().endsWith('/assets/place') && posts++)
    await page.click('[data-testid=asset-place-send]')
    await page.locator('[data-sonner-toast][data-type=error]').last().waitFor()
    assert.equal(posts, 1)
    assert.equal(await page.locator('dialog[open] [data-testid=asset-place-form]').count(), 1)
    assert.equal(await page.locator('[data-testid=asset-place-slot]').innerText(), 'preview')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => document.documentElement.classList.toggle('dark', v === 'dark'), theme)
      await shotPage(page, `assets-place-${theme}`)
    }
    await page.close()
  })

  test('a record registered by hand is stored with the size rule, and deleting removes it', async () => {
    const page = await openAssets({ standIn: false })
    await page.click('[data-testid=assets-register]')
    await page.fill('[data-testid=asset-register-name] input', 'AppIcon-1024.png')
    await page.fill('[data-testid=asset-register-size] input', '-5')
    await page.locator('[data-testid=asset-register-size] input').blur()
    assert.equal(await page.inputValue('[data-testid=asset-register-size] input'), '0')
    // The store is read once the engine has answered the creation, not
    // when the request left: on a busy machine the two are far apart.
    const answered = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/apps/app_demo/assets'))
    await page.click('[data-testid=asset-register-create]')
    const reply = await answered
    assert.ok(reply.ok(), `the creation answered ${reply.status()}`)
    assert.deepEqual(JSON.parse(reply.request().postData()), { name: 'AppIcon-1024.png', kind: 'ICON', locale: 'en-US', dimensions: '1024x1024', size: 0, url: '' })
    assert.ok((await data('/api/account/apps/app_demo/assets')).some((a) => a.name === 'AppIcon-1024.png'))
    const row = assetRows(page).filter({ hasText: 'AppIcon-1024.png' })
    await row.waitFor()
    await row.locator('[data-testid=asset-delete]').click()
    await confirm(page)
    await waitFor(async () => (await row.count()) === 0, 'the row gone')
    assert.equal((await data('/api/account/apps/app_demo/assets')).some((a) => a.name === 'AppIcon-1024.png'), false)
    await page.close()
  })

  test('the matrix filter asks for that type and shows only it', async () => {
    const page = await openAssets()
    const asked = page.waitForRequest((r) => r.url().includes('/assets/specs?type=header'))
    await page.click('[data-testid=asset-spec-filter-header]')
    await asked
    await waitFor(async () => {
      const types = await page.locator('[data-testid=asset-spec-row] td:nth-child(2)').allInnerTexts()
      return types.length > 0 && types.every((t) => t.trim() === 'header')
    }, 'header specs only')
    await page.close()
  })
})
