// The signing pages in a real browser against a real engine in demo mode:
// certificates (issue, PKCS#12 download that openssl opens with the password
// the page showed, revoke, the search debounce), devices (add, CSV import,
// enable switch, reset) and Bundle IDs (create, edit, delete), with
// screenshots of each page in light and dark.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { SHOTS, seenSoFar, settled, waitFor } from './harness.mjs'
import { choose, confirm, signingSuite, toastWith } from './signing_suite.mjs'

const suite = signingSuite()
const { open, data } = suite

// First, while the demo team still holds its seeded records.
describe('signing page screenshots', () => {
  test('each page in light and dark', async () => {
    mkdirSync(SHOTS, { recursive: true })
    const page = await open('/certs')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      for (const name of ['certs', 'devices', 'bundles']) {
        await suite.reload(page, `/${name}`)
        await page.waitForSelector(`[data-testid=${name}-page]`)
        await settled(page)
        await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`), fullPage: true })
      }
    }
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('certificates page', () => {
  test('issues a certificate, downloads its PKCS#12 that opens with the shown password, and revokes it', async () => {
    const page = await open('/certs')
    await page.waitForSelector('[data-testid=cert-row]')
    await page.click('[data-testid=certs-create]')
    await page.fill('[data-testid=cert-form-cn] input', 'Apple Distribution: Browser Studio')
    await page.click('[data-testid=cert-form-submit]')
    const created = await toastWith(page, '证书已生成')
    assert.match(created, /密码：\S+/)

    const cert = (await data('/api/account/certs')).find((c) => c.display_name === 'Apple Distribution: Browser Studio')
    assert.ok(cert, 'the new certificate is stored')
    const row = page.locator(`[data-testid=cert-row][data-id="${cert.id}"]`)
    await row.waitFor()
    const download = page.waitForEvent('download')
    await row.locator('[data-testid=cert-download-p12]').click()
    const file = join(suite.scratch, 'browser.p12')
    await (await download).saveAs(file)
    const shown = (await toastWith(page, `已下载 ${cert.name}.p12`)).match(/密码：(\S+)/)[1]
    // openssl reads it with the password the page showed, and not without.
    const out = execFileSync('openssl', ['pkcs12', '-in', file, '-passin', `pass:${shown}`, '-nokeys', '-clcerts'], { encoding: 'utf8' })
    assert.match(out, /Browser Studio/)
    assert.throws(() => execFileSync('openssl', ['pkcs12', '-in', file, '-passin', 'pass:wrong-password', '-noout'], { stdio: 'pipe' }))

    // Revoke sits in the row menu, red, not the grey of the other entries.
    await row.locator('[data-testid=cert-menu]').click()
    const colours = await page.evaluate(() => {
      const of = (sel) => getComputedStyle(document.querySelector(sel).closest('button')).color
      const probe = document.createElement('span')
      probe.style.color = 'var(--danger)'
      document.body.append(probe)
      const danger = getComputedStyle(probe).color
      probe.remove()
      return { revoke: of('[data-testid=cert-menu-revoke]'), cer: of('[data-testid=cert-menu-cer]'), danger }
    })
    assert.equal(colours.revoke, colours.danger)
    assert.notEqual(colours.cer, colours.danger)
    await page.locator('[data-testid=cert-menu-revoke]').click()
    await confirm(page)
    await toastWith(page, '操作成功')
    await row.waitFor({ state: 'detached' })
    assert.equal((await data('/api/account/certs')).some((c) => c.id === cert.id), false)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  // The rows keep their labels between renders; a new language must still
  // reach every one of them, not only the headers around them.
  test('switching the language relabels every row: its type and its validity', async () => {
    const page = await open('/certs')
    await page.waitForSelector('[data-testid=cert-row]')
    const labels = () => page.$$eval('[data-testid=cert-row]', (rows) => rows.map((r) => [r.querySelector('[data-testid=cert-type]')?.textContent.trim(), r.querySelector('[data-testid=cert-validity]')?.textContent.trim()]))
    const before = await labels()
    assert.ok(before.length > 0 && before.every(([type, validity]) => /\p{Script=Han}/u.test(type + validity)), JSON.stringify(before))
    await choose(page, 'language-select', 'English')
    await waitFor(async () => (await page.locator('[data-testid=page-title]').innerText()) === 'Certificates', 'the English page')
    const after = await labels()
    assert.equal(after.length, before.length)
    assert.ok(after.every(([type, validity]) => type && validity && !/\p{Script=Han}/u.test(type + validity)), JSON.stringify(after))
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('typing a search quickly sends one list request, after the typing stops', async () => {
    const page = await open('/certs')
    await page.waitForSelector('[data-testid=cert-row]')
    const searches = []
    page.on('request', (r) => {
      const u = new URL(r.url())
      if (u.pathname === '/api/account/certs' && u.searchParams.has('q')) searches.push(u.searchParams.get('q'))
    })
    const reply = page.waitForResponse((r) => new URL(r.url()).searchParams.get('q') === 'dev')
    await page.locator('[data-testid=certs-search] input').pressSequentially('dev', { delay: 40 })
    await reply
    // Nothing else follows once the debounce fired.
    await seenSoFar(page)
    assert.deepEqual(searches, ['dev'])
    const want = (await data('/api/account/certs?q=dev')).length
    await waitFor(async () => (await page.locator('[data-testid=cert-row]').count()) === want, `${want} rows`)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('a refused request says why and keeps the form', async () => {
    const page = await open('/certs')
    await page.waitForSelector('[data-testid=cert-row]')
    await page.click('[data-testid=certs-create]')
    await choose(page, 'cert-form-type', /Apple 推送证书（生产环境/)
    await page.click('[data-testid=cert-form-submit]')
    await toastWith(page, 'APNs 推送证书必须选择或输入 Bundle ID')
    await page.fill('[data-testid=cert-form-cn] input', 'Keep me')
    await page.route('**/api/account/certs', (r) =>
      r.request().method() === 'POST'
        ? r.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'BAD_REQUEST', error: 'portal input error', message: 'portal input error' }) })
        : r.continue(),
    )
    await page.click('[data-testid=cert-form-bundle]')
    await page.getByRole('option').first().click()
    await page.click('[data-testid=cert-form-submit]')
    // English engine text in the Chinese console: the console's sentence.
    await toastWith(page, '请求被拒绝，请检查填写的内容')
    assert.equal(await page.inputValue('[data-testid=cert-form-cn] input'), 'Keep me')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('devices page', () => {
  test('adds a device, imports a CSV, switches one off and resets the list after confirming', async () => {
    const page = await open('/devices')
    await page.waitForSelector('[data-testid=device-row]')
    await page.click('[data-testid=devices-add]')
    await page.fill('[data-testid=device-form-name] input', 'Browser iPhone')
    await page.fill('[data-testid=device-form-udid] input', 'not-a-udid')
    await page.click('[data-testid=device-form-submit]')
    await toastWith(page, 'UDID 须为 24 或 40 位十六进制字符')
    assert.equal(await page.inputValue('[data-testid=device-form-name] input'), 'Browser iPhone')
    await page.fill('[data-testid=device-form-udid] input', '00008120001a2b3c4d5e6f99')
    await page.click('[data-testid=device-form-submit]')
    await toastWith(page, '设备已添加')
    const added = (await data('/api/account/devices')).find((d) => d.name === 'Browser iPhone')
    assert.equal(added.udid, '00008120-001A2B3C4D5E6F99')

    // A CSV as a spreadsheet writes it: a header, quoted fields, CR LF.
    const csv = join(suite.scratch, 'devices.csv')
    writeFileSync(csv, 'Device Name,UDID\r\n"Lab iPad, 5th",00008110-000C4D5E6F700001\r\nbroken row,xyz\r\n')
    await page.click('[data-testid=devices-import]')
    await page.setInputFiles('[data-testid=device-import-drop] input[type=file]', csv)
    await page.waitForSelector('[data-testid=device-import-file]')
    await page.click('[data-testid=device-import-submit]')
    await toastWith(page, '导入 1 台设备，失败 1 条')
    await page.waitForSelector('[data-testid=device-row]:has-text("Lab iPad, 5th")')

    const row = page.locator(`[data-testid=device-row][data-id="${added.id}"]`)
    await row.locator('[role=switch]').click()
    await waitFor(async () => (await data('/api/account/devices')).find((d) => d.id === added.id).enabled === false, 'the device to be disabled')
    await waitFor(async () => (await row.locator('[role=switch]').getAttribute('aria-checked')) === 'false', 'the switch to show it off')

    await page.click('[data-testid=devices-reset]')
    await confirm(page)
    await toastWith(page, '操作成功')
    await page.waitForSelector('[data-testid=device-row]', { state: 'detached' })
    assert.deepEqual(await data('/api/account/devices'), [])
    assert.equal(await page.locator('[data-testid=devices-count-all]').innerText(), '0')
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('Bundle IDs page', () => {
  test('creates a Bundle ID with capabilities, edits it and deletes it', async () => {
    const page = await open('/bundles')
    await page.waitForSelector('[data-testid=bundle-row]')
    await page.click('[data-testid=bundles-create]')
    await page.fill('[data-testid=bundle-form-identifier] input', 'com.example.browser')
    await page.fill('[data-testid=bundle-form-name] input', 'Browser App')
    await page.locator('[data-testid=bundle-form-cap][data-key=PUSH_NOTIFICATIONS] input').check()
    await page.locator('[data-testid=bundle-form-cap][data-key=ICLOUD] input').check()
    await page.click('[data-testid=bundle-form-save]')
    await toastWith(page, '操作成功')
    const made = (await data('/api/account/bundles')).find((b) => b.identifier === 'com.example.browser')
    assert.deepEqual(made.capabilities, ['PUSH_NOTIFICATIONS', 'ICLOUD'])

    // The same identifier again is refused, in the console's words for the
    // engine's reason.
    await page.click('[data-testid=bundles-create]')
    await page.fill('[data-testid=bundle-form-identifier] input', 'com.example.browser')
    await page.click('[data-testid=bundle-form-save]')
    await toastWith(page, '该 Bundle ID 已注册')
    await page.keyboard.press('Escape')

    const row = page.locator(`[data-testid=bundle-row][data-id="${made.id}"]`)
    await row.locator('[data-testid=bundle-edit]').click()
    await page.fill('[data-testid=bundle-form-name] input', 'Browser App 2')
    await page.locator('[data-testid=bundle-form-cap][data-key=ICLOUD] input').uncheck()
    await page.click('[data-testid=bundle-form-save]')
    await waitFor(async () => (await data('/api/account/bundles')).find((b) => b.id === made.id)?.name === 'Browser App 2', 'the edit')
    assert.deepEqual((await data('/api/account/bundles')).find((b) => b.id === made.id).capabilities, ['PUSH_NOTIFICATIONS'])
    await waitFor(async () => (await row.innerText()).includes('Browser App 2'), 'the row to show the new name')

    await row.locator('[data-testid=bundle-delete]').click()
    await confirm(page)
    await row.waitFor({ state: 'detached' })
    assert.equal((await data('/api/account/bundles')).some((b) => b.id === made.id), false)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})
