// The upload, files, push and UDID pages and the file inspection dialog in a
// real browser against a real engine in demo mode, with files made by
// independent tools, and screenshots of every page and dialog in both themes.
import { after, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { shotPage, waitFor } from './harness.mjs'
import { confirm, signingSuite, toastWith } from './signing_suite.mjs'
import { P12_PASSWORD, UDIDS, makeFixtures, storeFile } from './delivery_fixtures.mjs'

const suite = signingSuite()
const { open, data } = suite
const base = process.env.VELLUMAR_TEST_TMP || tmpdir()
mkdirSync(base, { recursive: true })
const fxDir = mkdtempSync(join(base, 'delivery-'))
const fx = makeFixtures(fxDir, { padBytes: 6 * 1024 * 1024 })
after(() => rmSync(fxDir, { recursive: true, force: true }))

// Every POST of a file body the page sends, with its address.
function watchUploads(page) {
  const seen = []
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/files') seen.push(r.url())
  })
  return seen
}

const shot = shotPage

// A state that takes steps to reach, shot in both themes as it stands.
async function shotBoth(page, name) {
  await shot(page, `${name}-light`)
  await page.evaluate(() => document.documentElement.classList.add('dark'))
  await shot(page, `${name}-dark`)
  await page.evaluate(() => document.documentElement.classList.remove('dark'))
}

async function themed(page, route, ready, each) {
  for (const theme of ['light', 'dark']) {
    await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
    await suite.reload(page, route)
    await page.waitForSelector(ready)
    await each(theme)
  }
}

