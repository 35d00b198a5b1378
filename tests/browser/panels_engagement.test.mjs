// The app page's TestFlight, Game Center, custom pages and tests, and
// reviews panels in a real browser against a real demo engine, with
// screenshots of each panel in both themes.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { seenSoFar, shotPage, waitFor } from './harness.mjs'
import { choose, confirm, signingSuite, toastWith } from './signing_suite.mjs'

const suite = signingSuite()
const { data } = suite

// Tab positions on the app page, in its fixed order.
const TAB = { testflight: 6, gamecenter: 7, marketing: 8, reviews: 10 }
let appId = ''

// The demo's own app, read once the suite's engine is up.
async function ensureApp() {
  if (appId) return
  const apps = await data('/api/account/apps')
  assert.ok(apps.length > 0, 'the demo has apps')
  appId = (apps.find((a) => a.id === 'app_demo') || apps[0]).id
}

async function openTab(tab, { page, theme = 'light' } = {}) {
  page ??= await suite.open('/login')
  await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
  await suite.reload(page, `/apps/${encodeURIComponent(appId)}`)
  await page.waitForSelector('[data-testid=app-tabs]')
  await page.locator('[role=tab]').nth(TAB[tab]).click()
  await page.waitForSelector(`[data-testid=app-panel-${tab}] > *`)
  return page
}

const body = (req) => JSON.parse(req.postData() || 'null')
const waitReq = (page, method, re) => page.waitForRequest((r) => r.method() === method && re.test(new URL(r.url()).pathname))

async function shots(page, tab, name, ready) {
  for (const theme of ['light', 'dark']) {
    await openTab(tab, { page, theme })
    await ready(page)
    await shotPage(page, `${name}-${theme}`)
  }
}

