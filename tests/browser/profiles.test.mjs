// The profiles page in a real browser against a real engine in demo mode:
// create with chosen devices, reuse, download, rebuild, delete, and the
// cleanup's dry run and run, with its screenshots in light and dark.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { SHOTS, settled, waitFor } from './harness.mjs'
import { choose, confirm, menu, signingSuite, toastWith } from './signing_suite.mjs'

const suite = signingSuite()
const { open, data } = suite

describe('profiles page screenshots', () => {
  test('light and dark', async () => {
    mkdirSync(SHOTS, { recursive: true })
    const page = await open('/profiles')
    for (const theme of ['light', 'dark']) {
      await page.evaluate((v) => localStorage.setItem('color-scheme', v), theme)
      await suite.reload(page, '/profiles')
      await page.waitForSelector('[data-testid=profile-row]')
      await settled(page)
      await page.screenshot({ path: join(SHOTS, `profiles-${theme}.png`), fullPage: true })
    }
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

describe('profiles page', () => {
  test('creates a development profile with chosen devices, reuses it, rebuilds and deletes it', async () => {
    const devices = (await data('/api/account/devices')).filter((d) => d.enabled)
    assert.ok(devices.length >= 2, 'the demo team has two enabled devices')
    const page = await open('/profiles')
    await page.waitForSelector('[data-testid=profile-row]')
    await page.click('[data-testid=profiles-create]')
    await choose(page, 'profile-form-bundle', /com\.example\.shop/)
    await choose(page, 'profile-form-type', 'iOS App Development')
    await page.fill('[data-testid=profile-form-name] input', 'Browser Dev Profile')
    for (const d of devices.slice(0, 2)) await page.locator(`[data-testid=profile-form-device][data-udid="${d.udid}"] input`).check()
    assert.equal(await page.locator('[data-testid=profile-form-devcount]').innerText(), `2 / ${(await data('/api/account/devices')).length}`)
    await page.click('[data-testid=profile-form-submit]')
    await toastWith(page, '操作成功')
    const made = (await data('/api/account/profiles')).find((p) => p.name === 'Browser Dev Profile')
    assert.ok(made)
    assert.deepEqual(made.device_ids, devices.slice(0, 2).map((d) => d.udid))
    const row = page.locator(`[data-testid=profile-row][data-id="${made.id}"]`)
    await row.waitFor()
    assert.equal(await row.locator('[data-testid=profile-devices]').innerText(), '2')

    // The same bundle and type again, with reuse: nothing new is made.
    const before = (await data('/api/account/profiles')).length
    await page.click('[data-testid=profiles-ensure]')
    await choose(page, 'profile-form-bundle', /com\.example\.shop/)
    await choose(page, 'profile-form-type', 'iOS App Development')
    await page.click('[data-testid=profile-form-submit]')
    await toastWith(page, '已复用现有描述文件')
    assert.equal((await data('/api/account/profiles')).length, before)

    const download = page.waitForEvent('download')
    await row.locator('[data-testid=profile-download]').click()
    const file = join(suite.scratch, 'browser.mobileprovision')
    await (await download).saveAs(file)
    assert.match(readFileSync(file, 'utf8'), /<key>Name<\/key><string>Browser Dev Profile<\/string>/)

    await menu(page, row, 'profile-menu', 'rebuild')
    await toastWith(page, '描述文件「Browser Dev Profile」已重建')
    const rebuilt = (await data('/api/account/profiles')).find((p) => p.name === 'Browser Dev Profile')
    assert.notEqual(rebuilt.id, made.id)
    const newRow = page.locator(`[data-testid=profile-row][data-id="${rebuilt.id}"]`)
    await newRow.waitFor()
    await menu(page, newRow, 'profile-menu', 'delete')
    await confirm(page)
    await newRow.waitFor({ state: 'detached' })
    assert.equal((await data('/api/account/profiles')).some((p) => p.name === 'Browser Dev Profile'), false)
    assert.deepEqual(page.errors, [])
    await page.close()
  })

  test('the cleanup dry run lists what the engine finds, and applying it removes them', async () => {
    const check = await suite.engine.api('POST', '/api/account/profiles/cleanup', { dry_run: true })
    assert.equal(check.status, 200, JSON.stringify(check.body))
    const issues = check.body.data.issues || []
    assert.ok(issues.length > 0, 'the demo profiles have something to clean')
    const page = await open('/profiles')
    await page.waitForSelector('[data-testid=profile-row]')
    await page.click('[data-testid=profiles-cleanup]')
    assert.equal(await page.locator('[data-testid=cleanup-run]').isDisabled(), true)
    await page.click('[data-testid=cleanup-dry-run]')
    await page.waitForSelector('[data-testid=cleanup-issue]')
    assert.equal(await page.locator('[data-testid=cleanup-checked]').innerText(), String(check.body.data.checked))
    const shown = await page.locator('[data-testid=cleanup-issue]').evaluateAll((rows) => rows.map((r) => r.dataset.id))
    assert.deepEqual(shown, issues.map((i) => i.id))
    // Problems read in words; the one the check names by a code is worded.
    const worded = { missing_enabled_devices: '未包含全部已启用设备' }
    for (const problem of issues[0].problems) assert.ok((await page.locator('[data-testid=cleanup-issue]').first().innerText()).includes(worded[problem] || problem))
    assert.doesNotMatch(await page.locator('[data-testid=profile-cleanup]').innerText(), /missing_enabled_devices/)

    await page.locator('[data-testid=cleanup-rebuild-opt] input').uncheck()
    assert.equal((await page.locator('[data-testid=cleanup-run]').innerText()).trim(), '清理')
    await page.click('[data-testid=cleanup-run]')
    await toastWith(page, `已清理 ${issues.length} 个，重建 0 个`)
    assert.equal(await page.locator('[data-testid=cleanup-removed]').innerText(), String(issues.length))
    const left = (await data('/api/account/profiles')).map((p) => p.id)
    for (const i of issues) assert.equal(left.includes(i.id), false)
    assert.deepEqual(page.errors, [])
    await page.close()
  })
})