describe('upload page', () => {
  test('an IPA made by zipfile uploads with moving progress and shows in the files list', async () => {
    const page = await open('/upload')
    await page.waitForSelector('[data-testid=upload-page]')
    const uploads = watchUploads(page)
    // A slow link, so the progress bar has time to move.
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Network.enable')
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 3 * 1024 * 1024 })
    await page.evaluate(() => {
      window.seenPercents = []
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid=upload-percent]')
        if (el) window.seenPercents.push(parseInt(el.textContent, 10))
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.largeIpa)
    await page.waitForSelector('[data-testid=upload-result]')
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 })
    const percents = await page.evaluate(() => window.seenPercents)
    assert.ok(percents.some((p) => p > 0 && p < 100), `progress between 0 and 100: ${percents}`)
    assert.equal(await page.locator('[data-testid=upload-result]').getByText('Shop-large.ipa').count(), 1)
    // The demo engine skips App Store Connect: the multipart body holds only the file.
    assert.deepEqual(uploads.map((u) => new URL(u).search), [''])
    // The panel goes away shortly after the upload ends.
    await page.waitForSelector('[data-testid=upload-progress]', { state: 'detached' })
    await page.locator('[data-testid=upload-recent-row]', { hasText: 'Shop-large.ipa' }).first().waitFor()
    await suite.reload(page, '/files')
    await page.locator('[data-testid=file-row]', { hasText: 'Shop-large.ipa' }).first().waitFor()
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('notes.txt is refused without a request; App.IPA in any case is accepted', async () => {
    const page = await open('/upload')
    await page.waitForSelector('[data-testid=upload-page]')
    const uploads = watchUploads(page)
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.notes)
    await toastWith(page, '不支持的文件格式：notes.txt')
    assert.match(await page.locator('[data-testid=upload-error]').innerText(), /notes\.txt/)
    assert.equal(await page.locator('[data-testid=upload-force]').count(), 0)
    assert.deepEqual(uploads, [])
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', { name: 'App.IPA', mimeType: 'application/octet-stream', buffer: Buffer.from('PK\x05\x06' + '\0'.repeat(18)) })
    await waitFor(() => uploads.length === 1, 'the upload of App.IPA')
    await page.close()
  })

  test('a 409 conflict shows the amber panel and the forced retry sends the same file with force=1', async () => {
    const page = await open('/upload')
    await page.waitForSelector('[data-testid=upload-page]')
    const uploads = watchUploads(page)
    const bodies = []
    // An App Store Connect duplicate as the live engine answers it; the
    // forced retry goes on to the real engine.
    await page.route('**/api/files*', async (route) => {
      const req = route.request()
      if (req.method() !== 'POST') return route.continue()
      bodies.push(req.postDataBuffer()?.length || 0)
      if (new URL(req.url()).search === '?force=1') return route.continue()
      await route.fulfill({
        status: 409,
        contentType: 'application/json',
        body: JSON.stringify({ error: 'App Store Connect 已存在构建版本 2.4.0 (318)，请递增构建号或传入 ?force=1 强制上传', code: 'CONFLICT', logs: ['[info] 已接收文件: Shop.ipa', '[error] 构建版本已存在'] }),
      })
    })
    // With the log reload failing, the failure's own log lines stay shown.
    await page.route('**/api/logs?scope=upload', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"log unavailable"}' }))
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.ipa)
    const panel = page.locator('[data-testid=upload-conflict]')
    await panel.waitFor()
    assert.match(await panel.innerText(), /409 Conflict/)
    assert.match(await page.locator('[data-testid=upload-log-lines]').innerText(), /构建版本已存在/)
    await shotBoth(page, 'upload-conflict')
    // A double click sends one retry.
    await page.locator('[data-testid=upload-force]').dblclick()
    await page.waitForSelector('[data-testid=upload-result]')
    assert.deepEqual(uploads.map((u) => new URL(u).search), ['', '?force=1'])
    assert.equal(bodies[0], bodies[1], 'the retry sends the same file')
    assert.equal(await panel.count(), 0)
    await page.close()
  })

  test('in live mode the App Store Connect switch shows and its value goes with the file', async () => {
    const page = await open('/login')
    const identity = await suite.engine.api('GET', '/api/identity')
    // The engine stays in demo mode; the page is told it is live.
    await page.route('**/api/identity', (r) => r.fulfill({ json: { data: { ...identity.body.data, mode: 'live' } } }))
    const fields = []
    await page.route('**/api/files', async (route) => {
      if (route.request().method() !== 'POST') return route.continue()
      fields.push(route.request().postDataBuffer().toString('latin1').match(/name="upload_asc"\r\n\r\n(\d)/)?.[1] ?? 'absent')
      return route.continue()
    })
    await suite.reload(page, '/upload')
    await page.waitForSelector('[data-testid=upload-asc-row]')
    // In live mode the switch starts on only for an account with an API key.
    const initial = !!identity.body.data.account?.has_api_key
    assert.equal(await page.getAttribute('[data-testid=upload-asc] [role=switch]', 'aria-checked'), String(initial))
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.plist)
    await page.waitForSelector('[data-testid=upload-result]')
    await page.click('[data-testid=upload-asc]')
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.plist)
    await waitFor(() => fields.length === 2, 'the second upload')
    assert.deepEqual(fields, initial ? ['1', '0'] : ['0', '1'])
    await page.close()
  })

  test('the attach dialog takes the build number from the upload reply', async () => {
    const page = await open('/upload')
    await page.waitForSelector('[data-testid=upload-page]')
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.ipa)
    await page.waitForSelector('[data-testid=upload-result]')
    let inspections = 0
    page.on('request', (r) => r.url().includes('/inspect') && inspections++)
    await page.click('[data-testid=upload-result-attach]')
    await page.waitForSelector('[data-testid=upload-attach]')
    assert.equal(await page.inputValue('[data-testid=upload-attach-build] input'), '318')
    assert.equal(inspections, 0)
    await page.close()
  })

  test("the attach dialog picks the package's own app and asks before attaching it to another", async () => {
    const page = await open('/upload')
    await page.waitForSelector('[data-testid=upload-page]')
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.ipa)
    await page.waitForSelector('[data-testid=upload-result]')
    await page.click('[data-testid=upload-result-attach]')
    await page.waitForSelector('[data-testid=upload-attach]')
    // Shop.ipa is com.example.shop: the demo shop, not the first app listed.
    await waitFor(async () => (await page.innerText('[data-testid=upload-attach-app]')).includes('Demo Shop'), 'the shop chosen')
    assert.equal(await page.locator('[data-testid=upload-attach-other-app]').count(), 0)
    await page.click('[data-testid=upload-attach-app]')
    await page.getByRole('option', { name: 'Demo App' }).click()
    await page.locator('[data-testid=upload-attach-other-app]', { hasText: 'com.example.shop' }).waitFor()
    await page.click('[data-testid=upload-attach-version]')
    await page.getByRole('option').first().click()
    const posts = []
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/build') && posts.push(r.url()))
    await page.click('[data-testid=upload-attach-submit]')
    const dialog = page.locator('[data-testid=confirm-dialog]')
    await dialog.waitFor()
    assert.match(await dialog.innerText(), /com\.example\.shop/)
    await dialog.locator('footer button').first().click()
    await waitFor(async () => !(await dialog.isVisible()), 'the question closed')
    assert.deepEqual(posts, [])
    assert.equal(await page.locator('[data-testid=upload-attach]').isVisible(), true)
    await page.close()
  })

  test('screenshots in light and dark', async () => {
    const page = await open('/upload')
    await page.waitForSelector('[data-testid=upload-page]')
    await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.ipa)
    await page.waitForSelector('[data-testid=upload-result]')
    await themed(page, '/upload', '[data-testid=upload-recent-row]', async (theme) => {
      await page.setInputFiles('[data-testid=upload-drop] input[type=file]', fx.ipa)
      await page.waitForSelector('[data-testid=upload-result]')
      await page.waitForSelector('[data-testid=upload-progress]', { state: 'detached' })
      await shot(page, `upload-${theme}`)
      await page.click('[data-testid=upload-result-install]')
      await page.waitForSelector('[data-testid=upload-install-qr]')
      await shot(page, `upload-install-${theme}`)
      await page.keyboard.press('Escape')
      await page.click('[data-testid=upload-result-inspect]')
      await page.waitForSelector('[data-testid=upload-inspect-result]:has-text("bundle_id")')
      await shot(page, `upload-inspect-${theme}`)
      await page.keyboard.press('Escape')
      await page.click('[data-testid=upload-result-attach]')
      await page.waitForSelector('[data-testid=upload-attach]')
      await shot(page, `upload-attach-${theme}`)
      await page.keyboard.press('Escape')
    })
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('files page and the inspection dialog', () => {
  test('three dropped files with one notes.txt: two upload, one fails, no final success toast', async () => {
    const page = await open('/files')
    await page.waitForSelector('[data-testid=files-page]')
    const uploads = watchUploads(page)
    await page.setInputFiles('[data-testid=files-drop] input[type=file]', [fx.profile, fx.notes, fx.plist])
    await waitFor(async () => (await page.locator('[data-testid=files-queue-item][data-status=success]').count()) === 2, 'two uploads')
    assert.equal(await page.locator('[data-testid=files-queue-item][data-status=exception]').count(), 1)
    assert.equal(uploads.length, 2)
    await shotBoth(page, 'files-queue')
    assert.equal(await page.locator('[data-sonner-toast]', { hasText: '操作成功' }).count(), 0)
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-testid=files-queue-card]')
    await page.close()
  })

  test('switching the language relabels the rows, not only the page around them', async () => {
    await storeFile(suite.engine, fx.ipa, 'Shop.ipa')
    const page = await open('/files')
    const inspect = page.locator('[data-testid=file-inspect]').first()
    await inspect.waitFor()
    assert.match(await inspect.innerText(), /\p{Script=Han}/u)
    await page.click('[data-testid=language-select]')
    await page.getByRole('option', { name: 'English' }).click()
    await waitFor(async () => (await inspect.innerText()) === 'Inspect in depth', 'the row in English')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the count follows search and filter; size and IPA totals do not', async () => {
    await storeFile(suite.engine, fx.ipa, 'Shop.ipa')
    await storeFile(suite.engine, fx.plist, 'Schemes.plist')
    const all = await data('/api/files')
    const page = await open('/files')
    await page.waitForSelector('[data-testid=file-row]')
    const totals = async () => [await page.innerText('[data-testid=files-count]'), await page.innerText('[data-testid=files-size]'), await page.innerText('[data-testid=files-ipa]')]
    const [count, size, ipa] = await totals()
    assert.equal(count, String(all.length))
    assert.equal(ipa, String(all.filter((f) => f.kind === 'ipa').length))
    await page.click('[data-testid=files-kind]')
    await page.getByRole('option', { name: 'Plist' }).click()
    await waitFor(async () => (await totals())[0] === String(all.filter((f) => f.kind === 'plist').length), 'the filtered count')
    assert.deepEqual((await totals()).slice(1), [size, ipa])
    await page.fill('[data-testid=files-search] input', 'no-such-file')
    await waitFor(async () => (await totals())[0] === '0', 'no match')
    assert.deepEqual((await totals()).slice(1), [size, ipa])
    await page.close()
  })

  test('a PKCS#12 made by openssl shows its fingerprint after unlocking; a wrong password keeps the prompt', async () => {
    const rec = await storeFile(suite.engine, fx.p12, 'push.p12')
    const page = await open('/files')
    const queries = []
    page.on('request', (r) => r.url().includes(`/api/files/${rec.id}/info`) && queries.push(new URL(r.url()).search))
    const row = page.locator(`[data-testid=file-row]:has([data-id="${rec.id}"])`)
    await row.locator('[data-testid=file-inspect]').click()
    await page.waitForSelector('[data-testid=inspect-locked]')
    assert.deepEqual(queries, [''], 'opened without a password query')
    await shotBoth(page, 'inspect-p12-locked')
    await page.fill('[data-testid=inspect-password] input', 'wrong')
    await page.click('[data-testid=inspect-unlock]')
    await page.locator('[data-sonner-toast][data-type=error]').last().waitFor()
    assert.equal(await page.locator('[data-testid=inspect-locked]').count(), 1)
    await page.fill('[data-testid=inspect-password] input', P12_PASSWORD)
    await page.click('[data-testid=inspect-unlock]')
    await page.waitForSelector('[data-testid=inspect-filing]')
    assert.equal(queries.at(-1), '?password=' + encodeURIComponent(P12_PASSWORD))
    assert.equal((await page.innerText('[data-testid=inspect-sha1]')).toUpperCase(), fx.p12Sha1)
    assert.match(await page.innerText('[data-testid=inspect-summary]'), /Apple Push Services: com\.example\.shop/)
    await shotBoth(page, 'inspect-p12')
    await page.close()
  })

  test('a signed profile lists its UDIDs with search, and 5 days left is a warning', async () => {
    const rec = await storeFile(suite.engine, fx.profile, 'Shop_AdHoc.mobileprovision')
    const page = await open('/files')
    const row = page.locator(`[data-testid=file-row]:has([data-id="${rec.id}"])`)
    await row.locator('[data-testid=file-inspect]').click()
    await page.waitForSelector('[data-testid=inspect-profile]')
    assert.match(await page.getAttribute('[data-testid=inspect-profile-days]', 'class'), /amber/)
    await page.click('[data-testid=inspect-udids-toggle]')
    const udids = await page.locator('[data-testid=inspect-udid] .mono').allInnerTexts()
    assert.deepEqual(udids, UDIDS)
    await page.fill('[data-testid=inspect-udid-search] input', '001a2b')
    await waitFor(async () => (await page.innerText('[data-testid=inspect-udid-count]')) === '1 / 3', 'the filtered UDIDs')
    await page.close()
  })

  test('a plist whose root is a list has rows [0], [1], [2]', async () => {
    const rec = await storeFile(suite.engine, fx.plist, 'Schemes.plist')
    const page = await open('/files')
    await page.locator(`[data-testid=file-row]:has([data-id="${rec.id}"]) [data-testid=file-inspect]`).click()
    await page.waitForSelector('[data-testid=inspect-plist-row]')
    const keys = await page.locator('[data-testid=inspect-plist-row] td:first-child').allInnerTexts()
    assert.deepEqual(keys, ['[0]', '[1]', '[2]'])
    await page.close()
  })

  test('the USB tab: a typed 24-character UDID is offered for registration and a 25-character one is not; preflight lists its checks', async () => {
    const rec = await storeFile(suite.engine, fx.ipa, 'Shop.ipa')
    const page = await open('/files')
    const posts = []
    page.on('request', (r) => r.method() === 'POST' && /install-(preflight|usb)|\/api\/account\/devices$/.test(r.url()) && posts.push(new URL(r.url()).pathname))
    await page.locator(`[data-testid=file-row]:has([data-id="${rec.id}"]) [data-testid=file-install]`).click()
    await page.waitForSelector('[data-testid=files-install-qr]')
    await page.getByRole('tab', { name: 'USB' }).click()
    await page.waitForSelector('[data-testid=files-install-usb]')
    // The demo team's devices are registered ones: the first is chosen.
    const chosen = await page.innerText('[data-testid=files-install-udid]')
    assert.ok(chosen.trim().length > 0, 'a registered device is chosen')
    const pick = async (text) => {
      await page.click('[data-testid=files-install-udid]')
      await page.keyboard.type(text)
      await page.keyboard.press('Enter')
    }
    await pick('00008120-00112233445566AA')
    await page.waitForSelector('[data-testid=files-install-register]')
    await pick('00008120-00112233445566AAB')
    await page.waitForSelector('[data-testid=files-install-register]', { state: 'detached' })
    await pick('00008120-00112233445566AA')
    await page.click('[data-testid=files-install-register]')
    await toastWith(page, '已将')
    await page.waitForSelector('[data-testid=files-install-register]', { state: 'detached' })
    assert.ok((await data('/api/account/devices')).some((d) => d.udid === '00008120-00112233445566AA'))
    await page.click('[data-testid=files-install-preflight]')
    await page.waitForSelector('[data-testid=files-install-preflight-result]')
    assert.ok((await page.locator('[data-testid=files-install-preflight-result] > div').count()) >= 2, 'the checks are listed')
    assert.deepEqual(posts, ['/api/account/devices', `/api/files/${rec.id}/install-preflight`])
    await page.close()
  })

  test('deletion asks first and removes the row', async () => {
    const rec = await storeFile(suite.engine, fx.plist, 'Delete-me.plist')
    const page = await open('/files')
    const row = page.locator(`[data-testid=file-row]:has([data-id="${rec.id}"])`)
    await row.locator('[data-testid=file-menu]').click()
    await page.locator('[data-testid=file-menu-delete]').click()
    await confirm(page)
    await row.waitFor({ state: 'detached' })
    assert.equal((await data('/api/files')).some((f) => f.id === rec.id), false)
    await page.close()
  })

  test('screenshots in light and dark', async () => {
    const ipa = await storeFile(suite.engine, fx.ipa, 'Shop.ipa')
    const prof = await storeFile(suite.engine, fx.profile, 'Shop_AdHoc.mobileprovision')
    const page = await open('/files')
    await themed(page, '/files', '[data-testid=file-row]', async (theme) => {
      await shot(page, `files-${theme}`)
      await page.locator(`[data-testid=file-row]:has([data-id="${ipa.id}"]) [data-testid=file-inspect]`).click()
      await page.waitForSelector('[data-testid=inspect-profile]')
      await shot(page, `inspect-ipa-${theme}`)
      await page.keyboard.press('Escape')
      await page.locator(`[data-testid=file-row]:has([data-id="${prof.id}"]) [data-testid=file-inspect]`).click()
      await page.waitForSelector('[data-testid=inspect-profile]')
      await page.click('[data-testid=inspect-udids-toggle]')
      await shot(page, `inspect-profile-${theme}`)
      await page.keyboard.press('Escape')
      await page.locator(`[data-testid=file-row]:has([data-id="${ipa.id}"]) [data-testid=file-install]`).click()
      await page.waitForSelector('[data-testid=files-install-qr]')
      await shot(page, `files-install-ota-${theme}`)
      await page.getByRole('tab', { name: 'USB' }).click()
      await page.waitForSelector('[data-testid=files-install-usb]')
      await shot(page, `files-install-usb-${theme}`)
      await page.keyboard.press('Escape')
    })
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('push page', () => {
  test('a failed channel read stands where the list would, with Create off; with no channel the page offers making one, not a pick from an empty list', async () => {
    const page = await open('/login')
    let reply = { status: 500, body: { code: 'INTERNAL', error: 'e', message: 'channels unreadable' } }
    await page.route('**/api/account/push/channels*', (r) =>
      r.request().method() === 'GET' ? r.fulfill({ status: reply.status, contentType: 'application/json', body: JSON.stringify(reply.body) }) : r.fallback(),
    )
    await suite.reload(page, '/push')
    await page.locator('[data-testid=panel-read-error]', { hasText: '请求失败（HTTP 500）' }).waitFor()
    assert.equal(await page.locator('[data-testid=push-create]').isDisabled(), true)
    assert.equal(await page.locator('[data-testid=push-select-hint]').count(), 0)
    reply = { status: 200, body: { data: [] } }
    await page.click('[data-testid=panel-read-retry]')
    await page.locator('[data-testid=push-empty]').waitFor()
    assert.equal(await page.locator('[data-testid=push-select-hint]').count(), 0)
    assert.equal(await page.locator('[data-testid=push-create]').isDisabled(), false)
    await shot(page, 'push-no-channels-light')
    await page.click('[data-testid=push-empty-create]')
    await page.waitForSelector('[data-testid=push-form-name]')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a demo send to a token channel on the account key shows the delivered toast', async () => {
    const page = await open('/push')
    await page.waitForSelector('[data-testid=push-page]')
    const posted = []
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/account/push/channels') && posted.push(r.postDataJSON()))
    await page.click('[data-testid=push-create]')
    await page.fill('[data-testid=push-form-name] input', 'Beta Push')
    await page.getByRole('radio', { name: 'Token (.p8)' }).check()
    // Token channels need a bundle ID: the form says so before sending.
    await page.click('[data-testid=push-form-submit]')
    await toastWith(page, 'Token 通道需要 Bundle ID')
    assert.equal(posted.length, 0)
    await page.click('[data-testid=push-form-bundle]')
    await page.keyboard.type('com.example.shop')
    await page.keyboard.press('Enter')
    await page.click('[data-testid=push-form-submit]')
    await page.locator('[data-testid=push-detail] h2', { hasText: 'Beta Push' }).waitFor()
    assert.equal(posted.length, 1)
    for (const k of ['key_id', 'team_id', 'p8']) assert.equal(k in posted[0], false, `${k} left out`)
    assert.match(await page.innerText('[data-testid=push-sample]'), /"bundle_id":"com\.example\.shop","token"/)

    await page.click('[data-testid=push-add-device]')
    await page.fill('[data-testid=push-device-name] input', 'QA iPhone')
    await page.fill('[data-testid=push-device-token] input', 'a'.repeat(64))
    await page.fill('[data-testid=push-device-tag-input] input', 'beta, vip ios17')
    await page.press('[data-testid=push-device-tag-input] input', 'Enter')
    await page.fill('[data-testid=push-device-tag-input] input', 'beta')
    await page.press('[data-testid=push-device-tag-input] input', 'Enter')
    assert.equal(await page.locator('[data-testid=push-device-tags] > *').count(), 3)
    await page.click('[data-testid=push-device-submit]')
    await page.locator('[data-testid=push-device-row]', { hasText: 'QA iPhone' }).waitFor()

    await page.click('[data-testid=push-send]')
    await page.fill('[data-testid=push-send-title] input', 'New build')
    await page.fill('[data-testid=push-send-body]', 'Build 318 is ready')
    let sends = 0
    page.on('request', (r) => r.url().endsWith('/send') && sends++)
    await page.locator('[data-testid=push-send-submit]').dblclick()
    await toastWith(page, '已送达 · 1 (demo)')
    await page.locator('[data-testid=push-history-row]', { hasText: 'New build' }).waitFor()
    assert.equal(sends, 1, 'a double click sends once')
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('screenshots in light and dark', async () => {
    const page = await open('/push')
    await themed(page, '/push', '[data-testid=push-channel]', async (theme) => {
      await page.waitForSelector('[data-testid=push-device-row]')
      await shot(page, `push-${theme}`)
      await page.click('[data-testid=push-create]')
      await page.waitForSelector('[data-testid=push-channel-form]')
      await shot(page, `push-channel-dialog-${theme}`)
      await page.keyboard.press('Escape')
      await page.click('[data-testid=push-add-device]')
      await page.waitForSelector('[data-testid=push-device-form]')
      await shot(page, `push-device-dialog-${theme}`)
      await page.keyboard.press('Escape')
      await page.click('[data-testid=push-send]')
      await page.waitForSelector('[data-testid=push-send-form]')
      await shot(page, `push-send-dialog-${theme}`)
      await page.keyboard.press('Escape')
    })
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('udid page', () => {
  test('demo completion registers the UDID, and generating again reuses a waiting session', async () => {
    await suite.engine.api('DELETE', '/api/local/udid-sessions?scope=unfinished')
    const page = await open('/udid')
    await page.waitForSelector('[data-testid=udid-page]')
    await page.click('[data-testid=udid-create]')
    await page.waitForSelector('[data-testid=udid-qr]')
    await page.keyboard.press('Escape')
    await page.click('[data-testid=udid-create]')
    await toastWith(page, '已打开当前进行中的采集链接')
    await page.keyboard.press('Escape')
    const row = page.locator('[data-testid=udid-row]').first()
    await row.locator('[data-testid=udid-menu]').click()
    await page.locator('[data-testid=udid-menu-demo]').click()
    await page.fill('[data-testid=udid-manual-name] input', 'QA iPhone 15')
    await page.fill('[data-testid=udid-manual-udid] input', '00008120-0011223344556688')
    await page.click('[data-testid=udid-manual-submit]')
    await toastWith(page, 'UDID 已登记')
    await waitFor(async () => (await row.locator('[data-testid=udid-state]').innerText()) === '已完成', 'the completed row')
    assert.equal(await page.locator('[data-testid=udid-clear]').count(), 0, 'nothing unfinished to clear')
    assert.ok((await data('/api/account/devices')).some((d) => d.udid === '00008120-0011223344556688'))
    await page.close()
  })

  test('screenshots in light and dark', async () => {
    await suite.engine.api('POST', '/api/local/udid-sessions', { reuse: true })
    const page = await open('/udid')
    await themed(page, '/udid', '[data-testid=udid-row]', async (theme) => {
      await shot(page, `udid-${theme}`)
      await page.locator('[data-testid=udid-open-link]').first().click()
      await page.waitForSelector('[data-testid=udid-qr]')
      await shot(page, `udid-link-${theme}`)
      await page.keyboard.press('Escape')
      await page.locator('[data-testid=udid-row]').first().locator('[data-testid=udid-menu]').click()
      await page.locator('[data-testid=udid-menu-demo]').click()
      await page.waitForSelector('[data-testid=udid-manual]')
      await shot(page, `udid-manual-${theme}`)
      await page.keyboard.press('Escape')
    })
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  // Last of all: the fake clock belongs to the suite's one browser context
  // and stays installed for every page opened after it.
  test('a waiting session expires by the page clock: the dialog flips, the QR fades, the list is asked once', async () => {
    await suite.engine.api('DELETE', '/api/local/udid-sessions?scope=unfinished')
    const page = await open('/login')
    await page.clock.install()
    await suite.reload(page, '/udid')
    await page.waitForSelector('[data-testid=udid-page]')
    let lists = 0
    page.on('request', (r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/local/udid-sessions' && lists++)
    await page.click('[data-testid=udid-create]')
    await page.waitForSelector('[data-testid=udid-qr]')
    assert.equal(await page.getAttribute('[data-testid=udid-dialog]', 'data-state'), 'WAITING')
    await page.clock.runFor(2000)
    assert.match(await page.innerText('[data-testid=udid-dialog-countdown]'), /剩余 0\d:\d\d/)
    assert.equal(await page.isEnabled('[data-testid=udid-link-copy]'), true)
    // Past the ten minutes the engine gave the session, then the 1 s clock.
    await page.clock.fastForward('10:00')
    await page.clock.runFor(1500)
    await waitFor(async () => (await page.getAttribute('[data-testid=udid-dialog]', 'data-state')) === 'EXPIRED', 'the expiry')
    const atExpiry = lists
    await page.clock.runFor(5000)
    assert.equal(await page.isEnabled('[data-testid=udid-link-copy]'), false)
    assert.equal(await page.isEnabled('[data-testid=udid-link-open]'), false)
    assert.match(await page.getAttribute('[data-testid=udid-qr-tile]', 'class'), /opacity-30/)
    assert.match(await page.innerText('[data-testid=udid-dialog-hint]'), /已过期/)
    // After the expiry nothing waits any more: no poll, and one reload only.
    assert.ok(lists - atExpiry <= 1, `lists after expiry: ${lists - atExpiry}`)
    await page.close()
  })
})