describe('TestFlight panel', () => {
  test('a group made in the dialog gets a tester; an internal type turns the public link off for good; a bad email keeps the dialog', async () => {
    await ensureApp()
    const page = await openTab('testflight')
    await page.waitForSelector('[data-testid=tf-review-card]')
    await page.click('[data-testid=tf-create-group]')
    const pub = page.locator('[data-testid=tf-group-public] input')
    assert.equal(await pub.isChecked(), true)
    await page.locator('[data-testid=tf-group-type] label', { hasText: '内部' }).click()
    assert.equal(await pub.isChecked(), false)
    assert.equal(await pub.isDisabled(), true)
    await page.locator('[data-testid=tf-group-type] label', { hasText: '外部' }).click()
    assert.equal(await pub.isChecked(), false, 'going back leaves the link off')
    assert.equal(await pub.isDisabled(), false)
    await page.fill('[data-testid=tf-group-name] input', 'Harbor Crew')
    const sent = waitReq(page, 'POST', /\/beta-groups$/)
    await page.click('[data-testid=tf-group-create]')
    assert.deepEqual(body(await sent), { name: 'Harbor Crew', type: 'EXTERNAL', public_link_enabled: false, feedback_enabled: true })
    const row = page.locator('[data-testid=tf-group-row]', { hasText: 'Harbor Crew' })
    await row.waitFor()
    assert.equal(await page.locator('dialog[open]').count(), 0)

    await row.click()
    await waitFor(async () => (await row.getAttribute('data-selected')) === 'true', 'the group selected')
    await page.waitForSelector('[data-testid=tf-testers-card] >> text=Harbor Crew')
    await page.click('[data-testid=tf-add-tester]')
    await page.fill('[data-testid=tf-tester-email] input', 'not-an-address')
    await page.fill('[data-testid=tf-tester-first] input', 'Ada')
    // An address that cannot be one is refused at its field, in the page's
    // language, before anything is sent.
    const early = []
    const track = (r) => r.method() === 'POST' && /\/testers$/.test(new URL(r.url()).pathname) && early.push(r)
    page.on('request', track)
    await page.click('[data-testid=tf-tester-confirm]')
    await page.locator('[data-testid=tf-tester-form] [data-testid=field-error]', { hasText: '请输入有效的电子邮件地址' }).waitFor()
    page.off('request', track)
    assert.equal(early.length, 0)
    assert.equal(await page.locator('dialog[open]').count(), 1)
    assert.equal(await page.inputValue('[data-testid=tf-tester-first] input'), 'Ada')

    await page.fill('[data-testid=tf-tester-email] input', 'ada@example.com')
    await page.fill('[data-testid=tf-tester-last] input', 'Byron')
    const added = waitReq(page, 'POST', /\/testers$/)
    await page.click('[data-testid=tf-tester-confirm]')
    assert.deepEqual(body(await added), { email: 'ada@example.com', first_name: 'Ada', last_name: 'Byron' })
    const tester = page.locator('[data-testid=tf-tester-row]', { hasText: 'ada@example.com' })
    await tester.waitFor()
    assert.match(await tester.innerText(), /Ada Byron/)
    assert.match(await row.innerText(), /\b1\b/)
    const stored = (await data(`/api/account/apps/${encodeURIComponent(appId)}/beta-groups`)).find((g) => g.name === 'Harbor Crew')
    assert.equal(stored.testers[0].email, 'ada@example.com')

    // Distribute the first build to the group; the strip names it.
    const builds = await data(`/api/account/apps/${encodeURIComponent(appId)}/builds`)
    if (builds.length) {
      await row.locator('[data-testid=tf-distribute]').click()
      const dist = waitReq(page, 'POST', /\/distribute$/)
      await page.click('[data-testid=tf-dist-confirm]')
      assert.deepEqual(body(await dist), { build_id: builds[0].id })
      await page.waitForSelector(`[data-testid=tf-distributed] >> text=${builds[0].id}`)
      assert.equal(await row.getAttribute('data-selected'), 'true', 'the selection stays after a reload')
    }

    // Removing the tester and deleting the group both ask first.
    await tester.locator('[data-testid=tf-remove-tester]').click()
    await confirm(page)
    await tester.waitFor({ state: 'detached' })
    await row.locator('[data-testid=tf-delete-group]').click()
    await confirm(page)
    await row.waitFor({ state: 'detached' })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the notes of the first build are read once on the first load, a note in another language shows, and saving sends trimmed text', async () => {
    await ensureApp()
    const builds = await data(`/api/account/apps/${encodeURIComponent(appId)}/builds`)
    if (!builds.length) return
    const bid = builds[0].id
    const page = await suite.open('/login')
    let reads = 0
    await page.route(`**/builds/${encodeURIComponent(bid)}/beta-notes`, (r) => {
      if (r.request().method() !== 'GET') return r.fallback()
      reads++
      return r.fulfill({ json: { data: { notes: { ja: 'ログインを試す' }, beta_review_state: 'IN_BETA_REVIEW' } } })
    })
    await openTab('testflight', { page })
    await waitFor(async () => (await page.inputValue('[data-testid=tf-notes-text]')) === 'ログインを試す', 'the note')
    assert.equal(reads, 1)
    assert.equal(await page.locator('[data-testid=tf-review-state]').innerText(), 'IN_BETA_REVIEW')
    await page.unroute(`**/builds/${encodeURIComponent(bid)}/beta-notes`)
    await page.fill('[data-testid=tf-notes-text]', '  Try the new login  ')
    await page.fill('[data-testid=tf-notes-locale] input', '  ')
    const saved = waitReq(page, 'PUT', /\/beta-notes$/)
    await page.click('[data-testid=tf-save-notes]')
    assert.deepEqual(body(await saved), { locale: 'en-US', whats_new: 'Try the new login' })
    await toastWith(page, '成功')
    await page.close()
  })

  test('screenshots', async () => {
    await ensureApp()
    const base = `/api/account/apps/${encodeURIComponent(appId)}/beta-groups`
    const g = await suite.engine.api('POST', base, { name: 'Design Crew', type: 'EXTERNAL', public_link_enabled: true, feedback_enabled: true })
    assert.equal(g.status, 200, JSON.stringify(g.body))
    for (const [email, first, last] of [['mia@example.com', 'Mia', 'Wong'], ['leo@example.com', 'Leo', '']]) {
      const r = await suite.engine.api('POST', `${base}/${encodeURIComponent(g.body.data.id)}/testers`, { email, first_name: first, last_name: last })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    }
    const page = await suite.open('/login')
    await shots(page, 'testflight', 'app-testflight-panel', async (p) => {
      await p.waitForSelector('[data-testid=tf-review-card]')
      await p.locator('[data-testid=tf-group-row]', { hasText: 'Design Crew' }).click()
      await p.waitForSelector('[data-testid=tf-tester-row]')
    })
    await page.click('[data-testid=tf-create-group]')
    await shotPage(page, 'app-testflight-group-dialog-dark')
    await page.close()
  })
})

describe('Game Center panel', () => {
  test('two new leaderboards number top_score_1 and _2, offer no update until saved, and the save sends no unsaved mark', async () => {
    await ensureApp()
    const page = await openTab('gamecenter')
    await page.waitForSelector('[data-testid=gc-leaderboards]')
    const rows = page.locator('[data-testid=gc-leaderboard-row]')
    const before = await rows.count()
    // Two clicks in a row, as fast as the browser takes them: two rows of their own.
    await page.click('[data-testid=gc-add-leaderboard]')
    await page.click('[data-testid=gc-add-leaderboard]')
    await waitFor(async () => (await rows.count()) === before + 2, 'two rows')
    const refs = [await rows.nth(before).locator('[data-testid=gc-row-ref] input').inputValue(), await rows.nth(before + 1).locator('[data-testid=gc-row-ref] input').inputValue()]
    assert.deepEqual(refs, [`top_score_${before + 1}`, `top_score_${before + 2}`])
    assert.equal(await rows.nth(before).locator('[data-testid=gc-row-update]').count(), 0)
    assert.equal(await rows.nth(before).locator('[data-testid=gc-row-locs]').count(), 0)
    // The second new row goes away without a request.
    await rows.nth(before + 1).locator('[data-testid=gc-row-delete]').click()
    await waitFor(async () => (await rows.count()) === before + 1, 'the row removed')
    await rows.nth(before).locator('[data-testid=gc-row-name] input').fill('Weekly Best')

    await page.click('[data-testid=gc-add-achievement]')
    const ach = page.locator('[data-testid=gc-achievement-row]').last()
    const points = ach.locator('[data-testid=gc-row-points] input')
    // Points outside 1 to 100 stay as typed and are refused at the row.
    await points.fill('250')
    await points.blur()
    assert.equal(await points.inputValue(), '250')
    await ach.locator('[data-testid=gc-points-error]').waitFor()
    await points.fill('1')
    await points.blur()
    await ach.locator('[data-testid=gc-points-error]').waitFor({ state: 'detached' })

    await page.check('[data-testid=gc-enabled] input')
    const put = waitReq(page, 'PUT', /\/game-center$/)
    await page.click('[data-testid=gc-save]')
    const sent = body(await put)
    assert.equal(sent.enabled, true)
    const lb = sent.leaderboards.find((l) => l.name === 'Weekly Best')
    assert.ok(lb, JSON.stringify(sent))
    assert.equal(lb.sort_order, 'HIGH_TO_LOW')
    assert.equal('unsaved' in lb, false)
    assert.equal(sent.achievements.at(-1).points, 1)
    await toastWith(page, '成功')
    const saved = page.locator('[data-testid=gc-leaderboard-row]', { has: page.locator('input[value="Weekly Best"]') })
    await waitFor(async () => (await page.locator('[data-testid=gc-leaderboard-row][data-unsaved=false]').count()) >= 1, 'a saved row')
    const stored = await data(`/api/account/apps/${encodeURIComponent(appId)}/game-center`)
    assert.ok(stored.leaderboards.some((l) => l.name === 'Weekly Best'), JSON.stringify(stored))
    void saved

    // A saved row offers its localizations; the achievement form is not shown for a leaderboard.
    const first = page.locator('[data-testid=gc-leaderboard-row][data-unsaved=false]').first()
    await first.locator('[data-testid=gc-row-locs]').click()
    await page.waitForSelector('[data-testid=gc-locs-dialog]')
    assert.equal(await page.inputValue('[data-testid=gc-loc-locale] input'), 'en-US')
    assert.equal(await page.locator('[data-testid=gc-loc-before]').count(), 0)
    await page.fill('[data-testid=gc-loc-suffix] input', 'pts')
    const locPut = waitReq(page, 'PUT', /\/localizations$/)
    await page.click('[data-testid=gc-loc-save]')
    const loc = body(await locPut)
    assert.deepEqual(Object.keys(loc).sort(), ['after_earned_description', 'before_earned_description', 'formatter_override', 'formatter_suffix', 'locale', 'name'])
    assert.equal(loc.formatter_suffix, 'pts')
    assert.equal(await page.locator('dialog[open]').count(), 1, 'the dialog stays')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('stored sort orders show normalised', async () => {
    await ensureApp()
    const page = await suite.open('/login')
    await page.route('**/game-center', (r) =>
      r.request().method() === 'GET'
        ? r.fulfill({ json: { data: { enabled: true, challenges: false, leaderboards: [
          { id: 'L1', name: 'A', reference: 'a', sort_order: 'desc' }, { id: 'L2', name: 'B', reference: 'b', sort_order: 'asc' }, { id: 'L3', name: 'C', reference: 'c' },
        ], achievements: [] } } })
        : r.fallback())
    await openTab('gamecenter', { page })
    const rows = page.locator('[data-testid=gc-leaderboard-row]')
    await waitFor(async () => (await rows.count()) === 3, 'three rows')
    const sorts = []
    for (let i = 0; i < 3; i++) sorts.push((await rows.nth(i).locator('[data-testid=gc-row-sort]').innerText()).trim())
    assert.deepEqual(sorts, ['HIGH_TO_LOW', 'LOW_TO_HIGH', 'HIGH_TO_LOW'])
    await page.close()
  })

  test('screenshots', async () => {
    await ensureApp()
    const page = await suite.open('/login')
    await shots(page, 'gamecenter', 'app-gamecenter-panel', (p) => p.waitForSelector('[data-testid=gc-leaderboards]'))
    await page.close()
  })
})

// The asset library routes the page's asset dialog reads, answered by the
// browser where the engine does not have them.
const SPECS = [
  { group: 'HEADER_ARTWORK', display_name: 'iOS 27 Header', asset_type: 'header', dimensions: [{ width: 1080, height: 1920 }], allow_rotated: false, max_count: 3 },
]
const LIBRARY = [
  { id: 'as_port', name: 'Portrait Hero', width: 1080, height: 1920, dimensions: '1080x1920', group: 'HEADER_ARTWORK' },
  { id: 'as_land', name: 'Landscape Hero', width: 1920, height: 1080, dimensions: '1920x1080' },
  { id: 'as_kind', name: 'Unsized Header', asset_type: 'header' },
]

async function answerAssets(page, placements) {
  for (const [path, reply] of [['placements', () => placements], ['library', () => LIBRARY], ['specs', () => ({ specs: SPECS, source: 'catalog' })]]) {
    await page.route(`**/assets/${path}`, (r) => r.fulfill({ json: { data: reply() } }))
  }
}

describe('custom pages and page tests', () => {
  test('a page is created, gets a localization and a placed header asset from the library', async () => {
    await ensureApp()
    const page = await suite.open('/login')
    const placements = []
    await answerAssets(page, placements)
    // The library's records and specs are the fixture's, so the dialog's
    // choices are known; the engine's own placement is tested beside it.
    await page.route('**/assets/place', async (r) => {
      const b = JSON.parse(r.request().postData())
      placements.push({ id: `pl_${placements.length}`, custom_page_id: b.custom_page_id, slot_type: b.slot_type, asset_id: b.asset_id, asset_name: 'Portrait Hero', group: 'HEADER_ARTWORK', locale: b.locale, dimensions: '1080x1920' })
      await r.fulfill({ json: { data: { placed: 1 } } })
    })
    await openTab('marketing', { page })
    await page.waitForSelector('[data-testid=cpp-card]')
    await page.click('[data-testid=cpp-add]')
    await page.fill('[data-testid=cpp-form-name] input', 'Spring Launch')
    const created = waitReq(page, 'POST', /\/custom-pages$/)
    await page.click('[data-testid=cpp-form-save]')
    assert.deepEqual(body(await created), { name: 'Spring Launch', from_version_id: '', url: '', locale: 'en-US', visible: true, state: 'READY_FOR_REVIEW', notes: '' })
    const row = page.locator('[data-testid=cpp-row]', { hasText: 'Spring Launch' })
    await row.waitFor()
    const pid = await row.getAttribute('data-id')

    // Editing never offers the clone choice and sends it empty.
    await row.locator('[data-testid=cpp-edit]').click()
    assert.equal(await page.locator('[data-testid=cpp-form-clone]').count(), 0)
    await page.fill('[data-testid=cpp-form-url] input', 'https://apps.apple.com/app/id1?ppid=spring')
    const patched = waitReq(page, 'PATCH', /\/custom-pages\/[^/]+$/)
    await page.click('[data-testid=cpp-form-save]')
    assert.equal(body(await patched).from_version_id, '')
    await page.locator('dialog[open]').waitFor({ state: 'detached' })

    await row.locator('[data-testid=cpp-locs]').click()
    await page.fill('[data-testid=cpp-loc-text]', 'Spring sale on now')
    const locAdd = waitReq(page, 'POST', /\/localizations$/)
    await page.click('[data-testid=cpp-loc-save]')
    assert.deepEqual(body(await locAdd), { locale: 'en-US', promotional_text: 'Spring sale on now' })
    await page.waitForSelector('[data-testid=cpp-loc-row] >> text=Spring sale on now')
    await page.keyboard.press('Escape')
    await page.locator('dialog[open]').waitFor({ state: 'detached' })

    // The asset dialog offers what fits the header spec: not the landscape image.
    await row.locator('[data-testid=cpp-assets]').click()
    await page.waitForSelector('[data-testid=cpp-asset-spec] >> text=1080x1920')
    await page.click('[data-testid=cpp-asset-library]')
    const offered = await page.getByRole('option').allInnerTexts()
    assert.deepEqual(offered.map((s) => s.trim()), ['Portrait Hero (1080x1920)', 'Unsized Header'])
    await page.getByRole('option', { name: 'Portrait Hero' }).click()
    const placed = waitReq(page, 'POST', /\/assets\/place$/)
    await page.click('[data-testid=cpp-asset-place]')
    assert.deepEqual(body(await placed), { asset_id: 'as_port', custom_page_id: pid, locale: 'en-US', slot_type: 'header' })
    await toastWith(page, '创意素材已投放至自定产品页')
    await page.waitForSelector('[data-testid=cpp-asset-placed-row] >> text=Portrait Hero')
    await page.keyboard.press('Escape')
    await waitFor(async () => (await row.locator('[data-testid=cpp-header-count]').innerText()) === 'Header ×1', 'the header count')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a page test refuses numbers out of range at their fields and gets a treatment; a refusal keeps the dialog', async () => {
    await ensureApp()
    const page = await openTab('marketing')
    await page.waitForSelector('[data-testid=exp-card]')
    await page.click('[data-testid=exp-add]')
    await page.fill('[data-testid=exp-form-name] input', 'Icon Test')
    // Out of range is refused as typed, never saved as another number; a
    // blank share takes the default.
    let early = 0
    const track = (r) => r.method() === 'POST' && /\/experiments$/.test(new URL(r.url()).pathname) && early++
    page.on('request', track)
    const fieldError = page.locator('[data-testid=exp-form] [data-testid=field-error]')
    const traffic = page.locator('[data-testid=exp-form-traffic] input')
    for (const typed of ['150', '0']) {
      await traffic.fill(typed)
      await traffic.blur()
      assert.equal(await traffic.inputValue(), typed)
      await fieldError.filter({ hasText: '1 到 100' }).waitFor()
      await page.click('[data-testid=exp-form-save]')
    }
    await traffic.fill('')
    await traffic.blur()
    assert.equal(await traffic.inputValue(), '50')
    const count = page.locator('[data-testid=exp-form-count] input')
    await count.fill('9')
    await count.blur()
    assert.equal(await count.inputValue(), '9')
    await fieldError.filter({ hasText: '1 到 5' }).waitFor()
    await seenSoFar(page)
    page.off('request', track)
    assert.equal(early, 0, 'nothing out of range was sent')
    await count.fill('3')
    await count.blur()
    const sent = waitReq(page, 'POST', /\/experiments$/)
    await page.click('[data-testid=exp-form-save]')
    const req = await sent
    assert.deepEqual(body(req), { name: 'Icon Test', traffic_proportion: 50, treatments_count: 3, state: 'PREPARE_FOR_SUBMISSION' })
    const res = await req.response()
    if (res.status() !== 200) {
      // The engine refuses a test without an editable version: the dialog stays as it was.
      await page.locator('[data-sonner-toast]').last().waitFor()
      assert.equal(await page.locator('dialog[open]').count(), 1)
      assert.equal(await page.inputValue('[data-testid=exp-form-name] input'), 'Icon Test')
      await page.close()
      return
    }
    const row = page.locator('[data-testid=exp-row]', { hasText: 'Icon Test' })
    await row.waitFor()
    assert.equal(await row.locator('[data-testid=exp-traffic]').innerText(), '50%')

    await row.locator('[data-testid=exp-treatments-btn]').click()
    await page.waitForSelector('[data-testid=exp-treat-dialog]')
    // A blank name sends nothing and says why at its field.
    let posted = 0
    page.on('request', (r) => r.method() === 'POST' && /\/treatments$/.test(r.url()) && posted++)
    await page.click('[data-testid=exp-treat-save]')
    await page.locator('[data-testid=exp-treat-dialog] [data-testid=field-error]', { hasText: '此项必填' }).waitFor()
    await seenSoFar(page)
    assert.equal(posted, 0)
    await page.fill('[data-testid=exp-treat-name] input', 'Treatment B')
    await page.fill('[data-testid=exp-treat-icon] input', 'AppIconAlt')
    await page.click('[data-testid=exp-treat-save]')
    await page.waitForSelector('[data-testid=exp-treat-row] >> text=Treatment B')
    assert.equal(posted, 1)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('screenshots', async () => {
    await ensureApp()
    const page = await suite.open('/login')
    await answerAssets(page, [])
    await shots(page, 'marketing', 'app-marketing-panel', (p) => p.waitForSelector('[data-testid=exp-card]'))
    const row = page.locator('[data-testid=cpp-row]').first()
    if (await row.count()) {
      await row.locator('[data-testid=cpp-assets]').click()
      await page.waitForSelector('[data-testid=cpp-asset-dialog]')
      await shotPage(page, 'app-marketing-asset-dialog-dark')
    }
    await page.close()
  })
})

describe('ratings and reviews panel', () => {
  test('the summary matches the engine, filters go out as a query, and a reply shows under its review', async () => {
    await ensureApp()
    const page = await openTab('reviews')
    await page.waitForSelector('[data-testid=review-card]')
    const list = await data(`/api/account/apps/${encodeURIComponent(appId)}/reviews`)
    const avg = list.summary.average_rating
    assert.equal(await page.locator('[data-testid=reviews-average]').innerText(), (avg ? avg : 0).toFixed(1))
    assert.equal(await page.locator('[data-testid=review-card]').count(), list.reviews.length)

    const filtered = page.waitForRequest((r) => /\/reviews\?rating=4&territory=JPN$/.test(r.url()))
    await choose(page, 'reviews-rating', '4 星')
    await choose(page, 'reviews-territory', 'JPN')
    await filtered
    await choose(page, 'reviews-rating', '全部评分')
    await choose(page, 'reviews-territory', '全部地区')
    await waitFor(async () => (await page.locator('[data-testid=review-card]').count()) === list.reviews.length, 'every review back')

    const card = page.locator('[data-testid=review-card]').first()
    const rid = await card.getAttribute('data-id')
    await card.locator('[data-testid=review-reply]').click()
    const send = page.locator('[data-testid=review-reply-send]')
    assert.equal(await send.isDisabled(), true)
    await page.fill('[data-testid=review-reply-text]', '  Thanks for the kind words!\nMore soon.  ')
    const posted = waitReq(page, 'POST', /\/response$/)
    await send.click()
    assert.deepEqual(body(await posted), { response_body: 'Thanks for the kind words!\nMore soon.' })
    await toastWith(page, '成功')
    const reply = page.locator(`[data-testid=review-card][data-id="${rid}"] [data-testid=review-response]`)
    await reply.waitFor()
    assert.match(await reply.innerText(), /Thanks for the kind words!\nMore soon\./)
    // Opening the dialog again brings the response back in.
    await page.locator(`[data-testid=review-card][data-id="${rid}"] [data-testid=review-reply]`).click()
    assert.equal(await page.inputValue('[data-testid=review-reply-text]'), 'Thanks for the kind words!\nMore soon.')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('no reviews: 0.0, empty bars and the empty state; out-of-range stars are held within five', async () => {
    await ensureApp()
    const page = await suite.open('/login')
    let reviews = []
    await page.route((u) => u.pathname.endsWith('/reviews'), (r) => r.fulfill({ json: { data: { reviews, summary: { total: 0, average_rating: 0, breakdown: {} } } } }))
    await openTab('reviews', { page })
    await page.waitForSelector('[data-testid=reviews-empty]')
    assert.equal(await page.locator('[data-testid=reviews-average]').innerText(), '0.0')
    assert.deepEqual(await page.locator('[data-testid=reviews-bar-count]').allInnerTexts(), ['0', '0', '0', '0', '0'])
    reviews = [{ id: 'r0', rating: 0, title: 'Zero' }, { id: 'r9', rating: 9, title: 'Nine' }]
    await page.click('[data-testid=reviews-refresh]')
    await page.waitForSelector('[data-testid=review-card]')
    assert.deepEqual(await page.locator('[data-testid=review-stars]').allInnerTexts(), ['☆☆☆☆☆', '★★★★★'])
    await page.close()
  })

  test('screenshots', async () => {
    await ensureApp()
    const page = await suite.open('/login')
    await shots(page, 'reviews', 'app-reviews-panel', (p) => p.waitForSelector('[data-testid=review-card]'))
    await page.locator('[data-testid=review-reply]').first().click()
    await shotPage(page, 'app-reviews-reply-dialog-dark')
    await page.close()
  })
})
